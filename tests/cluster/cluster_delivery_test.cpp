// A room spread over several servers behaves as one: sendall reaches every
// member with another name on every server, senduser every member of that
// name, each sender's lines arrive in order, and none arrives twice (a
// server drops its own lines when Redis hands them back).
#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster_fixture.h"

namespace cluster_test {
namespace {

using chathub_test::ask;
using chathub_test::receiver_in;
using chathub_test::sender_in;

constexpr int SERVERS = 3;

class ClusterDeliveryTest : public ClusterTest {};

// One sender's lines to a room whose receivers are on every server: which
// receivers get which of them, the same on every server.
struct DeliveryCase {
    const char* name;
    std::vector<std::string> receivers;  // one of each name in "lobby" on every server
    int sender_server;                   // where alice sends from
    std::vector<std::pair<std::string, std::string>> requests;  // each answered "ok:message sent"
    // The texts of alice each receiver reads before the fence; none for a
    // receiver not listed.
    std::map<std::string, std::vector<std::string>> texts;
};

std::ostream& operator<<(std::ostream& out, const DeliveryCase& c) { return out << c.name; }

const DeliveryCase DELIVERY_CASES[] = {
    // sendall reaches every other name on every server, and the sender's
    // name on none: neither from this server's sweep nor back from Redis.
    {"SendallReachesEveryServerButNotTheSendersName",
     {"bob", "alice"},
     0,
     {{"sendall", "hello: all"}},
     {{"bob", {"hello: all"}}}},
    // senduser reaches that name on every server, the sender's own name
    // too, as on one server.
    {"SenduserReachesThatNameOnEveryServer",
     {"bob", "dave", "alice"},
     1,
     {{"senduser", "bob:just for you"}, {"senduser", "alice:a note"}},
     {{"bob", {"just for you"}}, {"alice", {"a note"}}}},
};

class ClusterDeliveryCaseTest : public ClusterTest,
                                public testing::WithParamInterface<DeliveryCase> {};

TEST_P(ClusterDeliveryCaseTest, LinesReachTheirReceiversOnEveryServer) {
    const DeliveryCase& c = GetParam();
    start_servers(SERVERS);
    // receivers[name][server]
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> receivers;
    for (int i = 0; i < SERVERS; ++i) {
        for (const std::string& name : c.receivers) {
            receivers[name].push_back(receiver_in(server(i).port(), name, "lobby"));
            ASSERT_TRUE(receivers[name].back()) << name << " on server " << i;
        }
    }
    auto alice = sender_in(server(c.sender_server).port(), "alice", "lobby");
    ASSERT_TRUE(alice);
    for (const auto& request : c.requests) {
        EXPECT_EQ(ask(*alice, request.first, request.second), "ok:message sent")
            << request.first << ":" << request.second;
    }
    const std::string fence = send_fence("lobby");

    for (int i = 0; i < SERVERS; ++i) {
        for (const std::string& name : c.receivers) {
            std::vector<std::string> expected;
            const auto texts = c.texts.find(name);
            if (texts != c.texts.end()) {
                for (const std::string& text : texts->second) {
                    expected.push_back(delivery("lobby", "alice", text));
                }
            }
            expected.push_back(fence);
            EXPECT_EQ(read_until(*receivers[name][static_cast<std::size_t>(i)], fence), expected)
                << name << " on server " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClusterDeliveryCaseTest, testing::ValuesIn(DELIVERY_CASES),
                         [](const testing::TestParamInfo<DeliveryCase>& info) {
                             return std::string(info.param.name);
                         });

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
