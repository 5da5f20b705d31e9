// chat_soak: a bounded soak and fault run against a real chathub on
// loopback. Hundreds of concurrent connections log in, join, switch and leave
// rooms, send to their room and to single users, write malformed, overlong,
// NUL-holding and binary lines, and go away at random moments in every way a
// peer can. Every byte each client writes is run through an independent model
// of the server (session_model), so every reply is known exactly and every
// delivery can be traced to the one line that caused it.
//
// The run is cut into rounds. Within a round the clients churn; at its end
// every client finishes, receivers drain, the deliveries are checked, every
// connection goes, and the server's descriptors and threads must return to
// their baseline (and its resident memory to near its baseline) before the
// next round starts.
//
// One thread drives every connection through epoll, so "before" and "after"
// below are the order of this program's own reads and writes: a counter,
// `g_now_event`, is advanced at every line read and every line written whole.
//
// When a delivery must arrive. A send s (a sendall or senduser line) reaches
// the members of its room that it addresses (for sendall every name but the
// sender's, for senduser the named name) at the moment the server sweeps it.
// The sweep happens after the line's last byte was written (t_issue) and
// before its reply was read (t_done). A receiver r is a member from before
// its "welcome" was read (t_welcome) until the server notices that it has
// gone. So:
//  - expected: s addressed to r, t_welcome(r) < t_issue(s), and r still
//    reading when the check is made (see check_receiver);
//  - forbidden: another room, not addressed to r, a line never written whole,
//    or t_done(s) < t_join_sent(r) (swept before r even asked to join);
//  - anything else (a sweep racing the join, a line of a sender that vanished
//    before its reply) may arrive, but at most once and in its sender's order.
// Loss is found in two ways: a delivery from sender S proves that every
// earlier line of S was swept, so every earlier line of S addressed to r and
// issued after t_welcome(r) must have come first; and a delivery d proves
// that every s with t_done(s) < t_issue(d) was queued ahead of d.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "server_process.h"
#include "session_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using soak::Outcome;
using soak::SendKind;
using soak::SessionModel;

// ---- Limits and times -------------------------------------------------------

// Senders hold back while some normally reading receiver of their room is
// this far behind: the checker reads on one thread, and a server that
// outruns it would otherwise cut readers off that do nothing wrong.
constexpr long LAG_LIMIT_BYTES = 256 * 1024;

// The server cuts a receiver off when the delivery lines pending for it would
// pass this bound. A receiver may only be dropped by the server when at least
// this much, less CUT_OFF_SLACK, was addressed to it and not yet read. The
// slack covers lines swept while its join was on the way, which are counted
// for it only from the join on.
constexpr long CUT_OFF_BYTES = 8L * 1024 * 1024;
constexpr long CUT_OFF_SLACK = 256 * 1024;

// Receive buffer of a slow reader (the kernel doubles it).
constexpr int SLOW_READER_BUFFER = 64 * 1024;

// Times below are for a release build; they are multiplied by the timeout
// scale, which is larger for the slower sanitizer builds.
constexpr double REPLY_TIMEOUT_S = 20;     // a reading client waits for a reply
constexpr double CONNECT_TIMEOUT_S = 20;   // connect on loopback, backlog full
constexpr double PROBE_INTERVAL_S = 2;     // how often the server is asked to answer
constexpr double PROBE_TIMEOUT_S = 10;     // and how long it may take
constexpr double QUIET_PERIOD_S = 1.5;     // no delivery for this long: drained
constexpr double DRAIN_TIMEOUT_S = 30;     // bound on draining at a round's end
constexpr double FINISH_TIMEOUT_S = 30;    // bound on senders finishing their replies
constexpr double RELEASE_TIMEOUT_S = 15;   // descriptors and threads back to baseline
constexpr double FLUSH_TIMEOUT_S = 1;      // a close waits this long for its bytes to go
constexpr double SAMPLE_INTERVAL_S = 0.2;  // /proc sampling of the server

// Resident memory after a round's clients have all gone, judged only in a
// build without a sanitizer. glibc keeps the memory freed by hundreds of
// threads in their arenas: at a quiet point after a 3-minute run the server
// held 349 KiB in use of 22 MiB taken from the system, and malloc_trim gave
// back only 2 MiB of it. So resident memory does not come back to the fresh
// baseline; it stays near the peak working set, which itself varies with
// what a round did (a receiver that never reads holds megabytes while it
// lives). What a leak adds instead grows with every round of the same load.
// So from the third quiet point on, each may exceed the one before by at
// most RSS_GROWTH_KIB plus a tenth of the peak's excess over the baseline;
// the first two rounds warm the allocator up. A leak of one byte per
// delivery or of one connection buffer per connection passes this in a
// long run.
constexpr long RSS_GROWTH_KIB = 16 * 1024;

constexpr int MAX_FAILURE_REPORTS = 30;

#ifndef SOAK_TIMEOUT_SCALE
#define SOAK_TIMEOUT_SCALE 1
#endif
#ifndef SOAK_CHECK_RSS
#define SOAK_CHECK_RSS 1
#endif
#ifndef SOAK_DEFAULT_CONNECTIONS
#define SOAK_DEFAULT_CONNECTIONS 300
#endif

// ---- Settings ---------------------------------------------------------------

struct Settings {
    double duration_s = 75;
    double round_s = 25;
    int connections = SOAK_DEFAULT_CONNECTIONS;  // concurrent clients aimed at
    long max_opened = 10'000'000;                // bound on connections opened
    uint64_t seed = 0;
    std::string server_path;
    int port = -1;
    pid_t pid = -1;
    double timeout_scale = SOAK_TIMEOUT_SCALE;
    bool check_rss = SOAK_CHECK_RSS != 0;
    bool verbose = false;
};

// ---- Names and rooms --------------------------------------------------------

// Login names: shared by senders and receivers so that a person's two
// connections meet, differing in case, and one ending in the colon a login
// may carry ("bob:" is not "bob").
const char* const NAMES[] = {"alice", "bob", "carol", "dave", "Alice", "bob:", "e7"};
// Recipients of senduser: the names above that are valid names, and one
// that nobody uses.
const char* const TARGETS[] = {"alice", "bob", "carol", "dave", "Alice", "e7", "nobody"};
// Rooms: two that differ in case only, and the room whose name is empty.
const char* const ROOMS[] = {"lobby", "Lobby", "r1", "r2", "r3", ""};

// ---- Records ----------------------------------------------------------------

enum class Role { SENDER, RECEIVER, DRIVE_BY, PROBE };
enum class Reading { NORMAL, SLOW, NEVER };
enum class Ending {
    STAY,
    QUIT,
    CLOSE,
    RESET,
    CLOSE_MID_LINE,
    RESET_MID_LINE,
    HALF_CLOSE,
    HALF_CLOSE_MID_LINE
};

// One sendall or senduser line that the model says the server carries out.
struct Send {
    int client = -1;  // the sender
    int pos = -1;     // its place among the sender's sends
    int room = -1;
    SendKind kind = SendKind::NONE;
    std::string sender_name;
    std::string target;
    std::string text;
    uint32_t line_bytes = 0;  // the delivery line on the wire
    uint64_t t_issue = 0;     // last byte written; 0 while not written whole
    uint64_t t_done = 0;      // reply read; 0 while not (or never)
};

