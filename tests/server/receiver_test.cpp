// The receiver handler: the one join and its replies, the deliveries after
// the welcome, and the release of receivers whose clients have gone.
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"

namespace chathub_test {
namespace {

struct JoinCase {
    std::string line;   // the first line after the login, as sent
    std::string reply;  // "tag:payload"
};

const std::vector<JoinCase> JOIN_CASES = {
    {"join:lobby\n", "ok:welcome"},
    {"join:Lobby9\r\n", "ok:welcome"},
    {"join:lobby   \n", "ok:welcome"},
    {"join:\n", "ok:welcome"},
    {"leave:bye\n", "err:expected join message, received leave"},
    {"sendall:hi\n", "err:expected join message, received sendall"},
    {"rlogin:bob\n", "err:expected join message, received rlogin"},
    {":lobby\n", "err:expected join message, received "},
    {"join:a b\n", "err:invalid room name"},
    {"join:a:b\n", "err:invalid room name"},
    {"join:a-b\n", "err:invalid room name"},
    {"join: lobby\n", "err:invalid room name"},
    {"join lobby\n", "err:invalid message format"},
    {"Join:lobby\n", "err:invalid message format"},
    {"join1:lobby\n", "err:invalid message format"},
    {"\n", "err:invalid message format"},
};

class ReceiverTest : public ChathubTest {};

TEST_F(ReceiverTest, TheJoinGetsItsReplyAndARefusalClosesTheConnection) {
    for (const JoinCase& c : JOIN_CASES) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        auto connection = logged_in(port(), "rlogin", "bob");
        ASSERT_TRUE(connection);
        EXPECT_EQ(ask_raw(*connection, c.line), c.reply);
        if (c.reply != "ok:welcome") {
            // No second try: a join sent now is never read.
            connection->send(Message("join", "lobby"));
            EXPECT_TRUE(closed_by_peer(*connection));
        }
    }
}

TEST_F(ReceiverTest, ReceiverThatClosesBeforeItsJoinGetsNoReply) {
    auto connection = logged_in(port(), "rlogin", "bob");
    ASSERT_TRUE(connection);
    ASSERT_EQ(::shutdown(connection->descriptor(), SHUT_WR), 0);
    EXPECT_TRUE(closed_by_peer(*connection));
}

TEST_F(ReceiverTest, ChatInTheRoomArrivesAsDeliveries) {
    auto bob = receiver_in(port(), "bob", "lobby");
    auto alice = sender_in(port(), "alice", "lobby");
    ASSERT_TRUE(bob && alice);
    EXPECT_EQ(ask(*alice, "sendall", "hello"), "ok:message sent");
    EXPECT_EQ(ask(*alice, "senduser", "bob:psst"), "ok:message sent");
    EXPECT_EQ(next(*bob), "delivery:lobby:alice:hello");
    EXPECT_EQ(next(*bob), "delivery:lobby:alice:psst");
}

// A receiver idle for a few seconds, which meanwhile sends lines of its own
// (another join among them), is still served, for its first room only.
TEST_F(ReceiverTest, QuietReceiverStaysServedAndWhatItSendsIsIgnored) {
    auto bob = receiver_in(port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    std::string noise = "join:other\nsendall:hi\nJUNK\n";
    noise += std::string(100 * 1024, 'x') + "\n";  // more than one idle turn drains
    ASSERT_TRUE(bob->send_raw(noise));
    std::this_thread::sleep_for(milliseconds(2500));

    auto alice = sender_in(port(), "alice", "other");
    ASSERT_TRUE(alice);
    EXPECT_EQ(ask(*alice, "sendall", "wrong room"), "ok:message sent");
    EXPECT_EQ(ask(*alice, "join", "lobby"), "ok:joined room lobby");
    EXPECT_EQ(ask(*alice, "sendall", "right room"), "ok:message sent");
    // Deliveries from one sender keep their order, so the first one shows
    // that nothing else was queued for bob, and that bob got no reply.
    EXPECT_EQ(next(*bob), "delivery:lobby:alice:right room");
}

// Each connection has a thread of its own in the server, so the thread count
// shows whether the server has let go of a receiver whose client is gone.
TEST_F(ReceiverTest, ReceiversWhoseClientsCloseInAQuietRoomAreReleased) {
    constexpr int RECEIVERS = 4;
    const pid_t pid = server().process().pid();
    const long threads = settled_thread_count(pid);
    {
        std::vector<std::unique_ptr<Connection>> receivers;
        for (int i = 0; i < RECEIVERS; ++i) {
            receivers.push_back(receiver_in(port(), "bob" + std::to_string(i), "quiet"));
            ASSERT_TRUE(receivers.back());
        }
        ASSERT_TRUE(wait_for_status_value(pid, "Threads", threads + RECEIVERS, milliseconds(5000)));
    }
    // Nobody writes to the room, so no failed write can tell the server.
    EXPECT_TRUE(wait_for_status_value(pid, "Threads", threads, milliseconds(5000)))
        << proc_status_value(pid, "Threads") << " threads, " << threads << " before";
}

}  // namespace
}  // namespace chathub_test
