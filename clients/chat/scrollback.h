// The lines of chathub-chat's upper part: the newest SCROLLBACK_LINES of
// them, and how far the person has scrolled back (PageUp, PageDown). Lines
// are kept whole and cut into rows only when drawn, so that a resized
// window wraps them anew.
//
// Thread safety: not thread safe; the screen's thread alone uses it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

// Enough for a day in a busy room; a line costs its text, so the whole is a
// few megabytes at most.
constexpr std::size_t SCROLLBACK_LINES = 10000;

class Scrollback {
  public:
    // A new line at the bottom. While scrolled back, the rows shown stay
    // where they are.
    void add(std::wstring line);

    // The rows to draw in height rows of width columns, top first: the
    // bottom row is the end of the line scrolled to, the newest unless
    // scrolled back. Fewer than height when there are not enough lines.
    // REQUIRES: height >= 1, width >= 2.
    std::vector<std::wstring> rows(int height, int width) const;

    // Scrolls back, or forward towards the newest line, by about one page
    // of height rows (by lines: at least one). Back no further than where
    // the oldest line is at the top of a view of height rows of width
    // columns. REQUIRES: height >= 1, width >= 2.
    void page_up(int height, int width);
    void page_down(int height);

    bool scrolled_back() const { return m_back > 0; }
    std::size_t size() const { return m_lines.size(); }

  private:
    std::deque<std::wstring> m_lines;
    std::size_t m_back = 0;  // lines below the one at the bottom of the view
};
