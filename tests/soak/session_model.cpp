/*
 * Predicts how a chat server answers the lines of one connection. LineCutter cuts the bytes into
 * lines, parse_line() splits a line into tag and payload, and SessionModel passes it to the
 * handler of its current phase, which moves the phase on and returns the reply and effect. A login
 * leads either to a sender, which may make many requests, or to a receiver, which gets a single
 * try at a join. Since phase, name and room carry over, lines must be fed in the order written.
 */
#include "session_model.h"

namespace soak {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Outcome reply(const std::string& text, bool closes = false) {
    Outcome outcome;
    outcome.has_reply = true;
    outcome.reply = text;
    outcome.closes = closes;
    return outcome;
}

}  // namespace

ParsedLine parse_line(const std::string& raw) {
    // Without a NUL, find gives npos and the whole line is kept. The bytes "join:a", NUL, "b"
    // become "join:a".
    std::string line = raw.substr(0, raw.find('\0'));
    while (!line.empty() && is_space(line.back())) line.pop_back();
    ParsedLine parsed;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return parsed;
    // A colon in first place skips this loop, so ":x" is well formed with an empty tag; "Join:a"
    // is not, because of its capital.
    for (std::size_t i = 0; i < colon; ++i) {
        if (line[i] < 'a' || line[i] > 'z') return parsed;
    }
    parsed.well_formed = true;
    parsed.tag = line.substr(0, colon);
    parsed.payload = line.substr(colon + 1);
    return parsed;
}

std::vector<std::string> split_fields(const std::string& payload) {
    std::vector<std::string> fields;
    std::string rest = payload;
    // "a::b" gives "a", "" and "b". For "a:" the rest is empty after the first cut, so "a" is the
    // sole field.
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        if (colon == std::string::npos) {
            fields.push_back(rest);
            break;
        }
        fields.push_back(rest.substr(0, colon));
        rest = rest.substr(colon + 1);
    }
    return fields;
}

bool is_valid_name(const std::string& name) {
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> LineCutter::feed(const std::string& bytes) {
    std::vector<std::string> lines;
    for (const char c : bytes) {
        m_partial.push_back(c);
        // Testing after each byte makes the cuts independent of how the stream is divided over
        // calls; the unfinished rest waits in m_partial.
        if (c == '\n' || m_partial.size() == SERVER_LINE_LIMIT) {
            lines.push_back(std::move(m_partial));
            // A moved-from string has no specified content, so it is emptied explicitly.
            m_partial.clear();
        }
    }
    return lines;
}

Outcome SessionModel::on_line(const std::string& raw) {
    const ParsedLine line = parse_line(raw);
    switch (m_phase) {
        case Phase::LOGIN:
            return on_login(line);
        case Phase::RECEIVER_JOIN:
            return on_join(line);
        case Phase::SENDER:
            return on_request(line);
        case Phase::RECEIVER_DELIVERING:
        case Phase::ENDED:
            break;
    }
    return Outcome{};  // read and dropped, or never read
}

Outcome SessionModel::on_login(const ParsedLine& line) {
    if (!line.well_formed) {
        m_phase = Phase::ENDED;
        return reply("err:invalid message format", true);
    }
    const std::vector<std::string> fields = split_fields(line.payload);
    // "slogin:" has no field and is refused here, although is_valid_name() accepts an empty name.
    // The size test must come before fields[0] is read.
    if ((line.tag != "slogin" && line.tag != "rlogin") || fields.size() != 1 ||
        !is_valid_name(fields[0])) {
        m_phase = Phase::ENDED;
        return reply("err:did not receive valid login message", true);
    }
    m_name = line.payload;
    m_phase = line.tag == "slogin" ? Phase::SENDER : Phase::RECEIVER_JOIN;
    return reply("ok:logged in as " + m_name);
}

Outcome SessionModel::on_join(const ParsedLine& line) {
    // Set first so that each refusal below ends the session; a valid join overwrites it. The room
    // name may be empty, so "join:" succeeds.
    m_phase = Phase::ENDED;
    if (!line.well_formed) return reply("err:invalid message format", true);
    if (line.tag != "join") return reply("err:expected join message, received " + line.tag, true);
    if (!is_valid_name(line.payload)) return reply("err:invalid room name", true);
    m_phase = Phase::RECEIVER_DELIVERING;
    m_in_room = true;
    m_room = line.payload;
    Outcome outcome = reply("ok:welcome");
    outcome.receiver_joined = true;
    outcome.room = m_room;
    return outcome;
}

Outcome SessionModel::on_request(const ParsedLine& line) {
    // Unlike at login and at a receiver's join, an error here leaves the phase alone and the
    // sender may go on.
    if (!line.well_formed) return reply("err:invalid message format");
    if (line.tag == "join") {
        if (!is_valid_name(line.payload)) return reply("err:invalid room name");
        m_in_room = true;
        m_room = line.payload;
        return reply("ok:joined room " + m_room);
    }
    if (line.tag == "leave") {
        if (!m_in_room) return reply("err:not in a room");
        // m_room keeps its value, which the reply still needs; m_in_room alone decides whether the
        // sender is in a room.
        m_in_room = false;
        return reply("ok:left room " + m_room);
    }
    if (line.tag == "sendall") {
        if (!m_in_room) return reply("err:not in a room");
        Outcome outcome = reply("ok:message sent");
        outcome.send = SendKind::ALL;
        outcome.room = m_room;
        // The text is the whole payload, colons included, whereas senduser cuts at them.
        outcome.text = line.payload;
        return outcome;
    }
    if (line.tag == "senduser") {
        if (!m_in_room) return reply("err:not in a room");
        const std::vector<std::string> fields = split_fields(line.payload);
        // "senduser:bob:hi" passes with two fields. "senduser:bob:a:b" has three and
        // "senduser:bob:" one, so both are refused.
        if (fields.size() != 2 || !is_valid_name(fields[0])) {
            return reply("err:invalid message format");
        }
        Outcome outcome = reply("ok:message sent");
        outcome.send = SendKind::USER;
        outcome.room = m_room;
        outcome.target = fields[0];
        outcome.text = fields[1];
        return outcome;
    }
    if (line.tag == "quit") {
        m_phase = Phase::ENDED;
        return reply("ok:bye!", true);
    }
    return reply("err:invalid message tag");
}

}  // namespace soak
