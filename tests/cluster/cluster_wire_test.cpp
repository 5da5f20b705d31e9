// What one server publishes another reads back unchanged, and a payload or
// address of any other form is refused rather than half read.
#include <gtest/gtest.h>

#include <string>

#include "cluster_link.h"

namespace {

TEST(ClusterWireTest, LinesSurviveTheRoundTrip) {
    const ClusterLine lines[] = {
        {"", "alice", false, "", "hello"},
        {"lobby", "bob:", false, "", "a: b :c:"},  // a login name may end in a colon
        {"lobby", "carol", true, "dave", ""},
        {"r", "x", true, "x", std::string(246, 't')},
    };
    for (const ClusterLine& line : lines) {
        std::string id;
        ClusterLine back;
        ASSERT_TRUE(decode_cluster_line(encode_cluster_line("id42", line), &id, &back))
            << line.sender;
        EXPECT_EQ(id, "id42");
        EXPECT_EQ(back.sender, line.sender);
        EXPECT_EQ(back.to_user, line.to_user);
        EXPECT_EQ(back.recipient, line.recipient);
        EXPECT_EQ(back.text, line.text);
    }
}

TEST(ClusterWireTest, PayloadsOfAnotherFormAreRefused) {
    const char* const payloads[] = {
        "",
        "hello",
        "1\nid\na\nalice\n",           // a field short
        "2\nid\na\nalice\n\nhello",    // another version
        "1\n\na\nalice\n\nhello",      // no server id
        "1\nid\nx\nalice\n\nhello",    // neither sendall nor senduser
        "1\nid\na\nalice\n\nhel\nlo",  // a line feed in the text
    };
    for (const char* payload : payloads) {
        std::string id;
        ClusterLine line;
        EXPECT_FALSE(decode_cluster_line(payload, &id, &line)) << payload;
    }
}

TEST(ClusterWireTest, ChannelsNameTheirRoom) {
    std::string room;
    ASSERT_TRUE(cluster_room(cluster_channel("lobby"), &room));
    EXPECT_EQ(room, "lobby");
    EXPECT_FALSE(cluster_room("other:lobby", &room));
}

TEST(ClusterAddressTest, HostAndPortAreRead) {
    const struct {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:6379", "127.0.0.1", 6379},
        {"redis.example:1", "redis.example", 1},
        {"[::1]:65535", "::1", 65535},
        {"[fe80::1%eth0]:6380", "fe80::1%eth0", 6380},
    };
    for (const auto& c : cases) {
        ClusterConfig config;
        ASSERT_TRUE(parse_cluster_address(c.text, &config)) << c.text;
        EXPECT_EQ(config.host, c.host);
        EXPECT_EQ(config.port, c.port);
    }
}

TEST(ClusterAddressTest, OtherFormsAreRefused) {
    for (const char* text : {"", "redis", "redis:", ":6379", "redis:0", "redis:65536", "redis:63x9",
                             "::1:6379", "[::1]6379", "[::1:6379", "[]:6379"}) {
        ClusterConfig config;
        EXPECT_FALSE(parse_cluster_address(text, &config)) << text;
    }
}

}  // namespace
