// With --tls-client-ca, a TLS client must present a certificate of that CA
// that has not expired, and may log in only under the name it gives: the
// rest are refused in the handshake or at the login.
#include <string>
#include <vector>

#include "metrics_reader.h"
#include "tls_fixture.h"

namespace tls_tests {
namespace {

enum class Certificate { NONE, OWN, OTHER_CA, EXPIRED, SOMEONE_ELSES };

struct ClientCertificateCase {
    std::string what;
    Certificate certificate;
    // What the client reads after its handshake: the alert the server
    // refused it with (TLS 1.3 sends it once the client has finished), or
    // the reply to its login as alice.
    bool sends_login;
    std::string line;
};

const std::vector<ClientCertificateCase> CLIENT_CERTIFICATE_CASES{
    {"no certificate", Certificate::NONE, false,
     "<no line: read from 127.0.0.1 port PORT: tlsv13 alert certificate required>"},
    {"another CA's certificate", Certificate::OTHER_CA, false,
     "<no line: read from 127.0.0.1 port PORT: tlsv1 alert unknown ca>"},
    {"an expired certificate", Certificate::EXPIRED, false,
     "<no line: read from 127.0.0.1 port PORT: sslv3 alert certificate expired>"},
    {"a certificate for another name", Certificate::SOMEONE_ELSES, true,
     "err:login name does not match your certificate"},
    {"a certificate for its own name", Certificate::OWN, true, "ok:logged in as alice"},
};

// The case's line for a server whose TLS port is port.
std::string on_port(std::string line, int port) {
    const std::size_t at = line.find("PORT");
    if (at != std::string::npos) line.replace(at, 4, std::to_string(port));
    return line;
}

class ClientCertificateTest : public TlsTest {
  protected:
    TestCertificates::Pair pair_for(Certificate certificate) {
        switch (certificate) {
            case Certificate::NONE:
                break;
            case Certificate::OWN:
                return certificates().client("alice");
            case Certificate::OTHER_CA:
                return certificates().client("alice", true);
            case Certificate::EXPIRED:
                return certificates().client("alice", false, true);
            case Certificate::SOMEONE_ELSES:
                return certificates().client("mallory");
        }
        return TestCertificates::Pair();
    }
};

TEST_F(ClientCertificateTest, OnlyACurrentCertificateOfTheCaForTheLoginNameIsServed) {
    // Plain logins on loopback alone, as a server that asks for client
    // certificates should be run.
    // With its metrics, where the build has them, to see each refusal
    // counted as what it was.
    ChathubProcess& server =
        start_server({"--tls-client-ca", certificates().ca(), "--listen", "127.0.0.1"}, nullptr,
                     CHATHUB_HAVE_BOOST_BEAST ? ChathubProcess::MetricsPort::FREE
                                              : ChathubProcess::MetricsPort::NONE);
    auto bob = chathub_test::receiver_in(server.port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    for (const ClientCertificateCase& c : CLIENT_CERTIFICATE_CASES) {
        SCOPED_TRACE(c.what);
        const TestCertificates::Pair pair = pair_for(c.certificate);
        ASSERT_TRUE(certificates().ok()) << certificates().why();
        auto context = client_context(certificates().ca(), pair);
        ASSERT_TRUE(context);
        std::string failure;
        auto alice = tls_connect(server.tls_port(), *context, &failure);
        ASSERT_TRUE(alice) << failure;
        const std::string line =
            c.sends_login ? ask_line(*alice, "slogin", "alice") : next_line(*alice);
        EXPECT_EQ(line, on_port(c.line, server.tls_port()));
        if (line != "ok:logged in as alice") {
            // Nothing more is read from a refused client.
            alice->send(Message("slogin", "alice"));
            EXPECT_EQ(next_line(*alice).rfind("<no line: ", 0), 0u);
            continue;
        }
        EXPECT_EQ(ask_line(*alice, "join", "lobby"), "ok:joined room lobby");
        EXPECT_EQ(ask_line(*alice, "sendall", "signed, alice"), "ok:message sent");
    }
    // Only the one served got a line through to bob.
    EXPECT_EQ(chathub_test::next(*bob), "delivery:lobby:alice:signed, alice");
    if (server.metrics_port() < 0) return;
    // Three refused in the handshake, one at the login: counted a moment
    // after each client saw its refusal.
    chathub_test::Series series;
    const auto deadline = test_support::Clock::now() + test_support::RECEIVE_TIMEOUT;
    do {
        series = chathub_test::parse_page(
            chathub_test::http_request(server.metrics_port(), "GET", "/metrics").body);
    } while (series["chathub_tls_handshake_failures_total"] < 3 &&
             test_support::Clock::now() < deadline);
    EXPECT_EQ(series["chathub_tls_handshake_failures_total"], 3);
    EXPECT_EQ(series["chathub_certificate_login_refusals_total"], 1);
}

}  // namespace
}  // namespace tls_tests
