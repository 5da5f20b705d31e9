/*
 * Edits one line of wide characters in memory, keeping the cursor between 0 and the text's length
 * so that the edits can erase and index at it. Recalling history replaces the text with a copy,
 * and entering a line resets cursor, recall position and scroll together. view() moves the scroll
 * offset just as far as the cursor demands.
 */
#include "input_line.h"

#include "wide_text.h"

namespace {

// Enough to go back over a session's worth of lines, as sender keeps.
constexpr std::size_t HISTORY_SIZE = 500;

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

void InputLine::insert(wchar_t c) { m_text.insert(m_cursor++, 1, c); }

void InputLine::backspace() {
    if (m_cursor == 0) return;
    m_text.erase(--m_cursor, 1);
}

void InputLine::delete_forward() {
    if (m_cursor < m_text.size()) m_text.erase(m_cursor, 1);
}

void InputLine::left() {
    if (m_cursor > 0) --m_cursor;
}

void InputLine::right() {
    if (m_cursor < m_text.size()) ++m_cursor;
}

void InputLine::home() { m_cursor = 0; }

void InputLine::end() { m_cursor = m_text.size(); }

void InputLine::kill_to_end() { m_text.erase(m_cursor); }

void InputLine::kill_to_start() {
    m_text.erase(0, m_cursor);
    m_cursor = 0;
}

void InputLine::kill_word_before() {
    // With "say hello  " and the cursor at 11, start goes back over the blanks to 9, then over the
    // word to 4, leaving "say ".
    std::size_t start = m_cursor;
    while (start > 0 && is_blank(m_text[start - 1])) --start;
    while (start > 0 && !is_blank(m_text[start - 1])) --start;
    m_text.erase(start, m_cursor - start);
    m_cursor = start;
}

void InputLine::history_back() {
    if (m_recalled == 0) return;
    // Only the typed line is saved; edits to a recalled line are lost on moving to another.
    if (m_recalled == m_history.size()) m_typed = m_text;
    m_text = m_history[--m_recalled];
    m_cursor = m_text.size();
}

void InputLine::history_forward() {
    if (m_recalled >= m_history.size()) return;
    ++m_recalled;
    m_text = m_recalled == m_history.size() ? m_typed : m_history[m_recalled];
    m_cursor = m_text.size();
}

std::wstring InputLine::enter() {
    std::wstring entered;
    entered.swap(m_text);
    if (!entered.empty() && (m_history.empty() || m_history.back() != entered)) {
        m_history.push_back(entered);
        if (m_history.size() > HISTORY_SIZE) m_history.pop_front();
    }
    // Set after the push and the pop, since both change the size that marks the typed line as
    // shown.
    m_recalled = m_history.size();
    m_typed.clear();
    m_cursor = 0;
    m_first_shown = 0;
    return entered;
}

InputLine::View InputLine::view(int columns) {
    if (columns < 2) columns = 2;
    if (m_first_shown > m_cursor) m_first_shown = m_cursor;
    // The width from the first character shown to the cursor, which must
    // leave the cursor's own column on the screen.
    auto width_to_cursor = [this]() {
        int width = 0;
        for (std::size_t i = m_first_shown; i < m_cursor; ++i) width += display_width(m_text[i]);
        return width;
    };
    int width = width_to_cursor();
    // Twelve one-column characters before the cursor in 10 columns: three scroll off, width falls
    // from 12 to 9, and the cursor takes the last column.
    while (width > columns - 1 && m_first_shown < m_cursor) {
        width -= display_width(m_text[m_first_shown]);
        ++m_first_shown;
    }
    return View{m_first_shown, width};
}
