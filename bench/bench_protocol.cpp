/*
 * Renders a decoded frame as its canonical text and compares a frame with such text. Both
 * functions mark simple strings, errors and integers with a leading '+', '-' or ':', so their two
 * switches have to change together.
 */
#include "bench_protocol.h"

std::string Frame::render() const {
    switch (kind) {
        case LINE:
        case BULK:
            return std::string(text);
        case SIMPLE:
            return "+" + std::string(text);
        case ERROR:
            return "-" + std::string(text);
        case INTEGER:
            return ":" + std::string(text);
        case ARRAY:
            break;
    }
    std::string joined;
    for (int i = 0; i < item_count; ++i) {
        if (i > 0) joined += ' ';
        joined += items[i];
    }
    return joined;
}

bool Frame::is(const std::string& rendered) const {
    std::string_view expected = rendered;
    switch (kind) {
        case LINE:
        case BULK:
            return text == expected;
        case SIMPLE:
        case ERROR:
        case INTEGER: {
            const char mark = kind == SIMPLE ? '+' : kind == ERROR ? '-' : ':';
            // An INTEGER frame with text "3" matches ":3"; the empty check keeps expected[0] in
            // range.
            return !expected.empty() && expected[0] == mark && expected.substr(1) == text;
        }
        case ARRAY:
            break;
    }
    return render() == rendered;
}
