// chathub-chat at a terminal, as people use it: the real program in tmux
// against a real chathub, typed at with send-keys and read with
// capture-pane. Other people are raw protocol clients where the test must
// control exactly what they send.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"
#include "scripted_chat_server.h"
#include "test_support.h"
#include "tmux_window.h"

namespace chat_tests {
namespace {

using chathub_test::ask;
using chathub_test::next;
using std::chrono::milliseconds;

constexpr milliseconds WAIT{10000};
// A lost server is found within the probe interval and the reply time-out;
// reconnecting then takes a few tries.
constexpr milliseconds RECONNECT_WAIT{30000};

constexpr int COLUMNS = 80;
constexpr int ROWS = 24;

int count_of(const std::string& text, const std::string& piece) {
    return static_cast<int>(test_support::count_of(text, piece));
}

// One person's chathub-chat in a window, and the file its standard error
// goes to, which must hold no fault report at the end.
class ChatWindow {
  public:
    ChatWindow(int port, const std::string& name, const std::string& room, int columns = COLUMNS,
               int rows = ROWS)
        : m_errors(temporary_name(name)),
          m_window({CHAT_PATH, "127.0.0.1", std::to_string(port), name, room}, m_errors, columns,
                   rows) {}
    ~ChatWindow() {
        std::ifstream file(m_errors);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_EQ(test_support::fault_report(text.str()), "");
        unlink(m_errors.c_str());
    }

    TmuxWindow& window() { return m_window; }

    // Types line and Enter.
    void say(const std::string& line) {
        m_window.type(line);
        m_window.key("Enter");
    }

    bool shows(const std::string& text, milliseconds timeout = WAIT) {
        const bool shown = m_window.wait_for(text, timeout);
        EXPECT_TRUE(shown) << "not shown: " << text << "\nscreen:\n" << m_window.screen();
        return shown;
    }

    // Waits until both connections are up in room: the status line says
    // so once the first who has been answered.
    bool ready(const std::string& room) {
        return shows(" room " + room + " | ") && shows(" here | connected");
    }

  private:
    static std::string temporary_name(const std::string& name) {
        static int files = 0;
        return testing::TempDir() + "chat-" + std::to_string(getpid()) + "-" + name + "-" +
               std::to_string(files++) + ".err";
    }

    std::string m_errors;
    TmuxWindow m_window;
};

// Why a screen test cannot run here, or "" when it can.
std::string screen_missing() {
#ifndef CHAT_HAS_SCREEN
    return "chathub-chat is built without ncursesw: it has no full screen";
#endif
    return tmux_path().empty() ? "tmux is not installed" : "";
}

class ChatScreenTest : public chathub_test::ChathubTest {
  protected:
    void SetUp() override {
        if (!screen_missing().empty()) GTEST_SKIP() << screen_missing();
    }
};

// Against the scripted server, which shows the order of what both
// connections send, and can cut off a receiver connection alone.
class ChatConnectionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!screen_missing().empty()) GTEST_SKIP() << screen_missing();
    }

    // The position of entry in the log, or -1.
    static int position(const std::vector<std::string>& log, const std::string& entry) {
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i] == entry) return static_cast<int>(i);
        }
        return -1;
    }

    ScriptedChatServer server;
};

TEST_F(ChatConnectionsTest, TheReceiverJoinsANewRoomFirstAndTheOldOneIsClosedLast) {
    ChatWindow alice(server.port(), "alice", "lobby");
    ASSERT_TRUE(alice.ready("lobby"));
    alice.say("/join second");
    ASSERT_TRUE(alice.shows(" room second | "));
    ASSERT_TRUE(alice.shows("-- joined room second"));
    const std::vector<std::string> log = server.log();
    std::string shown;
    for (const std::string& entry : log) shown += entry + "\n";
    // At the start and at the switch alike: the receiver connection is in
    // the room before the sender connection moves.
    EXPECT_LT(position(log, "r1 join:lobby"), position(log, "s1 join:lobby")) << shown;
    EXPECT_GE(position(log, "r1 join:lobby"), 0) << shown;
    const int new_receiver = position(log, "r2 join:second");
    const int sender_moved = position(log, "s1 join:second");
    const int old_closed = position(log, "r1 closed");
    EXPECT_GE(new_receiver, 0) << shown;
    EXPECT_LT(new_receiver, sender_moved) << shown;
    EXPECT_LT(sender_moved, old_closed) << shown;
    EXPECT_EQ(lines_of(log, "s2 "), std::vector<std::string>()) << shown;
}

