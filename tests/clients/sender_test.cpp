// The real sender program against a scripted fake server that records every
// line the client sends: the command table, trimming, the limit on request
// lines, and every way the exchange with the server can fail.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "client_process.h"
#include "fake_server.h"
#include "test_support.h"

namespace client_tests {
namespace {

using std::chrono::milliseconds;

// The line a sender started with the user name "alice" sends first. The expected lists built on it
// hold lines without their line feed, as the fake server records them.
const std::string LOGIN = "slogin:alice";

// The parentheses select the constructor taking a count and a character; braces would select the
// one taking a list of characters.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// ---- The command table -----------------------------------------------------

struct CommandCase {
    // Shown through PrintTo when a case fails. It is not part of the test's own name: with no name
    // generator passed, GoogleTest numbers the cases by position, so inserting a case renumbers
    // those after it.
    const char* name;
    std::string input;
    std::vector<std::string> sent;  // the lines after the login, in order
    // All that standard error must hold, line feeds included; empty means the sender must stay
    // silent there.
    std::string err;
    // For "hello\n" this is 2: one prompt for the read that gets the line, one for the read that
    // finds the end of input. For "/quit\nhello\n" it is 1, since no read follows the quit.
    int prompts;  // "> " once before every read, the failed read at the end included
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay in the
// same namespace as CommandCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class SenderCommandTest : public ::testing::TestWithParam<CommandCase> {};

// The fake server accepts whatever is sent, so a request the sender should have held back shows up
// as an extra recorded line and not as an error reply.
TEST_P(SenderCommandTest, SendsExactlyTheRequestsOfItsInput) {
    const CommandCase& c = GetParam();
    FakeServer server(answer_each([](const std::string&) { return "ok:done\n"; }));
    const Outcome outcome = run_to_end(sender_args(server.port(), "alice"), c.input);
    // The table leaves out the login because it is the same for all cases. Comparing whole vectors
    // makes a missing, extra or reordered request fail alike.
    std::vector<std::string> expected{LOGIN};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    // Looked at after run_to_end has returned with the exit status, so the sender can add nothing
    // more to the list.
    EXPECT_EQ(server.received(), expected);
    // Zero even for cases with unknown commands or too long lines: input the sender refuses by
    // itself is reported but does not count as a failure of the program.
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, prompts(c.prompts));  // replies "ok" are never shown
}

// The length cases come in pairs at the 254-byte limit, one that just fits and one a byte longer.
// For a room, 5 bytes of "join:" leave 249, so 249 are sent and 250 refused. For a line starting
// with "//" one slash is dropped and the other is sent as text: 8 + 1 + 245 = 254, while 246 more
// would make 255. A refused line must leave no trace in the sent list, not even a shortened one,
// and cases with a line after it show that the loop continues. If a request prefix changes, these
// numbers change with it.
INSTANTIATE_TEST_SUITE_P(
    Commands, SenderCommandTest,
    ::testing::Values(
        CommandCase{"EmptyInput", "", {}, "", 1},
        CommandCase{"BlankLinesSendNothing", "\n   \t \n", {}, "", 3},
        CommandCase{
            "ChatTrimmedInnerBlankKept", "  hello world \t\n", {"sendall:hello world"}, "", 2},
        CommandCase{"ChatColonsAndTabsUnchanged",
                    "meet at 10:30\na\tb\n",
                    {"sendall:meet at 10:30", "sendall:a\tb"},
                    "",
                    3},
        CommandCase{"CarriageReturnTrimmed", "hello\r\n", {"sendall:hello"}, "", 2},
        CommandCase{"LastLineWithoutNewline", "hello", {"sendall:hello"}, "", 2},
        CommandCase{"EndOfInputSendsNoQuit", "hi\n/leave\n", {"sendall:hi", "leave:bye"}, "", 3},
        CommandCase{"Join", "/join lobby\n", {"join:lobby"}, "", 2},
        CommandCase{"JoinDropsExtraWords", "/join lobby now\n", {"join:lobby"}, "", 2},
        CommandCase{"JoinAmidBlanksAndTabs", "  /join \t lobby   now  \n", {"join:lobby"}, "", 2},
        CommandCase{"JoinWordsSplitAtEveryBlank",
                    "/join\tred\n/join\f\vblue\n",
                    {"join:red", "join:blue"},
                    "",
                    3},
        CommandCase{"JoinWithoutRoom",
                    "/join\n/join   \n",
                    {},
                    "/join command needs room name\n/join command needs room name\n",
                    3},
        CommandCase{
            "CommandNamesAreCaseSensitive", "/JOIN lobby\n", {}, "Unknown command /JOIN\n", 2},
        CommandCase{
            "CommandMustBeAWholeWord", "/joinlobby\n", {}, "Unknown command /joinlobby\n", 2},
        CommandCase{"SlashTextIsNeverChat", "/me waves\n", {}, "Unknown command /me\n", 2},
        CommandCase{"LoneSlash", "  /  \n", {}, "Unknown command /\n", 2},
        CommandCase{"MsgSendsToOneUser", "/msg bob hi there\n", {"senduser:bob:hi there"}, "", 2},
        CommandCase{
            "MsgTextKeptAsTyped", "  /msg \t bob   a \t b/c  \n", {"senduser:bob:a \t b/c"}, "", 2},
        // The server would split the text at its colon and refuse the line.
        CommandCase{"MsgTextWithAColonNotSentLoopGoesOn",
                    "/msg bob meet at 10:30\n/msg bob :\n/msg bob ok\n",
                    {"senduser:bob:ok"},
                    "A private text cannot hold a colon\nA private text cannot hold a colon\n",
                    4},
        CommandCase{"MsgWithoutTextOrName",
                    "/msg bob\n/msg bob  \t\n/msg\n",
                    {},
                    "Usage: /msg NAME TEXT\nUsage: /msg NAME TEXT\nUsage: /msg NAME TEXT\n",
                    4},
        CommandCase{"MsgMustBeAWholeWord", "/msgbob hi\n", {}, "Unknown command /msgbob\n", 2},
        // 9 bytes of "senduser:" and 4 of "bob:" leave 241 for the text.
        CommandCase{"LongestMsgSentWhole",
                    "/msg bob " + repeat('x', 241) + "\n",
                    {"senduser:bob:" + repeat('x', 241)},
                    "",
                    2},
        CommandCase{"TooLongMsgNotSentLoopGoesOn",
                    "/msg bob " + repeat('x', 242) + "\n/msg bob ok\n",
                    {"senduser:bob:ok"},
                    "Message too long\n",
                    3},
        CommandCase{"DoubleSlashSendsSlashText",
                    "//me waves\n  //  \n// x\n",
                    {"sendall:/me waves", "sendall:/", "sendall:/ x"},
                    "",
                    4},
        CommandCase{"LongestDoubleSlashLineSentWhole",
                    "//" + repeat('x', 245) + "\n",
                    {"sendall:/" + repeat('x', 245)},
                    "",
                    2},
        CommandCase{"TooLongDoubleSlashLineNotSent",
                    "//" + repeat('x', 246) + "\n",
                    {},
                    "Message too long\n",
                    2},
        CommandCase{"LeaveIgnoresWords", "/leave\n/leave now\n", {"leave:bye", "leave:bye"}, "", 3},
        CommandCase{"QuitReadsNoFurther", "/quit\nhello\n", {"quit:bye"}, "", 1},
        CommandCase{"QuitIgnoresWords", "/quit now\n", {"quit:bye"}, "", 1},
        // 8 bytes of "sendall:" leave 246 for the text in a 254-byte line.
        CommandCase{"LongestChatLineSentWhole",
                    repeat('x', 246) + "\n",
                    {"sendall:" + repeat('x', 246)},
                    "",
                    2},
        CommandCase{"TooLongChatLineNotSentLoopGoesOn",
                    repeat('x', 247) + "\nafter\n",
                    {"sendall:after"},
                    "Message too long\n",
                    3},
        // Cut by the server, this line's tail would be obeyed as "quit".
        CommandCase{"TooLongLineWithRequestTail",
                    repeat('x', 247) + "quit:bye\n",
                    {},
                    "Message too long\n",
                    2},
        CommandCase{"LongestRoomSentWhole",
                    "/join " + repeat('r', 249) + "\n",
                    {"join:" + repeat('r', 249)},
                    "",
                    2},
        CommandCase{"TooLongRoomNotSent",
                    "/join " + repeat('r', 250) + "\n/join lobby\n",
                    {"join:lobby"},
                    "Message too long\n",
                    3}));

// Six requests must give six error lines and status 0, so this relies on answer_each accepting the
// login itself and not passing it to the function given here: a login answered with "err" would
// end the sender with status 1.
TEST(SenderClientTest, ErrRepliesAreShownAndTheLoopGoesOn) {
    FakeServer server(answer_each([](const std::string&) { return "err:not in a room\n"; }));
    // The input takes in chat, a slash text and the commands that send a request here, so each
    // path must handle an "err" reply the same way. "later" stands after the quit and must never
    // be sent.
    const Outcome outcome = run_to_end(sender_args(server.port(), "alice"),
                                       "hello\n/join x\n/leave\n/msg bob hi\n//x\n/quit\nlater\n");
    EXPECT_EQ(server.received(),
              (std::vector<std::string>{LOGIN, "sendall:hello", "join:x", "leave:bye",
                                        "senduser:bob:hi", "sendall:/x", "quit:bye"}));
    std::string err;
    // One line per request, the one for "/quit" included. The tag "err:" is removed and the rest
    // is shown as it came.
    for (int i = 0; i < 6; ++i) err += "not in a room\n";
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.out, prompts(6));
    EXPECT_EQ(outcome.status, 0);  // an "err" to "quit" still ends the loop normally
}

TEST(SenderClientTest, WhoPrintsTheReplyOnStandardOutputAndAnErrOnStandardError) {
    // Declared before the server, and so destroyed after it, because the reply function holds a
    // reference to this counter.
    int asked = 0;
    FakeServer server(answer_each([&asked](const std::string& line) -> std::string {
        // Nothing follows the colon in this request, for "/who now" as well: the extra word is
        // dropped and not sent.
        if (line != "who:") return "ok:done\n";
        // The first question gets a list and the second an error, so one run covers both output
        // streams.
        return ++asked == 1 ? "ok:lobby: 2 here: alice bob\n" : "err:not in a room\n";
    }));
    const Outcome outcome = run_to_end(sender_args(server.port(), "alice"), "/who\n/who now\n");
    EXPECT_EQ(server.received(), (std::vector<std::string>{LOGIN, "who:", "who:"}));
    // First prompt, the list with its "ok:" removed, second prompt, then nothing here because the
    // second reply goes to standard error, and the third prompt before the end of input. The list
    // has colons of its own, so the reply may be split at its first colon only.
    EXPECT_EQ(outcome.out, "> lobby: 2 here: alice bob\n> > ");
    EXPECT_EQ(outcome.err, "not in a room\n");
    EXPECT_EQ(outcome.status, 0);
}

TEST(SenderClientTest, HelpListsEveryCommandOnStandardOutputAndSendsNothing) {
    FakeServer server(answer_each([](const std::string&) { return "ok:done\n"; }));
    const Outcome outcome = run_to_end(sender_args(server.port(), "alice"), "/help\n/help me\n");
    EXPECT_EQ(server.received(), std::vector<std::string>{LOGIN});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    const std::string& out = outcome.out;
    // Two help lines and the end of input give three prompts of 2 bytes each. This has to stop the
    // test, since with fewer than 2 bytes the subtraction below would wrap around and substr would
    // throw.
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(out.substr(0, 2), "> ");
    EXPECT_EQ(out.substr(out.size() - 2), "> ");  // the prompt is still the last thing written
    // Starting at 2 skips the first prompt. The help text itself must not contain "> ", or the
    // list would be cut short there.
    const std::string::size_type second = out.find("> ", 2);
    ASSERT_NE(second, std::string::npos);
    // What lies between the first two prompts is the complete answer to the first "/help".
    const std::string list = out.substr(2, second - 2);
    EXPECT_EQ(out.substr(second + 2, list.size()), list);  // extra words change nothing
    for (const char* command :
         {"TEXT", "//TEXT", "/join ROOM", "/leave", "/msg NAME TEXT", "/who", "/help", "/quit"}) {
        // The two blanks in front and the one behind tie the match to the start of an entry. Plain
        // "TEXT" is thus not satisfied by "//TEXT" or by the end of "/msg NAME TEXT", where a
        // single blank precedes it.
        EXPECT_NE(list.find(std::string("  ") + command + " "), std::string::npos) << command;
    }
}

// The sender does not judge an empty name itself; it leaves that to the server, which accepts it
// here.
TEST(SenderClientTest, EmptyUserNameIsSentUnchanged) {
    FakeServer server(answer_each([](const std::string&) { return "ok:done\n"; }));
    const Outcome outcome = run_to_end(sender_args(server.port(), ""), "");
    EXPECT_EQ(server.received(), std::vector<std::string>{"slogin:"});
    EXPECT_EQ(outcome.status, 0);
}

// The counterpart of TooLongUserNameEndsBeforeConnecting, which uses one byte more: 7 + 247 is
// exactly the 254 bytes allowed.
TEST(SenderClientTest, LongestUserNameLogsIn) {
    // 7 bytes of "slogin:" leave 247 for the name.
    const std::string name = repeat('n', 247);
    FakeServer server(answer_each([](const std::string&) { return "ok:done\n"; }));
    const Outcome outcome = run_to_end(sender_args(server.port(), name), "");
    EXPECT_EQ(server.received(), std::vector<std::string>{"slogin:" + name});
    EXPECT_EQ(outcome.status, 0);
}

// Uses start and not run_to_end so that input can be held back while the output is watched.
// Standard output into a pipe is normally buffered in full, so a prompt that is not flushed would
// appear only at exit.
TEST(SenderClientTest, PromptComesBeforeEachReadEvenIntoAPipe) {
    FakeServer server(answer_each([](const std::string&) { return "ok:done\n"; }));
    auto process = start(sender_args(server.port(), "alice"));
    // Nothing typed yet: the first prompt must already be out of the buffer.
    EXPECT_TRUE(process->wait_for_stdout("> ", milliseconds(10000)));
    process->write_stdin("hello\n");
    // The second prompt shows that the reply to "hello" was taken and the loop is about to read
    // again.
    EXPECT_TRUE(process->wait_for_stdout("> > ", milliseconds(10000)));
    // No "/quit" was typed, so the end of input is what ends the loop.
    process->close_stdin();
    EXPECT_EQ(finish(*process).status, 0);
}

// ---- Failures ---------------------------------------------------------------

struct FailureCase {
    const char* name;
    // What the fake server does with the connection, from the login onwards.
    FakeServer::Script script;
    std::string input;
    std::string err;
    // Unlike the list in CommandCase this one includes the login, as some cases fail before
    // anything else is sent.
    std::vector<std::string> sent;  // everything the client sent, login included
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SenderFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The cases share status 1 and differ in the message, which tells a refused login, an unreadable
// reply and a lost connection apart.
TEST_P(SenderFailureTest, EndsWithItsTextAndStatusOne) {
    const FailureCase& c = GetParam();
    FakeServer server(c.script);
    const Outcome outcome = run_to_end(sender_args(server.port(), "alice"), c.input);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.err);
    // Also proves what was held back: "hello" after a refused login, or "more" after an invalid
    // reply, must not appear.
    EXPECT_EQ(server.received(), c.sent);
}

// Answers the login with reply, then records the rest.
FakeServer::Script login_reply(const std::string& reply) {
    // Captured by value because the script runs after this function has returned, when a reference
    // to the argument could be dangling.
    return [reply](Peer& peer) {
        if (!peer.read_line()) return;
        peer.send(reply);
        // Reading on after the reply means that a request sent despite a refused login would be
        // recorded and fail the comparison.
        peer.read_to_end();
    };
}

// Logs in, then answers the first request with reply.
FakeServer::Script request_reply(const std::string& reply) {
    return [reply](Peer& peer) {
        if (!peer.read_line()) return;
        // The login always succeeds here, so the reply under test meets a sender that is already
        // in its loop.
        peer.send("ok:logged in\n");
        if (!peer.read_line()) return;
        peer.send(reply);
        peer.read_to_end();
    };
}

// A tag must match exactly: "OK:" is an invalid message, just like a line without a colon.
// "delivery:" is accepted as a message but is no answer to a login, hence the different text. An
// "err:" with nothing after it still prints its empty line.
INSTANTIATE_TEST_SUITE_P(
    Failures, SenderFailureTest,
    ::testing::Values(
        FailureCase{"LoginRefused",
                    login_reply("err:did not receive valid login message\n"),
                    "hello\n",
                    "did not receive valid login message\n",
                    {LOGIN}},
        FailureCase{"LoginRefusedWithEmptyText", login_reply("err:\n"), "hello\n", "\n", {LOGIN}},
        FailureCase{"LoginReplyNeitherOkNorErr",
                    login_reply("delivery:lobby:bob:hi\n"),
                    "hello\n",
                    "Could not log in?\n",
                    {LOGIN}},
        FailureCase{"LoginReplyWithoutColon",
                    login_reply("logged in\n"),
                    "hello\n",
                    "Server sent invalid message\n",
                    {LOGIN}},
        FailureCase{"LoginReplyWithCapitalTag",
                    login_reply("OK:logged in\n"),
                    "hello\n",
                    "Server sent invalid message\n",
                    {LOGIN}},
        FailureCase{"ClosedBeforeLoginReply",
                    [](Peer& peer) {
                        // Reading before closing gets the login recorded, and leaves no unread
                        // bytes that could turn the close into a reset.
                        peer.read_line();
                        peer.close();
                    },
                    "hello\n",
                    "Could not receive message\n",
                    {LOGIN}},
        FailureCase{"RequestReplyWithoutColon",
                    request_reply("message sent\n"),
                    "hello\nmore\n",
                    "Server sent invalid message\n",
                    {LOGIN, "sendall:hello"}},
        FailureCase{"QuitReplyEmptyLine",
                    request_reply("\n"),
                    "/quit\n",
                    "Server sent invalid message\n",
                    {LOGIN, "quit:bye"}},
        FailureCase{"ClosedWhileReplyAwaited",
                    [](Peer& peer) {
                        peer.read_line();
                        peer.send("ok:logged in\n");
                        // Waiting for the request puts the close between request and reply, so the
                        // sender fails while receiving and not while sending.
                        peer.read_line();
                        peer.close();
                    },
                    "/join lobby\n",
                    "Could not receive message\n",
                    {LOGIN, "join:lobby"}},
        FailureCase{"ClosedWhileQuitReplyAwaited",
                    [](Peer& peer) {
                        peer.read_line();
                        peer.send("ok:logged in\n");
                        // Even the last request needs its reply: a connection closed after
                        // "quit:bye" still gives status 1.
                        peer.read_line();
                        peer.close();
                    },
                    "/quit\n",
                    "Could not receive message\n",
                    {LOGIN, "quit:bye"}}));

TEST(SenderClientTest, WriteToVanishedServerIsReportedNotASignalDeath) {
    // Declared before the server because the script refers to it and must not outlive it.
    std::promise<void> gone;
    FakeServer server([&gone](Peer& peer) {
        if (!peer.read_line()) return;
        peer.send("ok:logged in\n");
        // After an ordinary close the first write could still succeed and the error would show up
        // at the read. A reset makes the write itself fail, which is the path wanted here.
        peer.end_and_reset();
        gone.set_value();
    });
    auto process = start(sender_args(server.port(), "alice"));
    ASSERT_TRUE(process->wait_for_stdout("> ", milliseconds(10000)));  // logged in
    // The prompt alone is not enough: the login reply goes out before the reset, so "hello" could
    // otherwise be sent while the connection still stands. The time limit turns a script that gave
    // up early into a failure instead of a hang.
    ASSERT_EQ(gone.get_future().wait_for(milliseconds(10000)), std::future_status::ready);
    process->write_stdin("hello\n");
    const Outcome outcome = finish(*process);
    EXPECT_EQ(outcome.status, 1) << "a status of -" << SIGPIPE << " is death by SIGPIPE";
    EXPECT_EQ(outcome.err, "Could not send message\n");
}

TEST(SenderClientTest, WrongArgumentCountShowsUsageBeforeAnythingElse) {
    const std::string usage = "Usage: ./sender [server_address] [port] [username]\n";
    FakeServer server(answer_each([](const std::string&) { return "ok:done\n"; }));
    const std::string port = std::to_string(server.port());
    const std::string sender = test_support::sender_path();
    // Counted with the program itself, a correct call has four entries; these have one, three and
    // five.
    const std::vector<std::vector<std::string>> argvs{
        {sender},
        {sender, "127.0.0.1", "notaport"},  // the count is judged before the port
        {sender, "127.0.0.1", port, "alice", "extra"},
    };
    for (const auto& argv : argvs) {
        const Outcome outcome = run_to_end(argv);
        // The size printed on failure identifies the argument list, as the three share one loop.
        EXPECT_EQ(outcome.status, 1) << argv.size();
        EXPECT_EQ(outcome.err, usage) << argv.size();
        EXPECT_EQ(outcome.out, "") << argv.size();
    }
    // The list with five entries carries this server's real port, so a sender that connected
    // before counting its arguments would be noticed here.
    EXPECT_FALSE(server.was_connected());
}

// 7 bytes of "slogin:" and 248 of the name make 255, one over the limit. A chat line that is too
// long is skipped, but without a login there is nothing to go on with, so this ends the program.
TEST(SenderClientTest, TooLongUserNameEndsBeforeConnecting) {
    FakeServer server(answer_each([](const std::string&) { return "ok:done\n"; }));
    const Outcome outcome = run_to_end(sender_args(server.port(), repeat('n', 248)), "hello\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "User name too long\n");
    EXPECT_FALSE(server.was_connected());
}

TEST(SenderClientTest, NoServerListening) {
    const int port = test_support::pick_free_port();
    const Outcome outcome = run_to_end(sender_args(port, "alice"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Could not connect to server\n");
    // The cause is kept apart from the message for the user. Its wording is taken from strerror so
    // that the comparison follows the platform's own text for a refused connection.
    EXPECT_EQ(outcome.reasons, "connect to 127.0.0.1 port " + std::to_string(port) + ": " +
                                   std::strerror(ECONNREFUSED) + "\n");
    // No prompt may appear before the connection is made.
    EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace client_tests
