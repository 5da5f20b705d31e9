// Which members a chat line reaches, what the delivery says, and in which
// order deliveries arrive.
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"

namespace chathub_test {
namespace {

class DeliveryTest : public ChathubTest {};

struct PayloadCase {
    std::string sender;  // the sender's login name
    std::string room;
    std::string request;   // a line sent by the sender in the room
    std::string delivery;  // what the receiver bob reads
};

const std::vector<PayloadCase> PAYLOAD_CASES = {
    {"alice", "lobby", "sendall:hello\n", "delivery:lobby:alice:hello"},
    {"alice", "lobby", "sendall:a:b\n", "delivery:lobby:alice:a:b"},
    {"alice", "lobby", "sendall:\n", "delivery:lobby:alice:"},
    {"alice", "lobby", "sendall:  indented\n", "delivery:lobby:alice:  indented"},
    {"alice", "lobby", "sendall:trailing   \r\n", "delivery:lobby:alice:trailing"},
    {"alice:", "lobby", "sendall:hi\n", "delivery:lobby:alice::hi"},
    {"alice", "", "sendall:hi\n", "delivery::alice:hi"},
    {"alice", "lobby", "senduser:bob:hi\n", "delivery:lobby:alice:hi"},
    {"alice", "lobby", "senduser:bob::\n", "delivery:lobby:alice:"},
    {"alice", "lobby", "senduser:bob:hi:\n", "delivery:lobby:alice:hi"},
};

TEST_F(DeliveryTest, DeliveryNamesRoomSenderAndText) {
    for (const PayloadCase& c : PAYLOAD_CASES) {
        SCOPED_TRACE(c.sender + " in '" + c.room + "': " + testing::PrintToString(c.request));
        auto bob = receiver_in(port(), "bob", c.room);
        auto sender = sender_in(port(), c.sender, c.room);
        ASSERT_TRUE(bob && sender);
        EXPECT_EQ(ask_raw(*sender, c.request), "ok:message sent");
        EXPECT_EQ(next(*bob), c.delivery);
    }
}

// Since deliveries from one sender keep their order, a receiver whose next
// delivery is a later line of that sender was not given the earlier ones.
TEST_F(DeliveryTest, EachLineReachesExactlyTheMembersItNames) {
    auto bob = receiver_in(port(), "bob", "lobby");
    auto bob_again = receiver_in(port(), "bob", "lobby");
    auto cap_alice = receiver_in(port(), "Alice", "lobby");
    auto own = receiver_in(port(), "alice", "lobby");
    auto carol = receiver_in(port(), "carol", "Lobby");
    auto bob_sender = sender_in(port(), "bob", "lobby");
    auto alice = sender_in(port(), "alice", "lobby");
    auto alice_again = sender_in(port(), "alice", "lobby");
    ASSERT_TRUE(bob && bob_again && cap_alice && own && carol && bob_sender && alice &&
                alice_again);

    for (const char* request : {"sendall:hello\n", "senduser:bob:hi\n", "senduser:Alice:cap\n",
                                "senduser:alice:note\n", "senduser:bob:end\n"}) {
        EXPECT_EQ(ask_raw(*alice, request), "ok:message sent") << request;
    }
    EXPECT_EQ(ask(*alice_again, "sendall", "other"), "ok:message sent");
    EXPECT_EQ(ask(*alice_again, "senduser", "alice:mark"), "ok:message sent");
    // A sender connection reads replies only, never deliveries.
    EXPECT_EQ(ask(*bob_sender, "leave", "bye"), "ok:left room lobby");
    EXPECT_EQ(ask(*alice, "join", "Lobby"), "ok:joined room Lobby");
    EXPECT_EQ(ask(*alice, "sendall", "case"), "ok:message sent");

    for (Connection* both_bobs : {bob.get(), bob_again.get()}) {
        EXPECT_EQ(next(*both_bobs), "delivery:lobby:alice:hello");
        EXPECT_EQ(next(*both_bobs), "delivery:lobby:alice:hi");
        EXPECT_EQ(next(*both_bobs), "delivery:lobby:alice:end");
        EXPECT_EQ(next(*both_bobs), "delivery:lobby:alice:other");
    }
    EXPECT_EQ(next(*cap_alice), "delivery:lobby:alice:hello");
    EXPECT_EQ(next(*cap_alice), "delivery:lobby:alice:cap");
    EXPECT_EQ(next(*cap_alice), "delivery:lobby:alice:other");
    // Nothing sent to all reaches a user of the sender's name; a line sent
    // to that name does.
    EXPECT_EQ(next(*own), "delivery:lobby:alice:note");
    EXPECT_EQ(next(*own), "delivery:lobby:alice:mark");
    EXPECT_EQ(next(*carol), "delivery:Lobby:alice:case");
}

TEST_F(DeliveryTest, WelcomeComesBeforeTheFirstDeliveryInABusyRoom) {
    auto alice = sender_in(port(), "alice", "busy");
    ASSERT_TRUE(alice);
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        for (int i = 0; i < 100000 && !stop; ++i) {
            if (ask(*alice, "sendall", "line" + std::to_string(i)) != "ok:message sent") return;
        }
    });
    for (int i = 0; i < 20; ++i) {
        auto bob = receiver_in(port(), "bob", "busy");  // fails unless the welcome is first
        ASSERT_TRUE(bob);
        EXPECT_EQ(next(*bob).rfind("delivery:busy:alice:line", 0), 0u);
    }
    stop = true;
    chatter.join();
}

