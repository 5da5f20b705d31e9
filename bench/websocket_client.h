// The client side of the web port's WebSocket for the load generator: the
// upgrade request and its answer, lines out as masked text frames, and the
// server's text frames back as lines, done on the bytes of a LoadWorker's
// non-blocking sockets so that a WebSocket run opens, reads and writes its
// connections the way a plain one does. Only what the server sends is
// understood: unfragmented text frames, and a close frame as the end.
//
// Thread safety: pure functions; a WebSocketInput belongs to one peer.
#pragma once

#include <cstddef>
#include <string>

// The upgrade request for the WebSocket at 127.0.0.1:port.
std::string websocket_upgrade_request(int port);

// Reads the answer to the upgrade from the front of *in, and takes it out.
enum class UpgradeAnswer { INCOMPLETE, ACCEPTED, REFUSED };
UpgradeAnswer take_upgrade_answer(std::string* in, std::string* status_line);

// Appends to out one masked text frame for each line of lines (each ended
// by a line feed, which the frame leaves out).
void append_websocket_lines(const std::string& lines, std::string* out);

// The server's frames, whole or in pieces as they come.
class WebSocketInput {
  public:
    // Takes size bytes at data; appends to *lines each whole text frame's
    // payload with a line feed. False, with *error set, at a close frame or
    // a frame of another kind.
    bool take(const char* data, std::size_t size, std::string* lines, std::string* error);

  private:
    std::string m_pending;  // the start of a frame not yet whole
};
