// A room spread over several servers behaves as one: sendall reaches every
// member with another name on every server, senduser every member of that
// name, each sender's lines arrive in order, and none arrives twice (a
// server drops its own lines when Redis hands them back).
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cluster_fixture.h"

namespace cluster_test {
namespace {

using chathub_test::ask;
using chathub_test::receiver_in;
using chathub_test::sender_in;

constexpr int SERVERS = 3;

class ClusterDeliveryTest : public ClusterTest {};

TEST_F(ClusterDeliveryTest, SendallReachesEveryServerButNotTheSendersName) {
    start_servers(SERVERS);
    std::vector<std::unique_ptr<Connection>> bobs;
    std::vector<std::unique_ptr<Connection>> alices;
    for (int i = 0; i < SERVERS; ++i) {
        bobs.push_back(receiver_in(server(i).port(), "bob", "lobby"));
        alices.push_back(receiver_in(server(i).port(), "alice", "lobby"));
        ASSERT_TRUE(bobs.back() && alices.back());
    }
    auto alice = sender_in(server(0).port(), "alice", "lobby");
    ASSERT_TRUE(alice);
    EXPECT_EQ(ask(*alice, "sendall", "hello: all"), "ok:message sent");
    const std::string fence = send_fence("lobby");

    for (int i = 0; i < SERVERS; ++i) {
        EXPECT_EQ(read_until(*bobs[i], fence),
                  (std::vector<std::string>{delivery("lobby", "alice", "hello: all"), fence}))
            << "bob on server " << i;
        // Neither from this server's sweep nor back from Redis.
        EXPECT_EQ(read_until(*alices[i], fence), std::vector<std::string>{fence})
            << "alice on server " << i;
    }
}

TEST_F(ClusterDeliveryTest, SenduserReachesThatNameOnEveryServer) {
    start_servers(SERVERS);
    std::vector<std::unique_ptr<Connection>> bobs;
    std::vector<std::unique_ptr<Connection>> daves;
    std::vector<std::unique_ptr<Connection>> alices;
    for (int i = 0; i < SERVERS; ++i) {
        bobs.push_back(receiver_in(server(i).port(), "bob", "lobby"));
        daves.push_back(receiver_in(server(i).port(), "dave", "lobby"));
        alices.push_back(receiver_in(server(i).port(), "alice", "lobby"));
        ASSERT_TRUE(bobs.back() && daves.back() && alices.back());
    }
    auto alice = sender_in(server(1).port(), "alice", "lobby");
    ASSERT_TRUE(alice);
    EXPECT_EQ(ask(*alice, "senduser", "bob:just for you"), "ok:message sent");
    // senduser reaches the sender's own name too, as on one server.
    EXPECT_EQ(ask(*alice, "senduser", "alice:a note"), "ok:message sent");
    const std::string fence = send_fence("lobby");

    for (int i = 0; i < SERVERS; ++i) {
        EXPECT_EQ(read_until(*bobs[i], fence),
                  (std::vector<std::string>{delivery("lobby", "alice", "just for you"), fence}))
            << "bob on server " << i;
        EXPECT_EQ(read_until(*alices[i], fence),
                  (std::vector<std::string>{delivery("lobby", "alice", "a note"), fence}))
            << "alice on server " << i;
        EXPECT_EQ(read_until(*daves[i], fence), std::vector<std::string>{fence})
            << "dave on server " << i;
    }
}

TEST_F(ClusterDeliveryTest, LinesOfOtherRoomsStayThere) {
    start_servers(2);
    auto in_lobby = receiver_in(server(1).port(), "bob", "lobby");
    auto in_other = receiver_in(server(1).port(), "bob", "other");
    auto alice = sender_in(server(0).port(), "alice", "other");
    ASSERT_TRUE(in_lobby && in_other && alice);
    EXPECT_EQ(ask(*alice, "sendall", "not for the lobby"), "ok:message sent");
    const std::string lobby_fence = send_fence("lobby");
    const std::string other_fence = send_fence("other");
    EXPECT_EQ(read_until(*in_lobby, lobby_fence), std::vector<std::string>{lobby_fence});
    EXPECT_EQ(
        read_until(*in_other, other_fence),
        (std::vector<std::string>{delivery("other", "alice", "not for the lobby"), other_fence}));
}

// Several senders on several servers at once, thousands of lines each: every
// receiver on every server gets every line exactly once, each sender's in
// the order sent.
TEST_F(ClusterDeliveryTest, EachSendersOrderHoldsOnEveryServer) {
    constexpr int LINES = 2000;
    start_servers(SERVERS);
    std::vector<std::unique_ptr<Connection>> readers;
    for (int i = 0; i < SERVERS; ++i) {
        readers.push_back(receiver_in(server(i).port(), "reader", "busy"));
        ASSERT_TRUE(readers.back());
    }
    // Two senders on each server.
    std::vector<std::unique_ptr<Connection>> senders;
    std::vector<std::string> names;
    for (int i = 0; i < 2 * SERVERS; ++i) {
        names.push_back("s" + std::to_string(i));
        senders.push_back(sender_in(server(i % SERVERS).port(), names.back(), "busy"));
        ASSERT_TRUE(senders.back());
    }
    std::atomic<int> failed_replies{0};
    std::vector<std::thread> threads;
    for (auto& sender : senders) {
        threads.emplace_back([&failed_replies, connection = sender.get()] {
            for (int n = 0; n < LINES; ++n) {
                if (ask(*connection, "sendall", std::to_string(n)) != "ok:message sent") {
                    ++failed_replies;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed_replies.load(), 0);
    const std::string fence = send_fence("busy");

    for (int i = 0; i < SERVERS; ++i) {
        const std::vector<std::string> lines = read_until(*readers[i], fence);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), fence) << "server " << i;
        std::map<std::string, int> next_from;  // sender -> the number it must send next
        int out_of_order = 0;
        for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
            const std::string prefix = "delivery:busy:";
            const std::size_t colon = lines[k].find(':', prefix.size());
            ASSERT_EQ(lines[k].compare(0, prefix.size(), prefix), 0) << lines[k];
            ASSERT_NE(colon, std::string::npos) << lines[k];
            const std::string sender = lines[k].substr(prefix.size(), colon - prefix.size());
            const int number = std::stoi(lines[k].substr(colon + 1));
            if (number != next_from[sender]) ++out_of_order;
            next_from[sender] = number + 1;
        }
        EXPECT_EQ(out_of_order, 0) << "server " << i;
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(2 * SERVERS * LINES + 1))
            << "server " << i;
        for (const std::string& name : names) {
            EXPECT_EQ(next_from[name], LINES) << name << " at server " << i;
        }
    }
}

}  // namespace
}  // namespace cluster_test
