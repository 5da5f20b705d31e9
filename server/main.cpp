// chathub <port>: the chat server's entry point.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "server.h"

namespace {

constexpr long MIN_PORT = 1;
constexpr long MAX_PORT = 65535;

// Reads the port like the C library's base-10 string-to-integer conversion:
// leading white space, an optional sign, digits, and any text after them
// ignored (" +4000abc" is 4000). False when no number leads the text or its
// value is not a TCP port.
bool parse_port(const char* text, int* port) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < MIN_PORT || value > MAX_PORT) return false;
    *port = static_cast<int>(value);
    return true;
}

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
    int port = 0;
    if (!parse_port(argv[1], &port)) {
        std::fprintf(stderr, "Invalid port: %s\n", argv[1]);
        return 1;
    }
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
