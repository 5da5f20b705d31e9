// Connections that hold a place without ever logging in: idle ones, ones
// that stop in the middle of their login line, and receivers that never send
// their join. Each gets one "err" reply at the deadline and is closed, while
// a well-behaved pair is served meanwhile and a slow but steady login within
// the deadline is served as always.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.h"

namespace fault_test {
namespace {

using Clock = test_support::Clock;
using std::chrono::duration_cast;
using std::chrono::seconds;

// The server's deadline in these tests: long enough for the slow login
// below (twelve bytes a tenth of a second apart), short enough that the
// test takes seconds rather than the default's half a minute.
constexpr seconds DEADLINE{3};

// How long after the deadline the server may take to close them.
constexpr milliseconds LATE = test_support::scaled(milliseconds(10000));

struct Stalled {
    const char* name;
    const char* sent;  // what the client sends, and then nothing more
    const char* told;  // the server's one reply at the deadline
};

const Stalled STALLED[] = {
    {"Silent", "", "err:login timed out\n"},
    {"HalfALoginLine", "slog", "err:login timed out\n"},
    {"LoginWithoutItsLineFeed", "rlogin:bob", "err:login timed out\n"},
    {"ReceiverWithoutAJoin", "rlogin:bob\n", "ok:logged in as bob\nerr:join timed out\n"},
    {"ReceiverWithHalfAJoin", "rlogin:bob\njoin:lob", "ok:logged in as bob\nerr:join timed out\n"},
};

class LoginDeadlineTest : public FaultTest {
  protected:
    std::vector<std::string> server_options() override {
        return {"--login-timeout", std::to_string(DEADLINE.count())};
    }
};

TEST_F(LoginDeadlineTest, ConnectionsWithoutALoginOrAJoinAreToldAndClosedAtTheDeadline) {
    const auto opened = Clock::now();
    std::vector<int> fds;
    for (const Stalled& stalled : STALLED) {
        const int fd = test_support::connect_raw(port());
        ASSERT_GE(fd, 0);
        const std::string sent = stalled.sent;
        ASSERT_EQ(send(fd, sent.data(), sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(sent.size()));
        fds.push_back(fd);
    }

    // Meanwhile a pair that behaves is served, and a login that comes a byte
    // at a time within the deadline is answered as ever.
    auto reader = receiver_in("reader", "lobby");
    auto talker = sender_in("talker", "lobby");
    ASSERT_TRUE(reader && talker);
    const int slow = test_support::connect_raw(port());
    ASSERT_GE(slow, 0);
    for (const char c : std::string("slogin:slow\n")) {
        ASSERT_EQ(send(slow, &c, 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(milliseconds(100));
    }
    Connection slow_sender(slow, CLIENT_LINE_LIMIT);
    test_support::set_receive_timeout(slow, test_support::RECEIVE_TIMEOUT);
    Message reply;
    ASSERT_TRUE(slow_sender.receive(reply));
    EXPECT_EQ(reply.payload, "logged in as slow");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(test_support::request(*talker, Message("sendall", std::to_string(i)))->payload,
                  "message sent");
        EXPECT_EQ(next_line(*reader), "delivery:lobby:talker:" + std::to_string(i));
    }

    const auto until = opened + DEADLINE + LATE;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        SCOPED_TRACE(STALLED[i].name);
        const auto left =
            std::max(milliseconds(1), duration_cast<milliseconds>(until - Clock::now()));
        EXPECT_EQ(chathub_test::read_until_closed(fds[i], left), STALLED[i].told);
        close(fds[i]);
    }
    // Not before the deadline: the first to be closed waited all of it.
    EXPECT_GE(Clock::now() - opened, DEADLINE);

    // The logged-in ones have no deadline: they are served still.
    EXPECT_EQ(test_support::request(slow_sender, Message("join", "lobby"))->payload,
              "joined room lobby");
    EXPECT_EQ(test_support::request(*talker, Message("sendall", "later"))->payload, "message sent");
    EXPECT_EQ(next_line(*reader), "delivery:lobby:talker:later");
}

}  // namespace
}  // namespace fault_test
