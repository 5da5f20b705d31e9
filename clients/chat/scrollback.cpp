#include "scrollback.h"

#include <algorithm>
#include <cassert>

#include "wide_text.h"

void Scrollback::add(std::wstring line) {
    m_lines.push_back(std::move(line));
    if (m_lines.size() > SCROLLBACK_LINES) m_lines.pop_front();
    if (m_back > 0) m_back = std::min(m_back + 1, m_lines.size() - 1);
}

std::vector<std::wstring> Scrollback::rows(int height, int width) const {
    assert(height >= 1 && width >= 2);
    std::vector<std::wstring> shown;  // bottom first
    const auto wanted = static_cast<std::size_t>(height);
    const std::size_t end = m_lines.size() - std::min(m_back, m_lines.size());
    for (std::size_t i = end; i > 0 && shown.size() < wanted; --i) {
        const std::vector<std::wstring> line_rows = wrap(m_lines[i - 1], width);
        for (auto row = line_rows.rbegin(); row != line_rows.rend() && shown.size() < wanted;
             ++row) {
            shown.push_back(*row);
        }
    }
    std::reverse(shown.begin(), shown.end());
    // Scrolled back to the oldest lines, whose first ones may since have
    // been dropped or been made fewer rows by a wider window: the view is
    // filled from below, so it never shows less than there is.
    for (std::size_t i = end; i < m_lines.size() && shown.size() < wanted; ++i) {
        for (const std::wstring& row : wrap(m_lines[i], width)) {
            if (shown.size() == wanted) break;
            shown.push_back(row);
        }
    }
    return shown;
}

void Scrollback::page_up(int height, int width) {
    assert(height >= 1 && width >= 2);
    // The bottom line of the view whose top is the oldest line: the lines
    // from the oldest on, until they fill height rows.
    std::size_t bottom = 0;
    std::size_t filled = 0;
    for (; bottom < m_lines.size(); ++bottom) {
        filled += wrap(m_lines[bottom], width).size();
        if (filled >= static_cast<std::size_t>(height)) break;
    }
    if (bottom + 1 >= m_lines.size()) return;  // all of it fits
    const std::size_t most_back = m_lines.size() - 1 - bottom;
    const std::size_t step = static_cast<std::size_t>(std::max(1, height - 1));
    m_back = std::min(m_back + step, most_back);
}

void Scrollback::page_down(int height) {
    const std::size_t step = static_cast<std::size_t>(std::max(1, height - 1));
    m_back = m_back > step ? m_back - step : 0;
}
