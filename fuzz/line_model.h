// The line rules as the fuzz targets expect them, written apart from the
// reader they check: where a stream is cut into lines, and what one line
// received whole becomes. Kept deliberately plain, so that a reader of the
// rules can check it at a glance.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "connection.h"

namespace line_model {

// White space in the C locale, spelt out rather than asked of isspace.
inline bool is_blank_byte(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct Judged {
    Connection::Result result;
    std::string tag;      // meaningful for RESULT_OK only
    std::string payload;  // meaningful for RESULT_OK only
};

// What one received line becomes: cut at its first NUL, stripped of trailing
// white space, split at its first colon; the tag must be a-z only.
inline Judged judge(std::string line) {
    const std::size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);
    while (!line.empty() && is_blank_byte(static_cast<unsigned char>(line.back()))) {
        line.pop_back();
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return {Connection::RESULT_INVALID_FORMAT, "", ""};
    for (std::size_t i = 0; i < colon; ++i) {
        if (line[i] < 'a' || line[i] > 'z') return {Connection::RESULT_INVALID_FORMAT, "", ""};
    }
    return {Connection::RESULT_OK, line.substr(0, colon), line.substr(colon + 1)};
}

// Length of the next line in stream[begin, end) as a reader with this limit
// (line feed included) cuts it: up to and including the first line feed, but
// never more than limit bytes; at the end of the stream whatever is left.
// 0 when the reader needs more bytes before it can hand out a line.
inline std::size_t next_line_length(const std::string& stream, std::size_t begin, std::size_t end,
                                    std::size_t limit, bool at_eof) {
    const std::size_t pending = end - begin;
    const std::size_t window = pending < limit ? pending : limit;
    for (std::size_t i = 0; i < window; ++i) {
        if (stream[begin + i] == '\n') return i + 1;
    }
    if (pending >= limit) return limit;
    return at_eof ? pending : 0;
}

// Bytes made readable for a diagnostic: printable ASCII as is, the rest as
// \xNN.
inline std::string printable(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace line_model
