// ConnectionLimiter's key of a client address and the caps it counts by:
// an IPv4 client is the same whether it came in as IPv4 or mapped into
// IPv6, one IPv6 /64 is one client, and the host's loopback addresses are
// all one client, with a cap of their own.
#include "connection_limiter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The peer address a socket would report for text (IPv4 or IPv6 notation)
// and port.
sockaddr_storage peer(const std::string& text, int port = 40000) {
    sockaddr_storage storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        return storage;
    }
    storage = sockaddr_storage{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        return storage;
    }
    ADD_FAILURE() << "not an address: " << text;
    return sockaddr_storage{};
}

// The bytes an address is written as, for comparing a key with.
std::string bytes_of(int family, const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    if (inet_pton(family, text.c_str(), buffer) != 1) {
        ADD_FAILURE() << "not an address: " << text;
        return "";
    }
    return std::string(reinterpret_cast<const char*>(buffer),
                       family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr));
}

struct KeyCase {
    const char* first;
    const char* second;
    bool same_key;
};

const KeyCase KEY_CASES[] = {
    // An IPv4 client of an IPv6 socket is the same client as over IPv4.
    {"192.0.2.7", "::ffff:192.0.2.7", true},
    {"::ffff:192.0.2.7", "::ffff:192.0.2.7", true},
    // Distinct IPv4 addresses stay distinct, mapped or not.
    {"192.0.2.7", "192.0.2.8", false},
    {"192.0.2.7", "::ffff:192.0.2.8", false},
    {"10.0.0.1", "1.0.0.10", false},
    // Every loopback address is the host itself.
    {"127.0.0.1", "::ffff:127.0.0.1", true},
    {"127.0.0.1", "127.0.0.2", true},
    {"127.0.0.1", "127.255.255.254", true},
    {"127.0.0.1", "::1", true},
    {"::ffff:127.0.0.9", "::1", true},
    // One IPv6 /64 is one client however it fills the rest...
    {"2001:db8:0:1::1", "2001:db8:0:1::2", true},
    {"2001:db8:0:1::1", "2001:db8:0:1:ffff:ffff:ffff:ffff", true},
    {"fe80::1", "fe80::2", true},
    // ...and the next /64 another.
    {"2001:db8:0:1::1", "2001:db8:0:2::1", false},
    {"2001:db8::1", "2001:db9::1", false},
    // IPv6 addresses that spell IPv4 ones in some of their bytes are
    // neither those nor loopback.
    {"::127.0.0.1", "127.0.0.1", false},
    {"::127.0.0.1", "::1", false},
    {"2001:db8::7f00:1", "127.0.0.1", false},
    {"c000:207::", "192.0.2.7", false},
    {"c000:207:0:0::", "::ffff:192.0.2.7", false},
};

TEST(ConnectionLimiterTest, AddressKeyFoldsMappedIPv4AndKeepsOthersApart) {
    for (const KeyCase& c : KEY_CASES) {
        SCOPED_TRACE(std::string(c.first) + " and " + c.second);
        const std::string first = ConnectionLimiter::address_key(peer(c.first));
        const std::string second = ConnectionLimiter::address_key(peer(c.second));
        EXPECT_FALSE(first.empty());
        EXPECT_FALSE(second.empty());
        EXPECT_EQ(first == second, c.same_key);
    }
}

struct BytesCase {
    const char* address;
    int family;          // of the address the key must be the bytes of
    const char* bytes;   // that address
    std::size_t length;  // how many of its bytes
};

// What the key is: the IPv4 address's four bytes for IPv4 and mapped IPv4,
// the first eight for any other IPv6 address but loopback.
const BytesCase BYTES_CASES[] = {
    {"192.0.2.7", AF_INET, "192.0.2.7", 4},
    {"::ffff:203.0.113.9", AF_INET, "203.0.113.9", 4},
    {"2001:db8:1:2:3:4:5:6", AF_INET6, "2001:db8:1:2::", 8},
    {"::2", AF_INET6, "::", 8},
};

