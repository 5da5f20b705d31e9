#include "roster_entry.h"

#include "rules.h"

namespace {

const std::string KEY_PREFIX = "chathub:who:";
// The first line of every entry, so that a server of a later form can be
// told apart instead of misread.
const std::string ENTRY_VERSION = "1";

// A number of decimal digits alone, at most 18 of them (no overflow); false
// for anything else.
bool parse_digits(const std::string& text, long long* value) {
    if (text.empty() || text.size() > 18) return false;
    long long result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

// True for a name that a login could give, judged as the server judges a
// login line.
bool could_be_a_name(const std::string& name) {
    const Message login("slogin", name);
    return could_be_received(login) && is_valid_login(login);
}

}  // namespace

std::string roster_key(const std::string& room) { return KEY_PREFIX + room; }

std::string encode_roster_entry(const RosterEntry& entry) {
    std::string value = ENTRY_VERSION + "\n" + std::to_string(entry.written_ms) + "\n";
    for (const std::string& name : entry.names) {
        if (value.size() + name.size() + 1 > MAX_ROSTER_ENTRY_BYTES) break;
        value.append(name).append(1, '\n');
    }
    return value;
}

bool decode_roster_entry(const std::string& value, RosterEntry* entry) {
    if (value.size() > MAX_ROSTER_ENTRY_BYTES) return false;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < value.size()) {
        const std::size_t end = value.find('\n', start);
        if (end == std::string::npos) return false;  // every line ends in a line feed
        lines.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() < 2 || lines[0] != ENTRY_VERSION) return false;
    // Written as std::to_string writes it: no leading zeros, so that one
    // entry has one form.
    long long written = 0;
    if (!parse_digits(lines[1], &written) || std::to_string(written) != lines[1]) return false;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (!could_be_a_name(lines[i])) return false;
    }
    entry->written_ms = written;
    entry->names.assign(lines.begin() + 2, lines.end());
    return true;
}

bool redis_time_ms(const std::vector<std::string>& elements, long long* ms) {
    long long seconds = 0;
    long long microseconds = 0;
    if (elements.size() != 2 || !parse_digits(elements[0], &seconds) ||
        !parse_digits(elements[1], &microseconds) || microseconds >= 1000000 ||
        seconds > 1000000000000LL) {
        return false;
    }
    *ms = seconds * 1000 + microseconds / 1000;
    return true;
}
