#include "socket_io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr long MIN_PORT = 1;
constexpr long MAX_PORT = 65535;

// Waits until rp's descriptor has bytes (or its end) to read, no later than
// rp's deadline. False, with errno ETIMEDOUT, once the deadline has passed.
bool wait_readable(const rio_t* rp) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            rp->rio_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd polled{rp->rio_fd, POLLIN, 0};
        const int ready =
            poll(&polled, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the read reports what failed
    }
}

// Refills the buffer when it is empty. Returns the count of buffered bytes,
// 0 at the end of the stream, -1 on a read error.
ssize_t rio_fill(rio_t* rp) {
    while (rp->rio_cnt <= 0) {
        if (rp->rio_has_deadline && !wait_readable(rp)) return -1;
        const ssize_t n = read(rp->rio_fd, rp->rio_buf, sizeof(rp->rio_buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        rp->rio_cnt = n;
        rp->rio_bufptr = rp->rio_buf;
    }
    return rp->rio_cnt;
}

}  // namespace

void rio_readinitb(rio_t* rp, int fd) {
    rp->rio_fd = fd;
    rp->rio_cnt = 0;
    rp->rio_bufptr = rp->rio_buf;
    rp->rio_has_deadline = false;
}

void rio_setdeadline(rio_t* rp, std::optional<std::chrono::steady_clock::time_point> deadline) {
    rp->rio_has_deadline = deadline.has_value();
    if (deadline) rp->rio_deadline = *deadline;
}

ssize_t rio_readlineb(rio_t* rp, void* usrbuf, std::size_t maxlen) {
    assert(maxlen >= 2);
    char* out = static_cast<char*>(usrbuf);
    std::size_t copied = 0;
    const std::size_t room = maxlen - 1;
    while (copied < room) {
        const ssize_t available = rio_fill(rp);
        if (available < 0) return -1;
        if (available == 0) break;  // end of stream: hand out what we have
        std::size_t take = std::min(room - copied, static_cast<std::size_t>(available));
        const void* newline = std::memchr(rp->rio_bufptr, '\n', take);
        bool found = newline != nullptr;
        if (found) {
            take = static_cast<std::size_t>(static_cast<const char*>(newline) - rp->rio_bufptr) + 1;
        }
        std::memcpy(out + copied, rp->rio_bufptr, take);
        copied += take;
        rp->rio_bufptr += take;
        rp->rio_cnt -= static_cast<ssize_t>(take);
        if (found) break;
    }
    out[copied] = '\0';
    return static_cast<ssize_t>(copied);
}

bool rio_discardb(rio_t* rp, std::size_t limit) {
    // The read buffer, emptied here, takes what is dropped: a scratch array
    // on the stack would make every caller's thread keep pages of stack
    // resident that nothing else uses (a server calls this once a second on
    // each idle receiver's thread).
    rp->rio_cnt = 0;
    rp->rio_bufptr = rp->rio_buf;
    return discard_pending(rp->rio_fd, rp->rio_buf, sizeof(rp->rio_buf), limit);
}

bool discard_pending(int fd, char* scratch, std::size_t scratch_size, std::size_t limit) {
    assert(scratch_size >= 1);
    std::size_t dropped = 0;
    while (dropped < limit) {
        const ssize_t n = recv(fd, scratch, scratch_size, MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

ssize_t rio_writen(int fd, const void* buf, std::size_t n) {
    const char* p = static_cast<const char*>(buf);
    std::size_t left = n;
    bool is_socket = true;
    while (left > 0) {
        ssize_t written = is_socket ? send(fd, p, left, MSG_NOSIGNAL) : write(fd, p, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (is_socket && errno == ENOTSOCK) {
                is_socket = false;  // a pipe or a file: plain writes
                continue;
            }
            return -1;
        }
        p += written;
        left -= static_cast<std::size_t>(written);
    }
    return static_cast<ssize_t>(n);
}

std::string describe_address(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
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

namespace {

// Hands one failure line to the caller's list, or to standard error where the
// caller keeps none.
void report(std::vector<std::string>* failures, std::string line) {
    if (failures != nullptr) {
        failures->push_back(std::move(line));
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// "call to ADDRESS port P: reason" for the system call that just failed.
std::string failed_call(const char* call, const addrinfo* address, int error) {
    return std::string(call) + " " + describe_address(address->ai_addr, address->ai_addrlen) +
           ": " + std::strerror(error);
}

// Resolves host (null: the wildcard addresses of a listening socket) and
// port; null after reporting a failed lookup.
addrinfo* resolve(const char* host, const char* port, bool passive,
                  std::vector<std::string>* failures) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG | (passive ? AI_PASSIVE : 0);
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &list);
    if (rc == 0) return list;
    const std::string what =
        host == nullptr ? std::string("port ") + port : std::string(host) + ":" + port;
    report(failures, "getaddrinfo failed (" + what + "): " + gai_strerror(rc));
    return nullptr;
}

// A socket bound to address and listening, or -1 after reporting the call
// that failed. With v6_only an IPv6 socket takes IPv6 alone, so that the IPv4
// wildcard can be bound beside it on the same port.
int listen_on(const addrinfo* address, bool v6_only, std::vector<std::string>* failures,
              int* error) {
    const int fd =
        socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
        *error = errno;
        report(failures, failed_call("socket for", address, *error));
        return -1;
    }
    const int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (v6_only && address->ai_family == AF_INET6) {
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    }
    const char* call = nullptr;
    if (bind(fd, address->ai_addr, address->ai_addrlen) != 0) {
        call = "bind to";
    } else if (listen(fd, LISTEN_BACKLOG) != 0) {
        call = "listen on";
    }
    if (call == nullptr) return fd;
    *error = errno;
    report(failures, failed_call(call, address, *error));
    close(fd);
    return -1;
}

// A wildcard address the host cannot use at all (no IPv6 in this kernel or
// namespace), which a server listening on every address does without.
bool is_unusable_family(int error) {
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL;
}

}  // namespace

int open_clientfd(const char* host, const char* port, std::vector<std::string>* failures) {
    addrinfo* list = resolve(host, port, false, failures);
    if (list == nullptr) return -2;
    int fd = -1;
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
        fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            report(failures, failed_call("socket for", p, errno));
            continue;
        }
        if (connect(fd, p->ai_addr, p->ai_addrlen) == 0) break;
        report(failures, failed_call("connect to", p, errno));
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    return fd;
}

int open_listenfd(const char* port) {
    addrinfo* list = resolve(nullptr, port, true, nullptr);
    if (list == nullptr) return -2;
    int fd = -1;
    for (addrinfo* p = list; p != nullptr && fd < 0; p = p->ai_next) {
        std::vector<std::string> ignored;
        int error = 0;
        fd = listen_on(p, false, &ignored, &error);
    }
    freeaddrinfo(list);
    return fd;
}

bool open_listenfds(const char* port, const std::vector<std::string>& addresses,
                    std::vector<int>* fds, std::vector<std::string>* failures) {
    const bool wildcard = addresses.empty();
    std::vector<const char*> hosts;
    if (wildcard) hosts.push_back(nullptr);
    for (const std::string& address : addresses) hosts.push_back(address.c_str());

    std::vector<int> opened;
    bool ok = true;
    for (const char* host : hosts) {
        addrinfo* list = resolve(host, port, true, failures);
        if (list == nullptr) {
            ok = false;
            break;
        }
        for (addrinfo* p = list; p != nullptr && ok; p = p->ai_next) {
            int error = 0;
            std::vector<std::string> lines;
            const int fd = listen_on(p, true, &lines, &error);
            if (fd >= 0) {
                opened.push_back(fd);
                continue;
            }
            // Every address must be bound, but a wildcard of a family that
            // this host does not have is simply not there to listen on.
            if (wildcard && is_unusable_family(error)) continue;
            for (std::string& line : lines) report(failures, std::move(line));
            ok = false;
        }
        freeaddrinfo(list);
        if (!ok) break;
    }
    if (ok && opened.empty()) {
        report(failures, std::string("no address to listen on at port ") + port);
        ok = false;
    }
    if (!ok) {
        for (const int fd : opened) close(fd);
        return false;
    }
    fds->insert(fds->end(), opened.begin(), opened.end());
    return true;
}

bool set_tcp_nodelay(int fd) {
    const int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

bool set_send_buffer(int fd, int bytes) {
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
}

void reply_and_close(int fd, const std::string& bytes) {
    (void)send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    char scratch[512];
    while (recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) {
    }
    (void)close(fd);
}

void shutdown_socket(int fd) { (void)shutdown(fd, SHUT_RDWR); }

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool wait_readable(const std::vector<int>& fds) {
    std::vector<pollfd> polled;
    polled.reserve(fds.size());
    for (const int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    for (;;) {
        if (poll(polled.data(), polled.size(), -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

int Accept(int listenfd, struct sockaddr* addr, socklen_t* addrlen) {
    return accept4(listenfd, addr, addrlen, SOCK_CLOEXEC);
}

std::optional<int> parse_port(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || value < MIN_PORT || value > MAX_PORT) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<int> parse_port_argument(const char* text) {
    const std::optional<int> port = parse_port(text);
    if (!port) std::fprintf(stderr, "Invalid port: %s\n", text);
    return port;
}
