// The parts of chathub-chat that need no terminal: the parser of typed
// lines both clients share, the count of a who reply, the input line's
// editing and history, the widths and wrapping of wide text, and the
// scrollback's bound and paging.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "input_line.h"
#include "scrollback.h"
#include "typed_command.h"
#include "who_count.h"
#include "wide_text.h"

namespace {

// The widths are the locale's; the program sets a UTF-8 one too.
class WideLocale : public ::testing::Environment {
  public:
    // GoogleTest calls this before the first test. C.UTF-8 does not depend on the user's settings;
    // where it is missing, setlocale returns null and the environment's locale is taken instead.
    void SetUp() override {
        if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
    }
};
// GoogleTest takes ownership of the object, so it must not be deleted here. Initialising this
// global registers it before the tests run.
const auto* const g_locale = ::testing::AddGlobalTestEnvironment(new WideLocale);

struct TypedCase {
    const char* name;
    std::string line;
    TypedCommand::Kind kind;
    std::string request;  // the line that goes out, "tag:payload"; or the refusal
};

void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

class TypedCommandTest : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedCommandTest, SendsOrRefusesBeforeSending) {
    const TypedCase& c = GetParam();
    const TypedCommand command = parse_typed_command(c.line);
    EXPECT_EQ(command.kind, c.kind);
    // The kind decides which field has a meaning: a refusal carries its message, the others carry
    // a request. HELP has its kind checked and nothing more, which is why its row leaves request
    // empty.
    if (command.kind == TypedCommand::REFUSED) {
        EXPECT_EQ(command.refusal, c.request);
    } else if (command.kind != TypedCommand::HELP) {
        EXPECT_EQ(command.request.tag + ":" + command.request.payload, c.request);
    }
}

// That makes 246 characters, which with the 8 of the tag give 254. The table tries this length,
// which passes, and one more, which is refused.
const std::string LONGEST_TEXT(254 - 8, 'x');  // "sendall:" and the text fill the line

// The rows fix how arguments are cut: /join takes the first word and drops the rest, while /msg
// skips the blanks after the name but keeps the double blank inside the text. A colon is fine in
// sendall but refused in a private text, where senduser already uses one to end the name.
INSTANTIATE_TEST_SUITE_P(
    Lines, TypedCommandTest,
    ::testing::Values(
        TypedCase{"Text", "meet at 10:30", TypedCommand::SEND, "sendall:meet at 10:30"},
        TypedCase{"DoubleSlashSendsOneSlash", "//me waves", TypedCommand::SEND,
                  "sendall:/me waves"},
        TypedCase{"LongestText", LONGEST_TEXT, TypedCommand::SEND, "sendall:" + LONGEST_TEXT},
        TypedCase{"TextOneTooLong", LONGEST_TEXT + "x", TypedCommand::REFUSED, "Message too long"},
        TypedCase{"Join", "/join  lobby now", TypedCommand::JOIN, "join:lobby"},
        TypedCase{"JoinWithoutRoom", "/join", TypedCommand::REFUSED,
                  "/join command needs room name"},
        TypedCase{"Msg", "/msg bob  hi  there", TypedCommand::MESSAGE, "senduser:bob:hi  there"},
        TypedCase{"MsgWithColon", "/msg bob meet at 10:30", TypedCommand::REFUSED,
                  "A private text cannot hold a colon"},
        TypedCase{"MsgWithoutText", "/msg bob", TypedCommand::REFUSED, "Usage: /msg NAME TEXT"},
        TypedCase{"Who", "/who", TypedCommand::WHO, "who:"},
        TypedCase{"Leave", "/leave", TypedCommand::LEAVE, "leave:bye"},
        TypedCase{"Quit", "/quit now", TypedCommand::QUIT, "quit:bye"},
        TypedCase{"Help", "/help", TypedCommand::HELP, ""},
        TypedCase{"CaseMatters", "/JOIN lobby", TypedCommand::REFUSED, "Unknown command /JOIN"},
        TypedCase{"LoneSlash", "/", TypedCommand::REFUSED, "Unknown command /"}));

TEST(WhoCountTest, ReadsTheCountOfEitherFormOfTheReplyAndNothingElse) {
    // The count is the number before the word "here", not the number of names listed: "alice +11
    // more" still gives 12. The result is -1 when there is no number, when the word merely starts
    // with "here", or when the digits overflow, while 0 is a real count.
    const std::vector<std::pair<std::string, int>> cases{
        {"lobby: 3 here: alice bob carol", 3},
        {"lobby: 1 here (this server only): alice", 1},
        {"lobby: 12 here: alice +11 more", 12},
        {"lobby: 0 here:", 0},
        {"not in a room", -1},
        {"lobby: here: alice", -1},
        {"lobby: 3 hereby: alice", -1},
        {"lobby: 99999999999999999999 here: a", -1},
    };
    for (const auto& [payload, count] : cases) EXPECT_EQ(who_count(payload), count) << payload;
}

