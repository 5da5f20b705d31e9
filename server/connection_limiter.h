// Counts the connections the server is serving, in all and per client
// address, so that the accept loop can turn away one that would pass a cap
// instead of taking a descriptor and a thread it may not get. A connection
// holds its place from its admission until its ConnectionSlot is destroyed.
//
// Thread safety: every method is thread safe; m_mutex guards m_count and
// m_per_address, and nothing else is locked while it is held.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstddef>
#include <map>
#include <string>

enum class Admission {
    ADMITTED,
    TOO_MANY,               // the server holds its cap of connections
    TOO_MANY_FROM_ADDRESS,  // the client's address holds its cap
};

class ConnectionLimiter {
  public:
    // max_per_address 0: no cap per address. REQUIRES: max_total > 0.
    ConnectionLimiter(std::size_t max_total, std::size_t max_per_address);
    ~ConnectionLimiter();

    ConnectionLimiter(const ConnectionLimiter&) = delete;
    ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;
    ConnectionLimiter(ConnectionLimiter&&) = delete;
    ConnectionLimiter& operator=(ConnectionLimiter&&) = delete;

    std::size_t max_total() const { return m_max_total; }

    // Takes a place for a connection from address (see address_key) if both
    // caps allow it; otherwise changes nothing.
    Admission admit(const std::string& address);

    // Gives back the place of a connection admitted from address.
    void release(const std::string& address);

    // Connections holding a place now.
    std::size_t count() const;

    // The client's address as a key: its address bytes, an IPv4 address
    // mapped into IPv6 taken as the IPv4 address; empty for other families.
    static std::string address_key(const sockaddr_storage& peer);

  private:
    const std::size_t m_max_total;
    const std::size_t m_max_per_address;
    mutable pthread_mutex_t m_mutex;
    std::size_t m_count;
    std::map<std::string, std::size_t> m_per_address;  // only with a cap per address
};

// A connection's place in a ConnectionLimiter, given back when the slot is
// destroyed. Movable, so that it can travel with its connection.
class ConnectionSlot {
  public:
    ConnectionSlot(ConnectionLimiter* limiter, std::string address)
        : m_limiter(limiter), m_address(std::move(address)) {}
    ~ConnectionSlot() {
        if (m_limiter != nullptr) m_limiter->release(m_address);
    }
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : m_limiter(other.m_limiter), m_address(std::move(other.m_address)) {
        other.m_limiter = nullptr;
    }
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  private:
    ConnectionLimiter* m_limiter;  // not owned: the server's, which outlives every connection
    std::string m_address;
};