// One line as the server will read it, from the bytes one client wrote.
struct Piece {
    uint64_t start = 0;  // stream offsets of its first byte and past its last
    uint64_t end = 0;
    std::string raw;
    SessionModel before;  // the server's state for the connection before it
    Outcome outcome;
    int send = -1;
    bool written = false;
};

struct Client {
    int id = -1;
    int fd = -1;
    Role role = Role::SENDER;
    Reading reading = Reading::NORMAL;
    Ending ending = Ending::CLOSE;
    int drive_by_kind = 0;

    bool connecting = true;
    bool closed = false;      // our descriptor is closed
    bool write_shut = false;  // we half-closed
    bool peer_ended = false;  // the server closed or reset
    bool finishing = false;   // no more requests; ending once answered
    bool close_pending = false;
    bool failed = false;        // a check failed; no further checks
    bool stop_writing = false;  // the server has closed: writes would fail
    uint32_t epoll_mask = 0;

    SessionModel model;
    soak::LineCutter cutter;
    std::string out;  // generated, not yet written (from out_offset on)
    std::size_t out_offset = 0;
    uint64_t generated = 0;
    uint64_t written = 0;
    std::deque<Piece> pieces;
    std::string in;  // a line read in part

    Clock::time_point born;
    Clock::time_point end_at;
    Clock::time_point close_deadline;
    Clock::time_point waiting_since;  // oldest unanswered line written
    int batches_left = 0;
    bool chatty = false;
    bool half_close_pending = false;  // shut our side once the bytes are out
    bool reset_on_close = false;
    bool checked = false;     // its deliveries were judged at the end
    std::string deferred;     // written once the login is answered
    int awaiting = 0;         // lines emitted whose reply is due
    bool tail_taken = false;  // the bytes after the last whole line are judged

    // Sender.
    std::vector<int> sends;
    std::size_t issued = 0;  // sends[0, issued) are written whole

    // Receiver.
    int room = -1;
    bool joined = false;  // its join line is written and valid
    bool welcomed = false;
    uint64_t t_join_sent = 0;
    uint64_t t_welcome = 0;
    uint64_t horizon = 0;  // greatest t_issue among deliveries read
    long owed_bytes = 0;   // delivery bytes possibly queued for it since its join
    long read_bytes = 0;
    std::unordered_map<int, int> last_pos;  // sender -> last place read
    Clock::time_point last_delivery;
};

struct Stats {
    long opened = 0;
    long requests = 0;
    long lines_written = 0;
    long deliveries = 0;
    long faults = 0;
    long lost = 0;
    long duplicated = 0;
    long unexpected = 0;
    long bad_replies = 0;
    long cut_offs = 0;
    long probes = 0;
    int peak_descriptors = 0;
    int peak_threads = 0;
    long peak_rss_kib = 0;
    int rounds = 0;
};

// ---- The run ----------------------------------------------------------------

class Soak {
  public:
    Soak(const Settings& settings, soak::ServerProcess& server)
        : m_settings(settings), m_server(server), m_rng(settings.seed) {}

    int run();

  private:
    double scaled(double seconds) const { return seconds * m_settings.timeout_scale; }
    static Clock::duration secs(double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }
    uint64_t tick() { return ++m_now_event; }

    // Randomness.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    double uniform_real(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(m_rng);
    }
    bool chance(double p) { return uniform_real(0, 1) < p; }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[uniform(0, static_cast<int>(N) - 1)];
    }

    // Failures.
    void fail(Client* c, const std::string& what);
    std::string describe(const Client& r, const Send& s) const;

    // Rounds.
    void loop_once();
    bool run_round(Clock::time_point round_end);
    void reset_round();
    bool wait_for_baseline(const char* when);
    void sample_server();
    bool server_check();

    // Clients.
    Client* spawn(Role role);
    void spawn_receiver(Client* c);
    void spawn_sender(Client* c);
    void spawn_drive_by(Client* c);
    void spawn_probe(Client* c);
    void step(Client* c);
    void step_sender(Client* c);
    void step_receiver(Client* c);
    void begin_ending(Client* c);
    void finish_close(Client* c, bool reset);
    void half_close(Client* c);
    void schedule(Client* c, Clock::time_point when);
    void update_interest(Client* c);

    // Bytes.
    void emit(Client* c, const std::string& bytes);
    void on_writable(Client* c);
    void mark_written(Client* c);
    void tail_on_close(Client* c, bool definite);
    void on_readable(Client* c, std::size_t limit);
    void on_line(Client* c, const std::string& line);
    void on_reply(Client* c, const std::string& line);
    void on_delivery(Client* c, const std::string& line);
    void on_peer_end(Client* c, const char* how);

    // Sends and receivers.
    int register_send(Client* c, const Outcome& outcome);
    void issue(int send_id, uint64_t when);
    int room_index(const std::string& name);
    static bool addressed(const Send& s, const Client& r) {
        if (s.kind == SendKind::ALL) return s.sender_name != r.model.name();
        return s.target == r.model.name();
    }
    long room_lag(int room) const;
    void check_receiver(Client* r, uint64_t horizon, const char* when);
    void leave_room_list(Client* c);

    // Request texts.
    std::string marked_text(bool allow_colons, int max_body);
    std::string eol();
    std::string sender_batch(Client* c, int count);
    std::string random_request(Client* c);
    std::string junk_line();
    std::string overlong_line(Client* c);
    std::string partial_line(Client* c);

    const Settings& m_settings;
    soak::ServerProcess& m_server;
    std::mt19937_64 m_rng;
    Stats m_stats;
    int m_failures = 0;
    uint64_t m_now_event = 0;
    uint64_t m_next_marker = 1;

    int m_epoll = -1;
    std::vector<std::unique_ptr<Client>> m_clients;  // this round's, by id
    int m_live = 0;
    bool m_spawning = true;
    using Timer = std::pair<Clock::time_point, int>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> m_timers;
    std::vector<Clock::time_point> m_wake;  // by client id: the one wake that counts

    std::vector<Send> m_sends;
    std::unordered_map<uint64_t, int> m_by_marker;
    std::map<std::string, int> m_room_ids;
    std::vector<std::string> m_room_names;
    std::vector<std::vector<int>> m_room_sends;      // by room, in t_issue order
    std::vector<std::vector<int>> m_room_receivers;  // by room, joined and open

    soak::ProcStats m_baseline;
    std::vector<long> m_quiet_rss;
    Clock::time_point m_last_sample;
    Clock::time_point m_next_probe;
};

// What the checker knew of a receiver and a send, for a failure report.
std::string Soak::describe(const Client& r, const Send& s) const {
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
    for (const unsigned char ch : bytes) {
        if (ch >= 32 && ch < 127 && ch != '\\') {
            out.push_back(static_cast<char>(ch));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", ch);
            out += buf;
        }
    }
    return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

std::string seconds_text(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f s", seconds);
    return buf;
}

// ---- Texts ------------------------------------------------------------------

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
        fill_to(soak::LINE_LIMIT);  // 255 bytes, then a line feed alone: an empty line
        return line + "\n";
    }
    if (kind == 1) {
        fill_to(soak::LINE_LIMIT - 1);  // 254 bytes and the line feed: exactly one line
        return line + "\n";
    }
    if (kind == 2) {
        fill_to(static_cast<std::size_t>(uniform(256, 900)));
        return line + "\n";
    }
    fill_to(soak::LINE_LIMIT);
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

