// One protocol message: a tag and a payload, travelling as the line
// "tag:payload\n". A plain value; it enforces nothing itself. A message that
// Connection::receive filled has a tag of a-z only and a payload without a
// newline, a NUL or trailing white space.
//
// The wire format's arithmetic lives here and nowhere else: how many bytes a
// message's line takes, and how fields join into a payload.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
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

// Bytes message takes on the wire: tag, colon, payload, line feed.
inline std::size_t line_size(const Message& message) {
    return message.tag.size() + 1 + message.payload.size() + 1;
}

// The fields joined by single colons, in order: the payload that
// split_payload cuts apart again when no field holds a colon.
std::string join_payload(std::initializer_list<std::string_view> fields);

// The shared, immutable form in which the server queues a message: one
// delivery built once and shared by the queues of all its recipients.
using SharedMessage = std::shared_ptr<const Message>;
