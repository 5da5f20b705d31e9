// What one server publishes another reads back unchanged, and a payload or
// address of any other form is refused rather than half read.
#include "cluster_wire.h"

#include <gtest/gtest.h>

#include <string>

#include "cluster_config.h"
#include "connection.h"

namespace {

// Every line published is encoded from what a local sender sent; a payload
// that decodes to anything else (a name no login could have, a text no
// request line could carry) came from no chathub and is dropped.
TEST(ClusterWireTest, LinesAreReadBackOnlyWhenALocalSenderCouldHaveSentThem) {
    const struct {
        const char* what;
        ClusterLine line;
        bool accepted;
    } cases[] = {
        {"sendall", {"", "alice", false, "", "hello"}, true},
        {"a login name ending in a colon", {"lobby", "bob:", false, "", "a: b :c:"}, true},
        // "senduser:dave::" and "senduser:dave:hi  :" carry these.
        {"senduser with an empty text", {"lobby", "carol", true, "dave", ""}, true},
        {"senduser ending in white space", {"lobby", "carol", true, "dave", "hi  "}, true},
        {"senduser to the empty name", {"lobby", "carol", true, "", "hi"}, true},
        // "sendall:" and the text in 255 bytes, the longest line the server
        // reads (cut there, without its line feed); "senduser:x:" likewise;
        // "slogin:" and the name likewise.
        {"the longest sendall text", {"r", "x", false, "", std::string(247, 't')}, true},
        {"a sendall text one too long", {"r", "x", false, "", std::string(248, 't')}, false},
        {"the longest senduser text", {"r", "x", true, "x", std::string(244, 't')}, true},
        {"a senduser text one too long", {"r", "x", true, "x", std::string(245, 't')}, false},
        {"the longest senduser text ending in white space",
         {"r", "x", true, "x", std::string(242, 't') + " "},
         true},
        {"a senduser text ending in white space with no room for its colon",
         {"r", "x", true, "x", std::string(243, 't') + " "},
         false},
        {"a text far too long", {"r", "x", false, "", std::string(9 << 20, 't')}, false},
        {"the longest sender", {"r", std::string(248, 's'), false, "", "hi"}, true},
        {"a sender one too long", {"r", std::string(249, 's'), false, "", "hi"}, false},
        {"a senduser text with a colon", {"r", "alice", true, "bob", "at 10:30"}, false},
        {"a sendall naming a recipient", {"r", "alice", false, "bob", "hi"}, false},
        {"a text ending in white space", {"r", "alice", false, "", "hi\t"}, false},
        {"a text of white space", {"r", "alice", false, "", " "}, false},
        {"a NUL in the text", {"r", "x", false, "", std::string("a\0b", 3)}, false},
        {"a sender with two colons", {"r", "bob::", false, "", "hi"}, false},
        {"a sender with a space", {"r", "bo b", false, "", "hi"}, false},
        {"a sender with a NUL", {"r", std::string("bo\0b", 4), false, "", "hi"}, false},
        {"a sender not in ASCII",
         {"r",
          "b\xc3\xb6"
          "b",
          false, "", "hi"},
         false},
        {"a recipient with a colon", {"r", "alice", true, "bob:", "hi"}, false},
        // "senduser::lobby:" splits into "" and "lobby", which is not this line.
        {"a recipient that a split would read otherwise", {"r", "u", true, ":lobby", ""}, false},
        {"a recipient with a dash", {"r", "alice", true, "bo-b", "hi"}, false},
    };
    for (const auto& c : cases) {
        std::string id;
        ClusterLine back;
        const bool decoded = decode_cluster_line(encode_cluster_line("id42", c.line), &id, &back);
        ASSERT_EQ(decoded, c.accepted) << c.what;
        if (!decoded) continue;
        EXPECT_EQ(id, "id42") << c.what;
        EXPECT_EQ(back.sender, c.line.sender) << c.what;
        EXPECT_EQ(back.to_user, c.line.to_user) << c.what;
        EXPECT_EQ(back.recipient, c.line.recipient) << c.what;
        EXPECT_EQ(back.text, c.line.text) << c.what;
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
    const std::string longest(250, 'r');  // "join:" and the name in 255
    ASSERT_TRUE(cluster_room(cluster_channel(longest), &room));
    EXPECT_EQ(room, longest);
    EXPECT_FALSE(cluster_room("other:lobby", &room));
}

// Only a channel of a room that could exist here names a room: a channel of
// another prefix, or of a name no join could have given, is none of ours.
TEST(ClusterWireTest, ChannelsOfNoLocalRoomAreRefused) {
    const std::string channels[] = {
        "chathub",
        "chathub-lobby",
        "Chathub:lobby",
        "chathub:lob:by",
        "chathub:lo by",
        "chathub:lobby\n",
        std::string("chathub:lo\0b", 12),
        "xchathub:lobby",
        "chathub:r\xc3\xa4um",
        "chathub:" + std::string(251, 'r'),  // no join could carry it
    };
    for (const std::string& channel : channels) {
        std::string room = "unchanged";
        EXPECT_FALSE(cluster_room(channel, &room)) << channel;
        EXPECT_EQ(room, "unchanged") << channel;
    }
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