TEST_F(DeliveryTest, EachSendersLinesArriveInTheOrderSent) {
    constexpr int SENDERS = 3;
    constexpr int LINES = 300;
    auto bob = receiver_in(port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s) {
        senders.emplace_back([this, s] {
            auto connection = sender_in(port(), "s" + std::to_string(s), "lobby");
            if (!connection) return;
            std::string batch;
            for (int n = 0; n < LINES; ++n) batch += "sendall:" + std::to_string(n) + "\n";
            ASSERT_TRUE(connection->send_raw(batch));
            for (int n = 0; n < LINES; ++n) ASSERT_EQ(next(*connection), "ok:message sent");
        });
    }
    std::map<std::string, int> expected;  // next number from each sender
    for (int i = 0; i < SENDERS * LINES; ++i) {
        Message delivery;
        ASSERT_TRUE(bob->receive(delivery)) << "after " << i << " deliveries";
        const std::vector<std::string> fields = delivery.split_payload();
        ASSERT_EQ(fields.size(), 3u) << delivery.payload;
        EXPECT_EQ(fields[2], std::to_string(expected[fields[1]]++)) << "from " << fields[1];
    }
    for (std::thread& t : senders) t.join();
    for (int s = 0; s < SENDERS; ++s) EXPECT_EQ(expected["s" + std::to_string(s)], LINES);
}

// A receiver that falls behind gets its backlog in writes of many lines at
// once; the bytes must be exactly those of one line after another.
TEST_F(DeliveryTest, BacklogArrivesAsTheSameBytesLineByLine) {
    constexpr int LINES = 5000;  // more than one write's worth, in lines and in bytes
    // A small receive buffer soon blocks the server's writes, so the backlog
    // builds up in bob's queue.
    constexpr int SMALL_BUFFER = 16384;
    auto bob = stalled_receiver_in(port(), "bob", "lobby", SMALL_BUFFER);
    auto alice = sender_in(port(), "alice", "lobby");
    ASSERT_TRUE(bob && alice);
    std::string requests;
    std::string expected;
    for (int n = 0; n < LINES; ++n) {
        // Texts of every length up to 40 bytes, colons and the empty one included.
        const std::string text = std::to_string(n) + std::string(n % 41, n % 3 ? 'x' : ':');
        requests += "sendall:" + text + "\n";
        expected += "delivery:lobby:alice:" + text + "\n";
    }
    // bob reads nothing until every line has been queued for it.
    ASSERT_TRUE(alice->send_raw(requests));
    for (int n = 0; n < LINES; ++n) ASSERT_EQ(next(*alice), "ok:message sent") << n;

    std::string received;
    char buf[65536];
    while (received.size() < expected.size()) {
        const ssize_t n = ::recv(bob->descriptor(), buf, sizeof(buf), 0);
        ASSERT_GT(n, 0) << "after " << received.size() << " of " << expected.size() << " bytes";
        received.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(received == expected) << "the backlog differs from the lines sent";
}

}  // namespace
}  // namespace chathub_test
