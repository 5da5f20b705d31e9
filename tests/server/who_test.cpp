// The "who" request of a sender: the distinct names of a room's members,
// sorted, in one line a client reads whole, and cut with a count where they
// do not fit.
#include <memory>
#include <string>
#include <vector>

#include "chathub_fixture.h"

namespace chathub_test {
namespace {

// A name of the longest length a login line carries ("slogin:" and 247
// bytes), ending in tail.
std::string longest_name(const std::string& tail) {
    return std::string(247 - tail.size(), 'a') + tail;
}

struct Member {
    const char* kind;  // "slogin" or "rlogin"
    std::string name;
};

struct WhoCase {
    const char* what;
    std::string room;
    std::string asker;              // a sender that joins after the members and asks
    std::vector<Member> members;    // in the room before the asker joins
    std::vector<Member> elsewhere;  // in room "other"
    std::string reply;
};

const std::string L1 = longest_name("1");
const std::string L2 = longest_name("2");
const std::string L3 = longest_name("3");
const std::string L4 = longest_name("4");
const std::string L5 = longest_name("5");
const std::string ROOM18(18, 'r');  // with four longest names, a reply of exactly 1,023 bytes

const std::vector<WhoCase> CASES = {
    {"the asker alone", "alone", "alice", {}, {}, "ok:alone: 1 here: alice"},
    {"several connections of a name are one name, sorted byte by byte",
     "lobby",
     "alice",
     {{"rlogin", "bob"},
      {"slogin", "bob"},
      {"rlogin", "carol"},
      {"rlogin", "Bob"},
      {"rlogin", "alice"},
      {"slogin", "alice"},
      {"rlogin", "b0b"}},
     {{"rlogin", "dave"}, {"slogin", "erin"}},
     "ok:lobby: 5 here: Bob alice b0b bob carol"},
    {"a login's trailing colon is part of the name",
     "colons",
     "bob",
     {{"rlogin", "bob:"}},
     {},
     "ok:colons: 2 here: bob bob:"},
    {"only senders", "senders", "zed", {{"slogin", "amy"}}, {}, "ok:senders: 2 here: amy zed"},
    {"the longest names, exactly at the limit",
     ROOM18,
     L1,
     {{"rlogin", L2}, {"slogin", L3}, {"rlogin", L4}},
     {},
     "ok:" + ROOM18 + ": 4 here: " + L1 + " " + L2 + " " + L3 + " " + L4},
    {"the longest names, one byte past the limit",
     ROOM18 + "x",
     L1,
     {{"rlogin", L2}, {"slogin", L3}, {"rlogin", L4}},
     {},
     "ok:" + ROOM18 + "x: 4 here: " + L1 + " " + L2 + " " + L3 + " +1 more"},
    {"names left out are counted, the asker's own too",
     "big",
     "alice",
     {{"rlogin", L5}, {"rlogin", L4}, {"slogin", L3}, {"rlogin", L2}, {"rlogin", L1}},
     {},
     "ok:big: 6 here: " + L1 + " " + L2 + " " + L3 + " " + L4 + " +2 more"},
};

TEST_F(ChathubTest, WhoListsTheDistinctNamesOfTheRoom) {
    for (const WhoCase& c : CASES) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<Connection>> held;
        const auto enter = [&](const Member& member, const std::string& room) {
            held.push_back(std::string(member.kind) == "slogin"
                               ? sender_in(port(), member.name, room)
                               : receiver_in(port(), member.name, room));
            return held.back() != nullptr;
        };
        for (const Member& member : c.members) ASSERT_TRUE(enter(member, c.room));
        for (const Member& member : c.elsewhere) ASSERT_TRUE(enter(member, "other"));
        auto asker = sender_in(port(), c.asker, c.room);
        ASSERT_TRUE(asker);
        const std::string reply = ask(*asker, "who", "");
        EXPECT_EQ(reply, c.reply);
        EXPECT_LE(reply.size() + 1, 1023u);
        // Every other request is answered as before.
        EXPECT_EQ(ask(*asker, "sendall", "hi"), "ok:message sent");
    }
}

TEST_F(ChathubTest, WhoFollowsJoinsAndLeaves) {
    auto alice = logged_in(port(), "slogin", "alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(ask(*alice, "who", ""), "err:not in a room");
    EXPECT_EQ(ask(*alice, "join", "lobby"), "ok:joined room lobby");
    EXPECT_EQ(ask(*alice, "who", "any:payload"), "ok:lobby: 1 here: alice");

    auto bob = receiver_in(port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    auto carol = sender_in(port(), "carol", "lobby");
    ASSERT_TRUE(carol);
    EXPECT_EQ(ask(*alice, "who", ""), "ok:lobby: 3 here: alice bob carol");

    // A sender that leaves is gone by its reply; a receiver that closes, once
    // the server has seen it go.
    EXPECT_EQ(ask(*carol, "leave", "bye"), "ok:left room lobby");
    EXPECT_EQ(ask(*alice, "who", ""), "ok:lobby: 2 here: alice bob");
    bob.reset();
    EXPECT_EQ(who_until(*alice, "ok:lobby: 1 here: alice"), "ok:lobby: 1 here: alice");

    // The room's last member leaves: the room is made anew for the next.
    EXPECT_EQ(ask(*alice, "leave", "bye"), "ok:left room lobby");
    EXPECT_EQ(ask(*alice, "who", ""), "err:not in a room");
    EXPECT_EQ(ask(*carol, "join", "lobby"), "ok:joined room lobby");
    EXPECT_EQ(ask(*carol, "who", ""), "ok:lobby: 1 here: carol");
}

}  // namespace
}  // namespace chathub_test
