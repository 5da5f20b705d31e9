// A client that speaks the other port's protocol: plain text on the TLS
// port ends that connection at once, a TLS client on the plain port fails,
// and either way the server goes on serving the rest.
#include <unistd.h>

#include <string>

#include "client_process.h"
#include "tls_fixture.h"

namespace tls_tests {
namespace {

class WrongProtocolTest : public TlsTest {
  protected:
    void SetUp() override {
        TlsTest::SetUp();
        if (IsSkipped()) return;
        // A deadline far beyond every wait here: a connection that ends
        // does so because of what it sent.
        m_server = &start_server({"--login-timeout", "300"});
        m_context = client_context(certificates().ca());
        ASSERT_TRUE(m_context);
        bob = tls_logged_in(server().tls_port(), *m_context, "rlogin", "bob", "lobby");
        ASSERT_TRUE(bob);
    }

    ChathubProcess& server() { return *m_server; }

    // A line alice sends over TLS reaches bob's TLS receiver, and a plain
    // login is served too: the server goes on.
    void expect_still_served(const std::string& text) {
        auto alice = tls_logged_in(server().tls_port(), *m_context, "slogin", "alice", "lobby");
        ASSERT_TRUE(alice);
        EXPECT_EQ(ask_line(*alice, "sendall", text), "ok:message sent");
        EXPECT_EQ(next_line(*bob), "delivery:lobby:alice:" + text);
        EXPECT_TRUE(test_support::login(server().port(), "slogin", "carol"));
    }

    std::unique_ptr<TlsClientContext> m_context;
    std::unique_ptr<Connection> bob;

  private:
    ChathubProcess* m_server = nullptr;
};

TEST_F(WrongProtocolTest, PlainTextOnTheTlsPortEndsThatConnectionAtOnce) {
    const int fd = test_support::connect_raw(server().tls_port());
    ASSERT_GE(fd, 0);
    const std::string login = "slogin:mallory\n";
    ASSERT_EQ(write(fd, login.data(), login.size()), static_cast<ssize_t>(login.size()));
    // What comes before the end (a TLS alert) is no chat reply.
    std::string answer;
    EXPECT_TRUE(ended_within(fd, test_support::RECEIVE_TIMEOUT, &answer));
    close(fd);
    EXPECT_EQ(answer.find("ok:"), std::string::npos);
    expect_still_served("after the plain text");
}

TEST_F(WrongProtocolTest, ATlsClientOnThePlainPortFails) {
    const client_tests::Outcome outcome =
        client_tests::run_to_end(tls_client_args(test_support::sender_path(), certificates().ca(),
                                                 "127.0.0.1", server().port(), {"mallory"}),
                                 "hello\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Could not connect to server\n");
    // The server's plain reply to the ClientHello is no TLS record.
    EXPECT_EQ(outcome.reasons, "handshake with 127.0.0.1 port " + std::to_string(server().port()) +
                                   ": wrong version number\n");
    expect_still_served("after the TLS client");
}

}  // namespace
}  // namespace tls_tests
