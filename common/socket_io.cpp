#include "socket_io.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long MIN_PORT = 1;
constexpr long MAX_PORT = 65535;

// Refills the buffer when it is empty. Returns the count of buffered bytes,
// 0 at the end of the stream, -1 on a read error.
ssize_t rio_fill(rio_t* rp) {
    while (rp->rio_cnt <= 0) {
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
    std::size_t dropped = 0;
    while (dropped < limit) {
        const ssize_t n = recv(rp->rio_fd, rp->rio_buf, sizeof(rp->rio_buf), MSG_DONTWAIT);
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

int open_clientfd(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &list);
    if (rc != 0) {
        std::fprintf(stderr, "getaddrinfo failed (%s:%s): %s\n", host, port, gai_strerror(rc));
        return -2;
    }
    int fd = -1;
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
        fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, p->ai_addr, p->ai_addrlen) == 0) break;
        if (close(fd) < 0) {
            std::fprintf(stderr, "open_clientfd: close failed: %s\n", std::strerror(errno));
            freeaddrinfo(list);
            return -1;
        }
        fd = -1;
    }
    freeaddrinfo(list);
    return fd;
}

int open_listenfd(const char* port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(nullptr, port, &hints, &list);
    if (rc != 0) {
        std::fprintf(stderr, "getaddrinfo failed (port %s): %s\n", port, gai_strerror(rc));
        return -2;
    }
    int fd = -1;
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
        fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, p->ai_addr, p->ai_addrlen) == 0) break;
        if (close(fd) < 0) {
            std::fprintf(stderr, "open_listenfd close failed: %s\n", std::strerror(errno));
            freeaddrinfo(list);
            return -1;
        }
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0) return -1;
    if (listen(fd, LISTEN_BACKLOG) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool set_tcp_nodelay(int fd) {
    const int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

void shutdown_socket(int fd) { (void)shutdown(fd, SHUT_RDWR); }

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
