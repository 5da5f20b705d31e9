// Text as the screen draws it: wide characters of the locale (UTF-8), each
// taking the columns the terminal gives it, so that wide characters (CJK,
// most emoji) take two and combining marks none, and rows are cut where the
// terminal would wrap them.
//
// Thread safety: pure functions; they read the locale, which main sets
// before any thread starts.
#pragma once

#include <string>
#include <vector>

// The columns c takes: 2 for a wide character, 0 for a combining one, and 1
// for one that wcwidth cannot measure.
int display_width(wchar_t c);

// The columns text takes.
int display_width(const std::wstring& text);

// bytes decoded in the locale's character set; a byte that starts no
// character of it becomes U+FFFD, the replacement character.
std::wstring to_wide(const std::string& bytes);

// text encoded in the locale's character set.
std::string to_bytes(const std::wstring& text);

// text cut into rows of at most columns each; a combining mark stays with
// the character before it, and a wide character that would straddle the
// edge starts the next row. At least one row, empty for empty text.
// REQUIRES: columns >= 2.
std::vector<std::wstring> wrap(const std::wstring& text, int columns);
