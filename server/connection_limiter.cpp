/*
 * Keeps one total and one count per address key, both under a single mutex. admit tests both caps
 * before it raises either count, and release takes back exactly what one admission added. So each
 * admission needs one release with the same key, and a key's cap must stay the same between the
 * two, as it decides whether the key is counted at all.
 */
#include "connection_limiter.h"

#include <netinet/in.h>

#include <cassert>
#include <cstring>

#include "scoped_lock.h"

const std::string ConnectionLimiter::LOOPBACK_KEY(1, 'L');

ConnectionLimiter::ConnectionLimiter(std::size_t max_total, std::size_t max_per_address,
                                     std::size_t max_per_loopback)
    : m_max_total(max_total),
      m_max_per_address(max_per_address),
      m_max_per_loopback(max_per_loopback),
      m_count(0) {
    assert(max_total > 0);
    pthread_mutex_init(&m_mutex, nullptr);
}

ConnectionLimiter::~ConnectionLimiter() { pthread_mutex_destroy(&m_mutex); }

Admission ConnectionLimiter::admit(const std::string& address) {
    ScopedLock lock(&m_mutex);
    if (m_count >= m_max_total) return Admission::TOO_MANY;
    const std::size_t cap = cap_of(address);
    if (cap > 0) {
        // A new key starts at 0, which is below any cap that gets here, so a refusal never leaves
        // an empty entry behind.
        std::size_t& from_address = m_per_address[address];
        if (from_address >= cap) return Admission::TOO_MANY_FROM_ADDRESS;
        ++from_address;
    }
    ++m_count;
    return Admission::ADMITTED;
}

void ConnectionLimiter::release(const std::string& address) {
    ScopedLock lock(&m_mutex);
    assert(m_count > 0);
    --m_count;
    if (cap_of(address) == 0) return;
    const auto found = m_per_address.find(address);
    assert(found != m_per_address.end());
    // Erasing at 0 keeps the map no larger than the number of connections held.
    if (--found->second == 0) m_per_address.erase(found);
}

std::size_t ConnectionLimiter::count() const {
    ScopedLock lock(&m_mutex);
    return m_count;
}

std::size_t ConnectionLimiter::cap_of(const std::string& address) const {
    return address == LOOPBACK_KEY ? m_max_per_loopback : m_max_per_address;
}

namespace {

// The key of the IPv4 address at bytes (four, network order).
std::string ipv4_key(const unsigned char* bytes) {
    if (bytes[0] == 127) return ConnectionLimiter::LOOPBACK_KEY;
    return std::string(reinterpret_cast<const char*>(bytes), 4);
}

}  // namespace

std::string ConnectionLimiter::address_key(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return ipv4_key(reinterpret_cast<const unsigned char*>(&v4.sin_addr));
    }
    if (peer.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        // Tested first, so that a mapped address whose last four bytes begin with 127 shares the
        // loopback key.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return ipv4_key(v6.s6_addr + 12);
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return LOOPBACK_KEY;
        return std::string(reinterpret_cast<const char*>(v6.s6_addr), 8);
    }
    return std::string();
}
