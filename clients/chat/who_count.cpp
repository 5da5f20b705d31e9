/*
 * Finds the first ": " in the payload, reads the decimal digits after it and accepts them only
 * when " here" follows.
 */
#include "who_count.h"

#include <cctype>

int who_count(const std::string& payload) {
    const std::string::size_type colon = payload.find(": ");
    if (colon == std::string::npos) return -1;
    std::string::size_type i = colon + 2;
    const std::string::size_type digits = i;
    long count = 0;
    // A room holds far fewer people than this; more digits are no count.
    constexpr long MOST = 1000000000;
    while (i < payload.size() && std::isdigit(static_cast<unsigned char>(payload[i]))) {
        count = count * 10 + (payload[i++] - '0');
        if (count > MOST) return -1;
    }
    if (i == digits || payload.compare(i, 5, " here") != 0) return -1;
    i += 5;
    // "here" must end as a word: "lobby: 3 here: bob" gives 3, "lobby: 3 hereby" gives -1.
    if (i < payload.size() && payload[i] != ':' && payload[i] != ' ') return -1;
    return static_cast<int>(count);
}