// Keys as the screen maps them: a letter inserts itself, the rest edit.
void type(InputLine& input, const std::string& keys) {
    for (const char key : keys) {
        // The characters with a case of their own, capitals K, U and W included, cannot be
        // inserted through this helper, so test texts must avoid them.
        switch (key) {
            case '<':
                input.left();
                break;
            case '>':
                input.right();
                break;
            case '^':
                input.home();
                break;
            case '$':
                input.end();
                break;
            case '#':
                input.backspace();
                break;
            case '~':
                input.delete_forward();
                break;
            case 'K':
                input.kill_to_end();
                break;
            case 'U':
                input.kill_to_start();
                break;
            case 'W':
                input.kill_word_before();
                break;
            default:
                // Each char is widened by itself, so keys must be plain ASCII; the bytes of a
                // multibyte character would go in as separate characters.
                input.insert(static_cast<wchar_t>(key));
                break;
        }
    }
}

struct EditCase {
    const char* keys;
    const wchar_t* text;
    std::size_t cursor;
};

TEST(InputLineTest, EditingKeysChangeTheLineWhereTheCursorIs) {
    // In "helo<l" the cursor steps back to 3 and the inserted l moves it to 4. W removes the
    // blanks before the cursor and then the word before them, so "say  hi  " becomes "say  ". In
    // "hello wor<<W" the cursor stands after the w, so only that letter goes and "or" stays. Keys
    // that would pass either end of the line do nothing.
    const std::vector<EditCase> cases{
        {"helo<l", L"hello", 4},          {"hello^#", L"hello", 0},
        {"hello^~", L"ello", 0},          {"hello$~", L"hello", 5},
        {"hello<<K", L"hel", 3},          {"hello<<U", L"lo", 0},
        {"say  hi  W", L"say  ", 5},      {"a b<W", L"b", 0},
        {"ab>>>>x", L"abx", 3},           {"<<<##~~a", L"a", 1},
        {"hello wor<<W", L"hello or", 6},
    };
    for (const EditCase& c : cases) {
        // A new line for each case keeps text and cursor from carrying over.
        InputLine input;
        type(input, c.keys);
        EXPECT_EQ(input.text(), c.text) << c.keys;
        EXPECT_EQ(input.cursor(), c.cursor) << c.keys;
    }
}

TEST(InputLineTest, HistoryRecallsEnteredLinesAndKeepsTheOneBeingTyped) {
    InputLine input;
    // Entering these four leaves two history entries, first and second.
    for (const char* line : {"first", "second", "second", ""}) {
        type(input, line);
        input.enter();
    }
    type(input, "draft");
    // Stepping back from an unfinished line has to save it, or the draft could not return below.
    input.history_back();
    EXPECT_EQ(input.text(), L"second");  // a repeat and an empty line are kept once, or not
    input.history_back();
    EXPECT_EQ(input.text(), L"first");
    input.history_back();
    EXPECT_EQ(input.text(), L"first");  // nothing older
    // The first step forward reaches second, and the next goes past the newest entry to the saved
    // draft.
    input.history_forward();
    input.history_forward();
    EXPECT_EQ(input.text(), L"draft");
    EXPECT_EQ(input.cursor(), 5u);
    input.history_back();
    // The mark lands after the word, so recalling an entry puts the cursor at its end. Entering
    // the edited line returns the new text and leaves the input empty.
    type(input, "!");
    EXPECT_EQ(input.enter(), L"second!");
    EXPECT_TRUE(input.empty());
}

TEST(InputLineTest, ViewKeepsTheCursorInSightCountingWideCharacters) {
    InputLine input;
    for (int i = 0; i < 10; ++i) input.insert(L'\u65e5');  // two columns each
    // Ten characters need 20 columns and the cursor one more. Starting at index 5 would put the
    // cursor in column 10, outside the 9 columns 0 to 8; starting at 6 puts it in column 8.
    const InputLine::View end = input.view(9);
    EXPECT_EQ(end.first, 6u);  // the last four take eight columns, the cursor the ninth
    EXPECT_EQ(end.cursor_column, 8);
    input.home();
    // With the cursor back at the start, the view has to move left again and not stay at index 6.
    const InputLine::View start = input.view(9);
    EXPECT_EQ(start.first, 0u);
    EXPECT_EQ(start.cursor_column, 0);
}

struct WrapCase {
    const char* name;
    std::wstring text;
    int columns;
    std::vector<std::wstring> rows;
};

