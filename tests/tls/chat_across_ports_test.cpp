// One room across the two ports: the real sender and receiver programs,
// some over TLS and some over the plain port, chat both ways, and every
// line reaches the other person once and in order.
#include <string>
#include <vector>

#include "client_process.h"
#include "tls_fixture.h"

namespace tls_tests {
namespace {

using client_tests::Outcome;

// Enough lines that a lost, doubled or reordered one would show.
constexpr int LINES_EACH = 50;

struct AcrossCase {
    std::string what;
    // Which of each person's two programs go through the TLS port.
    bool alice_sends_over_tls;
    bool alice_reads_over_tls;
    bool bob_sends_over_tls;
    bool bob_reads_over_tls;
};

const std::vector<AcrossCase> ACROSS_CASES{
    // Each line crosses from one port to the other; each person keeps to one.
    {"alice on TLS, bob on plain", true, true, false, false},
    // Each person's two programs are on different ports, which the server
    // still links by the name: nobody is shown their own lines.
    {"each sends on one port and reads on the other", true, false, false, true},
};

class ChatAcrossPortsTest : public TlsTest {
  protected:
    std::vector<std::string> sender(bool tls, const std::string& name) {
        if (!tls) return client_tests::sender_args(server().port(), name);
        return tls_client_args(test_support::sender_path(), certificates().ca(), "127.0.0.1",
                               server().tls_port(), {name});
    }
    std::vector<std::string> receiver(bool tls, const std::string& name) {
        if (!tls) return client_tests::receiver_args(server().port(), name, "lobby");
        return tls_client_args(test_support::receiver_path(), certificates().ca(), "127.0.0.1",
                               server().tls_port(), {name, "lobby"});
    }
    ChathubProcess& server() { return *m_server; }

    ChathubProcess* m_server = nullptr;
};

// The sender's input for LINES_EACH numbered lines by name, and what the
// other person's receiver shows of them.
void script_of(const std::string& name, std::string* input, std::string* shown) {
    *input = "/join lobby\n";
    shown->clear();
    for (int i = 1; i <= LINES_EACH; ++i) {
        const std::string text = "line " + std::to_string(i) + " from " + name;
        *input += text + "\n";
        *shown += name + ": " + text + "\n";
    }
    *input += "/quit\n";
}

TEST_F(ChatAcrossPortsTest, EveryLineReachesTheOtherPortOnceAndInOrder) {
    for (const AcrossCase& c : ACROSS_CASES) {
        SCOPED_TRACE(c.what);
        m_server = &start_server();
        auto alice_reads = client_tests::start(receiver(c.alice_reads_over_tls, "alice"));
        auto bob_reads = client_tests::start(receiver(c.bob_reads_over_tls, "bob"));
        ASSERT_TRUE(client_tests::wait_until_listening(server().port(), *alice_reads, "lobby"));
        ASSERT_TRUE(client_tests::wait_until_listening(server().port(), *bob_reads, "lobby"));
        std::string alice_input, alice_shown, bob_input, bob_shown;
        script_of("alice", &alice_input, &alice_shown);
        script_of("bob", &bob_input, &bob_shown);
        // Both at once, so that the two ports carry lines at the same time.
        auto alice = client_tests::start(sender(c.alice_sends_over_tls, "alice"));
        auto bob = client_tests::start(sender(c.bob_sends_over_tls, "bob"));
        alice->write_stdin(alice_input);
        alice->close_stdin();
        bob->write_stdin(bob_input);
        bob->close_stdin();
        const Outcome alice_end = client_tests::finish(*alice);
        const Outcome bob_end = client_tests::finish(*bob);
        EXPECT_EQ(alice_end.status, 0) << alice_end.err << alice_end.reasons;
        EXPECT_EQ(bob_end.status, 0) << bob_end.err << bob_end.reasons;
        // The last line shown means all before it were, if in order.
        const std::string last_of_alice =
            "alice: line " + std::to_string(LINES_EACH) + " from alice\n";
        const std::string last_of_bob = "bob: line " + std::to_string(LINES_EACH) + " from bob\n";
        EXPECT_TRUE(bob_reads->wait_for_stdout(last_of_alice, client_tests::EXIT_TIMEOUT));
        EXPECT_TRUE(alice_reads->wait_for_stdout(last_of_bob, client_tests::EXIT_TIMEOUT));
        EXPECT_EQ(client_tests::without_probe(bob_reads->stdout_text()), alice_shown);
        EXPECT_EQ(client_tests::without_probe(alice_reads->stdout_text()), bob_shown);
        EXPECT_EQ(alice_reads->stderr_text(), "");
        EXPECT_EQ(bob_reads->stderr_text(), "");
    }
}

}  // namespace
}  // namespace tls_tests
