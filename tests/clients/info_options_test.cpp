// --help, -h and --version of the real sender and receiver: text on standard
// output, status 0, and no connection, wherever the option stands; the usage
// line for wrong arguments stays as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_process.h"
#include "fake_server.h"
#include "test_support.h"

namespace client_tests {
namespace {

// Runs the real sender and receiver with information options, mixed in with ordinary arguments,
// and checks the exit status, both output streams and that nothing reached the server. Each row of
// the table becomes one test: the row's arguments are completed with the fake server's port, the
// program runs to its end, and only then is the server asked whether a client came. A separate
// test covers words that resemble the options and must draw the usage line on standard error with
// status 1.
const std::string SENDER_USAGE = "Usage: ./sender [server_address] [port] [username]\n";
const std::string RECEIVER_USAGE = "Usage: ./receiver [server_address] [port] [username] [room]\n";

enum class Shows { HELP, VERSION };

struct InfoCase {
    const char* name;
    bool sender;                    // else the receiver
    std::vector<std::string> args;  // "PORT" stands for the fake server's port
    Shows shows;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class ClientInfoOptionTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(ClientInfoOptionTest, PrintsOnStandardOutputAndExitsWithoutConnecting) {
    const InfoCase& c = GetParam();
    // The port exists only once the server is constructed, so the table holds the word PORT and
    // the loop below puts in the number.
    FakeServer server(answer_each([](const std::string&) { return "ok:done\n"; }));
    std::vector<std::string> argv{c.sender ? test_support::sender_path()
                                           : test_support::receiver_path()};
    for (const std::string& arg : c.args) {
        // Only an argument equal to PORT as a whole is replaced; the others pass through as
        // written.
        argv.push_back(arg == "PORT" ? std::to_string(server.port()) : arg);
    }
    const Outcome outcome = run_to_end(argv);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    if (c.shows == Shows::VERSION) {
        EXPECT_EQ(outcome.out,
                  std::string(c.sender ? "sender " : "receiver ") + CHATHUB_VERSION + "\n");
    } else {
        // Begins with the usage line that wrong arguments draw, and names the
        // options; the sender's also lists its commands.
        const std::string& usage = c.sender ? SENDER_USAGE : RECEIVER_USAGE;
        // Compares just the first usage.size() characters, so text may follow. Output shorter than
        // the usage line compares unequal and fails the check without throwing.
        EXPECT_EQ(outcome.out.compare(0, usage.size(), usage), 0) << outcome.out;
        EXPECT_NE(outcome.out.find("-h, --help"), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.out.find("--version"), std::string::npos) << outcome.out;
        if (c.sender) {
            EXPECT_NE(outcome.out.find("/msg NAME TEXT"), std::string::npos) << outcome.out;
        }
    }
    // Asked after the program has ended, so a connection it made would be accepted or queued by
    // now. The call also tells the server to stop, which spares the test the full 10 seconds of
    // waiting for a client.
    EXPECT_FALSE(server.was_connected());
}

// Among these, "--version -h" expects help although the version option comes first, and "alice
// --help" gives the sender four arguments where its usage line names three, so the option has to
// be honoured before the count is judged.
INSTANTIATE_TEST_SUITE_P(
    Options, ClientInfoOptionTest,
    ::testing::Values(InfoCase{"SenderHelp", true, {"--help"}, Shows::HELP},
                      InfoCase{"SenderShortHelp", true, {"-h"}, Shows::HELP},
                      InfoCase{"SenderVersion", true, {"--version"}, Shows::VERSION},
                      InfoCase{"SenderHelpAmongArguments",
                               true,
                               {"127.0.0.1", "PORT", "alice", "--help"},
                               Shows::HELP},
                      InfoCase{"SenderVersionInPlaceOfName",
                               true,
                               {"127.0.0.1", "PORT", "--version"},
                               Shows::VERSION},
                      InfoCase{"SenderHelpWinsOverVersion", true, {"--version", "-h"}, Shows::HELP},
                      InfoCase{"ReceiverHelp", false, {"--help"}, Shows::HELP},
                      InfoCase{"ReceiverShortHelp", false, {"-h"}, Shows::HELP},
                      InfoCase{"ReceiverVersion", false, {"--version"}, Shows::VERSION},
                      InfoCase{"ReceiverHelpAmongArguments",
                               false,
                               {"127.0.0.1", "PORT", "bob", "-h", "lobby"},
                               Shows::HELP},
                      InfoCase{"ReceiverVersionAmongArguments",
                               false,
                               {"127.0.0.1", "PORT", "bob", "lobby", "--version"},
                               Shows::VERSION}));

// Words that only look like options are arguments as before.
TEST(ClientInfoOptionTest, OtherDashWordsStillDrawTheUsageLine) {
    // Each word is the program's single argument, too few for either usage line, so both programs
    // must refuse it before they need a server.
    for (const char* word : {"--HELP", "-help", "--versions", "-v"}) {
        const Outcome sender = run_to_end({test_support::sender_path(), word});
        EXPECT_EQ(sender.status, 1) << word;
        EXPECT_EQ(sender.err, SENDER_USAGE) << word;
        const Outcome receiver = run_to_end({test_support::receiver_path(), word});
        EXPECT_EQ(receiver.status, 1) << word;
        EXPECT_EQ(receiver.err, RECEIVER_USAGE) << word;
    }
}

}  // namespace
}  // namespace client_tests
