// The real receiver program against a scripted fake server: how deliveries
// are shown (whole, flushed, with control characters made visible), what it
// makes of lines a real server never sends, and how it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "fake_server.h"
#include "pseudo_terminal.h"
#include "test_support.h"

namespace client_tests {
namespace {

using std::chrono::milliseconds;

// Runs the real receiver against scripted servers and compares its standard output, standard
// error, exit status and the lines the server recorded. Most tests start a FakeServer with a
// script, run the receiver to its end and only then read the record, since received() waits for
// the script's thread. Tables cover deliveries, login and join replies, name lengths and typed
// terminal input. Tests that need the receiver alive, or frozen at a chosen moment, start it
// separately and use signals and promises to fix the order of events.
const std::vector<std::string> LOGIN_AND_JOIN{"rlogin:bob", "join:lobby"};
const std::string FORMAT = "deliver message payload is not in a valid format\n";
const std::string UNEXPECTED = "received unexpected message from server\n";
// Expected when the server ends the stream. It closes the standard error of every delivery case in
// which no malformed line ended the receiver earlier.
const std::string GONE = "Could not receive message\n";
const std::string USAGE = "Usage: ./receiver [server_address] [port] [username] [room]\n";

// ---- Showing deliveries -----------------------------------------------------

struct DeliveryCase {
    const char* name;
    // Line feeds are left out here because deliver_then_close adds one to each line.
    std::vector<std::string> lines;  // sent after the join, then the server closes
    std::string out;
    std::string err;  // the whole standard error, the line of the end included
};

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class ReceiverDeliveryTest : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(ReceiverDeliveryTest, ShowsEachDeliveryAsNameAndText) {
    const DeliveryCase& c = GetParam();
    FakeServer server(deliver_then_close(c.lines));
    // The server ends its stream after the last line, which is what lets run_to_end return; the
    // receiver would otherwise keep waiting for deliveries.
    const Outcome outcome = run_to_end(receiver_args(server.port(), "bob", "lobby"));
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, 1);                  // the receiver has no normal end
    // The script reads until the client ends its stream, so a stray line sent after the join would
    // be in the record and fail this comparison.
    EXPECT_EQ(server.received(), LOGIN_AND_JOIN);  // it never sends after its join
}

// A payload is split at its first two colons only: "lobby:alice:meet at 10:30" gives the name
// alice and the text "meet at 10:30". "lobby:alice" has one colon and draws the format error, yet
// the loop goes on. An unexpected tag is reported but its payload is still parsed, so "err:oops"
// draws two error lines. A line without a colon, or with a capital tag, ends the receiver without
// the usual last line. For control bytes, 0x01 becomes ^A, 0x7f becomes ^? and 0x9b becomes M-^[,
// with or without its UTF-8 lead byte 0xc2.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, ReceiverDeliveryTest,
    ::testing::Values(
        DeliveryCase{
            "NameAndTextRoomHidden", {"delivery:lobby:alice:hello"}, "alice: hello\n", GONE},
        DeliveryCase{"SeveralInOrder",
                     {"delivery:lobby:alice:one", "delivery:other:carol:two"},
                     "alice: one\ncarol: two\n",
                     GONE},
        DeliveryCase{"ColonsInTextKept",
                     {"delivery:lobby:alice:meet at 10:30"},
                     "alice: meet at 10:30\n",
                     GONE},
        DeliveryCase{"WebAddressKept",
                     {"delivery:lobby:alice:see http://example.org:8080/a"},
                     "alice: see http://example.org:8080/a\n",
                     GONE},
        DeliveryCase{"TrailingColonKept", {"delivery:lobby:alice:hi:"}, "alice: hi:\n", GONE},
        DeliveryCase{"TwoTrailingColonsKept", {"delivery:lobby:alice:hi::"}, "alice: hi::\n", GONE},
        DeliveryCase{"EmptyTextShown", {"delivery:lobby:alice:"}, "alice: \n", GONE},
        DeliveryCase{"TextOfOneColon", {"delivery:lobby:alice::"}, "alice: :\n", GONE},
        DeliveryCase{"EmptyNameShown", {"delivery:lobby::hi"}, ": hi\n", GONE},
        DeliveryCase{"FewerThanTwoColonsNotShown",
                     {"delivery:lobby:alice", "delivery:", "delivery:lobby:", "delivery:lobby"},
                     "",
                     FORMAT + FORMAT + FORMAT + FORMAT + GONE},
        DeliveryCase{"LoopGoesOnAfterBadPayload",
                     {"delivery:bad", "delivery:lobby:alice:next"},
                     "alice: next\n",
                     FORMAT + GONE},
        DeliveryCase{"ErrAfterJoinDoesNotEnd",
                     {"err:oops", "delivery:lobby:alice:still here"},
                     "alice: still here\n",
                     UNEXPECTED + FORMAT + GONE},
        DeliveryCase{
            "OtherTagWithFieldsIsShown", {"ok:lobby:bob:hi"}, "bob: hi\n", UNEXPECTED + GONE},
        DeliveryCase{"EmptyTagIsUnexpected", {":lobby:bob:hi"}, "bob: hi\n", UNEXPECTED + GONE},
        DeliveryCase{"MalformedLineEndsIt",
                     {"delivery:lobby:alice:one", "no colon here", "delivery:lobby:alice:two"},
                     "alice: one\n",
                     "Server sent invalid message\n"},
        DeliveryCase{
            "CapitalTagEndsIt", {"DELIVERY:lobby:alice:one"}, "", "Server sent invalid message\n"},
        DeliveryCase{"TerminalEscapesMadeVisible",
                     {"delivery:lobby:ev\x1bil:\x1b[2J\x1b]0;owned\x07gone"},
                     "ev^[il: ^[[2J^[]0;owned^Ggone\n",
                     GONE},
        DeliveryCase{
            "EveryControlByteInCaretNotation",
            {std::string("delivery:lobby:x:") + "\x01\x02\x08\x0b\x0c\x0d\x1a\x1c\x1f\x7f" + "end"},
            "x: ^A^B^H^K^L^M^Z^\\^_^?end\n",
            GONE},
        DeliveryCase{"Utf8C1ControlsMadeVisible",
                     {"delivery:lobby:ev\xc2\x9bil:\xc2\x9b"
                      "2J\xc2\x80\xc2\x9d"
                      "0;owned\xc2\x9c\xc2\x9f"},
                     "evM-^[il: M-^[2JM-^@M-^]0;ownedM-^\\M-^_\n",
                     GONE},
        DeliveryCase{"BareC1BytesMadeVisible",
                     {"delivery:lobby:x\x9by:\x9b"
                      "2J\x80\x9f end\x9b"},
                     "xM-^[y: M-^[2JM-^@M-^_ endM-^[\n",
                     GONE},
        // Each lead byte below starts no well-formed sequence, so the C1
        // bytes after it stand alone: cut short, overlong, a surrogate, above
        // U+10FFFF, a lead at the very end.
        DeliveryCase{"C1BytesOfBrokenSequencesMadeVisible",
                     {"delivery:lobby:x:a\xe2\x80"
                      "b\xc0\x9b"
                      "c\xe0\x9f\xbf"
                      "d\xed\xa0\x80"
                      "e\xf4\x90\x80\x80"
                      "f\xc2"},
                     "x: a\xe2M-^@b\xc0M-^[c\xe0M-^_\xbf"
                     "d\xed\xa0M-^@e\xf4M-^PM-^@M-^@f\xc2\n",
                     GONE},
        // Bytes 0x80 to 0x9F that continue a well-formed sequence are text:
        // "\u00df", "\u201b", U+1F600, U+10FFFF, and U+00A0, the first
        // character after the C1 controls.
        DeliveryCase{"Utf8WithC1RangeContinuationBytesUnchanged",
                     {"delivery:lobby:x:\xc3\x9f \xe2\x80\x9b \xf0\x9f\x98\x80 "
                      "\xf4\x8f\xbf\xbf \xc2\xa0."},
                     "x: \xc3\x9f \xe2\x80\x9b \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xc2\xa0.\n",
                     GONE},
        DeliveryCase{"TabAndUtf8PassUnchanged",
                     {"delivery:lobby:j\xc3\xbcrgen:a\tb gr\xc3\xbc\xc3\x9f"
                      "e"},
                     "j\xc3\xbcrgen: a\tb gr\xc3\xbc\xc3\x9f"
                     "e\n",
                     GONE},
        // Room, name and text each as long as the server takes them.
        DeliveryCase{"LongDeliveryShownWhole",
                     {"delivery:" + std::string(249, 'r') + ":" + std::string(247, 'n') + ":" +
                      std::string(246, 't')},
                     std::string(247, 'n') + ": " + std::string(246, 't') + "\n",
                     GONE}));

