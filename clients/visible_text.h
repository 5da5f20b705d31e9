// How the receiver shows text that other people chose: names and chat lines
// go straight to a terminal, so nothing in them may act on it as a control.
//
// Thread safety: a pure function; safe from any thread.
#pragma once

#include <string>

// text with every control made visible and all other text unchanged:
// - C0 controls (bytes 0 to 31 except tab) and DEL in caret notation: escape
//   is "^[", byte 1 "^A", DEL "^?";
// - C1 controls, whether as UTF-8 (U+0080 to U+009F, bytes C2 80 to C2 9F) or
//   as a byte 0x80 to 0x9F that is no part of a well-formed UTF-8 sequence,
//   as "M-" and the caret notation of the byte 128 below: U+009B and a bare
//   0x9B both show as "M-^[".
// Well-formed UTF-8 of U+00A0 and above, and bytes 0xA0 to 0xFF outside one,
// pass as they are.
//
// Invariant of the result: a byte 0x80 to 0x9F appears only as a continuation
// byte of a well-formed sequence of U+00A0 or above, so a UTF-8 terminal can
// never read a C1 control in it.
std::string visible(const std::string& text);
