// The web port's options as chathub judges them before it serves: each bad
// combination ends it with the line that says what is wrong.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "web_front.h"

namespace web_tests {
namespace {

// The error is the whole of stderr without its final newline, not a part to search for.
struct StartupCase {
    std::string what;
    std::vector<std::string> arguments;  // before the port
    std::string error;
};

// Each case runs a fresh chathub process to its end and checks both exit status 1 and the message.
// A build without web support has its own single check instead, since there the option itself is
// refused whatever its value.
TEST(WebStartupTest, BadWebOptionsEndTheServerWithAReason) {
    if (!web_built_in()) {
        test_support::ChildProcess server({test_support::chathub_path(), "--web-port", "1", "1"});
        server.close_stdin();
        EXPECT_EQ(server.wait_exit(test_support::RECEIVE_TIMEOUT), std::optional<int>(1));
        // Only a part of the message is looked for here, unlike the exact comparison in the cases
        // below.
        EXPECT_NE(server.stderr_text().find("built without web support (libboost-dev)"),
                  std::string::npos);
        return;
    }
    // The certificate and key paths are mere placeholders: the expected lines complain about the
    // combination of options, not about files that cannot be read.
    const std::vector<StartupCase> cases{
        {"no port", {"--web-port", "0"}, "Invalid value for --web-port: 0"},
        {"an origin with a path",
         {"--web-port", "1", "--web-origin", "http://a.example/x"},
         "Invalid value for --web-origin: http://a.example/x"},
        {"an origin without a scheme",
         {"--web-port", "1", "--web-origin", "a.example"},
         "Invalid value for --web-origin: a.example"},
        {"--web-listen alone", {"--web-listen", "127.0.0.1"}, "--web-listen needs --web-port"},
        {"--web-origin alone",
         {"--web-origin", "http://a.example"},
         "--web-origin needs --web-port"},
        {"a key without its certificate",
         {"--web-port", "1", "--tls-key", "/nonexistent"},
         "--web-port needs --tls-cert and --tls-key"},
        {"--tls-listen without --tls-port",
         {"--web-port", "1", "--tls-listen", "127.0.0.1", "--tls-cert", "c", "--tls-key", "k"},
         "--tls-listen needs --tls-port"},
    };
    for (const StartupCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{test_support::chathub_path()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // The plain port comes last, as the positional argument after the options.
        argv.push_back("1");
        test_support::ChildProcess server(argv);
        server.close_stdin();
        // A server that keeps running gives an empty optional, which fails the comparison rather
        // than being read as a status.
        EXPECT_EQ(server.wait_exit(test_support::RECEIVE_TIMEOUT), std::optional<int>(1));
        // Equality also catches any further output, such as a second complaint after the first.
        EXPECT_EQ(server.stderr_text(), c.error + "\n");
    }
}

}  // namespace
}  // namespace web_tests