// ---- Sends ------------------------------------------------------------------

int Soak::room_index(const std::string& name) {
    const auto found = m_room_ids.find(name);
    if (found != m_room_ids.end()) return found->second;
    const int id = static_cast<int>(m_room_names.size());
    m_room_ids.emplace(name, id);
    m_room_names.push_back(name);
    m_room_sends.emplace_back();
    m_room_receivers.emplace_back();
    return id;
}

// Records a send the model predicts; its marker ties deliveries back to it.
int Soak::register_send(Client* c, const Outcome& outcome) {
    const std::size_t open = outcome.text.find('~');
    const std::size_t close = open == std::string::npos ? open : outcome.text.find('~', open + 1);
    if (open == std::string::npos || close == std::string::npos) {
        throw std::logic_error("soak generated a send without a marker: " + shown(outcome.text));
    }
    const uint64_t marker = std::strtoull(outcome.text.c_str() + open + 1, nullptr, 10);
    Send s;
    s.client = c->id;
    s.pos = static_cast<int>(c->sends.size());
    s.room = room_index(outcome.room);
    s.kind = outcome.send;
    s.sender_name = c->model.name();
    s.target = outcome.target;
    s.text = outcome.text;
    s.line_bytes = static_cast<uint32_t>(std::strlen("delivery:") + outcome.room.size() + 1 +
                                         s.sender_name.size() + 1 + s.text.size() + 1);
    const int id = static_cast<int>(m_sends.size());
    m_sends.push_back(std::move(s));
    m_by_marker[marker] = id;  // a line cut short takes its marker over
    c->sends.push_back(id);
    return id;
}

void Soak::issue(int send_id, uint64_t when) {
    Send& s = m_sends[static_cast<std::size_t>(send_id)];
    s.t_issue = when;
    Client* sender = m_clients[static_cast<std::size_t>(s.client)].get();
    sender->issued = static_cast<std::size_t>(s.pos) + 1;
    m_room_sends[static_cast<std::size_t>(s.room)].push_back(send_id);
    for (const int rid : m_room_receivers[static_cast<std::size_t>(s.room)]) {
        Client* r = m_clients[static_cast<std::size_t>(rid)].get();
        if (addressed(s, *r)) r->owed_bytes += s.line_bytes;
    }
}

long Soak::room_lag(int room) const {
    long lag = 0;
    for (const int rid : m_room_receivers[static_cast<std::size_t>(room)]) {
        const Client* r = m_clients[static_cast<std::size_t>(rid)].get();
        if (r->reading == Reading::NORMAL && !r->write_shut) {
            lag = std::max(lag, r->owed_bytes - r->read_bytes);
        }
    }
    return lag;
}

void Soak::leave_room_list(Client* c) {
    if (!c->joined) return;
    auto& list = m_room_receivers[static_cast<std::size_t>(c->room)];
    list.erase(std::remove(list.begin(), list.end(), c->id), list.end());
    c->joined = false;
}

// Every send addressed to r, issued after its welcome, whose sweep is known
// to have ended before `horizon`, must have been read by r.
void Soak::check_receiver(Client* r, uint64_t horizon, const char* when) {
    if (!r->welcomed || r->failed) return;
    const auto& list = m_room_sends[static_cast<std::size_t>(r->room)];
    auto first = std::upper_bound(list.begin(), list.end(), r->t_welcome, [&](uint64_t t, int id) {
        return t < m_sends[static_cast<std::size_t>(id)].t_issue;
    });
    for (auto it = first; it != list.end(); ++it) {
        const Send& s = m_sends[static_cast<std::size_t>(*it)];
        if (s.t_done == 0 || s.t_done >= horizon || !addressed(s, *r)) continue;
        const auto seen = r->last_pos.find(s.client);
        if (seen == r->last_pos.end() || seen->second < s.pos) {
            ++m_stats.lost;
            fail(r, std::string("delivery lost (") + when + "): " +
                        shown(m_room_names[static_cast<std::size_t>(s.room)] + ":" + s.sender_name +
                              ":" + s.text) +
                        describe(*r, s));
            return;  // one report per receiver is enough
        }
    }
}

// ---- Client life ------------------------------------------------------------

Client* Soak::spawn(Role role) {
    auto owned = std::make_unique<Client>();
    Client* c = owned.get();
    c->id = static_cast<int>(m_clients.size());
    c->role = role;
    m_clients.push_back(std::move(owned));
    m_wake.push_back(Clock::time_point::max());
    c->born = Clock::now();
    c->end_at = Clock::time_point::max();
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    switch (role) {
        case Role::RECEIVER:
            spawn_receiver(c);
            break;
        case Role::SENDER:
            spawn_sender(c);
            break;
        case Role::DRIVE_BY:
            spawn_drive_by(c);
            break;
        case Role::PROBE:
            spawn_probe(c);
            break;
    }
    if (c->reading == Reading::SLOW) {
        // A bounded buffer, so that what a slow reader leaves unread piles up
        // in the server's queue rather than in our kernel; not much smaller,
        // or the connection itself crawls when the reader catches up.
        setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &SLOW_READER_BUFFER, sizeof(SLOW_READER_BUFFER));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(m_server.port()));
    if (connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
        errno != EINPROGRESS) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    ++m_stats.opened;
    ++m_live;
    c->close_deadline = Clock::now() + secs(scaled(CONNECT_TIMEOUT_S));
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(c->id);
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, c->fd, &ev);
    c->epoll_mask = EPOLLOUT;
    return c;
}

void Soak::spawn_receiver(Client* c) {
    const int mode = uniform(0, 99);
    c->reading = mode < 70 ? Reading::NORMAL : mode < 85 ? Reading::SLOW : Reading::NEVER;
    static const Ending endings[] = {Ending::STAY,
                                     Ending::STAY,
                                     Ending::STAY,
                                     Ending::CLOSE,
                                     Ending::CLOSE,
                                     Ending::RESET,
                                     Ending::RESET,
                                     Ending::HALF_CLOSE,
                                     Ending::CLOSE_MID_LINE,
                                     Ending::RESET_MID_LINE,
                                     Ending::HALF_CLOSE_MID_LINE};
    c->ending = pick(endings);
    if (c->ending != Ending::STAY)
        c->end_at = c->born + secs(uniform_real(0.05, m_settings.round_s));
    c->chatty = chance(0.1);
    const std::string login = "rlogin:" + std::string(pick(NAMES)) + eol();
    std::string join = "join:" + std::string(pick(ROOMS)) + eol();
    if (chance(0.08)) {
        ++m_stats.faults;
        static const char* const bad_joins[] = {"leave:lobby\n", ":lobby\n",     "join:a-b\n",
                                                "Join:lobby\n",  "join lobby\n", "join:a:b\n"};
        join = pick(bad_joins);
    }
    if (c->reading == Reading::NEVER || chance(0.5)) {
        emit(c, login + join);  // at once: the join waits in the server's buffer
    } else {
        emit(c, login);
        c->deferred = join;
    }
}

