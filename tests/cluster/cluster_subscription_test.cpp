// A server subscribes to a room's channel while it has receivers in the room
// and only then, so that Redis carries a room's lines only to the servers
// that deliver them.
#include <string>

#include "cluster_fixture.h"

namespace cluster_test {
namespace {

using chathub_test::ask;
using chathub_test::receiver_in;
using chathub_test::sender_in;
using chathub_test::task_count;

constexpr milliseconds WAIT = test_support::scaled(milliseconds(10000));

class ClusterSubscriptionTest : public ClusterTest {};

// True when the server's thread count falls to at most tasks in time, which
// it does once a closed connection's worker has left its room.
bool wait_for_tasks(ChathubProcess& server, long tasks) {
    return chathub_test::wait_for_counts_at_most(server.process().pid(), tasks, 1 << 20, WAIT);
}

TEST_F(ClusterSubscriptionTest, SubscriptionsFollowTheFirstJoinAndTheLastLeave) {
    start_servers(2);
    const int redis_port = redis().port();
    EXPECT_EQ(subscribers_of(redis_port, "lobby"), 0);

    // A receiver's welcome comes once the subscription is in place.
    auto first = receiver_in(server(0).port(), "a", "lobby");
    ASSERT_TRUE(first);
    EXPECT_EQ(subscribers_of(redis_port, "lobby"), 1);
    const long tasks_with_one = task_count(server(0).process().pid());
    auto second = receiver_in(server(0).port(), "b", "lobby");
    ASSERT_TRUE(second);
    EXPECT_EQ(subscribers_of(redis_port, "lobby"), 1);  // one subscription per server
    auto elsewhere = receiver_in(server(1).port(), "c", "lobby");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(subscribers_of(redis_port, "lobby"), 2);

    // Senders read nothing, so their rooms need no subscription.
    auto sender = sender_in(server(0).port(), "d", "quiet");
    ASSERT_TRUE(sender);
    EXPECT_EQ(ask(*sender, "sendall", "to nobody"), "ok:message sent");
    EXPECT_EQ(subscribers_of(redis_port, "quiet"), 0);

    // One of two receivers leaves: the server stays subscribed, and the one
    // left still gets the room's lines from the other server.
    // (server 0 serves first, second and the sender now.)
    first.reset();
    ASSERT_TRUE(wait_for_tasks(server(0), tasks_with_one + 1));
    EXPECT_EQ(subscribers_of(redis_port, "lobby"), 2);
    auto remote = sender_in(server(1).port(), "e", "lobby");
    ASSERT_TRUE(remote);
    EXPECT_EQ(ask(*remote, "sendall", "still here?"), "ok:message sent");
    const std::string fence = send_fence("lobby");
    EXPECT_EQ(read_until(*second, fence),
              (std::vector<std::string>{delivery("lobby", "e", "still here?"), fence}));

    // The last one leaves: the server unsubscribes; the other stays.
    second.reset();
    EXPECT_TRUE(wait_for_subscribers(redis_port, "lobby", 1, WAIT));
    elsewhere.reset();
    EXPECT_TRUE(wait_for_subscribers(redis_port, "lobby", 0, WAIT));

    // And a new first receiver subscribes again.
    auto again = receiver_in(server(0).port(), "f", "lobby");
    ASSERT_TRUE(again);
    EXPECT_EQ(subscribers_of(redis_port, "lobby"), 1);
}

TEST_F(ClusterSubscriptionTest, EachRoomHasItsOwnSubscription) {
    constexpr int ROOMS = 40;
    start_servers(1);
    std::vector<std::unique_ptr<Connection>> receivers;
    for (int i = 0; i < ROOMS; ++i) {
        receivers.push_back(receiver_in(server(0).port(), "r", "room" + std::to_string(i)));
        ASSERT_TRUE(receivers.back());
    }
    for (int i = 0; i < ROOMS; ++i) {
        EXPECT_EQ(subscribers_of(redis().port(), "room" + std::to_string(i)), 1) << i;
    }
    // Leaving every other room leaves exactly those channels.
    for (int i = 0; i < ROOMS; i += 2) receivers[static_cast<std::size_t>(i)].reset();
    for (int i = 0; i < ROOMS; ++i) {
        EXPECT_TRUE(wait_for_subscribers(redis().port(), "room" + std::to_string(i),
                                         i % 2 == 0 ? 0 : 1, WAIT))
            << i;
    }
}

}  // namespace
}  // namespace cluster_test
