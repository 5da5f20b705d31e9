// The checks of what the network gives the web port: Host headers, Origin
// headers and --web-origin values, and the UTF-8 of lines relayed into text
// messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "utf8_text.h"
#include "web_origin.h"

namespace web_tests {
namespace {

struct HostCase {
    std::string host;
    bool valid;
};

// A port, when there is a colon for one, must be plain digits from 1 to 65535: "host:65536",
// "host:+80" and "host:" all fail. An IPv6 address needs its brackets, and after the closing one
// only a port may follow, so "[::1]x" fails.
TEST(WebOriginTest, HostHeadersAreNamesOrAddressesWithAPort) {
    const std::vector<HostCase> cases{
        {"chat.example.org", true},
        {"chat.example.org:8080", true},
        {"127.0.0.1:80", true},
        {"[::1]:4000", true},
        {"[2001:db8::1]", true},
        {"", false},
        {":80", false},
        {"a b", false},
        {"a\"b", false},
        {"host:", false},
        {"host:0", false},
        {"host:65536", false},
        {"host:80abc", false},
        {"host:+80", false},
        {"host: 80", false},
        {"[::1", false},
        {"[]:80", false},
        {"[::1]x", false},
        {"[x::1]:80", false},
        {"host/path", false},
        {"user@host", false},
        {"host;script-src *", false},
    };
    for (const HostCase& c : cases) EXPECT_EQ(is_valid_host(c.host), c.valid) << c.host;
}

// An empty optional means the origin is refused.
struct OriginCase {
    std::string origin;
    std::optional<std::string> normal;
};

// Scheme and host become lower case, and a port is dropped only when it is the default of its own
// scheme: 443 vanishes after https but stays after http. Leading zeros go as well, so 08443
// becomes 8443. Even a lone trailing slash makes the value a refused one.
TEST(WebOriginTest, OriginsAreNormalizedOrRefused) {
    const std::vector<OriginCase> cases{
        {"http://chat.example.org", "http://chat.example.org"},
        {"HTTPS://Chat.Example.ORG", "https://chat.example.org"},
        {"http://chat.example.org:80", "http://chat.example.org"},
        {"https://chat.example.org:443", "https://chat.example.org"},
        {"http://chat.example.org:443", "http://chat.example.org:443"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"https://chat.example.org:08443", "https://chat.example.org:8443"},
        {"null", std::nullopt},
        {"ftp://chat.example.org", std::nullopt},
        {"chat.example.org", std::nullopt},
        {"http://chat.example.org/", std::nullopt},
        {"http://chat.example.org/path", std::nullopt},
        {"http://user@chat.example.org", std::nullopt},
        {"http://", std::nullopt},
    };
    for (const OriginCase& c : cases) EXPECT_EQ(normalize_origin(c.origin), c.normal) << c.origin;
    // The flag picks https or http, and the result has the same normal form, so it can be compared
    // directly with a normalized origin.
    EXPECT_EQ(origin_of_host(true, "Chat.Example.org:443"), "https://chat.example.org");
    EXPECT_EQ(origin_of_host(false, "127.0.0.1:8080"), "http://127.0.0.1:8080");
}

struct Utf8Case {
    std::string what;
    std::string bytes;
    std::string valid;  // what to_valid_utf8 makes of them
};

// Every byte outside a well-formed sequence gets its own U+FFFD, not one per broken sequence: E2
// 82 before "z" gives two marks and then the "z".
TEST(Utf8TextTest, IllFormedSequencesAreFoundAndReplaced) {
    const std::string r = "\xEF\xBF\xBD";
    // A hex escape in a literal takes in all hex digits that follow, so the letter after one must
    // not be a to f; "z" ends it. The NUL case gives its length, as the string would otherwise
    // stop at "a".
    const std::vector<Utf8Case> cases{
        {"ASCII", "plain text", "plain text"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a stray continuation byte", "a\x80z", "a" + r + "z"},
        {"a lead byte without its continuation", "a\xC3", "a" + r},
        {"a sequence cut short", "\xE2\x82z", r + r + "z"},
        {"an overlong slash", "\xC0\xAF", r + r},
        {"an overlong three-byte form", "\xE0\x80\xAF", r + r + r},
        {"a surrogate", "\xED\xA0\x80", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"a byte no UTF-8 has", "\xFF", r},
        {"a NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No separate flag is needed: input is valid exactly when the conversion leaves it
        // unchanged.
        EXPECT_EQ(is_valid_utf8(c.bytes.data(), c.bytes.size()), c.bytes == c.valid);
        EXPECT_EQ(to_valid_utf8(c.bytes.data(), c.bytes.size()), c.valid);
    }
}

}  // namespace
}  // namespace web_tests