void Soak::spawn_sender(Client* c) {
    const int mode = uniform(0, 99);
    c->reading = mode < 80 ? Reading::NORMAL : mode < 90 ? Reading::SLOW : Reading::NEVER;
    if (c->reading == Reading::NEVER) {
        static const Ending endings[] = {Ending::CLOSE, Ending::RESET, Ending::CLOSE_MID_LINE,
                                         Ending::RESET_MID_LINE};
        c->ending = pick(endings);
        c->batches_left = uniform(1, 30);
    } else {
        static const Ending endings[] = {Ending::STAY,           Ending::QUIT,
                                         Ending::QUIT,           Ending::QUIT,
                                         Ending::CLOSE,          Ending::RESET,
                                         Ending::CLOSE_MID_LINE, Ending::RESET_MID_LINE,
                                         Ending::HALF_CLOSE,     Ending::HALF_CLOSE_MID_LINE};
        c->ending = pick(endings);
        c->batches_left = c->ending == Ending::STAY ? 1 << 30 : uniform(1, 300);
    }
    if (c->ending != Ending::STAY)
        c->end_at = c->born + secs(uniform_real(0.05, m_settings.round_s));
    std::string first = "slogin:" + std::string(pick(NAMES)) + eol();
    if (chance(0.7)) first += "join:" + std::string(pick(ROOMS)) + eol();
    emit(c, first);
}

// Connections that end before or right after their login, the most common
// way for a peer to misbehave.
void Soak::spawn_drive_by(Client* c) {
    ++m_stats.faults;
    c->reading = Reading::NORMAL;
    c->ending = chance(0.5) ? Ending::CLOSE : Ending::RESET;
    c->drive_by_kind = uniform(0, 8);
    static const std::string bad_logins[] = {"slogin:\n",
                                             "rlogin:a b\n",
                                             "rlogin:a:b\n",
                                             "xlogin:alice\n",
                                             "RLOGIN:alice\n",
                                             "rlogin alice\n",
                                             "slogin::alice\n",
                                             ":alice\n",
                                             std::string("rlogin:al\0ice\n", 14),
                                             "slogin:alice::\n",
                                             "\n",
                                             std::string("\0slogin:x\n", 10)};
    switch (c->drive_by_kind) {
        case 0:
        case 1:
            break;  // nothing at all
        case 2:
        case 3:
            emit(c, chance(0.5) ? "rlog" : "slogin:al");
            break;
        case 4:
            emit(c, pick(bad_logins));
            break;
        case 5:
            emit(c, "slogin:" + std::string(pick(NAMES)) + "\n");
            break;
        case 6:
            emit(c, "slogin:" + std::string(pick(NAMES)) + "\nquit:bye\n");
            break;
        case 7:
            emit(c, "rlogin:" + std::string(pick(NAMES)) + "\nJoin:lobby\n");
            break;
        default:
            emit(c, "rlogin:" + std::string(300, 'a') + "\n");
            break;  // cut in two
    }
}

// A request the server must answer promptly: the proof that it is alive and
// serving while the load runs.
void Soak::spawn_probe(Client* c) {
    ++m_stats.probes;
    c->reading = Reading::NORMAL;
    c->ending = Ending::QUIT;
    c->end_at = c->born + secs(scaled(PROBE_TIMEOUT_S));
    emit(c, "slogin:probe\njoin:probe\nsendall:" + marked_text(false, 8) + "\nquit:bye\n");
}

void Soak::schedule(Client* c, Clock::time_point when) {
    m_wake[static_cast<std::size_t>(c->id)] = when;
    m_timers.emplace(when, c->id);
}

void Soak::update_interest(Client* c) {
    if (c->closed) return;
    uint32_t mask = 0;
    if (c->connecting || (c->out_offset < c->out.size() && !c->stop_writing)) mask |= EPOLLOUT;
    if (!c->connecting && !c->peer_ended && c->reading == Reading::NORMAL) mask |= EPOLLIN;
    if (mask == c->epoll_mask) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u32 = static_cast<uint32_t>(c->id);
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, c->fd, &ev);
    c->epoll_mask = mask;
}

void Soak::step(Client* c) {
    if (c->closed) return;
    if (c->failed) {
        finish_close(c, true);
        return;
    }
    const auto now = Clock::now();
    if (c->connecting) {
        if (now >= c->close_deadline) {
            fail(c, "connect did not complete");
            finish_close(c, true);
        } else {
            schedule(c, c->close_deadline);
        }
        return;
    }
    if (c->close_pending) {
        if (c->out_offset >= c->out.size() || c->stop_writing || now >= c->close_deadline) {
            finish_close(c, c->reset_on_close);
        } else {
            schedule(c, c->close_deadline);
        }
        return;
    }
    if (c->half_close_pending) {
        if (c->out_offset >= c->out.size() || c->stop_writing) {
            half_close(c);
        } else {
            schedule(c, now + secs(0.01));
        }
        return;
    }
    switch (c->role) {
        case Role::SENDER:
            step_sender(c);
            break;
        case Role::RECEIVER:
            step_receiver(c);
            break;
        case Role::DRIVE_BY:
            if (c->drive_by_kind <= 3 ||
                (c->awaiting == 0 && c->model.phase() != SessionModel::Phase::ENDED)) {
                begin_ending(c);
            }
            break;
        case Role::PROBE:
            if (!c->closed && now >= c->end_at) {
                fail(c, "the server did not answer a probe within " +
                            seconds_text(scaled(PROBE_TIMEOUT_S)));
                finish_close(c, true);
            } else {
                schedule(c, c->end_at);
            }
            break;
    }
}

void Soak::step_sender(Client* c) {
    const auto now = Clock::now();
    if (c->write_shut) return;
    if (c->reading == Reading::SLOW) {
        on_readable(c, static_cast<std::size_t>(uniform(16, 256)));
        if (c->closed) return;
        schedule(c, now + secs(uniform_real(0.005, 0.05)));
    }
    const bool waiting = c->reading != Reading::NEVER && c->awaiting > 0;
    if (c->finishing) {
        if (!waiting && c->model.phase() != SessionModel::Phase::ENDED) begin_ending(c);
        return;
    }
    if (waiting) return;  // the reply reschedules it
    if (now >= c->end_at || c->batches_left <= 0 ||
        c->model.phase() != SessionModel::Phase::SENDER) {
        begin_ending(c);
        return;
    }
    if (c->model.in_room() && room_lag(room_index(c->model.room())) > LAG_LIMIT_BYTES) {
        schedule(c, now + secs(0.003));
        return;
    }
    --c->batches_left;
    emit(c, sender_batch(c, uniform(1, c->reading == Reading::NEVER ? 8 : 4)));
    if (c->reading == Reading::NEVER || c->awaiting == 0) {
        schedule(c, now + secs(uniform_real(0, 0.015)));
    }
}

void Soak::step_receiver(Client* c) {
    const auto now = Clock::now();
    Clock::time_point next = c->finishing ? Clock::time_point::max() : c->end_at;
    if (c->reading == Reading::SLOW) {
        on_readable(c, static_cast<std::size_t>(uniform(256, 2048)));
        if (c->closed) return;
        next = std::min(next, now + secs(uniform_real(0.02, 0.08)));
    }
    if (c->chatty && c->welcomed && !c->write_shut && chance(0.3)) {
        // Bytes after the join: the server must read and drop them.
        emit(c, chance(0.5) ? "sendall:" + marked_text(true, 10) + "\n" : junk_line());
        next = std::min(next, now + secs(0.3));
    }
    if (!c->finishing && now >= c->end_at) {
        begin_ending(c);
        return;
    }
    if (next != Clock::time_point::max()) schedule(c, next);
}

