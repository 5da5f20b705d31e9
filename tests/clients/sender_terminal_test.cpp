// The real sender at a pseudo-terminal, as a person types at it: keys that
// edit the line and recall earlier ones are obeyed, never sent as text, and
// what reaches the server is the line as finally shown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client_process.h"
#include "fake_server.h"
#include "pseudo_terminal.h"
#include "test_support.h"

namespace client_tests {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds WAIT{10000};

const std::string UP = "\x1b[A";
const std::string DOWN = "\x1b[B";
const std::string RIGHT = "\x1b[C";
const std::string LEFT = "\x1b[D";
const std::string BACKSPACE = "\x7f";

// How many prompts the terminal shows. The editor redraws a line as
// "\r> ..." when it changes it, but a fresh prompt follows the line feed
// that ended the line before.
int prompts_shown(const std::string& output) {
    const std::string::size_type first = output.find("> ");
    if (first == std::string::npos) return 0;
    return 1 + static_cast<int>(test_support::count_of(output.substr(first + 1), "\n> "));
}

// Runs a sender at a terminal against a fake server that answers "ok" to
// everything, types each entry of lines once the prompt for it is shown,
// then "/quit", and returns what the server received after the login.
// Typing only at a prompt keeps the keys away from the terminal's own line
// discipline, which would take them while the editor is not reading.
std::vector<std::string> typed_at_terminal(const std::vector<std::string>& lines, bool output_too,
                                           std::string* shown = nullptr) {
    FakeServer server(answer_each([](const std::string&) { return "ok:done\n"; }));
    PseudoTerminal terminal;
    test_support::ChildProcess::Options options;
    options.pipe_stdin = false;
    options.before_exec = terminal.attach(output_too);
    auto process = start_with(sender_args(server.port(), "alice"), options);
    for (std::size_t i = 0; i <= lines.size(); ++i) {
        const int wanted = static_cast<int>(i) + 1;
        const bool prompted =
            output_too
                ? terminal.wait_for_output(
                      [wanted](const std::string& out) { return prompts_shown(out) >= wanted; },
                      WAIT)
                : process->wait_for_stdout(prompts(wanted), WAIT);
        EXPECT_TRUE(prompted) << "prompt " << wanted << " not shown; terminal:\n"
                              << terminal.output();
        terminal.type(i < lines.size() ? lines[i] : "/quit\r");
    }
    const Outcome outcome = finish(*process);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    if (shown != nullptr) *shown = terminal.output();
    std::vector<std::string> sent = server.received();
    EXPECT_FALSE(sent.empty());
    if (!sent.empty()) sent.erase(sent.begin());  // the login
    return sent;
}

class SenderLineEditingTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef SENDER_HAS_LIBEDIT
        GTEST_SKIP() << "this sender is built without libedit: it has no line editing";
#endif
    }
};

TEST_F(SenderLineEditingTest, ArrowKeysMoveTheCursorAndSendNoEscapeText) {
    // Up and Down with nothing to recall change nothing.
    std::string shown;
    const std::vector<std::string> sent =
        typed_at_terminal({UP + DOWN + "hi\r", "ab" + LEFT + "X" + RIGHT + "!\r"}, true, &shown);
    EXPECT_EQ(sent, (std::vector<std::string>{"sendall:hi", "sendall:aXb!", "quit:bye"}));
    EXPECT_EQ(shown.compare(0, 2, "> "), 0) << shown;  // the prompt is the one it always was
}

TEST_F(SenderLineEditingTest, UpRecallsEarlierLinesAndEnterSendsThemAgain) {
    // The history after the fourth line, newest first: /join lobby, hello,
    // /join lobby; the last line goes back three and forward one.
    const std::vector<std::string> sent = typed_at_terminal(
        {"/join lobby\r", "hello\r", UP + "\r", UP + UP + "\r", UP + UP + UP + DOWN + " again\r"},
        true);
    EXPECT_EQ(sent, (std::vector<std::string>{"join:lobby", "sendall:hello", "sendall:hello",
                                              "join:lobby", "sendall:hello again", "quit:bye"}));
}

TEST_F(SenderLineEditingTest, TypedUtf8IsSentAsTypedAndErasedByCharacter) {
    const std::vector<std::string> sent = typed_at_terminal({"gr\xc3\xbc\xc3\x9f"
                                                             "e \xe2\x82\xac 5\r",
                                                             "ab\xc3\xbc" + BACKSPACE + "c\r"},
                                                            true);
    EXPECT_EQ(sent, (std::vector<std::string>{"sendall:gr\xc3\xbc\xc3\x9f"
                                              "e \xe2\x82\xac 5",
                                              "sendall:abc", "quit:bye"}));
}

// With its output going elsewhere, the sender has nothing to draw an edited
// line on: it reads lines as the terminal's own line discipline hands them
// over, so an arrow key arrives as its escape text, as from a pipe.
TEST(SenderAtTerminalTest, WithOutputNotATerminalLinesAreReadPlainly) {
    const std::vector<std::string> sent = typed_at_terminal({"ab" + LEFT + "X\r"}, false);
    EXPECT_EQ(sent, (std::vector<std::string>{"sendall:ab" + LEFT + "X", "quit:bye"}));
}

}  // namespace
}  // namespace client_tests
