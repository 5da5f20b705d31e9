#include <string>

#include "soak.h"

namespace soak {

// "~<marker>~" and a body: words, blanks and tabs inside, bytes above 127,
// colons where allowed, and sometimes trailing blanks that the server strips.
std::string Soak::marked_text(bool allow_colons, int max_body) {
    std::string text = "~" + std::to_string(m_next_marker++) + "~";
    const int body = uniform(0, max_body);
    for (int i = 0; i < body; ++i) {
        const int kind = uniform(0, 19);
        if (kind < 14) {
            text.push_back(static_cast<char>('a' + uniform(0, 25)));
        } else if (kind < 16) {
            text.push_back(' ');
        } else if (kind == 16) {
            text.push_back('\t');
        } else if (kind == 17) {
            text.push_back(static_cast<char>(uniform(128, 255)));
        } else if (kind == 18 && allow_colons) {
            text.push_back(':');
        } else {
            text.push_back(static_cast<char>('0' + uniform(0, 9)));
        }
    }
    if (chance(0.1)) text += std::string(static_cast<std::size_t>(uniform(1, 3)), ' ');
    return text;
}

std::string Soak::eol() {
    const int kind = uniform(0, 9);
    if (kind < 7) return "\n";
    if (kind < 9) return "\r\n";
    return " \t\n";
}

// A line the server must answer "invalid message format" or "invalid
// message tag" (or, cut in pieces, once for every piece).
std::string Soak::junk_line() {
    ++m_stats.faults;
    switch (uniform(0, 11)) {
        case 0:
            return "hello:there\n";
        case 1:
            return ":lobby\n";
        case 2:
            return "JOIN:lobby\n";
        case 3:
            return "no colon at all\n";
        case 4:
            return "\n";
        case 5:
            return "   \t\n";
        case 6:
            return std::string("sendall:") + marked_text(true, 20) + std::string("\0tail", 5) +
                   "\n";
        case 7:
            return std::string("\0sendall:", 9) + marked_text(true, 10) + "\n";
        case 8:
            return std::string("join:r1\0:x", 10) + "\n";
        case 9:
            return "se nd:x\n";
        default: {
            // Binary: a first byte that no tag may hold, then anything but a
            // line feed or a colon (a colon would make some piece a message).
            std::string line(1, static_cast<char>(uniform(0, 1) ? 'B' : 0xC3));
            const int n = uniform(1, 400);
            for (int i = 0; i < n; ++i) {
                char ch = static_cast<char>(uniform(0, 255));
                if (ch == '\n' || ch == ':') ch = 'x';
                line.push_back(ch);
            }
            return line + "\n";
        }
    }
}

// A line past the limit. The first piece is a request; the rest is filler,
// or filler up to the next cut followed by a second, real request.
std::string Soak::overlong_line(Client* c) {
    ++m_stats.faults;
    std::string head;
    if (c->model.in_room() && chance(0.7)) {
        head = "sendall:" + marked_text(true, 10);
    } else {
        head = "hello:";
    }
    const int kind = uniform(0, 3);
    std::string line = head;
    auto fill_to = [&](std::size_t size) {
        while (line.size() < size) line.push_back(static_cast<char>('a' + uniform(0, 25)));
    };
    if (kind == 0) {
        fill_to(SERVER_LINE_LIMIT);  // 255 bytes, then a line feed alone: an empty line
        return line + "\n";
    }
    if (kind == 1) {
        fill_to(SERVER_LINE_LIMIT - 1);  // 254 bytes and the line feed: exactly one line
        return line + "\n";
    }
    if (kind == 2) {
        fill_to(static_cast<std::size_t>(uniform(256, 900)));
        return line + "\n";
    }
    fill_to(SERVER_LINE_LIMIT);
    if (c->model.in_room() || chance(0.5)) {
        line += "sendall:" + marked_text(true, 20);
    } else {
        line += "join:" + std::string(pick(ROOMS));
    }
    return line + "\n";
}

// The start of a request, without its line feed: what a client that dies in
// the middle of a line leaves behind. Cut after its marker, so that whatever
// the server makes of it can be told apart from every other line.
std::string Soak::partial_line(Client* c) {
    ++m_stats.faults;
    if (c->role == Role::SENDER && c->model.phase() == SessionModel::Phase::SENDER &&
        c->model.in_room()) {
        const std::string text = marked_text(true, 30);
        const std::size_t marker_end = text.find('~', 1) + 1;
        const std::size_t cut = static_cast<std::size_t>(
            uniform(static_cast<int>(marker_end), static_cast<int>(text.size())));
        return "sendall:" + text.substr(0, cut);
    }
    return chance(0.5) ? "hello:wor" : "junk";
}

std::string Soak::random_request(Client* c) {
    const bool in_room = c->model.in_room();
    const int roll = uniform(0, 99);
    if (!in_room && roll < 40) return "join:" + std::string(pick(ROOMS)) + eol();
    if (roll < 45) return "sendall:" + marked_text(true, 60) + eol();  // maybe "not in a room"
    if (roll < 70) return "sendall:" + marked_text(true, 60) + eol();
    if (roll < 82) {
        const std::string target = pick(TARGETS);
        const std::string text = marked_text(false, 40);
        switch (uniform(0, 9)) {
            case 0:
                ++m_stats.faults;
                return "senduser:" + target + ":" + text + ":more" + eol();
            case 1:
                ++m_stats.faults;
                return "senduser:bo-b:" + text + eol();
            case 2:
                ++m_stats.faults;
                return "senduser:" + target + eol();
            case 3:
                return "senduser:" + target + ":" + text + ":" + eol();
            default:
                return "senduser:" + target + ":" + text + eol();
        }
    }
    if (roll < 89) {
        switch (uniform(0, 9)) {
            case 0:
                ++m_stats.faults;
                return "join:bad-name\n";
            case 1:
                ++m_stats.faults;
                return "join:a b\n";
            case 2:
                ++m_stats.faults;
                return "join:r1:x\n";
            case 3:
                return "join:" + std::string(pick(ROOMS)) + "   \n";
            default:
                return "join:" + std::string(pick(ROOMS)) + eol();
        }
    }
    if (roll < 92) {
        static const char* const payloads[] = {"bye", "", "whatever"};
        return "leave:" + std::string(pick(payloads)) + eol();
    }
    if (roll < 96) return junk_line();
    return overlong_line(c);
}

std::string Soak::sender_batch(Client* c, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += random_request(c);
    return bytes;
}

}  // namespace soak