TEST(ReceiverClientTest, EachLineIsOutBeforeTheNextDeliveryComes) {
    // The receiver is stopped from outside; a pipe or file must hold every
    // line shown so far while it still runs.
    FakeServer server([](Peer& peer) {
        if (!peer.read_line()) return;
        peer.send("ok:logged in\n");
        if (!peer.read_line()) return;
        // Both lines go out in one send and may reach the receiver in a single read, so it must
        // keep what follows the join reply.
        peer.send("ok:welcome\ndelivery:lobby:alice:hello\n");
        // Keeps the connection open until the receiver dies. If the script returned here, the Peer
        // would close, and the receiver would end by itself before the checks below.
        peer.read_to_end();
    });
    auto process = start(receiver_args(server.port(), "bob", "lobby"));
    EXPECT_TRUE(process->wait_for_stdout("alice: hello\n", milliseconds(10000)));
    // Shows that the line came out while the program was running, and not from a flush at its
    // exit.
    EXPECT_TRUE(process->running());
    process->kill_now(SIGTERM);
    // A negative status is the signal that ended the process, so this expects death by SIGTERM and
    // not an exit of the receiver's own.
    EXPECT_EQ(finish(*process).status, -SIGTERM);
}

// ---- Login, join and failures ----------------------------------------------

