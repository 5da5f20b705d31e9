/*
 * Converts text between the locale's bytes and wide characters, and measures and cuts wide text by
 * terminal columns. Both display_width for strings and wrap add up the single-character widths, so
 * they agree on how long a row is.
 */
#include "wide_text.h"

#include <cassert>
#include <climits>
#include <cwchar>

namespace {

constexpr wchar_t REPLACEMENT = 0xfffd;

}  // namespace

int display_width(wchar_t c) {
    const int width = wcwidth(c);
    return width < 0 ? 1 : width;
}

int display_width(const std::wstring& text) {
    int width = 0;
    for (const wchar_t c : text) width += display_width(c);
    return width;
}

std::wstring to_wide(const std::string& bytes) {
    std::wstring text;
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < bytes.size()) {
        wchar_t c;
        const std::size_t used = std::mbrtowc(&c, bytes.data() + i, bytes.size() - i, &state);
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
            text += REPLACEMENT;
            // The conversion state is unusable after an error and holds a partial character after
            // a truncated one, so it starts afresh at the next byte.
            state = std::mbstate_t{};
            ++i;
            continue;
        }
        // mbrtowc returns 0 for a null character; without the forced step of one byte the loop
        // would never advance.
        text += used == 0 ? L'\0' : c;
        i += used == 0 ? 1 : used;
    }
    return text;
}

std::string to_bytes(const std::wstring& text) {
    std::string bytes;
    std::mbstate_t state{};
    char encoded[MB_LEN_MAX];
    for (const wchar_t c : text) {
        const std::size_t length = std::wcrtomb(encoded, c, &state);
        if (length == static_cast<std::size_t>(-1)) {
            state = std::mbstate_t{};
            // A character the locale cannot encode is dropped, and the rest still goes out.
            continue;
        }
        bytes.append(encoded, length);
    }
    return bytes;
}

std::vector<std::wstring> wrap(const std::wstring& text, int columns) {
    assert(columns >= 2);
    std::vector<std::wstring> rows(1);
    int used = 0;
    for (const wchar_t c : text) {
        const int width = display_width(c);
        // With columns 4 and used 3, a two-column character makes 5 and starts a new row. A
        // zero-width mark never does, even on a full row.
        if (width > 0 && used + width > columns) {
            rows.emplace_back();
            used = 0;
        }
        rows.back() += c;
        used += width;
    }
    return rows;
}
