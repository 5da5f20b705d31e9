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

// Writes "sendall:<n>" lines for n = 0, 1, ... without reading a reply,
// until the socket stays full for STALL_WAIT. True when it stalled within
// the bounds.
bool flood_until_stalled(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + FLOOD_LIMIT;
    std::string pending;
    for (long n = 0; n < MAX_LINES && Clock::now() < deadline;) {
        if (pending.empty()) pending = "sendall:" + std::to_string(n++) + "\n";
        const ssize_t written = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (written > 0) {
            pending.erase(0, static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd writable{fd, POLLOUT, 0};
        if (poll(&writable, 1, static_cast<int>(STALL_WAIT.count())) == 0) return true;
    }
    return false;
}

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
    const bool stalled = flood_until_stalled(fd);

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
