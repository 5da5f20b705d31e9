#include "visible_text.h"

#include <cstddef>

namespace {

constexpr unsigned char DEL = 0x7f;
constexpr unsigned char FIRST_C1 = 0x80;
constexpr unsigned char LAST_C1 = 0x9f;
// The bounds of a UTF-8 continuation byte.
constexpr unsigned char CONTINUATION_LOW = 0x80;
constexpr unsigned char CONTINUATION_HIGH = 0xbf;

unsigned char byte_at(const std::string& text, std::size_t i) {
    return static_cast<unsigned char>(text[i]);
}

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0
// where none does. Well-formed as Unicode defines it: the shortest form, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF; that is all in the
// ranges allowed for the lead byte and the byte after it.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
    const unsigned char lead = byte_at(text, i);
    std::size_t length = 0;
    unsigned char second_low = CONTINUATION_LOW;
    unsigned char second_high = CONTINUATION_HIGH;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) second_low = 0xa0;   // below: overlong
        if (lead == 0xed) second_high = 0x9f;  // above: surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) second_low = 0x90;   // below: overlong
        if (lead == 0xf4) second_high = 0x8f;  // above: beyond U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char byte = byte_at(text, i + k);
        const unsigned char low = k == 1 ? second_low : CONTINUATION_LOW;
        const unsigned char high = k == 1 ? second_high : CONTINUATION_HIGH;
        if (byte < low || byte > high) return 0;
    }
    return length;
}

// Caret notation of a C0 control or DEL: the byte with bit 6 flipped.
void append_caret(std::string& shown, unsigned char control) {
    shown += '^';
    shown += static_cast<char>(control ^ 0x40);
}

// "M-" and the caret notation of the C0 control 128 below c1.
void append_c1(std::string& shown, unsigned char c1) {
    shown += "M-";
    append_caret(shown, static_cast<unsigned char>(c1 - FIRST_C1));
}

}  // namespace

std::string visible(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char byte = byte_at(text, i);
        if (byte < FIRST_C1) {
            if (byte == '\t' || (byte >= ' ' && byte != DEL)) {
                shown += static_cast<char>(byte);
            } else {
                append_caret(shown, byte);
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {  // a byte outside every well-formed sequence
            if (byte <= LAST_C1) {
                append_c1(shown, byte);
            } else {
                shown += static_cast<char>(byte);
            }
            ++i;
        } else if (length == 2 && byte == 0xc2 && byte_at(text, i + 1) <= LAST_C1) {
            append_c1(shown, byte_at(text, i + 1));  // U+0080 to U+009F
            i += 2;
        } else {
            shown.append(text, i, length);
            i += length;
        }
    }
    return shown;
}
