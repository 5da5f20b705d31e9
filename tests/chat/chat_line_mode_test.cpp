// chathub-chat away from a terminal, through pipes against a real chathub:
// standard input read as sender reads it, deliveries printed as receiver
// prints them, and the command line, failure lines and exit statuses in
// the style of both.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "chathub_fixture.h"
#include "client_process.h"
#include "fake_server.h"
#include "test_support.h"

namespace chat_tests {
namespace {

using chathub_test::ask;
using chathub_test::next;
using client_tests::Outcome;
using client_tests::run_to_end;
using std::chrono::milliseconds;

// Each test runs the chat program as a child process and compares its exit status, standard output
// and standard error with expected text. chat_args builds the usual command line. run_to_end hands
// over the whole input at once, while tests that must act mid-session start the process, wait
// until it is listening, and collect the result with finish. Raw connections play the other people
// and show what reached the server. A table of cases then covers bad arguments and refusals at
// login.
constexpr milliseconds WAIT{10000};
const std::string USAGE = "Usage: chathub-chat [options] server_address port username [room]\n";

// An empty room adds no argument at all, instead of an empty string, so the program starts outside
// any room.
std::vector<std::string> chat_args(int port, const std::string& name, const std::string& room) {
    std::vector<std::string> argv{CHAT_PATH, "127.0.0.1", std::to_string(port), name};
    if (!room.empty()) argv.push_back(room);
    return argv;
}

// The next line on a receiver connection that is not the probe's.
std::string next_not_probe(Connection& connection) {
    // An unknown number of probe lines may come before the wanted one, hence the loop. The match
    // is on the whole line, so a probe's line for another room or with other text would be
    // returned.
    for (;;) {
        const std::string line = next(connection);
        if (line != "delivery:lobby:probe:ping") return line;
    }
}

class ChatLineModeTest : public chathub_test::ChathubTest {};

TEST_F(ChatLineModeTest, PipedLinesChatAndDeliveriesPrintAsReceiverPrintsThem) {
    auto bob = chathub_test::sender_in(port(), "bob", "lobby");
    auto bobs_screen = chathub_test::receiver_in(port(), "bob", "lobby");
    ASSERT_TRUE(bob && bobs_screen);
    auto alice = client_tests::start(chat_args(port(), "alice", "lobby"));
    // bob must not speak before this succeeds: a line sent before alice has joined would not be
    // delivered to her, and the wait for it below would time out.
    ASSERT_TRUE(client_tests::wait_until_listening(port(), *alice, "lobby"));
    ASSERT_EQ(ask(*bob, "sendall", "hi \x1b[31malice\x1b[0m, at 10:30"), "ok:message sent");
    // The escape byte 0x1b is printed as the two characters ^[, so a sender cannot colour the
    // reader's terminal. The colon in 10:30 must survive although colons also separate the fields
    // of a delivery.
    ASSERT_TRUE(alice->wait_for_stdout("bob: hi ^[[31malice^[[0m, at 10:30\n", WAIT))
        << alice->stdout_text();

    // Three lines in one write: the blanks around the first are trimmed, the double slash sends a
    // text starting with one slash, and /who is a command.
    alice->write_stdin("  hello bob  \n//slash\n/who\n");
    EXPECT_EQ(next_not_probe(*bobs_screen), "delivery:lobby:alice:hello bob");
    EXPECT_EQ(next_not_probe(*bobs_screen), "delivery:lobby:alice:/slash");
    // Waiting for the reply before closing the input keeps the exit from racing with it.
    ASSERT_TRUE(alice->wait_for_stdout("lobby: 2 here: alice bob\n", WAIT)) << alice->stdout_text();
    // The end of input ends the program without a goodbye, as sender ends.
    alice->close_stdin();
    const Outcome outcome = client_tests::finish(*alice);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    // The whole output is compared, so this also shows that alice's own two lines are not echoed.
    EXPECT_EQ(client_tests::without_probe(outcome.out),
              "bob: hi ^[[31malice^[[0m, at 10:30\nlobby: 2 here: alice bob\n");
}

TEST_F(ChatLineModeTest, RefusedLinesAreSaidOnStandardErrorAndTheLoopGoesOn) {
    auto bob = chathub_test::receiver_in(port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    // The first four lines are wrong as typed. The fifth is a well-formed /join whose room name is
    // refused, and the sixth must still go out after all of them.
    const Outcome outcome = run_to_end(chat_args(port(), "alice", "lobby"),
                                       "/msg bob at 10:30\n" + std::string(300, 'x') +
                                           "\n/join\n/bogus\n/join bad-room\n"
                                           "/msg bob psst\n/quit\nnever sent\n");
    EXPECT_EQ(outcome.status, 0);
    // The messages stand in the order of the lines that caused them.
    EXPECT_EQ(outcome.err,
              "A private text cannot hold a colon\nMessage too long\n/join command needs room "
              "name\nUnknown command /bogus\ninvalid room name\n");
    // This is the first delivery bob gets, so nothing refused reached him, and its room shows that
    // the failed /join left alice in lobby.
    EXPECT_EQ(next(*bob), "delivery:lobby:alice:psst");
}

TEST_F(ChatLineModeTest, WithoutARoomLinesDrawTheServersRefusalUntilJoin) {
    auto bob = chathub_test::receiver_in(port(), "bob", "later");
    ASSERT_TRUE(bob);
    const Outcome outcome =
        run_to_end(chat_args(port(), "alice", ""), "too soon\n/who\n/join later\nnow\n");
    EXPECT_EQ(outcome.status, 0);
    // One refusal is for the text and one for /who; neither ends the program, so the /join after
    // them still works.
    EXPECT_EQ(outcome.err, "not in a room\nnot in a room\n");
    EXPECT_EQ(next(*bob), "delivery:later:alice:now");
}

TEST_F(ChatLineModeTest, ServerGoneEndsWithTheClientsFailureLineAndStatusOne) {
    auto alice = client_tests::start(chat_args(port(), "alice", "lobby"));
    ASSERT_TRUE(client_tests::wait_until_listening(port(), *alice, "lobby"));
    server().process().kill_now(SIGKILL);
    const Outcome outcome = client_tests::finish(*alice);
    EXPECT_EQ(outcome.status, 1);
    // Either the reading or the writing side may notice the dead server first, so both failure
    // lines are accepted.
    EXPECT_TRUE(outcome.err == "Could not receive message\n" ||
                outcome.err == "Could not send message\n")
        << outcome.err;
    EXPECT_NE(outcome.reasons, "") << outcome.err;
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // after the program; "PORT" for the server's port
    std::string err;                // standard error without reason lines
    int status;
    std::string out_starts;  // what standard output begins with
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in place
// of a dump of its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ChatCommandLineTest : public chathub_test::ChathubTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ChatCommandLineTest, SaysWhatIsWrongAndEndsWithItsStatus) {
    const FailureCase& c = GetParam();
    std::vector<std::string> argv{CHAT_PATH};
    for (const std::string& arg : c.args) {
        // The table of cases is built before a fixture exists, so the port can be filled in only
        // here.
        argv.push_back(arg == "PORT" ? std::to_string(port()) : arg);
    }
    const Outcome outcome = run_to_end(argv, "hello\n");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    // Only the beginning is compared: Help needs just the usage line first, and an empty
    // out_starts accepts whatever was printed.
    EXPECT_EQ(outcome.out.compare(0, c.out_starts.size(), c.out_starts), 0) << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ChatCommandLineTest,
    ::testing::Values(
        FailureCase{"NoArguments", {}, USAGE, 1, ""},
        FailureCase{"TooMany", {"127.0.0.1", "PORT", "alice", "lobby", "x"}, USAGE, 1, ""},
        FailureCase{"Help", {"127.0.0.1", "PORT", "--help"}, "", 0, USAGE},
        FailureCase{
            "Version", {"--version"}, "", 0, std::string("chathub-chat ") + CHATHUB_VERSION + "\n"},
        FailureCase{"BadPort", {"127.0.0.1", "0", "alice"}, "Invalid port: 0\n", 1, ""},
        FailureCase{"TlsFileWithoutTls",
                    {"--ca-file", "x", "127.0.0.1", "PORT", "alice"},
                    "--ca-file, --cert and --key need --tls\n",
                    1,
                    ""},
        FailureCase{"NameTooLong",
                    {"127.0.0.1", "PORT", std::string(300, 'a')},
                    "User name too long\n",
                    1,
                    ""},
        FailureCase{"NameRefused",
                    {"127.0.0.1", "PORT", "al-ice", "lobby"},
                    "did not receive valid login message\n",
                    1,
                    ""},
        FailureCase{"RoomRefused",
                    {"127.0.0.1", "PORT", "alice", "bad-room"},
                    "invalid room name\n",
                    1,
                    ""}));

TEST(ChatConnectTest, NoServerListeningSaysCouldNotConnect) {
    // The test uses no server fixture, so that nothing listens on the port picked here.
    const int port = test_support::pick_free_port();
    ASSERT_GT(port, 0);
    const Outcome outcome = run_to_end(chat_args(port, "alice", "lobby"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Could not connect to server\n");
    EXPECT_NE(outcome.reasons.find("Connection refused"), std::string::npos) << outcome.reasons;
}

}  // namespace
}  // namespace chat_tests
