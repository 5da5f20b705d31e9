// UTF-8 for the WebSocket's text messages, which must hold nothing else: a
// line the server relays may come from a TCP client that sent any bytes.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>

// True when the size bytes at text are well-formed UTF-8 (no overlong form,
// no surrogate, nothing beyond U+10FFFF, no sequence cut short).
bool is_valid_utf8(const char* text, std::size_t size);

// The bytes at text with each ill-formed sequence replaced by U+FFFD, as a
// browser's decoder would show them; the same bytes when they are valid.
std::string to_valid_utf8(const char* text, std::size_t size);
