// The sender and the receiver refuse a server whose certificate they cannot
// trust for the host they were given, and say why on the line before their
// last one: a certificate of a CA they were not told to trust, one for
// another address or another name, one that has expired.
#include <iostream>
#include <string>
#include <vector>

#include "client_process.h"
#include "tls_fixture.h"

namespace tls_tests {
namespace {

using Variant = TestCertificates::Variant;

struct RefusalCase {
    std::string what;
    std::string server_common_name;  // empty: certificates().server()
    Variant variant;
    bool trust_other_ca;     // give --ca-file the CA that did not sign it
    std::string host;        // as the client is given it
    std::string peer;        // the address its failure line names
    std::string tls_listen;  // --tls-listen, where the host could reach another
    std::string reason;      // after "certificate verify failed: "
};

const std::vector<RefusalCase> REFUSAL_CASES{
    {"a CA it was not told to trust", "", Variant::FOR_THIS_HOST, true, "127.0.0.1", "127.0.0.1",
     "", "unable to get local issuer certificate"},
    {"an address the certificate does not name", "", Variant::FOR_THIS_HOST, false, "127.0.0.2",
     "127.0.0.2", "", "IP address mismatch"},
    // localhost may be ::1 first: with TLS on 127.0.0.1 alone, that is
    // refused and the handshake is made with 127.0.0.1 whatever the order.
    {"a name the certificate does not name", "far", Variant::FOR_ANOTHER_HOST, false, "localhost",
     "127.0.0.1", "127.0.0.1", "hostname mismatch"},
    {"an expired certificate", "late", Variant::EXPIRED, false, "127.0.0.1", "127.0.0.1", "",
     "certificate has expired"},
};

// True when a TCP connection from this host to address:port is made.
bool reachable(const std::string& address, int port) {
    Connection probe;
    probe.connect(address, port);
    return probe.is_open();
}

class ClientRefusalTest : public TlsTest {};

TEST_F(ClientRefusalTest, BothClientsRefuseAServerTheyCannotTrustAndSayWhy) {
    for (const RefusalCase& c : REFUSAL_CASES) {
        SCOPED_TRACE(c.what);
        TestCertificates::Pair pair = certificates().server();
        if (!c.server_common_name.empty()) {
            pair = certificates().another_server(c.server_common_name, c.variant);
        }
        ASSERT_TRUE(certificates().ok()) << certificates().why();
        std::vector<std::string> arguments;
        if (!c.tls_listen.empty()) arguments = {"--tls-listen", c.tls_listen};
        ChathubProcess& server = start_server(arguments, &pair);
        if (!reachable(c.host, server.port())) {
            // Not every host routes all of 127.0.0.0/8 to its loopback.
            std::cout << "[ SKIPPED ROW ] " << c.host << " does not reach this host\n";
            continue;
        }
        const std::string ca = c.trust_other_ca ? certificates().other_ca() : certificates().ca();
        const std::vector<std::vector<std::string>> clients{
            tls_client_args(test_support::sender_path(), ca, c.host, server.tls_port(), {"alice"}),
            tls_client_args(test_support::receiver_path(), ca, c.host, server.tls_port(),
                            {"bob", "lobby"}),
        };
        for (const std::vector<std::string>& argv : clients) {
            SCOPED_TRACE(argv[0]);
            const client_tests::Outcome outcome = client_tests::run_to_end(argv, "hello\n");
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "Could not connect to server\n");
            EXPECT_EQ(outcome.reasons, "handshake with " + c.peer + " port " +
                                           std::to_string(server.tls_port()) +
                                           ": certificate verify failed: " + c.reason + "\n");
        }
    }
}

}  // namespace
}  // namespace tls_tests
