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
    for (std::size_t i = m_lines.size() - std::min(m_back, m_lines.size()); i > 0; --i) {
        const std::vector<std::wstring> line_rows = wrap(m_lines[i - 1], width);
        for (auto row = line_rows.rbegin(); row != line_rows.rend(); ++row) {
            shown.push_back(*row);
            if (shown.size() == wanted) break;
        }
        if (shown.size() == wanted) break;
    }
    std::reverse(shown.begin(), shown.end());
    return shown;
}

void Scrollback::page_up(int height) {
    if (m_lines.empty()) return;
    const std::size_t step = static_cast<std::size_t>(std::max(1, height - 1));
    m_back = std::min(m_back + step, m_lines.size() - 1);
}

void Scrollback::page_down(int height) {
    const std::size_t step = static_cast<std::size_t>(std::max(1, height - 1));
    m_back = m_back > step ? m_back - step : 0;
}