// Starts the way this client goes away.
void Soak::begin_ending(Client* c) {
    if (c->closed || c->close_pending || c->half_close_pending) return;
    c->finishing = true;
    const auto now = Clock::now();
    c->close_deadline = now + secs(scaled(FLUSH_TIMEOUT_S));
    Ending ending = c->ending;
    if (ending == Ending::STAY) ending = c->role == Role::SENDER ? Ending::QUIT : Ending::CLOSE;
    if (ending == Ending::QUIT && c->model.phase() != SessionModel::Phase::SENDER)
        ending = Ending::CLOSE;
    switch (ending) {
        case Ending::QUIT: {
            static const char* const payloads[] = {"bye", "", "see you"};
            emit(c, "quit:" + std::string(pick(payloads)) + eol());
            return;  // the reply and the end of the stream follow
        }
        case Ending::CLOSE_MID_LINE:
        case Ending::RESET_MID_LINE:
        case Ending::HALF_CLOSE_MID_LINE:
            emit(c, partial_line(c));
            break;
        default:
            if (c->role != Role::PROBE && c->role != Role::DRIVE_BY) ++m_stats.faults;
            break;
    }
    if (ending == Ending::HALF_CLOSE || ending == Ending::HALF_CLOSE_MID_LINE) {
        c->half_close_pending = true;
    } else {
        c->close_pending = true;
        c->reset_on_close = ending == Ending::RESET || ending == Ending::RESET_MID_LINE;
    }
    step(c);
}

void Soak::half_close(Client* c) {
    c->half_close_pending = false;
    c->finishing = true;
    shutdown(c->fd, SHUT_WR);
    c->write_shut = true;
    tail_on_close(c, true);
    // The server reads the end of the stream: a sender's handler ends after
    // its last replies; a receiver's at its next idle check.
    if (c->reading != Reading::NORMAL) {
        c->reading = Reading::NORMAL;
    }
    update_interest(c);
}

