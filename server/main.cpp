// chathub [options] <port>: the chat server's entry point.
#include <signal.h>

#include <cstdio>

#include "options.h"
#include "resource_limits.h"
#include "server.h"

int main(int argc, char** argv) {
    const std::optional<ServerOptions> options = parse_options(argc, argv);
    if (!options) return 1;
    // A write to a vanished peer must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    // Before the server is made: its default cap follows from the limit.
    raise_open_file_limit();

    Server server(*options);
    if (!server.start_listening()) {
        std::fprintf(stderr, "Could not listen on port %d\n", options->port);
        return 1;
    }
    server.serve_forever();
}
