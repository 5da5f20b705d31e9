/*
 * Counts and prints the run's failures and turns bytes and times into readable text for them.
 * fail() also marks the client concerned, after which on_line() no longer judges what it receives,
 * and schedules it to be closed. The times that describe() prints are values of the run's event
 * counter, not clock times.
 */
#include "soak.h"

#include <cstdio>
#include <string>

namespace soak {
// What the checker knew of a receiver and a send, for a failure report.
std::string Soak::describe(const Client& r, const Send& s) const {
    // Indexed by the enum's value, so the names must keep the order of its enumerators.
    static const char* const readings[] = {"normal", "slow", "never"};
    const auto seen = r.last_pos.find(s.client);
    return " (receiver reads " + std::string(readings[static_cast<int>(r.reading)]) +
           (r.write_shut ? ", half-closed" : "") + ", join sent at " +
           std::to_string(r.t_join_sent) + ", welcome at " + std::to_string(r.t_welcome) + ", " +
           std::to_string(r.read_bytes) + " of " + std::to_string(r.owed_bytes) +
           " bytes read; send " + std::to_string(s.pos) + " of sender " + std::to_string(s.client) +
           " written at " + std::to_string(s.t_issue) + ", answered at " +
           std::to_string(s.t_done) + "; last read of that sender " +
           (seen == r.last_pos.end() ? std::string("none") : std::to_string(seen->second)) +
           "; now " + std::to_string(m_now_event) + ")";
}

void Soak::fail(Client* c, const std::string& what) {
    ++m_failures;
    if (c != nullptr && !c->failed) {
        c->failed = true;
        if (!c->closed) schedule(c, Clock::now());  // step closes it: its stream is out of step
    }
    // Past the limit a failure is still counted and its client still marked; just the printing
    // stops.
    if (m_failures > MAX_FAILURE_REPORTS) return;
    std::string who;
    if (c != nullptr) {
        static const char* const roles[] = {"sender", "receiver", "drive-by", "probe"};
        who = std::string(" [") + roles[static_cast<int>(c->role)] + " " + std::to_string(c->id) +
              " name \"" + c->model.name() + "\"";
        if (c->room >= 0)
            who += " room \"" + m_room_names[static_cast<std::size_t>(c->room)] + "\"";
        who += "]";
    }
    std::fprintf(stderr, "chat_soak: FAILED%s: %s\n", who.c_str(), what.c_str());
}

// Shows bytes with the unprintable ones escaped.
std::string shown(const std::string& bytes) {
    std::string out;
    // The unsigned type keeps bytes from 128 up out of the negative range. A backslash is escaped
    // too, so that it cannot pass for an escape: a line feed becomes \x0a, a backslash \x5c.
    for (const unsigned char ch : bytes) {
        if (ch >= 32 && ch < 127 && ch != '\\') {
            out.push_back(static_cast<char>(ch));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", ch);
            out += buf;
        }
    }
    // The limit applies to the escaped text, so the cut may fall inside an escape.
    return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

std::string seconds_text(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f s", seconds);
    return buf;
}

}  // namespace soak
