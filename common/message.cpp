/*
 * Cuts a payload into fields at its colons and joins fields back into one payload.
 */
#include "message.h"

Message::Message(const std::string& tag, const std::string& payload) : tag(tag), payload(payload) {}

std::vector<std::string> Message::split_payload() const {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    // Ends once start reaches the size, so "a:b:" gives "a" and "b" alone, while "a::b" keeps its
    // empty middle field.
    while (start < payload.size()) {
        const std::string::size_type colon = payload.find(':', start);
        if (colon == std::string::npos) {
            fields.push_back(payload.substr(start));
            break;
        }
        fields.push_back(payload.substr(start, colon - start));
        start = colon + 1;
    }
    return fields;
}

std::string join_payload(std::initializer_list<std::string_view> fields) {
    std::size_t size = 0;
    // Counts a colon for each field, one byte more than the join writes.
    for (const std::string_view field : fields) size += field.size() + 1;
    std::string payload;
    payload.reserve(size);
    bool first = true;
    for (const std::string_view field : fields) {
        if (!first) payload += ':';
        payload += field;
        first = false;
    }
    return payload;
}
