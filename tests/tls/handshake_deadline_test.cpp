// A handshake that never comes, or comes a byte at a time, is cut off by
// the login deadline (--login-timeout, which the handshake counts inside),
// while the server serves a TLS pair meanwhile.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "deadline.h"
#include "tls_fixture.h"

namespace tls_tests {
namespace {

using std::chrono::milliseconds;
using test_support::Clock;

// The server's login time-out in these tests, in seconds.
constexpr int LOGIN_TIMEOUT_SECONDS = 2;
// The pause between two bytes of the dripped ClientHello: the whole of it
// would take far longer than the deadline.
constexpr milliseconds DRIP_INTERVAL{50};
// How long after the deadline the server may take to close, at most.
constexpr milliseconds CLOSE_MARGIN = test_support::scaled(milliseconds(8000));

// The first bytes a TLS client made from context sends: its ClientHello,
// caught on a socket pair, or empty.
std::string client_hello(const TlsClientContext& context) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "";
    std::unique_ptr<ByteStream> stream = context.open_stream(fds[0], "127.0.0.1");
    // Fails once it has sent the hello and waits for an answer that never comes.
    (void)stream->handshake(Deadline::after(milliseconds(200)));
    std::string hello;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fds[1], buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
        hello.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[1]);
    return hello;
}

class HandshakeDeadlineTest : public TlsTest {};

TEST_F(HandshakeDeadlineTest, SilentAndDrippingHandshakesEndAtTheDeadline) {
    ChathubProcess& server =
        start_server({"--login-timeout", std::to_string(LOGIN_TIMEOUT_SECONDS)});
    auto context = client_context(certificates().ca());
    ASSERT_TRUE(context);
    const std::string hello = client_hello(*context);
    ASSERT_GT(hello.size(), 100u) << "no ClientHello caught";
    const int silent = test_support::connect_raw(server.tls_port());
    const int dripping = test_support::connect_raw(server.tls_port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(dripping, 0);
    std::size_t dripped = 0;
    const auto drip = [&] {
        if (send(dripping, hello.data() + dripped, 1, MSG_NOSIGNAL) != 1) return false;
        ++dripped;
        return true;
    };
    ASSERT_TRUE(drip());

    // Meanwhile a TLS pair logs in, joins and chats.
    auto bob = tls_logged_in(server.tls_port(), *context, "rlogin", "bob", "lobby");
    auto alice = tls_logged_in(server.tls_port(), *context, "slogin", "alice", "lobby");
    ASSERT_TRUE(bob && alice);
    EXPECT_EQ(ask_line(*alice, "sendall", "served meanwhile"), "ok:message sent");
    EXPECT_EQ(next_line(*bob), "delivery:lobby:alice:served meanwhile");
    // Neither slow handshake was cut off before its time.
    EXPECT_FALSE(ended_within(silent, milliseconds(0)));
    EXPECT_FALSE(ended_within(dripping, milliseconds(0)));

    // A byte every DRIP_INTERVAL until the server ends it; never the whole
    // hello, which would let the handshake go on.
    const auto give_up = Clock::now() + milliseconds(LOGIN_TIMEOUT_SECONDS * 1000) + CLOSE_MARGIN;
    bool dripping_ended = false;
    while (!dripping_ended && dripped + 1 < hello.size() && Clock::now() < give_up) {
        dripping_ended = ended_within(dripping, DRIP_INTERVAL) || !drip();
    }
    EXPECT_TRUE(dripping_ended) << dripped << " of " << hello.size() << " bytes dripped";
    EXPECT_LT(dripped + 1, hello.size());
    const auto left = std::chrono::duration_cast<milliseconds>(give_up - Clock::now());
    EXPECT_TRUE(ended_within(silent, std::max(left, milliseconds(0))));
    close(silent);
    close(dripping);

    // The pair was not touched.
    EXPECT_EQ(ask_line(*alice, "sendall", "still here"), "ok:message sent");
    EXPECT_EQ(next_line(*bob), "delivery:lobby:alice:still here");
}

}  // namespace
}  // namespace tls_tests
