#include "rules.h"

#include <cctype>
#include <vector>

#include "connection.h"

bool is_valid_name(const std::string& name) {
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) return false;
    }
    return true;
}

bool is_valid_login(const Message& login) {
    if (login.tag != "rlogin" && login.tag != "slogin") return false;
    const std::vector<std::string> fields = login.split_payload();
    return fields.size() == 1 && is_valid_name(fields[0]);
}

bool could_be_received(const Message& message) {
    const std::string& payload = message.payload;
    // A line cut at the limit comes without its line feed: the longest
    // request is SERVER_LINE_LIMIT bytes of tag, colon and payload.
    if (line_size(message) > SERVER_LINE_LIMIT + 1 || !is_valid_tag(message.tag)) return false;
    if (payload.find('\0') != std::string::npos || payload.find('\n') != std::string::npos) {
        return false;
    }
    return payload.empty() || !std::isspace(static_cast<unsigned char>(payload.back()));
}