void Soak::finish_close(Client* c, bool reset) {
    if (c->closed) return;
    if (!c->connecting) tail_on_close(c, false);
    if (c->role == Role::RECEIVER && !c->checked) check_receiver(c, c->horizon, "at its close");
    leave_room_list(c);
    if (reset) {
        const linger hard{1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    close(c->fd);
    c->fd = -1;
    c->closed = true;
    --m_live;
}

// ---- Bytes ------------------------------------------------------------------

void Soak::emit(Client* c, const std::string& bytes) {
    if (c->closed || c->write_shut || c->stop_writing || bytes.empty()) return;
    const std::vector<std::string> lines = c->cutter.feed(bytes);
    std::size_t line_bytes = 0;
    for (const std::string& line : lines) line_bytes += line.size();
    uint64_t start = c->generated + bytes.size() - c->cutter.partial().size() - line_bytes;
    for (const std::string& line : lines) {
        Piece piece;
        piece.start = start;
        piece.end = start + line.size();
        start = piece.end;
        piece.raw = line;
        piece.before = c->model;
        piece.outcome = c->model.on_line(line);
        if (piece.outcome.send != SendKind::NONE) piece.send = register_send(c, piece.outcome);
        if (piece.outcome.has_reply) ++c->awaiting;
        if (c->role == Role::SENDER) ++m_stats.requests;
        c->pieces.push_back(std::move(piece));
    }
    c->out += bytes;
    c->generated += bytes.size();
    if (!c->connecting) on_writable(c);
}

void Soak::on_writable(Client* c) {
    if (c->closed) return;
    if (c->connecting) {
        int error = 0;
        socklen_t len = sizeof(error);
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            fail(c, std::string("connect failed: ") + std::strerror(error));
            c->connecting = false;
            finish_close(c, true);
            return;
        }
        c->connecting = false;
        schedule(c, Clock::now());
    }
    while (c->out_offset < c->out.size() && !c->stop_writing) {
        const ssize_t n =
            send(c->fd, c->out.data() + c->out_offset, c->out.size() - c->out_offset, MSG_NOSIGNAL);
        if (n > 0) {
            c->out_offset += static_cast<std::size_t>(n);
            c->written += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        c->stop_writing = true;  // the server has closed; what it read is what counts
    }
    if (c->out_offset == c->out.size()) {
        c->out.clear();
        c->out_offset = 0;
    } else if (c->out_offset > 65536) {
        c->out.erase(0, c->out_offset);
        c->out_offset = 0;
    }
    mark_written(c);
    if ((c->close_pending || c->half_close_pending) &&
        (c->out_offset >= c->out.size() || c->stop_writing)) {
        step(c);
        if (c->closed) return;
    }
    update_interest(c);
}

// Lines written whole have reached the server: stamp them.
void Soak::mark_written(Client* c) {
    for (Piece& piece : c->pieces) {
        if (piece.written) continue;
        if (piece.end > c->written) break;
        piece.written = true;
        const uint64_t t = tick();
        ++m_stats.lines_written;
        if (piece.send >= 0) issue(piece.send, t);
        if (piece.outcome.receiver_joined) {
            c->room = room_index(piece.outcome.room);
            c->joined = true;
            c->t_join_sent = t;
            m_room_receivers[static_cast<std::size_t>(c->room)].push_back(c->id);
        }
        if (piece.outcome.has_reply && c->waiting_since == Clock::time_point()) {
            c->waiting_since = Clock::now();
        }
    }
    while (!c->pieces.empty() && c->pieces.front().written &&
           !c->pieces.front().outcome.has_reply) {
        c->pieces.pop_front();
    }
}

// The bytes written after the last whole line: at the end of the stream the
// server reads them as one more line. On a close or reset that line may or
// may not be carried out (the reset may discard it); after a half-close it
// is, and answered.
void Soak::tail_on_close(Client* c, bool definite) {
    if (c->tail_taken) return;
    c->tail_taken = true;
    const Piece* straddle = nullptr;
    for (const Piece& piece : c->pieces) {
        if (!piece.written) {
            straddle = &piece;
            break;
        }
    }
    std::string raw;
    SessionModel model = c->model;
    if (straddle != nullptr) {
        raw = straddle->raw.substr(0, static_cast<std::size_t>(c->written - straddle->start));
        model = straddle->before;
    } else {
        const uint64_t last_end = c->generated - c->cutter.partial().size();
        raw = c->cutter.partial().substr(0, static_cast<std::size_t>(c->written - last_end));
    }
    // Lines never written whole are never read; only the tail may be.
    c->sends.resize(c->issued);
    while (!c->pieces.empty() && !c->pieces.back().written) {
        if (c->pieces.back().outcome.has_reply) --c->awaiting;
        c->pieces.pop_back();
    }
    if (raw.empty()) return;
    Piece piece;
    piece.start = c->written - raw.size();
    piece.end = c->written;
    piece.raw = raw;
    piece.before = model;
    piece.outcome = model.on_line(raw);
    piece.written = true;
    if (piece.outcome.send != SendKind::NONE) {
        c->model = model;  // register_send reads the sender's name
        piece.send = register_send(c, piece.outcome);
        issue(piece.send, tick());
    }
    if (!definite) return;
    c->model = model;
    if (piece.outcome.has_reply) {
        ++c->awaiting;
        if (c->waiting_since == Clock::time_point()) c->waiting_since = Clock::now();
        c->pieces.push_back(std::move(piece));
    }
}

void Soak::on_readable(Client* c, std::size_t limit) {
    char buf[65536];
    std::size_t budget = limit;
    while (!c->closed && budget > 0) {
        const ssize_t n = recv(c->fd, buf, std::min(sizeof(buf), budget), 0);
        if (n > 0) {
            budget -= static_cast<std::size_t>(n);
            std::size_t from = 0;
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
                if (buf[i] != '\n') continue;
                c->in.append(buf + from, i - from);
                on_line(c, c->in);
                c->in.clear();
                from = i + 1;
                if (c->closed) return;
            }
            c->in.append(buf + from, static_cast<std::size_t>(n) - from);
            continue;
        }
        if (n == 0) {
            on_peer_end(c, "closed");
        } else if (errno == ECONNRESET || errno == EPIPE) {
            on_peer_end(c, "reset");
        } else if (errno != EAGAIN && errno != EINTR) {
            on_peer_end(c, std::strerror(errno));
        }
        return;
    }
}

void Soak::on_line(Client* c, const std::string& line) {
    tick();
    if (c->failed) return;
    if (c->role == Role::RECEIVER && c->welcomed) {
        on_delivery(c, line);
    } else {
        on_reply(c, line);
    }
}

void Soak::on_reply(Client* c, const std::string& line) {
    while (!c->pieces.empty() && c->pieces.front().written &&
           !c->pieces.front().outcome.has_reply) {
        c->pieces.pop_front();
    }
    if (c->pieces.empty() || !c->pieces.front().written) {
        ++m_stats.bad_replies;
        fail(c, "a line that answers nothing: " + shown(line));
        return;
    }
    Piece& piece = c->pieces.front();
    if (line != piece.outcome.reply) {
        ++m_stats.bad_replies;
        fail(c, "reply \"" + shown(line) + "\" where \"" + shown(piece.outcome.reply) +
                    "\" was due, to the line \"" + shown(piece.raw) + "\"");
        return;
    }
    if (piece.send >= 0) m_sends[static_cast<std::size_t>(piece.send)].t_done = m_now_event;
    if (piece.outcome.receiver_joined) {
        c->welcomed = true;
        c->t_welcome = m_now_event;
        c->last_delivery = Clock::now();
    }
    c->pieces.pop_front();
    --c->awaiting;
    c->waiting_since = Clock::time_point();
    for (const Piece& next : c->pieces) {
        if (next.written && next.outcome.has_reply) {
            c->waiting_since = Clock::now();
            break;
        }
    }
    if (!c->deferred.empty()) {
        const std::string join = std::move(c->deferred);
        c->deferred.clear();
        emit(c, join);
    }
    if (c->awaiting == 0 && !c->close_pending && !c->half_close_pending) schedule(c, Clock::now());
}

void Soak::on_delivery(Client* c, const std::string& line) {
    ++m_stats.deliveries;
    c->read_bytes += static_cast<long>(line.size() + 1);
    c->last_delivery = Clock::now();
    static const std::string prefix = "delivery:";
    const std::size_t open = line.find('~');
    const std::size_t close = open == std::string::npos ? open : line.find('~', open + 1);
    if (line.compare(0, prefix.size(), prefix) != 0 || close == std::string::npos) {
        ++m_stats.unexpected;
        fail(c, "a line on a receiver that is no delivery of ours: " + shown(line));
        return;
    }
    const auto found = m_by_marker.find(std::strtoull(line.c_str() + open + 1, nullptr, 10));
    if (found == m_by_marker.end()) {
        ++m_stats.unexpected;
        fail(c, "a delivery that nobody sent: " + shown(line));
        return;
    }
    const Send& s = m_sends[static_cast<std::size_t>(found->second)];
    const std::string& room = m_room_names[static_cast<std::size_t>(s.room)];
    const std::string expected = prefix + room + ":" + s.sender_name + ":" + s.text;
    std::string wrong;
    if (line != expected) {
        wrong = "it should read \"" + shown(expected) + "\"";
    } else if (s.t_issue == 0) {
        wrong = "its line was never written whole";
    } else if (s.room != c->room) {
        wrong = "it belongs to another room";
    } else if (!addressed(s, *c)) {
        wrong = "it is not addressed to this receiver's name";
    } else if (s.t_done != 0 && s.t_done < c->t_join_sent) {
        wrong = "it was answered before this receiver sent its join";
    }
    if (!wrong.empty()) {
        ++m_stats.unexpected;
        fail(c, "delivery \"" + shown(line) + "\": " + wrong);
        return;
    }
    int& last = c->last_pos.try_emplace(s.client, -1).first->second;
    if (s.pos <= last) {
        ++m_stats.duplicated;
        fail(c, "delivery \"" + shown(line) + "\" came again or out of its sender's order");
        return;
    }
    // Every earlier line of the same sender was swept before this one.
    const Client* sender = m_clients[static_cast<std::size_t>(s.client)].get();
    for (int p = last + 1; p < s.pos; ++p) {
        const Send& earlier =
            m_sends[static_cast<std::size_t>(sender->sends[static_cast<std::size_t>(p)])];
        if (earlier.room == c->room && earlier.t_issue > c->t_welcome && addressed(earlier, *c)) {
            ++m_stats.lost;
            fail(c, "delivery \"" + shown(expected) + "\" arrived, but not the earlier \"" +
                        shown(room + ":" + earlier.sender_name + ":" + earlier.text) + "\"" +
                        describe(*c, earlier));
            return;
        }
    }
    last = s.pos;
    c->horizon = std::max(c->horizon, s.t_issue);
}

// The server closed or reset the connection.
void Soak::on_peer_end(Client* c, const char* how) {
    c->peer_ended = true;
    if (!c->failed) {
        const bool delivering = c->model.phase() == SessionModel::Phase::RECEIVER_DELIVERING;
        if (c->role == Role::RECEIVER && delivering) {
            const long lag = c->owed_bytes - c->read_bytes;
            if (c->write_shut) {
                // Released after its half-close: the server saw the end of its stream.
            } else if (lag >= CUT_OFF_BYTES - CUT_OFF_SLACK) {
                ++m_stats.cut_offs;
            } else {
                fail(c, std::string("the server ended a receiver (") + how + ") that was only " +
                            std::to_string(lag) + " bytes behind");
            }
            check_receiver(c, c->horizon, "when the server ended it");
            c->checked = true;
        } else if (c->awaiting > 0) {
            ++m_stats.bad_replies;
            fail(c, std::string("the server ended the connection (") + how + ") with " +
                        std::to_string(c->awaiting) + " replies due");
        } else if (c->model.phase() != SessionModel::Phase::ENDED && !c->write_shut) {
            fail(c, std::string("the server ended the connection (") + how + ") unasked");
        }
    }
    finish_close(c, false);
}

// ---- Rounds -----------------------------------------------------------------

void Soak::sample_server() {
    m_server.pump_stderr();
    const auto stats = soak::read_proc_stats(m_server.pid());
    if (!stats) return;
    m_stats.peak_descriptors = std::max(m_stats.peak_descriptors, stats->descriptors);
    m_stats.peak_threads = std::max(m_stats.peak_threads, stats->threads);
    m_stats.peak_rss_kib = std::max(m_stats.peak_rss_kib, stats->resident_kib);
}

// False when the server has gone or reported a fault of its own.
bool Soak::server_check() {
    m_server.pump_stderr();
    static const char* const reports[] = {
        "AddressSanitizer", "ThreadSanitizer", "LeakSanitizer",
        "runtime error:",   "Assertion",       "terminate called"};
    for (const char* report : reports) {
        if (m_server.stderr_text().find(report) != std::string::npos) {
            fail(nullptr, std::string("the server reported \"") + report + "\":\n" +
                              m_server.stderr_text().substr(0, 4000));
            return false;
        }
    }
    if (!m_server.alive()) {
        fail(nullptr, "the server has gone: " + m_server.exit_description() + "\n" +
                          m_server.stderr_text().substr(0, 4000));
        return false;
    }
    return true;
}

// Runs the event loop once: due timers, then ready sockets.
void Soak::loop_once() {
    // Timers due now run once each; what they schedule runs next time round.
    const auto now = Clock::now();
    std::vector<int> due;
    while (!m_timers.empty() && m_timers.top().first <= now) {
        const Timer timer = m_timers.top();
        m_timers.pop();
        const auto id = static_cast<std::size_t>(timer.second);
        if (m_wake[id] != timer.first) continue;  // superseded
        m_wake[id] = Clock::time_point::max();
        due.push_back(timer.second);
    }
    for (const int id : due) step(m_clients[static_cast<std::size_t>(id)].get());
    int wait_ms = 5;
    if (!m_timers.empty()) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
            m_timers.top().first - Clock::now());
        wait_ms = static_cast<int>(std::max<long>(0, std::min<long>(5, until.count())));
    }
    epoll_event events[512];
    const int n = epoll_wait(m_epoll, events, 512, wait_ms);
    for (int i = 0; i < n; ++i) {
        Client* c = m_clients[events[i].data.u32].get();
        const uint32_t what = events[i].events;
        if (c->closed) continue;
        if (what & (EPOLLOUT | EPOLLERR)) on_writable(c);
        if (c->closed || !(what & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
        if (c->reading == Reading::NORMAL) {
            on_readable(c, 4 * 65536);
        } else if (what & (EPOLLHUP | EPOLLERR)) {
            on_peer_end(c, "hung up");
        }
    }
}

bool Soak::run_round(Clock::time_point round_end) {
    m_spawning = true;
    auto next_check = Clock::now();
    m_next_probe = Clock::now();
    while (Clock::now() < round_end) {
        const auto now = Clock::now();
        for (int burst = 0; burst < 20 && m_live < m_settings.connections &&
                            m_stats.opened < m_settings.max_opened;
             ++burst) {
            const int roll = uniform(0, 99);
            spawn(roll < 45 ? Role::RECEIVER : roll < 85 ? Role::SENDER : Role::DRIVE_BY);
        }
        if (now >= m_next_probe) {
            spawn(Role::PROBE);
            m_next_probe = now + secs(PROBE_INTERVAL_S);
        }
        loop_once();
        if (now >= next_check) {
            next_check = now + secs(SAMPLE_INTERVAL_S);
            if (m_settings.verbose) {
                std::fprintf(stderr, "chat_soak: live %d opened %ld requests %ld deliveries %ld\n",
                             m_live, m_stats.opened, m_stats.requests, m_stats.deliveries);
            }
            sample_server();
            if (!server_check()) return false;
            for (auto& owned : m_clients) {
                Client* c = owned.get();
                if (c->closed || c->failed || c->reading == Reading::NEVER) continue;
                if (c->waiting_since != Clock::time_point() &&
                    now - c->waiting_since > secs(scaled(REPLY_TIMEOUT_S))) {
                    ++m_stats.bad_replies;
                    fail(c, "no reply within " + seconds_text(scaled(REPLY_TIMEOUT_S)));
                    finish_close(c, true);
                }
            }
        }
    }

    // The round ends: every client finishes what it has begun.
    m_spawning = false;
    for (auto& owned : m_clients) {
        Client* c = owned.get();
        if (c->closed) continue;
        if (c->role == Role::SENDER) {
            c->finishing = true;
            if (c->reading != Reading::NORMAL) c->reading = Reading::NORMAL;
            update_interest(c);
            schedule(c, Clock::now());
        } else if (c->role == Role::RECEIVER) {
            if (c->reading == Reading::NEVER) {
                c->ending = chance(0.5) ? Ending::CLOSE : Ending::RESET;
                begin_ending(c);
            } else if (c->reading == Reading::SLOW) {
                c->reading = Reading::NORMAL;
                update_interest(c);
            }
            c->end_at = Clock::time_point::max();
        }
    }
    if (m_settings.verbose) std::fprintf(stderr, "chat_soak: finishing, live %d\n", m_live);
    const auto finish_deadline = Clock::now() + secs(scaled(FINISH_TIMEOUT_S));
    for (;;) {
        bool busy = false;
        for (auto& owned : m_clients) {
            if (!owned->closed && owned->role != Role::RECEIVER) busy = true;
        }
        if (!busy) break;
        if (Clock::now() >= finish_deadline) {
            for (auto& owned : m_clients) {
                if (!owned->closed && owned->role != Role::RECEIVER) {
                    fail(owned.get(), "did not finish at the end of the round");
                    finish_close(owned.get(), true);
                }
            }
            break;
        }
        loop_once();
        sample_server();
    }
    if (!server_check()) return false;

    if (m_settings.verbose) std::fprintf(stderr, "chat_soak: draining, live %d\n", m_live);
    // Drain: wait until no delivery has come for a while.
    const auto drain_deadline = Clock::now() + secs(scaled(DRAIN_TIMEOUT_S));
    for (;;) {
        Clock::time_point latest;
        for (auto& owned : m_clients) {
            if (!owned->closed && owned->role == Role::RECEIVER) {
                latest = std::max(latest, owned->last_delivery);
            }
        }
        if (Clock::now() - latest > secs(scaled(QUIET_PERIOD_S))) break;
        if (Clock::now() >= drain_deadline) {
            // Still delivering: what has not come yet is late, not lost.
            long behind = 0;
            for (auto& owned : m_clients) {
                const Client* r = owned.get();
                if (!r->closed && r->role == Role::RECEIVER) {
                    behind = std::max(behind, r->owed_bytes - r->read_bytes);
                }
            }
            fail(nullptr, "deliveries still arriving " + seconds_text(scaled(DRAIN_TIMEOUT_S)) +
                              " after the last request was answered (up to " +
                              std::to_string(behind) + " bytes behind)");
            return false;
        }
        loop_once();
    }
    for (auto& owned : m_clients) {
        Client* r = owned.get();
        if (r->closed || r->role != Role::RECEIVER) continue;
        check_receiver(r, r->write_shut ? r->horizon : UINT64_MAX, "at the end of the round");
        r->checked = true;
        const int how = uniform(0, 2);
        if (how == 2 && !r->write_shut) {
            shutdown(r->fd, SHUT_WR);  // half-closed in a quiet room: released on idle
            r->write_shut = true;
        }
        finish_close(r, how == 1);
    }
    return wait_for_baseline("after the round");
}

bool Soak::wait_for_baseline(const char* when) {
    const auto deadline = Clock::now() + secs(scaled(RELEASE_TIMEOUT_S));
    for (;;) {
        const auto stats = soak::read_proc_stats(m_server.pid());
        if (!server_check() || !stats) return false;
        if (stats->descriptors == m_baseline.descriptors && stats->threads == m_baseline.threads) {
            m_quiet_rss.push_back(stats->resident_kib);
            return true;
        }
        if (Clock::now() >= deadline) {
            fail(nullptr, std::string(when) + " the server still holds " +
                              std::to_string(stats->descriptors) + " descriptors and " +
                              std::to_string(stats->threads) + " threads after " +
                              seconds_text(scaled(RELEASE_TIMEOUT_S)) + " (baseline " +
                              std::to_string(m_baseline.descriptors) + " and " +
                              std::to_string(m_baseline.threads) + ")");
            return false;
        }
        usleep(50 * 1000);
    }
}

void Soak::reset_round() {
    m_clients.clear();
    m_wake.clear();
    m_timers = {};
    m_live = 0;
    m_sends.clear();
    m_sends.shrink_to_fit();
    m_by_marker.clear();
    m_room_ids.clear();
    m_room_names.clear();
    m_room_sends.clear();
    m_room_receivers.clear();
}

int Soak::run() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    const auto start = Clock::now();

    // Baseline: after one connection has come and gone, so that whatever the
    // server sets up on its first connection is counted in.
    spawn(Role::PROBE);
    while (m_live > 0 && Clock::now() - start < secs(scaled(PROBE_TIMEOUT_S) + 1)) loop_once();
    reset_round();
    {
        soak::ProcStats previous{};
        const auto deadline = Clock::now() + secs(scaled(RELEASE_TIMEOUT_S));
        for (;;) {
            const auto stats = soak::read_proc_stats(m_server.pid());
            if (!stats || !server_check()) return 1;
            if (stats->threads == previous.threads && stats->descriptors == previous.descriptors) {
                m_baseline = *stats;
                break;
            }
            if (Clock::now() >= deadline) {
                fail(nullptr, "the server never settled after its first connection");
                return 1;
            }
            previous = *stats;
            usleep(300 * 1000);
        }
    }

    const int rounds =
        std::max(1, static_cast<int>(m_settings.duration_s / m_settings.round_s + 0.5));
    const double round_length = m_settings.duration_s / rounds;
    const auto load_start = Clock::now();
    bool ok = true;
    for (int i = 0; i < rounds && ok; ++i) {
        ok = run_round(load_start + secs(round_length * (i + 1)));
        ++m_stats.rounds;
        reset_round();
        if (m_settings.verbose) {
            std::fprintf(stderr, "chat_soak: round %d done, %ld connections, %ld deliveries\n",
                         i + 1, m_stats.opened, m_stats.deliveries);
        }
    }

    long rss_end = m_quiet_rss.empty() ? 0 : m_quiet_rss.back();
    const long excess = std::max(0L, m_stats.peak_rss_kib - m_baseline.resident_kib);
    if (ok && m_settings.check_rss) {
        for (std::size_t i = 2; i < m_quiet_rss.size(); ++i) {
            if (m_quiet_rss[i] - m_quiet_rss[i - 1] > RSS_GROWTH_KIB + excess / 10) {
                fail(nullptr, "resident memory grows from round to round: " +
                                  std::to_string(m_quiet_rss[i - 1]) + " KiB after round " +
                                  std::to_string(i) + ", " + std::to_string(m_quiet_rss[i]) +
                                  " KiB after round " + std::to_string(i + 1) + " (baseline " +
                                  std::to_string(m_baseline.resident_kib) + " KiB, peak " +
                                  std::to_string(m_stats.peak_rss_kib) + " KiB)");
            }
        }
    }
    std::size_t cut_lines = 0;
    for (std::size_t at = 0; (at = m_server.stderr_text().find("cut off", at)) != std::string::npos;
         ++at) {
        ++cut_lines;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "chat_soak: %s in %.1f s (%d rounds): connections opened %ld, requests %ld, deliveries "
        "checked %ld, faults injected %ld, lost %ld, duplicated %ld, unexpected %ld, bad replies "
        "%ld, receivers cut off %ld (server reported %zu), probes %ld, peak descriptors %d, peak "
        "threads %d (baseline %d and %d), resident KiB baseline %ld peak %ld end %ld, seed %" PRIu64
        "\n",
        m_failures == 0 ? "PASS" : "FAIL", seconds, m_stats.rounds, m_stats.opened,
        m_stats.requests, m_stats.deliveries, m_stats.faults, m_stats.lost, m_stats.duplicated,
        m_stats.unexpected, m_stats.bad_replies, m_stats.cut_offs, cut_lines, m_stats.probes,
        m_stats.peak_descriptors, m_stats.peak_threads, m_baseline.descriptors, m_baseline.threads,
        m_baseline.resident_kib, m_stats.peak_rss_kib, rss_end, m_settings.seed);
    std::fflush(stdout);
    return m_failures == 0 ? 0 : 1;
}

