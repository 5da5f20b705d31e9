// The records of the soak run: its limits and times, its settings, the
// names and rooms its clients use, and what it keeps of every client and
// every send (see chat_soak.cpp for what the run checks and why).
//
// Thread safety: none; everything here belongs to the run's one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "session_model.h"
#include "soak_tls.h"
#include "timeouts.h"

namespace soak {

using Clock = std::chrono::steady_clock;

// ---- Limits and times -------------------------------------------------------

// Senders hold back while some normally reading receiver of their room is
// this far behind: the checker reads on one thread, and a server that
// outruns it would otherwise cut readers off that do nothing wrong.
constexpr long LAG_LIMIT_BYTES = 256 * 1024;

// The server cuts a receiver off when the memory its pending deliveries hold
// would pass this bound, each counted as the server counts it (its line and
// the bookkeeping around it, MessageQueue::footprint: a short line holds
// three times its size). A receiver may only be dropped by the server when
// deliveries holding at least this much, less CUT_OFF_SLACK, were addressed
// to it and not yet read. The slack covers lines swept while its join was on
// the way, which are counted for it only from the join on.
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

// The share of clients that connect to the server's TLS port, where the
// build and the server have one: enough that every room holds TLS and plain
// members together, while the plain ones stay the most.
constexpr double DEFAULT_TLS_SHARE = 1.0 / 3;
// Of those, the share that offers TLS 1.2 only: the other record layer and
// close rules, the rest negotiate TLS 1.3.
constexpr double TLS12_SHARE = 0.25;

// A cluster run (--cluster): this many chathub servers joined through one
// Redis, each client on one of them. Two are enough for every road a line
// takes: to its own server's members, and through Redis to the other's.
constexpr int CLUSTER_SERVERS = 2;
// The reply to a chat line that reached its own server's members only; the
// other servers' members may get it or not.
inline const char* const CLUSTER_DOWN_REPLY =
    "err:message sent to this server only: cluster link down";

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
    double timeout_scale = test_support::TIMEOUT_SCALE;
    bool check_rss = SOAK_CHECK_RSS != 0;
    bool verbose = false;
    bool cluster = false;  // CLUSTER_SERVERS servers and a Redis
    // The share of clients that use TLS, and the CA their servers'
    // certificates chain to; 0 when the run has no TLS.
    double tls_share = DEFAULT_TLS_SHARE;
    std::string tls_ca;
};

// ---- Names and rooms --------------------------------------------------------

// Login names: shared by senders and receivers so that a person's two
// connections meet, differing in case, and one ending in the colon a login
// may carry ("bob:" is not "bob").
inline const char* const NAMES[] = {"alice", "bob", "carol", "dave", "Alice", "bob:", "e7"};
// Recipients of senduser: the names above that are valid names, and one
// that nobody uses.
inline const char* const TARGETS[] = {"alice", "bob", "carol", "dave", "Alice", "e7", "nobody"};
// Rooms: two that differ in case only, and the room whose name is empty.
inline const char* const ROOMS[] = {"lobby", "Lobby", "r1", "r2", "r3", ""};

// ---- Records ----------------------------------------------------------------

enum class Role { SENDER, RECEIVER, DRIVE_BY, PROBE };
// ANY: TLS by the run's share.
enum class Transport { ANY, PLAIN, TLS };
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
    uint32_t line_bytes = 0;   // the delivery line on the wire
    uint32_t held_bytes = 0;   // what the delivery holds in a receiver's queue
    uint64_t t_issue = 0;      // last byte written; 0 while not written whole
    uint64_t t_done = 0;       // reply read; 0 while not (or never)
    int server = 0;            // the sender's server
    bool unpublished = false;  // its reply said the cluster link was down
    bool tls = false;          // the sender spoke TLS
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
    int server = 0;  // index of the server it is connected to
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

    // TLS: the link while the descriptor is open; the handshake follows the
    // connect, and no byte is written before it is done.
    bool uses_tls = false;
    std::unique_ptr<TlsLink> tls;
    bool handshaking = false;
    bool leave_in_handshake = false;  // a drive-by that goes mid-handshake
    TlsLink::Want handshake_wants = TlsLink::Want::NOTHING;
    bool read_wants_write = false;  // a read waits for the socket to be writable
    bool write_wants_read = false;  // a write waits for it to be readable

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
    // The same among deliveries from another server, the only ones that
    // prove anything of other servers' lines (they came the same road).
    uint64_t remote_horizon = 0;
    long owed_bytes = 0;  // delivery bytes possibly queued for it since its join
    long read_bytes = 0;
    long owed_held = 0;  // the same deliveries' held_bytes, and those of the ones read
    long read_held = 0;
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
    long remote_deliveries = 0;  // from a sender on another server
    long unpublished = 0;        // lines answered CLUSTER_DOWN_REPLY
    long probes = 0;
    long tls_opened = 0;
    long tls12_opened = 0;
    long tls_handshakes = 0;
    long tls_deliveries = 0;      // read by TLS receivers
    long crossed_deliveries = 0;  // between a TLS and a plain client, either way
    long tls_ends_notified = 0;   // the server ended a TLS client with a close_notify
    long tls_ends_bare = 0;       // or without one
    long peak_descriptors = 0;
    long peak_threads = 0;
    long peak_rss_kib = 0;
    int rounds = 0;
};

}  // namespace soak