TEST(ConnectionLimiterTest, AddressKeyIsTheAddressBytes) {
    for (const BytesCase& c : BYTES_CASES) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(ConnectionLimiter::address_key(peer(c.address)),
                  bytes_of(c.family, c.bytes).substr(0, c.length));
    }
    for (const char* loopback : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_EQ(ConnectionLimiter::address_key(peer(loopback)), ConnectionLimiter::LOOPBACK_KEY)
            << loopback;
    }
}

TEST(ConnectionLimiterTest, AddressKeyIgnoresThePort) {
    for (const char* address : {"127.0.0.1", "::ffff:127.0.0.1", "2001:db8::1"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(ConnectionLimiter::address_key(peer(address, 1)),
                  ConnectionLimiter::address_key(peer(address, 65535)));
    }
}

TEST(ConnectionLimiterTest, AddressKeyOfAnotherFamilyIsEmpty) {
    sockaddr_storage storage{};
    reinterpret_cast<sockaddr_un&>(storage).sun_family = AF_UNIX;
    EXPECT_EQ(ConnectionLimiter::address_key(storage), "");
}

struct Attempt {
    const char* address;
    Admission expected;
};

struct CapCase {
    const char* what;
    std::size_t max_per_address;
    std::size_t max_per_loopback;
    std::vector<Attempt> attempts;  // in order, none released
};

const CapCase CAP_CASES[] = {
    {"mapped and plain IPv4 share a place count",
     2,
     0,
     {{"192.0.2.1", Admission::ADMITTED},
      {"::ffff:192.0.2.1", Admission::ADMITTED},
      {"192.0.2.1", Admission::TOO_MANY_FROM_ADDRESS},
      {"::ffff:192.0.2.1", Admission::TOO_MANY_FROM_ADDRESS},
      {"192.0.2.2", Admission::ADMITTED}}},
    {"one /64 shares one cap, the next has its own",
     2,
     0,
     {{"2001:db8:0:1::1", Admission::ADMITTED},
      {"2001:db8:0:1::2", Admission::ADMITTED},
      {"2001:db8:0:1::3", Admission::TOO_MANY_FROM_ADDRESS},
      {"2001:db8:0:2::1", Admission::ADMITTED}}},
    {"loopback has no cap of its own unless given one",
     1,
     0,
     {{"127.0.0.1", Admission::ADMITTED},
      {"127.0.0.2", Admission::ADMITTED},
      {"::1", Admission::ADMITTED},
      {"192.0.2.1", Admission::ADMITTED},
      {"192.0.2.1", Admission::TOO_MANY_FROM_ADDRESS}}},
    {"every loopback address counts against the host's cap",
     5,
     2,
     {{"127.0.0.1", Admission::ADMITTED},
      {"::1", Admission::ADMITTED},
      {"127.0.0.2", Admission::TOO_MANY_FROM_ADDRESS},
      {"::ffff:127.0.0.1", Admission::TOO_MANY_FROM_ADDRESS},
      {"192.0.2.1", Admission::ADMITTED}}},
    {"no cap per address: only the total counts",
     0,
     0,
     {{"192.0.2.1", Admission::ADMITTED},
      {"192.0.2.1", Admission::ADMITTED},
      {"192.0.2.1", Admission::ADMITTED},
      {"192.0.2.1", Admission::TOO_MANY}}},
};

TEST(ConnectionLimiterTest, CapsCountByKey) {
    for (const CapCase& c : CAP_CASES) {
        SCOPED_TRACE(c.what);
        ConnectionLimiter limiter(3 + (c.max_per_address > 0 ? 2 : 0), c.max_per_address,
                                  c.max_per_loopback);
        std::vector<std::string> admitted;
        for (const Attempt& attempt : c.attempts) {
            const std::string key = ConnectionLimiter::address_key(peer(attempt.address));
            EXPECT_EQ(limiter.admit(key), attempt.expected) << attempt.address;
            if (attempt.expected == Admission::ADMITTED) admitted.push_back(key);
        }
        EXPECT_EQ(limiter.count(), admitted.size());
        // A place given back is a place to take again, from that key only.
        limiter.release(admitted.front());
        EXPECT_EQ(limiter.admit(admitted.front()), Admission::ADMITTED);
        for (const std::string& key : admitted) limiter.release(key);
        EXPECT_EQ(limiter.count(), 0u);
    }
}

}  // namespace
