#include "free_port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

namespace {

// Candidates drawn before falling back to a port the kernel picks: on a
// machine where most of the range is taken, a few dozen draws still find one.
constexpr int DRAWS = 64;

// Lost races tolerated by on_free_port: each needs a port picked free being
// taken within the moment before the server binds it.
constexpr int RACE_ATTEMPTS = 20;

// Ports below this are left to system services.
constexpr int LOWEST_PORT = 1024;
// A stretch narrower than this outside the ephemeral range is not worth
// drawing from.
constexpr int SMALLEST_STRETCH = 1000;

// The kernel's ephemeral range, where outgoing connections take their local
// ports; the Linux default when it cannot be read.
std::pair<int, int> ephemeral_range() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768, high = 60999;
    if (!(file >> low >> high)) return {32768, 60999};
    return {low, high};
}

void set_port(sockaddr_storage* address, int port) {
    const auto network_port = htons(static_cast<uint16_t>(port));
    if (address->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = network_port;
    } else {
        reinterpret_cast<sockaddr_in*>(address)->sin_port = network_port;
    }
}

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Binds port (0: any) on every wildcard address the server would bind, with
// SO_REUSEADDR as it sets it. The port bound, or -1 when some address
// refused.
int bind_wildcards(int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(nullptr, std::to_string(port).c_str(), &hints, &list) != 0) return -1;
    std::vector<int> held;
    int bound = port;
    bool ok = list != nullptr;
    for (addrinfo* p = list; p != nullptr && ok; p = p->ai_next) {
        const int fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) continue;  // a family this host lacks
        held.push_back(fd);
        const int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // Each family on its own, so that :: and 0.0.0.0 can both be held.
        if (p->ai_family == AF_INET6) {
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        }
        // The first address takes the port the kernel picks when asked for
        // any; every other one must take the same.
        sockaddr_storage address{};
        std::memcpy(&address, p->ai_addr, p->ai_addrlen);
        set_port(&address, bound);
        socklen_t length = p->ai_addrlen;
        ok = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
             getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (ok) bound = port_of(address);
    }
    freeaddrinfo(list);
    for (const int fd : held) close(fd);
    return ok && bound > 0 ? bound : -1;
}

int draw(int low, int high) {
    static std::mutex mutex;
    static std::mt19937 engine{std::random_device{}() ^ static_cast<unsigned>(getpid())};
    const std::lock_guard<std::mutex> lock(mutex);
    return std::uniform_int_distribution<int>(low, high)(engine);
}

}  // namespace

int pick_free_port() {
    const auto [ephemeral_low, ephemeral_high] = ephemeral_range();
    int low = LOWEST_PORT, high = ephemeral_low - 1;
    if (high - low < SMALLEST_STRETCH) {
        low = ephemeral_high + 1;
        high = 65535;
    }
    if (high - low >= SMALLEST_STRETCH) {
        for (int i = 0; i < DRAWS; ++i) {
            const int port = bind_wildcards(draw(low, high));
            if (port > 0) return port;
        }
    }
    return bind_wildcards(0);
}

int on_free_port(const std::function<bool(int port)>& try_port) {
    for (int attempt = 0; attempt < RACE_ATTEMPTS; ++attempt) {
        const int port = pick_free_port();
        if (port > 0 && try_port(port)) return port;
    }
    throw std::runtime_error("no free port held until it was used, in " +
                             std::to_string(RACE_ATTEMPTS) + " attempts");
}

}  // namespace test_support
