// A sender that keeps sending but never reads its replies stalls only
// itself: every chat line the server took from it reaches the room, and the
// room goes on with the other senders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"

namespace chathub_test {
namespace {

using test_support::Clock;

// Bounds of the flood: the replies fill the sender's small receive buffer
// and the server's send buffer long before either is reached.
constexpr long MAX_LINES = 2000000;
constexpr milliseconds FLOOD_LIMIT{60000};
// The server is taken to have stopped reading once the socket has taken no
// byte for this long.
constexpr milliseconds STALL_WAIT{1000};

class StalledSenderTest : public ChathubTest {};

TEST_F(StalledSenderTest, SenderThatReadsNoRepliesHoldsUpNoDelivery) {
    auto reader = receiver_in(port(), "reader", "lobby");
    ASSERT_TRUE(reader);

    // The reader keeps up with the flood and stops at the marker (or at its
    // receive time-out).
    std::vector<std::string> from_mute;
    std::atomic<long> received{0};
    std::atomic<bool> got_marker{false};
    std::thread reading([&] {
        Message delivery;
        while (reader->receive(delivery)) {
            if (delivery.payload == "lobby:talker:marker") {
                got_marker = true;
                return;
            }
            from_mute.push_back(delivery.payload);
            ++received;
        }
    });

    // Small buffers both ways, so that its unread replies soon stop the server.
    const int fd = test_support::connect_raw(port(), 4096, 4096);
    ASSERT_GE(fd, 0);
    Connection mute(fd, CLIENT_LINE_LIMIT);
    test_support::set_receive_timeout(fd, test_support::RECEIVE_TIMEOUT);
    ASSERT_EQ(ask(mute, "slogin", "mute"), "ok:logged in as mute");
    ASSERT_EQ(ask(mute, "join", "lobby"), "ok:joined room lobby");
    const bool stalled = test_support::flood_until_stalled(fd, STALL_WAIT, FLOOD_LIMIT, MAX_LINES);

    // Once the reader has had everything the server took from the mute
    // sender, another sender's line must follow it.
    long seen = -1;
    for (const auto until = Clock::now() + milliseconds(20000);
         received != seen && Clock::now() < until;) {
        seen = received;
        std::this_thread::sleep_for(milliseconds(500));
    }
    auto talker = sender_in(port(), "talker", "lobby");
    const std::string reply = talker ? ask(*talker, "sendall", "marker") : "<no sender>";
    reading.join();

    ASSERT_TRUE(stalled) << "the server kept reading a sender that reads no replies";
    EXPECT_EQ(reply, "ok:message sent");
    EXPECT_TRUE(got_marker) << "the room stopped after " << from_mute.size() << " lines";
    ASSERT_FALSE(from_mute.empty());
    for (std::size_t n = 0; n < from_mute.size(); ++n) {
        ASSERT_EQ(from_mute[n], "lobby:mute:" + std::to_string(n));
    }
}

}  // namespace
}  // namespace chathub_test
