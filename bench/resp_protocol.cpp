/*
 * Builds requests as RESP arrays of bulk strings and decodes the server's replies from a byte
 * buffer that may end mid-frame. Parsing keeps no state: a result of 0 means the caller must retry
 * from the frame's first byte once more input has come, and -1 means the stream is bad. Decoded
 * text is a view into the caller's buffer, so it is valid only while those bytes stay in place.
 */
#include "resp_protocol.h"

#include <cstring>

namespace {

// Longest header line (type byte, digits, CRLF) or simple string accepted;
// the replies of the commands used here are all far shorter.
constexpr std::size_t MAX_HEADER = 1024;

// Longest bulk string accepted: far above any text this program publishes.
constexpr long MAX_BULK = 1 << 20;

// Result of decoding one element: bytes used, 0 for incomplete, -1 for bad.
long parse_element(const char* data, std::size_t n, Frame::Kind* kind, std::string_view* text) {
    if (n == 0) return 0;
    const char* end = static_cast<const char*>(std::memchr(data, '\r', n));
    if (end == nullptr) return n > MAX_HEADER ? -1 : 0;
    const std::size_t line = end - data;
    // The CR is the last byte so far; reading end[1] would run past the input.
    if (line + 1 >= n) return 0;
    // A line of length 0 has no type byte, and line - 1 below would wrap around.
    if (end[1] != '\n' || line == 0) return -1;
    const std::string_view body(data + 1, line - 1);
    switch (data[0]) {
        case '+':
            *kind = Frame::SIMPLE;
            *text = body;
            return static_cast<long>(line + 2);
        case '-':
            *kind = Frame::ERROR;
            *text = body;
            return static_cast<long>(line + 2);
        case ':':
            *kind = Frame::INTEGER;
            *text = body;
            return static_cast<long>(line + 2);
        case '$':
            break;
        default:
            return -1;
    }
    // Yields the same empty text as "$0", so callers can't tell null from empty.
    if (body == "-1") {  // null bulk string
        *kind = Frame::BULK;
        *text = std::string_view();
        return static_cast<long>(line + 2);
    }
    long length = 0;
    for (char c : body) {
        // Testing the size before the multiplication keeps a long run of digits from overflowing
        // length.
        if (c < '0' || c > '9' || length > MAX_BULK) return -1;
        length = length * 10 + (c - '0');
    }
    // For "$5\r\nhello\r\n", line is 2 and total is 2 + 2 + 5 + 2 = 11.
    const std::size_t total = line + 2 + static_cast<std::size_t>(length) + 2;
    if (n < total) return 0;
    if (data[total - 2] != '\r' || data[total - 1] != '\n') return -1;
    *kind = Frame::BULK;
    *text = std::string_view(data + line + 2, static_cast<std::size_t>(length));
    return static_cast<long>(total);
}

// Sizes count bytes, so a word may itself hold spaces or CRLF without breaking the framing.
std::string command(std::initializer_list<std::string_view> words) {
    std::string out = "*" + std::to_string(words.size()) + "\r\n";
    for (std::string_view word : words) {
        out += "$" + std::to_string(word.size()) + "\r\n";
        out += word;
        out += "\r\n";
    }
    return out;
}

}  // namespace

long RespProtocol::parse(const char* data, std::size_t n, Frame* frame) const {
    if (n == 0) return 0;
    if (data[0] != '*') {
        frame->item_count = 0;
        return parse_element(data, n, &frame->kind, &frame->text);
    }
    const char* end = static_cast<const char*>(std::memchr(data, '\r', n));
    if (end == nullptr) return n > MAX_HEADER ? -1 : 0;
    std::size_t used = end - data;
    if (used + 1 >= n) return 0;
    // The count must be a single digit, as in "*3\r\n", where the CR is at index 2; "*-1" and
    // "*10" are refused.
    if (end[1] != '\n' || used != 2 || data[1] < '0' || data[1] > '0' + Frame::MAX_ITEMS) {
        return -1;
    }
    const int count = data[1] - '0';
    used += 2;
    frame->kind = Frame::ARRAY;
    frame->text = std::string_view();
    frame->item_count = count;
    for (int i = 0; i < count; ++i) {
        Frame::Kind kind;
        const long element = parse_element(data + used, n - used, &kind, &frame->items[i]);
        // One incomplete or bad element decides the whole array. The items already stored are then
        // meaningless, and a nested array ends here too, as parse_element rejects '*'.
        if (element <= 0) return element;
        used += static_cast<std::size_t>(element);
    }
    return static_cast<long>(used);
}

std::vector<HandshakeStep> RespProtocol::handshake(Role role, const std::string& user,
                                                   const std::string& room) const {
    // CLIENT SETNAME stands in for the login, so that both servers are asked
    // for the same number of round trips per connection.
    HandshakeStep name_step{command({"CLIENT", "SETNAME", user}), "+OK"};
    if (role == Role::SENDER) return {name_step};
    // The 1 is the connection's subscription count after its first SUBSCRIBE.
    return {name_step, {command({"SUBSCRIBE", room}), "subscribe " + room + " 1"}};
}

std::string RespProtocol::publish_request(const std::string& room, std::string_view text) const {
    return command({"PUBLISH", room, text});
}

std::string RespProtocol::publish_reply(int receivers) const {
    // PUBLISH answers with the number of subscribers reached, so 50 receivers give ":50".
    return ":" + std::to_string(receivers);
}

bool RespProtocol::delivery(const Frame& frame, std::string_view room, std::string_view* sender,
                            std::string_view* text) const {
    // A subscribe confirmation also has three items; the first one tells them apart.
    if (frame.kind != Frame::ARRAY || frame.item_count != 3 || frame.items[0] != "message" ||
        frame.items[1] != room) {
        return false;
    }
    *sender = std::string_view();
    *text = frame.items[2];
    return true;
}
