/*
 * Runs the full-screen chat on one thread, in a loop that draws, waits for events or keys, and
 * handles both. Events change the scrollback, the status or the end flags; keys edit the input
 * line, scroll, or hand a finished line to the session. Neither path paints anything itself: each
 * round redraws the whole window from that state. The loop stops when the session posts its ENDED
 * event, so Ctrl-D only asks the session to finish. Curses is set up before the loop and torn down
 * after it by run_chat_screen.
 */
#include "chat_screen.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <sstream>

#include "client_support.h"
#include "delivery.h"
#include "input_line.h"
#include "scrollback.h"
#include "visible_text.h"
#include "wide_text.h"

#ifndef NCURSES_WIDECHAR
// Must come before curses.h, which declares get_wch and the wide output calls only when this is
// set.
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

const bool CHAT_SCREEN_BUILT_IN = true;

namespace {

const std::wstring PROMPT = L"> ";

// A key sequence that begins with escape (the arrows, PageUp) is complete
// within milliseconds; a lone escape is not waited for longer than this.
constexpr int ESCAPE_DELAY_MS = 50;
// The clock in front of each line moves on even while nothing happens.
constexpr int IDLE_REDRAW_MS = 1000;

// A control key sends its letter's place in the alphabet: A is 1, W is 23.
constexpr wint_t CTRL_A = 1, CTRL_B = 2, CTRL_D = 4, CTRL_E = 5, CTRL_F = 6, CTRL_H = 8,
                 CTRL_K = 11, CTRL_L = 12, CTRL_N = 14, CTRL_P = 16, CTRL_U = 21, CTRL_W = 23,
                 DEL_KEY = 127;

std::string clock_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char shown[8];
    std::strftime(shown, sizeof shown, "%H:%M", &local);
    return shown;
}

class ChatScreen {
  public:
    ChatScreen(ChatSession& session, const std::string& title)
        : m_session(session), m_title(to_wide(visible(title))) {}

    // The events and keys until the session has ended; its status.
    int run(EventQueue& events);

  private:
    void apply(const ChatEvent& event);
    void add(const std::string& text);
    void key(wint_t key, bool is_code);
    void enter();
    void draw();
    void draw_status(int row);
    void draw_input(int row);
    // The last two rows belong to the status and the input: 24 lines leave 22 for text. The result
    // is at least 1, however small the window.
    int text_rows() const { return LINES > 2 ? LINES - 2 : 1; }

  public:
    const std::string& exit_text() const { return m_exit_text; }

  private:
    ChatSession& m_session;
    const std::wstring m_title;
    Scrollback m_lines;
    InputLine m_input;
    // The latest status, replaced whole by each STATUS event; apply also compares a delivery's
    // room with it.
    ChatStatus m_status;
    bool m_ending = false;  // Ctrl-D typed: the session is finishing
    bool m_ended = false;
    int m_exit_status = 0;
    std::string m_exit_text;
};

