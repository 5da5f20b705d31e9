// chathub [--listen ADDRESS]... <port>: the chat server's entry point.
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "program_info.h"
#include "server.h"
#include "socket_io.h"

namespace {

const char* const USAGE = "Usage: chathub <port>\n";

const char* const HELP =
    "Usage: chathub <port>\n"
    "       chathub [--listen ADDRESS]... <port>\n"
    "Serves chat rooms to sender and receiver clients on TCP port <port>, on\n"
    "every IPv4 and IPv6 address of the host.\n"
    "\n"
    "  --listen ADDRESS  listen on ADDRESS (a name or a numeric address) only;\n"
    "                    may be given more than once\n"
    "  -h, --help        show this text and exit\n"
    "  --version         show the version and exit\n";

// Every connection holds a descriptor, so the soft open-file limit caps the
// number of clients; raise it as far as the system allows. If that fails the
// server runs with the limit it was given.
void raise_open_file_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

bool is_signed_number(const char* argument) {
    return argument[0] == '-' && std::isdigit(static_cast<unsigned char>(argument[1]));
}

struct Options {
    int port = 0;
    std::vector<std::string> listen_addresses;
};

// Reads the options, which come before the port; false after writing the
// usage line or the port's complaint.
bool parse_options(int argc, char** argv, Options* options) {
    enum { LISTEN = 1 };
    static const option LONG_OPTIONS[] = {
        {"listen", required_argument, nullptr, LISTEN},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // one usage line, not getopt's own complaint before it
    int c;
    // "+": options end at the first operand, and so at a port written with a
    // sign ("-1" is refused as a port, not as an unknown option).
    while (optind < argc && !is_signed_number(argv[optind]) &&
           (c = getopt_long(argc, argv, "+", LONG_OPTIONS, nullptr)) != -1) {
        if (c != LISTEN) {
            std::fputs(USAGE, stderr);
            return false;
        }
        options->listen_addresses.emplace_back(optarg);
    }
    if (argc - optind != 1) {
        std::fputs(USAGE, stderr);
        return false;
    }
    const std::optional<int> port = parse_port_argument(argv[optind]);
    if (!port) return false;
    options->port = *port;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (print_info_if_asked(argc, argv, "chathub", HELP)) return 0;
    Options options;
    if (!parse_options(argc, argv, &options)) return 1;
    // A write to a vanished peer must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();

    Server server(options.port, options.listen_addresses);
    if (!server.start_listening()) {
        std::fprintf(stderr, "Could not listen on port %d\n", options.port);
        return 1;
    }
    server.serve_forever();
}
