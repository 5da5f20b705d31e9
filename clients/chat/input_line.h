// The line being typed at the bottom of chathub-chat's screen: its text as
// wide characters, the cursor in it, the emacs keys that edit it (as in
// sender's editor) and the history of lines entered, recalled with Up and
// Down. What it holds is all it knows of keys; the screen maps keys to
// these calls and draws what view() gives.
//
// Thread safety: not thread safe; the screen's thread alone uses it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

class InputLine {
  public:
    void insert(wchar_t c);
    void backspace();       // the character before the cursor
    void delete_forward();  // the character under the cursor
    void left();
    void right();
    void home();
    void end();
    void kill_to_end();       // Ctrl-K
    void kill_to_start();     // Ctrl-U
    void kill_word_before();  // Ctrl-W: the blanks before the cursor and the word before them
    void history_back();      // Up: the line entered before the one shown
    void history_forward();   // Down: back towards the line being typed

    // The line, entered: kept in the history (unless empty or the same as
    // the last one) and the input emptied.
    std::wstring enter();

    const std::wstring& text() const { return m_text; }
    std::size_t cursor() const { return m_cursor; }
    bool empty() const { return m_text.empty(); }

    // What fits in columns: the first character shown (so the cursor stays
    // in sight) and the cursor's column from there, each character taking
    // the columns wcwidth gives it.
    struct View {
        std::size_t first;
        int cursor_column;
    };
    View view(int columns);

  private:
    std::wstring m_text;
    std::size_t m_cursor = 0;
    std::size_t m_first_shown = 0;
    std::deque<std::wstring> m_history;
    std::size_t m_recalled = 0;  // m_history.size() while the typed line is shown
    std::wstring m_typed;        // the line being typed, kept while history is shown
};