int ChatScreen::run(EventQueue& events) {
    while (!m_ended) {
        draw();
        pollfd fds[2] = {{events.wake_fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = poll(fds, 2, IDLE_REDRAW_MS);
        // An interrupted poll is no failure: the round goes on, so that a resize is picked up
        // below.
        if (ready < 0 && errno != EINTR) break;
        for (const ChatEvent& event : events.take_all()) apply(event);
        // Also after a signal: a resize makes get_wch say KEY_RESIZE.
        wint_t typed;
        // Reads until ERR, which nodelay makes get_wch return as soon as no key is left. Curses
        // can hold input that it has already read from the terminal, and poll would not report
        // that.
        int got;
        while (!m_ended && (got = get_wch(&typed)) != ERR) key(typed, got == KEY_CODE_YES);
    }
    return m_exit_status;
}

void ChatScreen::apply(const ChatEvent& event) {
    switch (event.kind) {
        case ChatEvent::DELIVERY: {
            // Lines of the room being left may still come while a switch
            // is under way; they say where they are from.
            const std::string from = event.delivery.room == m_status.room
                                         ? std::string()
                                         : "[" + visible(event.delivery.room) + "] ";
            add(from + delivery_line(event.delivery));
            break;
        }
        case ChatEvent::OWN:
            if (event.to.empty()) {
                add(delivery_line(event.delivery));
            } else {
                add(visible(event.delivery.sender) + " -> " + visible(event.to) + ": " +
                    visible(event.delivery.text));
            }
            break;
        case ChatEvent::INFO: {
            // Split by line so that each one gets its own clock and its own place in the
            // scrollback.
            std::istringstream lines(event.text);
            std::string line;
            while (std::getline(lines, line)) add(visible(line));
            break;
        }
        case ChatEvent::PROBLEM:
            add("!! " + visible(event.text));
            break;
        case ChatEvent::NOTICE:
            add("-- " + visible(event.text));
            break;
        case ChatEvent::STATUS:
            m_status = event.status;
            break;
        case ChatEvent::ENDED:
            // Stops the loop and the reading of keys. The text is only kept here, since curses
            // still owns the terminal.
            m_ended = true;
            m_exit_status = event.exit_status;
            m_exit_text = event.text;
            break;
    }
}

// The time is that of adding the line and is stored as part of it, so later redraws show it
// unchanged.
void ChatScreen::add(const std::string& text) { m_lines.add(to_wide(clock_now() + " " + text)); }

// is_code tells function keys from characters, whose numbers overlap: 260 is KEY_LEFT as a code
// but the letter U+0104 as a character.
void ChatScreen::key(wint_t typed, bool is_code) {
    if (is_code) {
        switch (typed) {
            case KEY_RESIZE:
                break;  // the next draw fits the new size
            case KEY_ENTER:
                enter();
                break;
            case KEY_BACKSPACE:
                m_input.backspace();
                break;
            case KEY_DC:
                m_input.delete_forward();
                break;
            case KEY_LEFT:
                m_input.left();
                break;
            case KEY_RIGHT:
                m_input.right();
                break;
            case KEY_HOME:
                m_input.home();
                break;
            case KEY_END:
                m_input.end();
                break;
            case KEY_UP:
                m_input.history_back();
                break;
            case KEY_DOWN:
                m_input.history_forward();
                break;
            case KEY_PPAGE:
                // The width is kept at 2 or more, the same limit below which draw leaves the text
                // out.
                m_lines.page_up(text_rows(), COLS >= 2 ? COLS : 2);
                break;
            case KEY_NPAGE:
                m_lines.page_down(text_rows());
                break;
            default:
                break;
        }
        return;
    }
    switch (typed) {
        case L'\n':
        // With nonl set, curses does not turn the Enter key's carriage return into a line feed, so
        // it arrives as this.
        case L'\r':
            enter();
            return;
        case CTRL_D:
            // On a line with text Ctrl-D deletes forward, as in a shell. On an empty one it ends
            // the input, and m_ending makes sure the session is told only once.
            if (!m_input.empty()) {
                m_input.delete_forward();
            } else if (!m_ending) {
                // As sender at the end of its input: nothing more is sent.
                m_ending = true;
                m_session.end_of_input();
            }
            return;
        // Terminals differ in which of these two the Backspace key sends.
        case DEL_KEY:
        case CTRL_H:
            m_input.backspace();
            return;
        case CTRL_A:
            m_input.home();
            return;
        case CTRL_E:
            m_input.end();
            return;
        case CTRL_B:
            m_input.left();
            return;
        case CTRL_F:
            m_input.right();
            return;
        case CTRL_K:
            m_input.kill_to_end();
            return;
        case CTRL_U:
            m_input.kill_to_start();
            return;
        case CTRL_W:
            m_input.kill_word_before();
            return;
        case CTRL_P:
            m_input.history_back();
            return;
        case CTRL_N:
            m_input.history_forward();
            return;
        case CTRL_L:
            // Makes the next refresh repaint the whole terminal, which clears away what other
            // programs wrote over it.
            clearok(curscr, TRUE);
            return;
        case L'\t':
            // A tab's width depends on its column, so a single space stands in for it.
            m_input.insert(L' ');
            return;
        default:
            break;
    }
    // Other controls have no binding; they are not text either.
    if (typed >= 0x20 && typed != DEL_KEY && !(typed >= 0x80 && typed < 0xa0)) {
        // Reached by é (0xe9), but not by escape (0x1b) or by 0x9b, which is a control too.
        m_input.insert(static_cast<wchar_t>(typed));
    }
}

// Takes the line out of the input even when it is then dropped as blank or refused. A submitted
// line is not shown here; it appears when the session posts it back as an OWN event.
void ChatScreen::enter() {
    const std::string line = trim(to_bytes(m_input.enter()));
    if (line.empty()) return;
    if (m_ending) {
        add("!! Not sent: the session is ending");
        return;
    }
    m_session.submit(line);
}

void ChatScreen::draw() {
    erase();
    if (COLS >= 2) {
        const int height = text_rows();
        const std::vector<std::wstring> rows = m_lines.rows(height, COLS);
        // Few lines sit at the bottom, next to the input: 5 rows in a height of 22 start at row
        // 17.
        const int top = height - static_cast<int>(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            mvaddwstr(top + static_cast<int>(i), 0, rows[i].c_str());
        }
        if (LINES >= 3) draw_status(LINES - 2);
        // Drawn last because it leaves the cursor at the typing position, where refresh then shows
        // it.
        draw_input(LINES - 1);
    }
    refresh();
}

void ChatScreen::draw_status(int row) {
    // What changes first, so that a narrow window still shows it.
    std::wstring status = m_status.room.empty() ? L" no room" : L" room " + to_wide(m_status.room);
    // The count is left out while disconnected or unknown (-1).
    if (m_status.connected && m_status.here >= 0) {
        status += L" | " + std::to_wstring(m_status.here) + L" here";
    }
    status += L" | " + to_wide(visible(m_status.state.empty() ? "connecting" : m_status.state));
    if (m_lines.scrolled_back()) status += L" | scrolled back: PageDown";
    status += L" | " + m_title;
    attron(A_REVERSE);
    // Fills the row with reversed blanks first, so that the bar spans the window even when the
    // text is short. Of the wrapped text only the first row is used.
    mvhline(row, 0, ' ', COLS);
    mvaddwstr(row, 0, wrap(status, COLS)[0].c_str());
    attroff(A_REVERSE);
}

void ChatScreen::draw_input(int row) {
    const int columns = COLS - static_cast<int>(PROMPT.size());
    if (columns < 2) {
        move(row, 0);
        return;
    }
    const InputLine::View view = m_input.view(columns);
    // One column stays free for the cursor behind the last character: 80 columns less the prompt
    // give 78, and the text is cut at 77. The floor of 2 leaves room for a double-width character.
    const std::wstring shown =
        wrap(m_input.text().substr(view.first), columns - 1 > 1 ? columns - 1 : 2)[0];
    mvaddwstr(row, 0, PROMPT.c_str());
    addwstr(shown.c_str());
    move(row, static_cast<int>(PROMPT.size()) + view.cursor_column);
}

}  // namespace

int run_chat_screen(ChatSession& session, EventQueue& events, const std::string& title) {
    // Unlike initscr, which ends the program on an unknown terminal, newterm returns null, and -1
    // lets the caller fall back to plain lines.
    SCREEN* const screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) return -1;
    set_term(screen);
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(ESCAPE_DELAY_MS);
    ChatScreen chat(session, title);
    // While this runs, only this thread may call curses, whose window and screen state is global.
    const int status = chat.run(events);
    endwin();
    delscreen(screen);
    // Written once the terminal is back, so that it stays to be read.
    if (!chat.exit_text().empty()) std::cerr << chat.exit_text() << '\n';
    return status;
}
