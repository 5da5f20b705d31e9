// One protocol message: a tag and a payload, travelling as the line
// "tag:payload\n". A plain value; it enforces nothing itself. A message that
// Connection::receive filled has a tag of a-z only and a payload without a
// newline, a NUL or trailing white space.
#pragma once

#include <string>
#include <vector>

struct Message {
    std::string tag;
    std::string payload;

    Message() = default;
    Message(const std::string& tag, const std::string& payload);

    // The payload cut at every colon. An empty payload gives no fields; a
    // single colon at the very end adds no empty field after it.
    std::vector<std::string> split_payload() const;
};
