// Connections whose peers stop reading what the server writes to them: a
// sender that never reads its replies, and a receiver in a quiet room that
// stops reading before its queue comes anywhere near its bound. Neither
// may pin its socket's buffers and its thread for ever: once a write has
// waited the write timeout, the server closes the connection, while
// everyone else is served meanwhile.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fault_fixture.h"

namespace fault_test {
namespace {

// Long enough that the flood below sees the server stop reading (half a
// second without progress) well before the server gives its write up.
constexpr int WRITE_TIMEOUT_SECONDS = 3;

class WriteTimeoutTest : public FaultTest {
  protected:
    std::vector<std::string> server_options() override {
        return {"--write-timeout", std::to_string(WRITE_TIMEOUT_SECONDS)};
    }
};

TEST_F(WriteTimeoutTest, ASenderThatReadsNoRepliesIsClosed) {
    const int fd = test_support::connect_raw(port(), 4096, 4096);
    ASSERT_GE(fd, 0);
    {
        Connection mute(fd, CLIENT_LINE_LIMIT);
        test_support::set_receive_timeout(fd, test_support::RECEIVE_TIMEOUT);
        ASSERT_EQ(test_support::request(mute, Message("slogin", "mute"))->payload,
                  "logged in as mute");
        ASSERT_EQ(test_support::request(mute, Message("join", "lobby"))->payload,
                  "joined room lobby");
        ASSERT_TRUE(
            test_support::flood_until_stalled(fd, milliseconds(500), milliseconds(60000), 2000000))
            << "the server kept reading a sender that reads no replies";
        // Still reading nothing: the server's blocked reply must give up.
        test_support::ProcStats seen;
        EXPECT_TRUE(back_to_baseline(&seen))
            << "the mute sender's connection was not closed: " << seen.descriptors
            << " descriptors, " << seen.threads << " threads";
        // Meanwhile and afterwards, others are served.
        auto reader = receiver_in("reader", "lobby");
        auto talker = sender_in("talker", "lobby");
        ASSERT_TRUE(reader && talker);
        EXPECT_EQ(test_support::request(*talker, Message("sendall", "after"))->payload,
                  "message sent");
        EXPECT_EQ(next_line(*reader), "delivery:lobby:talker:after");
    }
}

TEST_F(WriteTimeoutTest, AReceiverThatStopsReadingInAQuietRoomIsClosed) {
    auto stalled = stalled_receiver_in("sleepy", "lobby");
    auto talker = sender_in("talker", "lobby");
    ASSERT_TRUE(stalled && talker);
    // About 1.5 MB: far more than the two sockets' buffers take, far less
    // than the receiver's queue may hold, so only the write timeout ends it.
    const std::string text(200, 'x');
    for (int i = 0; i < 7500; ++i) {
        ASSERT_EQ(test_support::request(*talker, Message("sendall", text))->payload,
                  "message sent");
    }
    talker.reset();
    test_support::ProcStats seen;
    EXPECT_TRUE(back_to_baseline(&seen))
        << "the stalled receiver's connection was not closed: " << seen.descriptors
        << " descriptors, " << seen.threads << " threads";
}

}  // namespace
}  // namespace fault_test
