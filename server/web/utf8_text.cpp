/*
 * Checks and repairs UTF-8 by walking the bytes one sequence at a time. sequence_length judges the
 * sequence at the current position; is_valid_utf8 stops at the first 0 it returns, while
 * to_valid_utf8 puts in a replacement and goes on.
 */
#include "utf8_text.h"

namespace {

const char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";

// The length of the well-formed sequence that starts at text[0], or 0 when
// none does.
std::size_t sequence_length(const unsigned char* text, std::size_t size) {
    const unsigned char lead = text[0];
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // Only the second byte's range depends on the lead: E0 80 80 fails as 80 is below A0, while
    // later bytes may be anything from 80 to BF.
    unsigned char low = 0x80;  // the range the second byte must be in
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong form
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    // The size is tested first, so that a sequence cut short is never read past its end.
    if (size < length || text[1] < low || text[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(const char* text, std::size_t size) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = sequence_length(bytes + at, size - at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string to_valid_utf8(const char* text, std::size_t size) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    std::string valid;
    valid.reserve(size);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = sequence_length(bytes + at, size - at);
        if (length == 0) {
            valid += REPLACEMENT_CHARACTER;
            // One byte is skipped, so FF 41 becomes U+FFFD and A.
            ++at;
            continue;
        }
        valid.append(text + at, length);
        at += length;
    }
    return valid;
}
