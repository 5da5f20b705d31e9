// chathub <port>: the chat server's entry point.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include "server.h"
#include "socket_io.h"

namespace {

// Every connection holds a descriptor, so the soft open-file limit caps the
// number of clients; raise it as far as the system allows. If that fails the
// server runs with the limit it was given.
void raise_open_file_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Usage: chathub <port>\n", stderr);
        return 1;
    }
    const std::optional<int> parsed = parse_port_argument(argv[1]);
    if (!parsed) return 1;
    const int port = *parsed;
    // A write to a vanished peer must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();

    Server server(port);
    if (!server.start_listening()) {
        std::fprintf(stderr, "Could not listen on port %d\n", port);
        return 1;
    }
    server.serve_forever();
}
