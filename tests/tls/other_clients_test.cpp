// Clients that are not ours speak the line protocol over the TLS port:
// OpenSSL's s_client and Python's ssl module, each verifying the server's
// certificate. Each logs in, joins and sends a line that a plain receiver
// reads; told to trust the other CA, each refuses the server instead.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tls_fixture.h"

namespace tls_tests {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds TOOL_TIMEOUT = test_support::scaled(milliseconds(20000));

enum class Tool { S_CLIENT, PYTHON };

struct OtherClientCase {
    std::string what;
    Tool tool;
    bool trusts_the_servers_ca;
};

const std::vector<OtherClientCase> OTHER_CLIENT_CASES{
    {"openssl s_client", Tool::S_CLIENT, true},
    {"openssl s_client trusting another CA", Tool::S_CLIENT, false},
    {"Python's ssl", Tool::PYTHON, true},
    {"Python's ssl trusting another CA", Tool::PYTHON, false},
};

// The requests each client makes, the replies it must print, and the
// delivery the plain receiver reads.
const std::vector<std::string> REQUESTS{"slogin:carol", "join:lobby", "sendall:not our client"};
const std::string REPLIES = "ok:logged in as carol\nok:joined room lobby\nok:message sent\n";
const std::string DELIVERY = "delivery:lobby:carol:not our client";

class OtherClientsTest : public TlsTest {};

TEST_F(OtherClientsTest, SpeakTheProtocolOverTlsWithTheCertificateVerified) {
    const std::string openssl = test_support::program_in_path("openssl");
    const std::string python = test_support::program_in_path("python3");
    if (openssl.empty() && python.empty()) GTEST_SKIP() << "neither openssl nor python3 on PATH";
    ChathubProcess& server = start_server();
    const std::string port = std::to_string(server.tls_port());
    auto bob = chathub_test::receiver_in(server.port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    for (const OtherClientCase& c : OTHER_CLIENT_CASES) {
        SCOPED_TRACE(c.what);
        const std::string ca =
            c.trusts_the_servers_ca ? certificates().ca() : certificates().other_ca();
        std::vector<std::string> argv;
        std::string expected_out = REPLIES;
        if (c.tool == Tool::S_CLIENT) {
            if (openssl.empty()) {
                std::cout << "[ SKIPPED ROW ] no openssl on PATH\n";
                continue;
            }
            // -quiet prints only what the server sends and reads on past
            // the end of its input, until the server closes after "quit".
            argv = {openssl,
                    "s_client",
                    "-connect",
                    "127.0.0.1:" + port,
                    "-CAfile",
                    ca,
                    "-verify_return_error",
                    "-verify_ip",
                    "127.0.0.1",
                    "-quiet"};
            expected_out += "ok:bye!\n";
        } else {
            if (python.empty()) {
                std::cout << "[ SKIPPED ROW ] no python3 on PATH\n";
                continue;
            }
            argv = {python, TLS_CHAT_SCRIPT, ca, "127.0.0.1", port};
            argv.insert(argv.end(), REQUESTS.begin(), REQUESTS.end());
            expected_out = "common name: localhost\n" + expected_out;
        }
        test_support::ChildProcess client(argv);
        if (c.tool == Tool::S_CLIENT) {
            for (const std::string& request : REQUESTS) client.write_stdin(request + "\n");
            client.write_stdin("quit:bye\n");
        }
        client.close_stdin();
        const std::optional<int> status = client.wait_exit(TOOL_TIMEOUT);
        ASSERT_TRUE(status.has_value()) << client.stdout_text() << client.stderr_text();
        if (!c.trusts_the_servers_ca) {
            EXPECT_NE(*status, 0);
            EXPECT_EQ(client.stdout_text().find("ok:"), std::string::npos) << client.stdout_text();
            continue;
        }
        EXPECT_EQ(client.stdout_text(), expected_out) << client.stderr_text();
        EXPECT_EQ(chathub_test::next(*bob), DELIVERY);
    }
}

}  // namespace
}  // namespace tls_tests
