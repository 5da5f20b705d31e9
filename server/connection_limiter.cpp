#include "connection_limiter.h"

#include <netinet/in.h>

#include <cassert>
#include <cstring>

#include "scoped_lock.h"

ConnectionLimiter::ConnectionLimiter(std::size_t max_total, std::size_t max_per_address)
    : m_max_total(max_total), m_max_per_address(max_per_address), m_count(0) {
    assert(max_total > 0);
    pthread_mutex_init(&m_mutex, nullptr);
}

ConnectionLimiter::~ConnectionLimiter() { pthread_mutex_destroy(&m_mutex); }

Admission ConnectionLimiter::admit(const std::string& address) {
    ScopedLock lock(&m_mutex);
    if (m_count >= m_max_total) return Admission::TOO_MANY;
    if (m_max_per_address > 0) {
        std::size_t& from_address = m_per_address[address];
        if (from_address >= m_max_per_address) return Admission::TOO_MANY_FROM_ADDRESS;
        ++from_address;
    }
    ++m_count;
    return Admission::ADMITTED;
}

void ConnectionLimiter::release(const std::string& address) {
    ScopedLock lock(&m_mutex);
    assert(m_count > 0);
    --m_count;
    if (m_max_per_address == 0) return;
    const auto found = m_per_address.find(address);
    assert(found != m_per_address.end());
    if (--found->second == 0) m_per_address.erase(found);
}

std::size_t ConnectionLimiter::count() const {
    ScopedLock lock(&m_mutex);
    return m_count;
}

std::string ConnectionLimiter::address_key(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof(v4.sin_addr));
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        const char* bytes = reinterpret_cast<const char*>(&v6.sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return std::string(bytes + 12, 4);
        return std::string(bytes, sizeof(v6.sin6_addr));
    }
    return std::string();
}
