/*
 * Carries text lines over a WebSocket, working on strings alone and never on a socket. A
 * connection sends the upgrade request, then calls take_upgrade_answer on its input until the
 * answer is whole. After that, lines go out through append_websocket_lines and arriving bytes go
 * through WebSocketInput::take, which holds back an unfinished frame between calls.
 */
#include "websocket_client.h"

#include <cstdint>
#include <cstring>

namespace {

// The mask every frame of a run is sent under. A client picks its masks at
// random so that a page's script cannot aim bytes at a proxy; here the load
// only has to be what the server unmasks.
constexpr unsigned char MASK[4] = {0x37, 0xfa, 0x21, 0x3d};

// FINAL_TEXT is compared as a whole byte, so a fragment (0x01) does not match. CLOSE is the opcode
// alone, compared after masking with 0x0f, so 0x88 matches.
constexpr unsigned char FINAL_TEXT = 0x81;
constexpr unsigned char CLOSE = 0x08;

}  // namespace

std::string websocket_upgrade_request(int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The key is the RFC's own example: the server only hashes it back.
    return "GET /ws HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// An incomplete answer leaves both strings untouched, to be tried again with more bytes. Otherwise
// only the header is erased: frames that came right behind it stay in *in.
UpgradeAnswer take_upgrade_answer(std::string* in, std::string* status_line) {
    const std::string::size_type end = in->find("\r\n\r\n");
    if (end == std::string::npos) return UpgradeAnswer::INCOMPLETE;
    *status_line = in->substr(0, in->find("\r\n"));
    in->erase(0, end + 4);
    return status_line->rfind("HTTP/1.1 101", 0) == 0 ? UpgradeAnswer::ACCEPTED
                                                      : UpgradeAnswer::REFUSED;
}

void append_websocket_lines(const std::string& lines, std::string* out) {
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        // A last line without a line feed is still sent, and an empty line becomes a frame without
        // payload.
        if (end == std::string::npos) end = lines.size();
        const std::size_t length = end - start;
        out->push_back(static_cast<char>(FINAL_TEXT));
        if (length < 126) {
            out->push_back(static_cast<char>(0x80 | length));
        } else {
            // 126 announces a 16-bit length, high byte first: 300 bytes give 0xfe, 0x01, 0x2c.
            out->push_back(static_cast<char>(0x80 | 126));
            out->push_back(static_cast<char>(length >> 8));
            out->push_back(static_cast<char>(length & 0xff));
        }
        out->append(reinterpret_cast<const char*>(MASK), sizeof(MASK));
        for (std::size_t i = 0; i < length; ++i) {
            out->push_back(static_cast<char>(lines[start + i] ^ MASK[i % 4]));
        }
        start = end + 1;
    }
}

bool WebSocketInput::take(const char* data, std::size_t size, std::string* lines,
                          std::string* error) {
    const char* bytes = data;
    std::size_t left = size;
    if (!m_pending.empty()) {
        m_pending.append(data, size);
        // From here bytes points into m_pending, which must not change until the loop is done.
        bytes = m_pending.data();
        left = m_pending.size();
    }
    std::size_t at = 0;
    bool ok = true;
    while (left - at >= 2) {
        const unsigned char first = static_cast<unsigned char>(bytes[at]);
        const unsigned char second = static_cast<unsigned char>(bytes[at + 1]);
        std::uint64_t length = second & 0x7f;
        std::size_t header = 2;
        if (length == 126 || length == 127) {
            const std::size_t extra = length == 126 ? 2 : 8;
            if (left - at < header + extra) break;
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) {
                length = length << 8 | static_cast<unsigned char>(bytes[at + 2 + i]);
            }
            header += extra;
        }
        // Breaking off leaves at on the frame's first byte, so its header is read again once more
        // bytes are in.
        if (left - at < header + length) break;
        if (first != FINAL_TEXT) {
            *error = (first & 0x0f) == CLOSE ? "the server closed the WebSocket"
                                             : "a WebSocket frame other than whole text";
            ok = false;
            break;
        }
        lines->append(bytes + at + header, static_cast<std::size_t>(length));
        lines->push_back('\n');
        at += header + static_cast<std::size_t>(length);
    }
    // Nothing was pending, so bytes is still the caller's buffer and the unfinished rest has to be
    // copied out of it.
    if (m_pending.empty()) {
        m_pending.assign(bytes + at, left - at);
    } else {
        m_pending.erase(0, at);
    }
    return ok;
}