TEST_F(ChatConnectionsTest, AReceiverCutOffByTheServerIsToldApartAndOpenedAgainAlone) {
    ChatWindow alice(server.port(), "alice", "lobby");
    ASSERT_TRUE(alice.ready("lobby"));
    server.cut_receivers();
    ASSERT_TRUE(alice.shows("-- The server closed the receiving connection"));
    ASSERT_TRUE(alice.shows("-- Receiving again in room lobby"));
    EXPECT_EQ(alice.window().screen().find("Lost the server"), std::string::npos);
    const std::vector<std::string> log = server.log();
    EXPECT_EQ(lines_of(log, "r2 "), (std::vector<std::string>{"r2 rlogin:alice", "r2 join:lobby"}));
    EXPECT_EQ(lines_of(log, "s2 "), std::vector<std::string>());  // the sender stayed
    EXPECT_EQ(position(log, "s1 closed"), -1);
    alice.say("still here");
    EXPECT_TRUE(alice.shows("alice: still here"));
}

TEST_F(ChatScreenTest, TwoPeopleChatAndEachSeesTheOwnLinesAsSent) {
    ChatWindow alice(port(), "alice", "lobby");
    ASSERT_TRUE(alice.ready("lobby"));
    ChatWindow bob(port(), "bob", "lobby");
    ASSERT_TRUE(bob.ready("lobby"));
    alice.say("hello bob");
    ASSERT_TRUE(bob.shows("alice: hello bob"));
    ASSERT_TRUE(alice.shows("alice: hello bob"));
    bob.say("hi alice, meet at 10:30?");
    ASSERT_TRUE(alice.shows("bob: hi alice, meet at 10:30?"));
    // Each line leads with the time it was shown.
    EXPECT_TRUE(std::regex_search(alice.window().screen(),
                                  std::regex("(^|\n)[0-2][0-9]:[0-5][0-9] bob: hi alice")))
        << alice.window().screen();
    alice.say("/who");
    EXPECT_TRUE(alice.shows("lobby: 2 here: alice bob"));
    EXPECT_TRUE(alice.shows("| 2 here |"));
    // Own lines come back only as shown, never twice.
    EXPECT_EQ(count_of(alice.window().screen(), "alice: hello bob"), 1);

    alice.window().key("C-d");
    EXPECT_TRUE(alice.window().wait_until(
        [&](const std::string&) { return alice.window().exit_status().has_value(); }, WAIT));
    EXPECT_EQ(alice.window().exit_status(), 0);
}

