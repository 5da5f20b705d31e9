// Ten thousand connections that go away before their login, in every way a
// peer can: the server must answer the next client as if none had come, and
// give back every thread and descriptor they took.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault_fixture.h"

namespace fault_test {
namespace {

constexpr int CONNECTIONS = 10000;
// Open at a time: enough for the server to hold hundreds of workers at once,
// well inside the descriptor limits of both processes.
constexpr int BATCH = 250;

enum class Drop { CLOSE, RESET, HALF_LOGIN_CLOSE, HALF_LOGIN_RESET, HALF_CLOSE, NO_LINE_FEED };
constexpr int DROP_KINDS = 6;

void drop(int fd, Drop how) {
    switch (how) {
        case Drop::CLOSE:
            break;
        case Drop::RESET:
            reset_on_close(fd);
            break;
        case Drop::HALF_LOGIN_CLOSE:
            send(fd, "rlog", 4, MSG_NOSIGNAL);
            break;
        case Drop::HALF_LOGIN_RESET:
            send(fd, "slogin:al", 9, MSG_NOSIGNAL);
            reset_on_close(fd);
            break;
        case Drop::HALF_CLOSE:
            shutdown(fd, SHUT_WR);
            break;
        case Drop::NO_LINE_FEED: {
            const std::string bytes(600, 'z');  // more than one line, none ended
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            reset_on_close(fd);
            break;
        }
    }
    close(fd);
}

TEST_F(FaultTest, TenThousandConnectionsDroppedBeforeTheirLoginLeaveNothingBehind) {
    auto reader = receiver_in("reader", "lobby");
    ASSERT_NE(reader, nullptr);
    int dropped = 0;
    for (int start = 0; start < CONNECTIONS; start += BATCH) {
        std::vector<int> fds;
        for (int i = 0; i < BATCH; ++i) {
            const int fd = test_support::connect_raw(port());
            ASSERT_GE(fd, 0) << "connection " << start + i << " was refused";
            fds.push_back(fd);
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            drop(fds[i], static_cast<Drop>((start + static_cast<int>(i)) % DROP_KINDS));
            ++dropped;
        }
        if (start % 2000 == 0) {
            // The server keeps serving while the storm goes on.
            auto sender = sender_in("sender", "lobby");
            ASSERT_NE(sender, nullptr);
            const auto reply =
                test_support::request(*sender, Message("sendall", "at " + std::to_string(start)));
            ASSERT_TRUE(reply.has_value());
            ASSERT_EQ(reply->payload, "message sent");
            ASSERT_EQ(next_line(*reader), "delivery:lobby:sender:at " + std::to_string(start));
        }
    }
    EXPECT_EQ(dropped, CONNECTIONS);

    reader.reset();
    test_support::ProcStats seen;
    EXPECT_TRUE(back_to_baseline(&seen))
        << "the server holds " << seen.descriptors << " descriptors and " << seen.threads
        << " threads, against " << baseline().descriptors << " and " << baseline().threads
        << " before the storm";

    auto late = sender_in("late", "lobby");
    ASSERT_NE(late, nullptr);
    const auto reply = test_support::request(*late, Message("quit", "bye"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->payload, "bye!");
}

}  // namespace
}  // namespace fault_test
