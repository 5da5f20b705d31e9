// Counts the connections the server is serving, in all and per client
// address, so that the accept loop can turn away one that would pass a cap
// instead of taking a descriptor and a thread it may not get. A connection
// holds its place from its admission until its ConnectionSlot is destroyed.
//
// "One address" is what one client can cheaply have many of: an IPv4
// address, an IPv6 /64 (the least a site is given, so one host may use all
// of it), and the host itself, every loopback address together. The host's
// own connections have a cap of their own, which is none unless the
// operator sets one: local tools and proxies speak for many people at once.
//
// Thread safety: every method is thread safe; m_mutex guards m_count and
// m_per_address, and nothing else is locked while it is held.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstddef>
#include <map>
#include <string>

// The cap per address unless the operator sets one: room for a hundred
// people or so behind one NAT (an office, a campus), each with the two
// connections a person holds, while one address alone can take at most a
// sliver of the server's connections.
constexpr std::size_t DEFAULT_MAX_PER_ADDRESS = 256;

enum class Admission {
    ADMITTED,
    TOO_MANY,               // the server holds its cap of connections
    TOO_MANY_FROM_ADDRESS,  // the client's address holds its cap
};

class ConnectionLimiter {
  public:
    // max_per_address caps each address but loopback, max_per_loopback the
    // loopback addresses together; 0: no such cap. REQUIRES: max_total > 0.
    ConnectionLimiter(std::size_t max_total, std::size_t max_per_address,
                      std::size_t max_per_loopback);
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

    // The client's address as a key: the four bytes of an IPv4 address (also
    // one mapped into IPv6), the first eight of an IPv6 address, LOOPBACK_KEY
    // for any loopback address; empty for other families. Keys of distinct
    // kinds differ in length, so they never collide.
    static std::string address_key(const sockaddr_storage& peer);
    static const std::string LOOPBACK_KEY;

  private:
    // The cap for address's key; 0: none.
    std::size_t cap_of(const std::string& address) const;

    const std::size_t m_max_total;
    const std::size_t m_max_per_address;
    const std::size_t m_max_per_loopback;
    mutable pthread_mutex_t m_mutex;
    std::size_t m_count;
    std::map<std::string, std::size_t> m_per_address;  // only keys under a cap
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