struct StartCase {
    const char* name;
    // Stored in the table and copied into each server, so a script must own whatever it uses.
    FakeServer::Script script;
    std::string out;
    std::string err;
    std::vector<std::string> sent;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ReceiverStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(ReceiverStartTest, LogsInAndJoinsOrEndsWithStatusOne) {
    const StartCase& c = GetParam();
    FakeServer server(c.script);
    const Outcome outcome = run_to_end(receiver_args(server.port(), "bob", "lobby"));
    // Holds for every row, successful joins included, because the server's end of stream is a
    // failure to the receiver. The rows differ in output, messages and recorded lines.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(server.received(), c.sent);
}

// Answers the login and the join with the replies given (an empty join reply
// closes instead), then sends one delivery and closes.
FakeServer::Script replies(const std::string& login, const std::string& join) {
    // Captures copies, since the arguments are temporaries that are gone long before the server's
    // thread runs the script.
    return [login, join](Peer& peer) {
        if (!peer.read_line()) return;
        peer.send(login);
        // After a refused login the receiver leaves without a join, so the script stops here and
        // the join reply given in the table is never sent.
        if (!peer.read_line()) return;
        if (join.empty()) {
            peer.close();
            return;
        }
        peer.send(join);
        // Sent after a refusal too. Only a receiver that accepted the join reply shows "alice:
        // hi", which is how the rows tell acceptance from refusal.
        peer.send("delivery:lobby:alice:hi\n");
        peer.end_output();
        peer.read_to_end();
    };
}

// Only the tag "err" refuses: its payload is printed as the error and the receiver ends. Any other
// tag is accepted in both replies, as "delivery:x" for the login and "welcome:x" for the join
// show. A reply without a colon is invalid. A failure at the login leaves just "rlogin:bob" in the
// record, one at the join leaves both lines.
INSTANTIATE_TEST_SUITE_P(
    Start, ReceiverStartTest,
    ::testing::Values(StartCase{"LoginRefused",
                                replies("err:did not receive valid login message\n", "ok:x\n"),
                                "",
                                "did not receive valid login message\n",
                                {"rlogin:bob"}},
                      StartCase{"LoginReplyOfAnyOtherTagAccepted",
                                replies("delivery:x\n", "ok:welcome\n"), "alice: hi\n", GONE,
                                LOGIN_AND_JOIN},
                      StartCase{"LoginReplyWithoutColon",
                                replies("logged in\n", "ok:welcome\n"),
                                "",
                                "Server sent invalid message\n",
                                {"rlogin:bob"}},
                      StartCase{"JoinRefused", replies("ok:logged in\n", "err:invalid room name\n"),
                                "", "invalid room name\n", LOGIN_AND_JOIN},
                      StartCase{"JoinReplyOfAnyOtherTagAccepted",
                                replies("ok:logged in\n", "welcome:x\n"), "alice: hi\n", GONE,
                                LOGIN_AND_JOIN},
                      StartCase{"JoinReplyWithoutColon", replies("ok:logged in\n", "welcome\n"), "",
                                "Server sent invalid message\n", LOGIN_AND_JOIN},
                      StartCase{"ClosedBeforeLoginReply",
                                [](Peer& peer) {
                                    // The login is read before closing so that it is recorded, and
                                    // because closing a socket with unread bytes can reset the
                                    // connection instead of ending it cleanly.
                                    peer.read_line();
                                    peer.close();
                                },
                                "",
                                GONE,
                                {"rlogin:bob"}},
                      StartCase{"ClosedBeforeJoinReply", replies("ok:logged in\n", ""), "", GONE,
                                LOGIN_AND_JOIN}));

// True once the process is stopped by a signal, within a bounded wait.
bool wait_stopped(pid_t pid) {
    // Sending SIGSTOP does not wait for the process to stop, so its state is polled until it
    // shows.
    const auto deadline = test_support::Clock::now() + milliseconds(10000);
    while (test_support::Clock::now() < deadline) {
        // Tests for a leading capital T, the state letter of a process stopped by a signal. A
        // process that is gone or still running never matches, and the deadline ends the wait.
        if (test_support::proc_status_text(pid, "State").rfind("T", 0) == 0) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

TEST(ReceiverClientTest, JoinToVanishedServerIsReportedNotASignalDeath) {
    // The receiver writes its join at once after the login reply; it is held
    // stopped while the server answers and vanishes, so that the join is
    // written only after the connection is gone.
    std::promise<void> got_login, held, gone;
    // The script captures the promises by reference. They are declared before the server and so
    // outlive it, and its destructor joins the thread that uses them.
    FakeServer server([&](Peer& peer) {
        if (!peer.read_line()) return;
        got_login.set_value();
        // Holds the reply back until the receiver is stopped. The wait is bounded so that the
        // thread still ends if the test gives up before setting the promise.
        if (held.get_future().wait_for(milliseconds(10000)) != std::future_status::ready) return;
        peer.send("ok:logged in\n");
        // Ends the stream and then resets, the order that turns the receiver's next write into a
        // broken pipe, which raises SIGPIPE unless the program guards against it.
        peer.end_and_reset();
        gone.set_value();
    });
    auto process = start(receiver_args(server.port(), "bob", "lobby"));
    // Once the login has arrived, the receiver has nothing to do but wait for the reply, so it can
    // be stopped before it writes the join.
    ASSERT_EQ(got_login.get_future().wait_for(milliseconds(10000)), std::future_status::ready);
    process->kill_now(SIGSTOP);
    const bool stopped = wait_stopped(process->pid());
    // Set before the result is asserted, so that a failed stop does not leave the server's
    // destructor waiting for the script to time out.
    held.set_value();
    ASSERT_TRUE(stopped);
    // The receiver may continue only after the reset has been sent; woken earlier, it could write
    // its join to a connection that still works.
    ASSERT_EQ(gone.get_future().wait_for(milliseconds(10000)), std::future_status::ready);
    process->kill_now(SIGCONT);
    const Outcome outcome = finish(*process);
    EXPECT_EQ(outcome.status, 1) << "a status of -" << SIGPIPE << " is death by SIGPIPE";
    // The failed write must be reported as such, and not as the failed receive that other lost
    // connections end in.
    EXPECT_EQ(outcome.err, "Could not send message\n");
}

TEST(ReceiverClientTest, WrongArgumentCountShowsUsage) {
    const std::string& usage = USAGE;
    FakeServer server(deliver_then_close({}));
    // A real listening port is passed, so a receiver that went ahead despite the wrong count would
    // connect and be caught by the last check.
    const std::string port = std::to_string(server.port());
    const std::string receiver = test_support::receiver_path();
    // The sizes count the program's path: 1, 4 and 6, around the 5 that a correct call has. The
    // size is also what a failed check prints.
    const std::vector<std::vector<std::string>> argvs{
        {receiver},
        {receiver, "127.0.0.1", port, "bob"},
        {receiver, "127.0.0.1", port, "bob", "lobby", "extra"},
    };
    for (const auto& argv : argvs) {
        const Outcome outcome = run_to_end(argv);
        EXPECT_EQ(outcome.status, 1) << argv.size();
        EXPECT_EQ(outcome.err, usage) << argv.size();
    }
    EXPECT_FALSE(server.was_connected());
}

// ---- What was typed at its terminal ----------------------------------------

struct TerminalCase {
    const char* name;
    // The arguments after the program's path, given the fake server's port.
    std::function<std::vector<std::string>(int port)> args;
    int status;
    std::string err;  // the whole standard error: its one line
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class ReceiverTerminalTest : public ::testing::TestWithParam<TerminalCase> {};

// A receiver never reads its terminal; what was typed there must not be left
// for the shell to run once the receiver has ended, however it ends.
TEST_P(ReceiverTerminalTest, WhatWasTypedIsDiscardedAtTheEnd) {
    // The order matters: the text is typed and seen waiting before the receiver starts, and the
    // input is measured after it has ended.
    const TerminalCase& c = GetParam();
    FakeServer server(deliver_then_close({"delivery:lobby:alice:hi"}));
    PseudoTerminal terminal;
    const std::string typed = "echo typed while receiving\n";
    terminal.type(typed);
    // Without this wait the final count of zero could mean that the typed bytes had not arrived
    // yet, rather than that the receiver discarded them. All 27 bytes must be there, line feed
    // included.
    ASSERT_TRUE(terminal.wait_for_unread_input(typed.size(), milliseconds(10000)));
    std::vector<std::string> argv{test_support::receiver_path()};
    for (const std::string& arg : c.args(server.port())) argv.push_back(arg);
    test_support::ChildProcess::Options options;
    // Standard input has to be the terminal instead of a pipe, or the receiver would have no typed
    // input to discard.
    options.pipe_stdin = false;
    // With false only standard input becomes the terminal, so what the receiver prints does not go
    // there.
    options.before_exec = terminal.attach(false);
    auto process = start_with(argv, options);
    const Outcome outcome = finish(*process);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(terminal.unread_input(), 0u);
}

// Each row leaves by another way: after a lost connection, on a wrong argument count, on a failed
// connect, and on --help with status 0. Three of them end before any connection exists, so
// discarding cannot depend on having reached the server.
INSTANTIATE_TEST_SUITE_P(
    Terminal, ReceiverTerminalTest,
    ::testing::Values(
        TerminalCase{
            "ServerWentAway",
            [](int port) {
                return std::vector<std::string>{"127.0.0.1", std::to_string(port), "bob", "lobby"};
            },
            1, GONE},
        TerminalCase{"WrongArguments",
                     [](int port) {
                         return std::vector<std::string>{"127.0.0.1", std::to_string(port)};
                     },
                     1, USAGE},
        TerminalCase{"NoServerListening",
                     [](int) {
                         // Ignores the fake server's port and takes one that nothing listens on,
                         // so that the connect is refused.
                         return std::vector<std::string>{
                             "127.0.0.1", std::to_string(test_support::pick_free_port()), "bob",
                             "lobby"};
                     },
                     1, "Could not connect to server\n"},
        TerminalCase{"Help", [](int) { return std::vector<std::string>{"--help"}; }, 0, ""}));

struct NameLimitCase {
    const char* name;
    std::size_t user_length;
    std::size_t room_length;
    std::string err;  // empty: logs in and joins
};

void PrintTo(const NameLimitCase& c, std::ostream* os) { *os << c.name; }

class ReceiverNameLimitTest : public ::testing::TestWithParam<NameLimitCase> {};

TEST_P(ReceiverNameLimitTest, LinesTheServerWouldCutAreNeverSent) {
    const NameLimitCase& c = GetParam();
    const std::string user(c.user_length, 'u');
    const std::string room(c.room_length, 'r');
    // With no lines to deliver, the server ends its stream right after the join reply, so a
    // receiver that got in finishes with the usual last line.
    FakeServer server(deliver_then_close({}));
    const Outcome outcome = run_to_end(receiver_args(server.port(), user, room));
    EXPECT_EQ(outcome.status, 1);
    if (c.err.empty()) {
        EXPECT_EQ(outcome.err, GONE);
        // Compares the complete lines, so a name shortened on the way would fail here.
        EXPECT_EQ(server.received(), (std::vector<std::string>{"rlogin:" + user, "join:" + room}));
    } else {
        EXPECT_EQ(outcome.err, c.err);
        // The status is 1 in both branches, so the absence of a connection is what shows that the
        // length was checked first.
        EXPECT_FALSE(server.was_connected());
    }
}

// "rlogin:" leaves 247 bytes for the name in a 254-byte line, "join:" 249 for
// the room.
INSTANTIATE_TEST_SUITE_P(
    NameLimits, ReceiverNameLimitTest,
    ::testing::Values(NameLimitCase{"LongestBoth", 247, 249, ""},
                      NameLimitCase{"UserNameTooLong", 248, 5, "User name too long\n"},
                      NameLimitCase{"RoomNameTooLong", 3, 250, "Room name too long\n"},
                      NameLimitCase{"BothTooLongNameFirst", 248, 250, "User name too long\n"}));

TEST(ReceiverClientTest, NoServerListening) {
    const int port = test_support::pick_free_port();
    const Outcome outcome = run_to_end(receiver_args(port, "bob", "lobby"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Could not connect to server\n");
    // The detailed cause is expected apart from the short message in err: it names the address,
    // the port and the system's own text for a refused connection.
    EXPECT_EQ(outcome.reasons, "connect to 127.0.0.1 port " + std::to_string(port) + ": " +
                                   std::strerror(ECONNREFUSED) + "\n");
}

}  // namespace
}  // namespace client_tests