TEST_F(ChatScreenTest, PrivateLinesAndWhatIsRefusedBeforeSending) {
    ChatWindow alice(port(), "alice", "lobby");
    ASSERT_TRUE(alice.ready("lobby"));
    auto bob = chathub_test::receiver_in(port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    alice.say("/msg bob meet at 10:30");
    ASSERT_TRUE(alice.shows("!! A private text cannot hold a colon"));
    alice.say(std::string(300, 'x'));
    ASSERT_TRUE(alice.shows("!! Message too long"));
    alice.say("/msg bob psst");
    ASSERT_TRUE(alice.shows("alice -> bob: psst"));
    // The refused lines never went out: the private one is the first bob gets.
    EXPECT_EQ(next(*bob), "delivery:lobby:alice:psst");
    alice.say("/bogus");
    EXPECT_TRUE(alice.shows("!! Unknown command /bogus"));
}

TEST_F(ChatScreenTest, JoiningAnotherRoomMidStreamLosesNoLine) {
    ChatWindow alice(port(), "alice", "first", COLUMNS, 150);
    ASSERT_TRUE(alice.ready("first"));
    // carol talks in the room alice leaves, dave in the one she joins, each
    // a numbered line at a time, for as long as the switch takes.
    auto carol = chathub_test::sender_in(port(), "carol", "first");
    auto dave = chathub_test::sender_in(port(), "dave", "second");
    ASSERT_TRUE(carol && dave);
    int sent = 0;
    for (; sent < 5; ++sent) {
        ASSERT_EQ(ask(*carol, "sendall", "c" + std::to_string(sent)), "ok:message sent");
        ASSERT_EQ(ask(*dave, "sendall", "d" + std::to_string(sent)), "ok:message sent");
    }
    ASSERT_TRUE(alice.shows("carol: c4"));
    alice.say("/join second");
    bool switched = false;
    for (; sent < 200 && !switched; ++sent) {
        ASSERT_EQ(ask(*carol, "sendall", "c" + std::to_string(sent)), "ok:message sent");
        ASSERT_EQ(ask(*dave, "sendall", "d" + std::to_string(sent)), "ok:message sent");
        switched = alice.window().screen().find(" room second |") != std::string::npos;
    }
    ASSERT_TRUE(switched) << alice.window().screen();
    for (int i = 0; i < 3; ++i, ++sent) {
        ASSERT_EQ(ask(*dave, "sendall", "d" + std::to_string(sent)), "ok:message sent");
    }
    ASSERT_TRUE(alice.shows("dave: d" + std::to_string(sent - 1)));
    // What carol said reached alice until she left, and what dave said from
    // when she joined: each a run without a gap, dave's to the last line.
    const std::string screen = alice.window().screen();
    std::vector<int> carols, daves;
    const std::regex line("(carol|dave): [cd]([0-9]+)");
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), line);
         it != std::sregex_iterator(); ++it) {
        ((*it)[1] == "carol" ? carols : daves).push_back(std::stoi((*it)[2]));
    }
    ASSERT_FALSE(daves.empty()) << screen;
    for (std::size_t i = 1; i < carols.size(); ++i)
        EXPECT_EQ(carols[i], carols[i - 1] + 1) << screen;
    for (std::size_t i = 1; i < daves.size(); ++i) EXPECT_EQ(daves[i], daves[i - 1] + 1) << screen;
    EXPECT_EQ(daves.back(), sent - 1);
    ASSERT_FALSE(carols.empty()) << screen;
    EXPECT_EQ(carols.front(), 0) << screen;
    EXPECT_TRUE(alice.shows("joined room second"));
}

