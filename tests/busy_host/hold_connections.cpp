// hold_connections: makes this host a busy one for the tests, the way other
// programs make it one: holds many established TCP connections on loopback
// (to listeners on ports the kernel picks, from local ports it picks), then
// waits until its time is up or a signal ends it. Each child process binds
// its clients to a source address of its own (127.0.0.2, 127.0.0.3, ...), as
// programs that choose their source address do: a port is then taken on one
// loopback address and free on another, and with 30,000 connections most of
// the ephemeral range is taken somewhere. A test that checks a port on
// 127.0.0.1 while the server binds the wildcard address meets exactly that.
//
//   hold_connections [--connections N] [--seconds S]
//
// Both ends of a connection are descriptors of this program, so the work is
// shared among child processes of PER_PROCESS connections each, which fit an
// open-file limit of 20,000. Prints one line once all are established; exits
// 0 at the end, 1 when the connections could not be made. Every child is
// stopped by its pid, and dies with its parent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Connections per child process, each with a listener of its own: both
// ends fit a 20,000-descriptor limit, and they stay below the ~28,000 local
// ports of the default ephemeral range, which bounds the connections to one
// address and port.
constexpr long PER_PROCESS = 9000;
// How long the children may take to establish their connections.
constexpr int READY_TIMEOUT_MS = 120000;
// Connections made before the listener's queue is drained: well inside the
// kernel's default accept backlog (somaxconn 4096).
constexpr long BATCH = 512;
// Upper bounds on the options, so that a typo cannot hold the host for days.
constexpr long MAX_CONNECTIONS = 200000;
constexpr long MAX_SECONDS = 24 * 3600;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void usage() { std::fputs("usage: hold_connections [--connections N] [--seconds S]\n", stderr); }

bool parse_count(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < low || v > high) return false;
    *value = v;
    return true;
}

// A listener on 127.0.0.1 at a port the kernel picks; -1 on failure.
int open_listener(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, BATCH * 2) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "hold_connections: listener: %s\n", std::strerror(errno));
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// A connection from source (port picked by the kernel) to 127.0.0.1:port.
int connect_to(in_addr_t source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = source;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// In a child: makes count connections from source to a listener of its own, says so
// with one byte on ready_fd, and holds them until it is told to stop.
int hold(long count, in_addr_t source, int ready_fd) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    held.reserve(static_cast<std::size_t>(2 * count + 1));
    int port = 0;
    const int listener = open_listener(&port);
    if (listener < 0) return 1;
    held.push_back(listener);
    for (long made = 0; made < count && !g_stop;) {
        const long batch = std::min(BATCH, count - made);
        for (long i = 0; i < batch; ++i) {
            const int fd = connect_to(source, port);
            if (fd < 0) {
                std::fprintf(stderr, "hold_connections: connect after %ld: %s\n", made + i,
                             std::strerror(errno));
                return 1;
            }
            held.push_back(fd);
        }
        for (long i = 0; i < batch; ++i) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                std::fprintf(stderr, "hold_connections: accept: %s\n", std::strerror(errno));
                return 1;
            }
            held.push_back(fd);
        }
        made += batch;
    }
    if (write(ready_fd, "r", 1) != 1) return 1;
    while (!g_stop) poll(nullptr, 0, 200);
    for (const int fd : held) close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long connections = 30000;
    long seconds = 600;
    const option options[] = {{"connections", required_argument, nullptr, 'c'},
                              {"seconds", required_argument, nullptr, 's'},
                              {nullptr, 0, nullptr, 0}};
    int which;
    while ((which = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        const bool ok = (which == 'c' && parse_count(optarg, 1, MAX_CONNECTIONS, &connections)) ||
                        (which == 's' && parse_count(optarg, 1, MAX_SECONDS, &seconds));
        if (!ok) {
            usage();
            return 2;
        }
    }
    if (optind != argc) {
        usage();
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    std::vector<pid_t> children;
    for (long left = connections; left > 0; left -= PER_PROCESS) {
        const in_addr_t source =
            htonl(INADDR_LOOPBACK + 1 + static_cast<in_addr_t>(children.size()));
        const pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(ready[0]);
            _exit(hold(std::min(left, PER_PROCESS), source, ready[1]));
        }
        children.push_back(pid);
    }
    close(ready[1]);
    bool all_ready =
        children.size() == static_cast<std::size_t>((connections + PER_PROCESS - 1) / PER_PROCESS);
    for (std::size_t n = 0; all_ready && n < children.size(); ++n) {
        pollfd readable{ready[0], POLLIN, 0};
        char byte;
        all_ready = poll(&readable, 1, READY_TIMEOUT_MS) == 1 && read(ready[0], &byte, 1) == 1;
    }
    if (all_ready) {
        std::printf(
            "hold_connections: holding %ld established loopback connections in %zu "
            "processes for %ld s (pid %d)\n",
            connections, children.size(), seconds, static_cast<int>(getpid()));
        std::fflush(stdout);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!g_stop && std::chrono::steady_clock::now() < end) poll(nullptr, 0, 200);
    } else {
        std::fputs("hold_connections: the connections could not all be made\n", stderr);
    }
    for (const pid_t pid : children) kill(pid, SIGTERM);
    for (const pid_t pid : children) waitpid(pid, nullptr, 0);
    return all_ready ? 0 : 1;
}