void usage() {
    std::fputs(
        "usage: chat_soak [--duration SECONDS] [--round SECONDS] [--connections N]\n"
        "                 [--max-opened N] [--seed N] [--timeout-scale X] [--rss-check 0|1]\n"
        "                 [--server PATH | --port PORT --pid PID] [--verbose]\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
#ifdef CHATHUB_PATH
    settings.server_path = CHATHUB_PATH;
#endif
    settings.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--verbose") {
            settings.verbose = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--duration") {
            settings.duration_s = std::stod(value);
        } else if (arg == "--round") {
            settings.round_s = std::stod(value);
        } else if (arg == "--connections") {
            settings.connections = std::stoi(value);
        } else if (arg == "--max-opened") {
            settings.max_opened = std::stol(value);
        } else if (arg == "--seed") {
            settings.seed = std::stoull(value);
        } else if (arg == "--timeout-scale") {
            settings.timeout_scale = std::stod(value);
        } else if (arg == "--rss-check") {
            settings.check_rss = value != "0";
        } else if (arg == "--server") {
            settings.server_path = value;
        } else if (arg == "--port") {
            settings.port = std::stoi(value);
        } else if (arg == "--pid") {
            settings.pid = static_cast<pid_t>(std::stol(value));
        } else {
            usage();
            return 2;
        }
    }
    if (settings.duration_s <= 0 || settings.round_s <= 0 || settings.connections <= 0 ||
        (settings.port > 0) != (settings.pid > 0)) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    try {
        soak::ServerProcess server = settings.port > 0
                                         ? soak::ServerProcess::attach(settings.port, settings.pid)
                                         : soak::ServerProcess::start(settings.server_path, {});
        Soak run(settings, server);
        return run.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat_soak: %s\n", e.what());
        return 1;
    }
}