// bob's lines of wide, combining and control characters, as alice's screen
// wraps them in a window of 40 columns, and again after it is resized.
TEST_F(ChatScreenTest, WideAndCombiningCharactersTakeTheirWidthControlsShowAsCarets) {
    ChatWindow alice(port(), "alice", "lobby", 40, ROWS);
    ASSERT_TRUE(alice.ready("lobby"));
    auto bob = chathub_test::sender_in(port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    std::string wide, combining;
    for (int i = 0; i < 30; ++i) wide += "\xe6\x97\xa5";    // U+65E5, two columns
    for (int i = 0; i < 35; ++i) combining += "e\xcc\x81";  // e and U+0301, one
    ASSERT_EQ(ask(*bob, "sendall", "W" + wide), "ok:message sent");
    ASSERT_EQ(ask(*bob, "sendall", "C" + combining), "ok:message sent");
    ASSERT_EQ(ask(*bob, "sendall", "red \x1b[31mtext\x1b[0m bell\x07"), "ok:message sent");
    ASSERT_TRUE(alice.shows("bob: red ^[[31mtext^[[0m bell^G"));
    // "HH:MM bob: W" takes 12 of the 40 columns: 14 wide characters fill 28
    // more, and the 15th starts the next row; 28 accented letters fit.
    const auto row_starting = [&](const std::string& start) {
        for (const std::string& row : alice.window().rows()) {
            if (row.find(start) != std::string::npos) return row;
        }
        return std::string();
    };
    EXPECT_EQ(count_of(row_starting("bob: W"), "\xe6\x97\xa5"), 14) << alice.window().screen();
    EXPECT_EQ(count_of(row_starting("bob: C"), "e\xcc\x81"), 28) << alice.window().screen();

    alice.window().resize(60, ROWS);
    ASSERT_TRUE(alice.window().wait_until(
        [&](const std::string&) { return count_of(row_starting("bob: W"), "\xe6\x97\xa5") == 24; },
        WAIT))
        << alice.window().screen();
    EXPECT_EQ(count_of(row_starting("bob: C"), "e\xcc\x81"), 35);
    // The status line and the input line follow the new size.
    EXPECT_TRUE(alice.shows(" room lobby |"));
    alice.window().resize(30, 10);
    alice.say("/who");
    EXPECT_TRUE(alice.shows("lobby: 2 here: alice bob"));
}

TEST_F(ChatScreenTest, PageUpScrollsBackThroughEarlierLines) {
    ChatWindow alice(port(), "alice", "lobby", COLUMNS, 12);
    ASSERT_TRUE(alice.ready("lobby"));
    auto bob = chathub_test::sender_in(port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(ask(*bob, "sendall", "line " + std::to_string(i) + " end"), "ok:message sent");
    }
    ASSERT_TRUE(alice.shows("bob: line 99 end"));
    EXPECT_EQ(alice.window().screen().find("bob: line 80 end"), std::string::npos);
    for (int i = 0; i < 20; ++i) alice.window().key("PageUp");
    ASSERT_TRUE(alice.shows("bob: line 0 end"));
    EXPECT_TRUE(alice.shows("scrolled back"));
    for (int i = 0; i < 20; ++i) alice.window().key("PageDown");
    ASSERT_TRUE(alice.shows("bob: line 99 end"));
}

TEST_F(ChatScreenTest, ServerRestartedUnderItIsSaidAndRejoined) {
    ChatWindow alice(port(), "alice", "lobby");
    ASSERT_TRUE(alice.ready("lobby"));
    const int server_port = port();
    server().process().kill_now(SIGKILL);
    server().process().wait_exit(WAIT);
    ASSERT_TRUE(alice.shows("-- Lost the server", RECONNECT_WAIT));
    ASSERT_TRUE(alice.shows("reconnecting"));
    alice.say("while away");
    ASSERT_TRUE(alice.shows("!! Not sent: no connection to the server"));

    // The same port again: the server binds with SO_REUSEADDR.
    test_support::ChildProcess::Options options;
    options.pipe_stdin = false;
    test_support::ChildProcess again({test_support::chathub_path(), std::to_string(server_port)},
                                     options);
    ASSERT_TRUE(alice.shows("-- Connected again, in room lobby", RECONNECT_WAIT))
        << again.stderr_text();
    auto bob = chathub_test::receiver_in(server_port, "bob", "lobby");
    ASSERT_TRUE(bob);
    alice.say("back again");
    EXPECT_EQ(next(*bob), "delivery:lobby:alice:back again");
    EXPECT_TRUE(alice.shows("| connected"));
    again.kill_now(SIGTERM);
    again.wait_exit(WAIT);
    EXPECT_EQ(test_support::fault_report(again.stderr_text()), "");
}

// A server that stops answering (here: stopped) is found out by the reply
// deadline; the line whose reply never came is named, and the session
// comes back once the server answers again.
TEST_F(ChatScreenTest, AServerThatStopsAnsweringIsSaidAndReconnectedTo) {
    ChatWindow alice(port(), "alice", "lobby");
    ASSERT_TRUE(alice.ready("lobby"));
    ASSERT_EQ(kill(server().process().pid(), SIGSTOP), 0);
    alice.say("anyone there");
    const bool found =
        alice.shows("-- Lost the server: No reply from the server within", RECONNECT_WAIT) &&
        alice.shows("!! Perhaps not sent, the connection failed: anyone there");
    ASSERT_EQ(kill(server().process().pid(), SIGCONT), 0);
    ASSERT_TRUE(found);
    ASSERT_TRUE(alice.shows("-- Connected again, in room lobby", RECONNECT_WAIT));
    auto bob = chathub_test::receiver_in(port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    alice.say("back");
    EXPECT_EQ(next(*bob), "delivery:lobby:alice:back");
}

}  // namespace
}  // namespace chat_tests
