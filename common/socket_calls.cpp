/*
 * Wraps socket system calls on descriptors and turns their results into bools, text or
 * milliseconds. describe_peer and describe_local share describe_name, which fetches the address
 * and has describe_address format it. Descriptors stay open, except that drain_and_close closes
 * its argument and has_ipv6_loopback the probe socket it made.
 */
#include "socket_calls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

std::string describe_address(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags avoid a reverse name lookup, which could stall the caller.
    if (getnameinfo(address, length, host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "an unknown address";
    }
    return std::string(host) + " port " + service;
}

namespace {

// The address that name_of (getpeername or getsockname) gives for fd, or
// unknown when it gives none.
std::string describe_name(int fd, int (*name_of)(int, sockaddr*, socklen_t*), const char* unknown) {
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    if (name_of(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return unknown;
    return describe_address(reinterpret_cast<sockaddr*>(&address), length);
}

}  // namespace

std::string describe_peer(int fd) { return describe_name(fd, getpeername, "the peer"); }

std::string describe_local(int fd) { return describe_name(fd, getsockname, "an unknown address"); }

bool is_loopback(int fd) {
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // A mapped address holds its IPv4 part in bytes 12 to 15, so byte 12 is the first octet.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool set_tcp_nodelay(int fd) {
    const int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

bool set_tcp_keepalive(int fd, int idle_seconds, int interval_seconds, int probes) {
    const int one = 1;
    // The chain stops at the first failure, so errno belongs to that call; options set before it
    // stay set.
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof(idle_seconds)) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds,
                      sizeof(interval_seconds)) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) == 0;
}

bool set_send_timeout(int fd, int seconds) {
    const timeval timeout{seconds, 0};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) == 0;
}

long send_timeout_ms(int fd) {
    timeval timeout{};
    socklen_t length = sizeof(timeout);
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length) != 0) return 0;
    // 2 s and 500000 us give 2500; a fraction below one millisecond is cut off.
    return static_cast<long>(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000;
}

bool set_send_buffer(int fd, int bytes) {
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
}

void drain_and_close(int fd) {
    char scratch[512];
    while (recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) {
    }
    (void)close(fd);
}

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    // The flags are read first because F_SETFL replaces them all.
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool has_ipv6_loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // The port is left at 0, so the kernel picks a free one and the probe cannot collide with a
    // listener.
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    (void)close(fd);
    return bound;
}

bool wait_readable(const std::vector<int>& fds) {
    std::vector<pollfd> polled;
    polled.reserve(fds.size());
    for (const int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    for (;;) {
        // An error or hang-up on a descriptor also ends the wait with true, so the caller's next
        // call on it may fail.
        if (poll(polled.data(), polled.size(), -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}
