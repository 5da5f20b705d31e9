// ConnectionLimiter's key of a client address: the cap per address counts
// 127.0.0.1 once whether it came in as IPv4 or mapped into IPv6, tells
// distinct IPv4 addresses apart, and keys an IPv6 address on all of its
// bytes, so that addresses sharing their low four bytes stay apart.
#include "connection_limiter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>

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
    {"127.0.0.1", "::ffff:127.0.0.1", true},
    {"192.0.2.7", "::ffff:192.0.2.7", true},
    {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
    // Distinct IPv4 addresses stay distinct, mapped or not.
    {"127.0.0.1", "127.0.0.2", false},
    {"127.0.0.1", "::ffff:127.0.0.2", false},
    {"::ffff:127.0.0.1", "::ffff:127.0.0.2", false},
    {"10.0.0.1", "1.0.0.10", false},
    // Plain IPv6 addresses are keyed on all sixteen bytes: those whose low
    // four bytes spell 127.0.0.1 are neither 127.0.0.1 nor each other.
    {"::1", "127.0.0.1", false},
    {"::127.0.0.1", "127.0.0.1", false},
    {"::127.0.0.1", "::ffff:127.0.0.1", false},
    {"2001:db8::7f00:1", "127.0.0.1", false},
    {"2001:db8::7f00:1", "2001:db9::7f00:1", false},
    {"2001:db8::1", "2001:db8::2", false},
    {"fe80::1", "fe80::1", true},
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
    int family;         // of the address the key must be the bytes of
    const char* bytes;  // that address
};

// What the key is: the IPv4 address's four bytes for IPv4 and mapped IPv4,
// the whole sixteen for any other IPv6 address.
const BytesCase BYTES_CASES[] = {
    {"127.0.0.1", AF_INET, "127.0.0.1"},
    {"::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
    {"::ffff:203.0.113.9", AF_INET, "203.0.113.9"},
    {"::1", AF_INET6, "::1"},
    {"2001:db8::7f00:1", AF_INET6, "2001:db8::7f00:1"},
};

TEST(ConnectionLimiterTest, AddressKeyIsTheAddressBytes) {
    for (const BytesCase& c : BYTES_CASES) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(ConnectionLimiter::address_key(peer(c.address)), bytes_of(c.family, c.bytes));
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

// The key is what the cap counts by: a mapped 127.0.0.1 takes a place of
// 127.0.0.1's, and gives it back.
TEST(ConnectionLimiterTest, CapPerAddressCountsMappedAndPlainIPv4Together) {
    ConnectionLimiter limiter(10, 2);
    const std::string plain = ConnectionLimiter::address_key(peer("127.0.0.1"));
    const std::string mapped = ConnectionLimiter::address_key(peer("::ffff:127.0.0.1"));
    const std::string other = ConnectionLimiter::address_key(peer("::1"));
    EXPECT_EQ(limiter.admit(plain), Admission::ADMITTED);
    EXPECT_EQ(limiter.admit(mapped), Admission::ADMITTED);
    EXPECT_EQ(limiter.admit(plain), Admission::TOO_MANY_FROM_ADDRESS);
    EXPECT_EQ(limiter.admit(mapped), Admission::TOO_MANY_FROM_ADDRESS);
    EXPECT_EQ(limiter.admit(other), Admission::ADMITTED);
    EXPECT_EQ(limiter.count(), 3u);
    limiter.release(mapped);
    EXPECT_EQ(limiter.admit(plain), Admission::ADMITTED);
    EXPECT_EQ(limiter.count(), 3u);
    limiter.release(plain);
    limiter.release(plain);
    limiter.release(other);
    EXPECT_EQ(limiter.count(), 0u);
}

}  // namespace
