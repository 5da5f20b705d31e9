/*
 * Turns text into counts, byte sizes and ports through one digit reader, which leaves the pointer
 * at the first character after the digits. Each parser then decides what may stand before and
 * after them, and reports failure as an empty optional.
 */
#include "numbers.h"

#include <cctype>
#include <cstdio>
#include <limits>

#include "log.h"

namespace {

constexpr std::size_t MIN_PORT = 1;
constexpr std::size_t MAX_PORT = 65535;

// Reads the decimal digits at *text, moving *text past them. Nothing when
// there is no digit there or the value overflows std::size_t (the digits
// are passed over all the same).
std::optional<std::size_t> read_digits(const char** text) {
    const char* p = *text;
    std::size_t value = 0;
    bool overflowed = false;
    // The cast matters because isdigit is undefined for negative char values other than EOF.
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const std::size_t digit = static_cast<std::size_t>(*p - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently: value * 10 +
        // digit fits exactly when value is at most (max - digit) / 10.
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) overflowed = true;
        if (!overflowed) value = value * 10 + digit;
    }
    const bool any = p != *text;
    *text = p;
    if (!any || overflowed) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::size_t> parse_count(const char* text) {
    const std::optional<std::size_t> value = read_digits(&text);
    if (!value || *text != '\0' || *value == 0) return std::nullopt;
    return value;
}

std::optional<std::size_t> parse_size(const char* text) {
    const std::optional<std::size_t> count = read_digits(&text);
    if (!count || *count == 0) return std::nullopt;
    std::size_t multiple = 1;
    switch (std::toupper(static_cast<unsigned char>(*text))) {
        case '\0':
            break;
        case 'K':
            multiple = std::size_t{1} << 10;
            break;
        case 'M':
            multiple = std::size_t{1} << 20;
            break;
        case 'G':
            multiple = std::size_t{1} << 30;
            break;
        default:
            return std::nullopt;
    }
    // Steps past a suffix only when there was one, so "4K" gives 4096 and "4KB" fails; without
    // one, text already stands at the terminator.
    if (multiple > 1 && *++text != '\0') return std::nullopt;
    // Dividing the limit tells whether the product fits without computing it.
    if (*count > std::numeric_limits<std::size_t>::max() / multiple) return std::nullopt;
    return *count * multiple;
}

std::optional<int> parse_port(const std::string& text) {
    const char* p = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    // The sign is taken here because read_digits accepts digits alone; "- 5" fails at the space.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    const std::optional<std::size_t> value = read_digits(&p);
    // A negative value is no port, and "-0" is 0, no port either.
    if (!value || negative || *value < MIN_PORT || *value > MAX_PORT) return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<int> parse_port_argument(const char* text) {
    const std::optional<int> port = parse_port(text);
    if (!port) log_line(LogPriority::ERROR, "Invalid port: %s", text);
    return port;
}
