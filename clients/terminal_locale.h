// The character set in which the clients read keys and measure what they
// show at a terminal.
//
// Thread safety: call once, from main's thread, before other threads start
// (it sets the process's LC_CTYPE).
#pragma once

// Sets LC_CTYPE to the session's locale where it decodes bytes of 128 and
// above, else to C.UTF-8 (what terminals send today), and returns true; on
// a host with neither, puts back "C" and returns false: keys beyond ASCII
// cannot then be read as characters. Only LC_CTYPE changes. The one class
// the core asks (isspace, to strip received lines) is the same for bytes
// below 128 in every locale, and the server's replies are ASCII.
bool use_typed_characters();