TEST(WideTextTest, RowsTakeEachCharactersRealWidth) {
    const std::wstring e_acute = L"e\u0301";  // e and a combining acute: one column
    // In the second case the a and the first wide character take 3 of 4 columns; the next needs 2,
    // so it moves down and one column stays unused. In the third, a mark of width zero must not be
    // split from its letter. Empty text still gives one row, so a blank line keeps its place on
    // the screen.
    const std::vector<WrapCase> cases{
        {"Ascii", L"abcdef", 4, {L"abcd", L"ef"}},
        {"WideDoesNotStraddle", L"a\u65e5\u672c", 4, {L"a\u65e5", L"\u672c"}},
        {"CombiningStaysWithItsLetter",
         e_acute + e_acute + e_acute,
         2,
         {e_acute + e_acute, e_acute}},
        {"Empty", L"", 5, {L""}},
    };
    for (const WrapCase& c : cases) EXPECT_EQ(wrap(c.text, c.columns), c.rows) << c.name;
    // The widths add up as 2 + 2 + 1 + 0 + 1.
    EXPECT_EQ(display_width(L"\u65e5\u672ce\u0301x"), 6);
}

TEST(WideTextTest, BytesRoundTripAndBadBytesBecomeReplacementCharacters) {
    EXPECT_EQ(to_wide("a\xe6\x97\xa5"), L"a\u65e5");
    EXPECT_EQ(to_bytes(L"a\u65e5"), "a\xe6\x97\xa5");
    // The byte 0xff gives one replacement character and the cut-off sequence gives two, one for
    // each byte. The literal is split because a hex escape takes in every hex digit after it, and
    // b is one.
    EXPECT_EQ(to_wide("a\xff"
                      "b\xe6\x97"),
              L"a\ufffdb\ufffd\ufffd");
}

std::wstring numbered(std::size_t i) { return L"line " + std::to_wstring(i); }

TEST(ScrollbackTest, KeepsTheNewestLinesAndPagesBackToTheOldestKept) {
    Scrollback lines;
    const std::size_t added = SCROLLBACK_LINES + 50;
    for (std::size_t i = 0; i < added; ++i) lines.add(numbered(i));
    EXPECT_EQ(lines.size(), SCROLLBACK_LINES);
    // At 20 columns each of these lines fits one row, so three rows are the three newest lines.
    EXPECT_EQ(
        lines.rows(3, 20),
        (std::vector<std::wstring>{numbered(added - 3), numbered(added - 2), numbered(added - 1)}));
    // Paging stops where the oldest line kept is at the top.
    for (std::size_t i = 0; i < SCROLLBACK_LINES; ++i) lines.page_up(3, 20);
    EXPECT_TRUE(lines.scrolled_back());
    EXPECT_EQ(lines.rows(3, 20),
              (std::vector<std::wstring>{numbered(50), numbered(51), numbered(52)}));
    // At the bound, a new line pushes the oldest out of the view.
    lines.add(numbered(added));
    EXPECT_EQ(lines.rows(3, 20),
              (std::vector<std::wstring>{numbered(51), numbered(52), numbered(53)}));
    for (std::size_t i = 0; i < SCROLLBACK_LINES; ++i) lines.page_down(3);
    EXPECT_FALSE(lines.scrolled_back());
    // The line added while scrolled back was kept and is now the newest.
    EXPECT_EQ(lines.rows(1, 20), (std::vector<std::wstring>{numbered(added)}));
}

TEST(ScrollbackTest, RowsAreWrappedAtTheWidthAskedFor) {
    Scrollback lines;
    lines.add(L"abcdefgh");
    lines.add(L"xy");
    // At 4 columns the first line takes two rows; at 8, below, it takes one. Lines are therefore
    // wrapped when they are read, and a change of width applies to old lines too.
    EXPECT_EQ(lines.rows(3, 4), (std::vector<std::wstring>{L"abcd", L"efgh", L"xy"}));
    EXPECT_EQ(lines.rows(2, 8), (std::vector<std::wstring>{L"abcdefgh", L"xy"}));
    // Three rows exist and two are shown, so this page moves up by one row only.
    lines.page_up(2, 4);
    EXPECT_EQ(lines.rows(2, 4), (std::vector<std::wstring>{L"abcd", L"efgh"}));
    lines.page_up(2, 4);  // the oldest line is at the top already
    EXPECT_EQ(lines.rows(2, 4), (std::vector<std::wstring>{L"abcd", L"efgh"}));
    // A line that comes while scrolled back leaves the view where it is.
    lines.add(L"new");
    EXPECT_EQ(lines.rows(2, 4), (std::vector<std::wstring>{L"abcd", L"efgh"}));
    // There are now four rows, with two of them below the view. Paging down as often as needed
    // ends on the newest rows and goes no further.
    lines.page_down(2);
    lines.page_down(2);
    EXPECT_EQ(lines.rows(2, 4), (std::vector<std::wstring>{L"xy", L"new"}));
}

}  // namespace
