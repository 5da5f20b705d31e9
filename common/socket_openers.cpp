#include "socket_openers.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log.h"
#include "socket_calls.h"

namespace {

// Hands one failure line to the caller's list, or to standard error where the
// caller keeps none.
void report(std::vector<std::string>* failures, std::string line) {
    if (failures != nullptr) {
        failures->push_back(std::move(line));
    } else {
        log_line(LogPriority::ERROR, "%s", line.c_str());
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
int listen_on(const addrinfo* given, bool v6_only, std::vector<std::string>* failures, int* error) {
    // An IPv4-mapped IPv6 address (::ffff:127.0.0.1) names an IPv4 address,
    // which only an IPv4 socket can be bound to here, since every IPv6 one
    // takes IPv6 alone: its clients, mapped or not, reach that socket.
    addrinfo mapped_to_v4 = *given;
    sockaddr_in v4{};
    const addrinfo* address = given;
    if (given->ai_family == AF_INET6 &&
        IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(given->ai_addr)->sin6_addr)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(given->ai_addr);
        v4.sin_family = AF_INET;
        v4.sin_port = v6->sin6_port;
        std::memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], sizeof(v4.sin_addr));
        mapped_to_v4.ai_family = AF_INET;
        mapped_to_v4.ai_addr = reinterpret_cast<sockaddr*>(&v4);
        mapped_to_v4.ai_addrlen = sizeof(v4);
        address = &mapped_to_v4;
    }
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
