// chathub [--cluster HOST:PORT [--cluster-password-file FILE]] <port>: the
// chat server's entry point.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "cluster_link.h"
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

// The command line, once read.
struct Options {
    const char* port = nullptr;
    const char* cluster = nullptr;        // HOST:PORT, or null for a single server
    const char* password_file = nullptr;  // or null for a Redis without a password
};

// False when the arguments are not of the usage's form.
bool read_options(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--cluster" || argument == "--cluster-password-file") {
            if (i + 1 == argc) return false;
            (argument == "--cluster" ? options->cluster : options->password_file) = argv[++i];
        } else if (options->port == nullptr) {
            options->port = argv[i];  // judged by the port check, as it always was
        } else {
            return false;
        }
    }
    return options->port != nullptr;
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

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!read_options(argc, argv, &options)) {
        std::fputs("Usage: chathub <port>\n", stderr);
        return 1;
    }
    const std::optional<int> parsed = parse_port_argument(options.port);
    if (!parsed) return 1;
    const int port = *parsed;

    ClusterConfig cluster_config;
    if (options.password_file != nullptr && options.cluster == nullptr) {
        std::fputs("--cluster-password-file needs --cluster\n", stderr);
        return 1;
    }
    if (options.cluster != nullptr) {
        if (!ClusterLink::built_in()) {
            std::fputs("--cluster: this chathub was built without cluster support (hiredis)\n",
                       stderr);
            return 1;
        }
        if (!parse_cluster_address(options.cluster, &cluster_config)) {
            std::fprintf(stderr, "Invalid cluster address: %s (HOST:PORT, or [IPV6]:PORT)\n",
                         options.cluster);
            return 1;
        }
        if (options.password_file != nullptr &&
            !read_password_file(options.password_file, &cluster_config.password)) {
            return 1;
        }
    }
    // A write to a vanished peer must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();

    Server server(port);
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
        std::fprintf(stderr, "Could not listen on port %d\n", port);
        return 1;
    }
    if (cluster && !cluster->start()) return 1;
    server.serve_forever();
}
