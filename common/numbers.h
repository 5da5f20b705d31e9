// The numbers of the programs' command lines, all read by one parser of
// decimal digits: the servers' counts and sizes, and every program's port.
//
// Thread safety: pure functions (parse_port_argument writes to standard
// error).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// A count of at least 1, written as decimal digits and nothing else; nothing
// when the text is empty, holds anything else or overflows std::size_t.
std::optional<std::size_t> parse_count(const char* text);

// A size in bytes: a count, optionally followed by K, M or G (binary
// multiples, in either case: 512m is 512M); nothing when it is no count or
// overflows.
std::optional<std::size_t> parse_size(const char* text);

// A TCP port given as text, read like the C library's base-10 conversion:
// leading white space, an optional sign and digits, whatever follows them
// ignored (" +4000abc" is 4000). Nothing when no number leads the text or its
// value is not a port from 1 to 65535, so that 70000 never wraps to 4464 and
// 0 never becomes a port the kernel picks.
std::optional<int> parse_port(const std::string& text);

// parse_port for a program's port argument; when it is no port, writes
// "Invalid port: " and the argument as given, and a newline, to standard
// error.
std::optional<int> parse_port_argument(const char* text);
