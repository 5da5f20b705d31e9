// "who" in a room spread over several servers: the names of the members on
// every server, as they join and leave and as a server goes away; the
// local names, said to be so, while the link is down; and whatever else
// other clients of Redis write where the names are kept neither listed nor
// harmful.
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "cluster_fixture.h"
#include "roster_entry.h"

namespace cluster_test {
namespace {

using chathub_test::ask;
using chathub_test::receiver_in;
using chathub_test::sender_in;

// How long a change anywhere may take to show: a server's names are written
// at once on a change, and a gone server's drop out once its entry is
// stale (six seconds); both well within this on a busy host.
constexpr milliseconds WAIT = test_support::scaled(milliseconds(20000));

std::string who_until(Connection& asker, const std::string& expected) {
    return chathub_test::who_until(asker, expected, WAIT);
}

class ClusterWhoTest : public ClusterTest {};

TEST_F(ClusterWhoTest, NamesOfEveryServerFollowJoinsLeavesAndAServerGone) {
    start_servers(2);
    auto alice = sender_in(server(0).port(), "alice", "lobby");
    auto bob = receiver_in(server(1).port(), "bob", "lobby");
    auto carol = sender_in(server(1).port(), "carol", "lobby");
    auto elsewhere = receiver_in(server(1).port(), "dave", "den");
    ASSERT_TRUE(alice && bob && carol && elsewhere);

    const std::string all = "ok:lobby: 3 here: alice bob carol";
    EXPECT_EQ(who_until(*alice, all), all);
    EXPECT_EQ(who_until(*carol, all), all);

    // A name on both servers is listed once.
    auto alice_reads = receiver_in(server(1).port(), "alice", "lobby");
    ASSERT_TRUE(alice_reads);
    auto erin = receiver_in(server(1).port(), "erin", "lobby");
    ASSERT_TRUE(erin);
    const std::string with_erin = "ok:lobby: 4 here: alice bob carol erin";
    EXPECT_EQ(who_until(*alice, with_erin), with_erin);

    // A leave on the other server.
    EXPECT_EQ(ask(*carol, "leave", "bye"), "ok:left room lobby");
    const std::string without_carol = "ok:lobby: 3 here: alice bob erin";
    EXPECT_EQ(who_until(*alice, without_carol), without_carol);

    // The other server goes away without a word: its names drop out.
    kill_server(1);
    const std::string alone = "ok:lobby: 1 here: alice";
    EXPECT_EQ(who_until(*alice, alone), alone);
}

TEST_F(ClusterWhoTest, WhileTheLinkIsDownTheNamesAreThisServersAndSaySo) {
    start_servers(2);
    auto alice = sender_in(server(0).port(), "alice", "lobby");
    auto bob = receiver_in(server(0).port(), "bob", "lobby");
    auto carol = receiver_in(server(1).port(), "carol", "lobby");
    ASSERT_TRUE(alice && bob && carol);
    const std::string all = "ok:lobby: 3 here: alice bob carol";
    EXPECT_EQ(who_until(*alice, all), all);

    redis().stop();
    EXPECT_TRUE(server(0).process().wait_for_stderr(
        "Cluster link to " + cluster_address() + " lost: ", WAIT));
    const std::string local = "ok:lobby: 2 here (this server only): alice bob";
    EXPECT_EQ(who_until(*alice, local), local);
    EXPECT_EQ(ask(*alice, "sendall", "still here"),
              "err:message sent to this server only: cluster link down");

    if (!redis().restart()) GTEST_SKIP() << "Redis's port was taken while it was stopped";
    EXPECT_EQ(who_until(*alice, all), all);
}

// Redis frozen (SIGSTOP): a "who" is answered all the same, with this
// server's names and a word that they are its alone, and the whole room's
// once Redis runs again.
TEST_F(ClusterWhoTest, AFrozenRedisHoldsWhoOnlyBriefly) {
    start_servers(2);
    auto alice = sender_in(server(0).port(), "alice", "lobby");
    auto carol = receiver_in(server(1).port(), "carol", "lobby");
    ASSERT_TRUE(alice && carol);
    const std::string all = "ok:lobby: 2 here: alice carol";
    EXPECT_EQ(who_until(*alice, all), all);

    ASSERT_EQ(kill(redis().pid(), SIGSTOP), 0);
    const std::string local = "ok:lobby: 1 here (this server only): alice";
    EXPECT_EQ(ask(*alice, "who", ""), local);
    EXPECT_EQ(ask(*alice, "who", ""), local);
    ASSERT_EQ(kill(redis().pid(), SIGCONT), 0);
    EXPECT_EQ(who_until(*alice, all), all);
}

// Any client of Redis may write to a room's hash. What no server could have
// written is not listed, and an entry that is no longer fresh is deleted by
// the server that reads it.
TEST_F(ClusterWhoTest, ForgedAndStaleEntriesAreNeitherListedNorHarmful) {
    start_servers(1);
    auto alice = sender_in(server(0).port(), "alice", "lobby");
    ASSERT_TRUE(alice);
    const test_support::RespValue time = test_support::redis_command(redis().port(), {"TIME"});
    ASSERT_EQ(time.type, '*');
    ASSERT_EQ(time.elements.size(), 2u);
    const std::string now = std::to_string(std::stoll(time.elements[0].text) * 1000 +
                                           std::stoll(time.elements[1].text) / 1000);
    const std::string fresh = "1\n" + now + "\n";
    const std::string key = roster_key("lobby");
    const struct {
        const char* field;
        std::string value;
    } forged[] = {
        {"blank", fresh + "mal lory\n"},
        {"two colons", fresh + "mallory::\n"},
        {"too long", fresh + std::string(249, 'm') + "\n"},
        {"unended", fresh + "mallory"},
        {"version", "2\n" + now + "\nmallory\n"},
        {"no time", "1\n\nmallory\n"},
        {"letters for time", "1\nnow\nmallory\n"},
        {"garbage", std::string("\0\xff\n\n\n", 5)},
        {"empty", ""},
        {"huge", fresh + std::string(MAX_ROSTER_ENTRY_BYTES, 'm') + "\n"},
    };
    for (const auto& entry : forged) {
        ASSERT_EQ(
            test_support::redis_command(redis().port(), {"HSET", key, entry.field, entry.value})
                .type,
            ':')
            << entry.field;
    }
    ASSERT_EQ(
        test_support::redis_command(redis().port(), {"HSET", key, "gone", "1\n1000\nghost\n"}).type,
        ':');
    ASSERT_EQ(
        test_support::redis_command(redis().port(), {"HSET", key, "friend", fresh + "zoe\n"}).type,
        ':');

    // A well-formed fresh entry counts as another server's.
    EXPECT_EQ(ask(*alice, "who", ""), "ok:lobby: 2 here: alice zoe");
    // Deleted once read, after the reply.
    const auto deadline = test_support::Clock::now() + WAIT;
    while (test_support::redis_command(redis().port(), {"HEXISTS", key, "gone"}).text != "0" &&
           test_support::Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(test_support::redis_command(redis().port(), {"HEXISTS", key, "gone"}).text, "0");

    // A key of another type where the names are kept: the other servers'
    // names cannot be had.
    auto bob = sender_in(server(0).port(), "bob", "den");
    ASSERT_TRUE(bob);
    ASSERT_EQ(test_support::redis_command(redis().port(), {"DEL", roster_key("den")}).type, ':');
    ASSERT_EQ(test_support::redis_command(redis().port(), {"SET", roster_key("den"), "x"}).type,
              '+');
    EXPECT_EQ(ask(*bob, "who", ""), "ok:den: 1 here (this server only): bob");
    EXPECT_EQ(ask(*alice, "who", ""), "ok:lobby: 2 here: alice zoe");
}

}  // namespace
}  // namespace cluster_test
