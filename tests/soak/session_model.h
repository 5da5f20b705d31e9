// What the server must do with the bytes one client writes, worked out
// independently of the server's code: how its reader cuts the byte stream
// into lines, how a line becomes a message, and the one reply (or none) and
// the one effect that each line has on a connection in a given state.
//
// Thread safety: none; plain values owned by their caller.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "connection.h"

namespace soak {

// The server reads at most SERVER_LINE_LIMIT bytes per line, line feed
// included; a longer line is cut there and its rest begins the next line.

// A line as the server's reader turns it into a message: cut at its first
// NUL, trailing white space stripped, split at the first colon, tag of a to z.
struct ParsedLine {
    bool well_formed = false;
    std::string tag;
    std::string payload;
};
ParsedLine parse_line(const std::string& raw);

// The payload cut at every colon; an empty payload gives no field and a
// colon at the very end adds none.
std::vector<std::string> split_fields(const std::string& payload);

// ASCII letters and digits only; the empty name passes.
bool is_valid_name(const std::string& name);

// Cuts the bytes written on one connection into the lines the server reads.
class LineCutter {
  public:
    // Appends bytes; returns the lines they complete, in order.
    std::vector<std::string> feed(const std::string& bytes);
    // Bytes after the last cut: read as a last line when the stream ends.
    const std::string& partial() const { return m_partial; }

  private:
    std::string m_partial;
};

enum class SendKind { NONE, ALL, USER };

// What one line does on the server.
struct Outcome {
    bool has_reply = false;
    std::string reply;    // "tag:payload", without the line feed
    bool closes = false;  // the server ends the connection after the reply
    SendKind send = SendKind::NONE;
    std::string room;    // for a send, and for a receiver's join
    std::string target;  // recipient name of a senduser
    std::string text;    // the text that the deliveries carry
    bool receiver_joined = false;
};

// The server's state for one connection, advanced one line at a time.
class SessionModel {
  public:
    enum class Phase { LOGIN, SENDER, RECEIVER_JOIN, RECEIVER_DELIVERING, ENDED };

    Outcome on_line(const std::string& raw);

    Phase phase() const { return m_phase; }
    const std::string& name() const { return m_name; }
    bool in_room() const { return m_in_room; }
    const std::string& room() const { return m_room; }

  private:
    Outcome on_login(const ParsedLine& line);
    Outcome on_join(const ParsedLine& line);
    Outcome on_request(const ParsedLine& line);

    Phase m_phase = Phase::LOGIN;
    std::string m_name;
    bool m_in_room = false;
    std::string m_room;
};

}  // namespace soak
