// chathub [--listen ADDRESS]... [--cluster HOST:PORT
// [--cluster-password-file FILE]] <port>: the chat server's entry point.
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cluster_link.h"
#include "program_info.h"
#include "server.h"
#include "socket_io.h"

namespace {

const char* const USAGE = "Usage: chathub <port>\n";

const char* const HELP =
    "Usage: chathub <port>\n"
    "       chathub [--listen ADDRESS]... [--cluster HOST:PORT\n"
    "               [--cluster-password-file FILE]] <port>\n"
    "Serves chat rooms to sender and receiver clients on TCP port <port>, on\n"
    "every IPv4 and IPv6 address of the host.\n"
    "\n"
    "  --listen ADDRESS    listen on ADDRESS (a name or a numeric address) only;\n"
    "                      may be given more than once\n"
    "  --cluster HOST:PORT serve one chat with the other servers of the Redis\n"
    "                      at HOST:PORT (an IPv6 address in brackets)\n"
    "  --cluster-password-file FILE\n"
    "                      the password that Redis requires, read from FILE\n"
    "  -h, --help          show this text and exit\n"
    "  --version           show the version and exit\n";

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
    const char* cluster = nullptr;        // HOST:PORT, or null for a single server
    const char* password_file = nullptr;  // or null for a Redis without a password
};

// Reads the options, which come before the port; false after writing the
// usage line or the port's complaint.
bool parse_options(int argc, char** argv, Options* options) {
    enum { LISTEN = 1, CLUSTER, CLUSTER_PASSWORD_FILE };
    static const option LONG_OPTIONS[] = {
        {"listen", required_argument, nullptr, LISTEN},
        {"cluster", required_argument, nullptr, CLUSTER},
        {"cluster-password-file", required_argument, nullptr, CLUSTER_PASSWORD_FILE},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // one usage line, not getopt's own complaint before it
    int c;
    // "+": options end at the first operand, and so at a port written with a
    // sign ("-1" is refused as a port, not as an unknown option).
    while (optind < argc && !is_signed_number(argv[optind]) &&
           (c = getopt_long(argc, argv, "+", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
            case LISTEN:
                options->listen_addresses.emplace_back(optarg);
                break;
            case CLUSTER:
                options->cluster = optarg;
                break;
            case CLUSTER_PASSWORD_FILE:
                options->password_file = optarg;
                break;
            default:
                std::fputs(USAGE, stderr);
                return false;
        }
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

// The password is the file's content without its final line feed. It is read
// once, here, and goes nowhere but to Redis.
bool read_password_file(const char* path, std::string* password) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "Could not read cluster password file %s: %s\n", path,
                     std::strerror(errno));
        return false;
    }
    password->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!password->empty() && password->back() == '\n') password->pop_back();
    if (!password->empty() && password->back() == '\r') password->pop_back();
    if (password->empty()) {
        std::fprintf(stderr, "Cluster password file %s is empty\n", path);
        return false;
    }
    return true;
}

// Judges the cluster options into config; false after a line that says
// what is wrong.
bool read_cluster_options(const Options& options, ClusterConfig* config) {
    if (options.password_file != nullptr && options.cluster == nullptr) {
        std::fputs("--cluster-password-file needs --cluster\n", stderr);
        return false;
    }
    if (options.cluster == nullptr) return true;
    if (!ClusterLink::built_in()) {
        std::fputs("--cluster: this chathub was built without cluster support (hiredis)\n", stderr);
        return false;
    }
    if (!parse_cluster_address(options.cluster, config)) {
        std::fprintf(stderr, "Invalid cluster address: %s (HOST:PORT, or [IPV6]:PORT)\n",
                     options.cluster);
        return false;
    }
    return options.password_file == nullptr ||
           read_password_file(options.password_file, &config->password);
}

}  // namespace

int main(int argc, char** argv) {
    if (print_info_if_asked(argc, argv, "chathub", HELP)) return 0;
    Options options;
    if (!parse_options(argc, argv, &options)) return 1;
    ClusterConfig cluster_config;
    if (!read_cluster_options(options, &cluster_config)) return 1;
    // A write to a vanished peer must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();

    Server server(options.port, options.listen_addresses);
    // Lives, like the server, until the process ends.
    std::unique_ptr<ClusterLink> cluster;
    if (options.cluster != nullptr) {
        RoomRegistry* rooms = server.rooms();
        cluster = std::make_unique<ClusterLink>(cluster_config, [rooms](const ClusterLine& line) {
            rooms->deliver_from_cluster(line);
        });
        rooms->attach_cluster(cluster.get());
    }
    if (!server.start_listening()) {
        std::fprintf(stderr, "Could not listen on port %d\n", options.port);
        return 1;
    }
    if (cluster && !cluster->start()) return 1;
    server.serve_forever();
}
