/*
 * Speaks the chat server's line protocol for the load generator: it cuts incoming bytes into
 * lines, builds the requests and takes deliveries apart. The role decides which reply a join must
 * get, and replies are compared whole, so the strings here have to match the server's exactly. The
 * sender and text of a delivery are views into the line that parse found.
 */
#include "chat_protocol.h"

#include <cstring>

namespace {

// The server never writes a line longer than 254 bytes; this much without a
// line feed means the peer is not speaking the protocol at all.
constexpr std::size_t MAX_LINE = 4096;

}  // namespace

long ChatProtocol::parse(const char* data, std::size_t n, Frame* frame) const {
    const void* newline = std::memchr(data, '\n', n);
    if (newline == nullptr) return n > MAX_LINE ? -1 : 0;
    const std::size_t length = static_cast<const char*>(newline) - data;
    frame->kind = Frame::LINE;
    frame->text = std::string_view(data, length);
    frame->item_count = 0;
    // Counts the line feed, which text leaves out, so that the next frame starts after it.
    return static_cast<long>(length + 1);
}

std::vector<HandshakeStep> ChatProtocol::handshake(Role role, const std::string& user,
                                                   const std::string& room) const {
    if (role == Role::RECEIVER) {
        return {{"rlogin:" + user + "\n", "ok:logged in as " + user},
                {"join:" + room + "\n", "ok:welcome"}};
    }
    return {{"slogin:" + user + "\n", "ok:logged in as " + user},
            {"join:" + room + "\n", "ok:joined room " + room}};
}

std::string ChatProtocol::publish_request(const std::string&, std::string_view text) const {
    std::string request = "sendall:";
    request += text;
    request += '\n';
    return request;
}

std::string ChatProtocol::publish_reply(int) const { return "ok:message sent"; }

bool ChatProtocol::delivery(const Frame& frame, std::string_view room, std::string_view* sender,
                            std::string_view* text) const {
    constexpr std::string_view TAG = "delivery:";
    std::string_view line = frame.text;
    if (frame.kind != Frame::LINE || line.substr(0, TAG.size()) != TAG) return false;
    line.remove_prefix(TAG.size());
    // The ':' check keeps room "bench" from matching "bench2", and the size check keeps
    // line[room.size()] in range.
    if (line.size() <= room.size() || line.substr(0, room.size()) != room ||
        line[room.size()] != ':') {
        return false;
    }
    line.remove_prefix(room.size() + 1);
    // The first ':' ends the sender's name, so the text may itself contain colons.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    *sender = line.substr(0, colon);
    *text = line.substr(colon + 1);
    return true;
}
