/*
 * Drives many non-blocking connections from one thread with epoll, each Peer being a small state
 * machine. A peer goes from IDLE through CONNECTING, then TLS and the WebSocket upgrade if the
 * shape asks for them, then the protocol's login to READY; a sender then stays in AWAITING_REPLY
 * until it is FINISHED. The phases open, fanout and hold loop over poll_once, which passes input
 * through read_ready and take_frames to handle_frame, where a reply triggers the next request.
 * Errors end in fail, which keeps the counters right that the loops wait on. Only FanoutProgress
 * is shared between workers while they run.
 */
#include "load_worker.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// One read takes this much at most: a receiver that has fallen behind drains
// many deliveries per system call.
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Reads per readiness event; more data stays ready for the next epoll_wait,
// so one busy connection cannot starve the others of this worker.
constexpr int READS_PER_EVENT = 4;

// The same over TLS, where a read gives one record at most, and a delivery
// comes in a record of its own: as many reads as give about the same bytes.
constexpr int TLS_READS_PER_EVENT = 64;

// Events beyond this number are not lost: they stay ready and come with the next epoll_wait.
constexpr int EVENTS_PER_WAIT = 512;

// Longest single wait, so that deadlines and the progress of other threads
// are noticed promptly even when nothing arrives.
constexpr std::chrono::milliseconds POLL_SLICE{50};

// Skipped messages remembered per receiver, so that one arriving late is
// told apart from a duplicate; beyond this a receiver is far too broken for
// the distinction to matter.
constexpr std::size_t MAX_SKIPPED = 10000;

// Failures kept word for word; beyond these only the count grows.
constexpr std::size_t MAX_ERRORS = 5;

// Counts from the clock's own epoch, so a value means something only next to another one of the
// same clock. That holds here because senders and receivers run in the same process.
std::uint64_t nanoseconds_of(Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Reads a decimal number ended by a dot from the front of text.
bool take_number(std::string_view* text, std::uint64_t* value) {
    std::size_t i = 0;
    std::uint64_t number = 0;
    while (i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9' && i < 20) {
        number = number * 10 + static_cast<std::uint64_t>((*text)[i] - '0');
        ++i;
    }
    if (i == 0 || i >= text->size() || (*text)[i] != '.') return false;
    *value = number;
    text->remove_prefix(i + 1);
    return true;
}

// True when name is the user name "s<id>" of sender id.
bool names_sender(std::string_view name, std::uint64_t id) {
    // The length limit leaves at most 19 digits after the 's', which always fit into 64 bits, so
    // the sum below cannot wrap round to a matching id.
    if (name.size() < 2 || name.size() > 20 || name[0] != 's') return false;
    name.remove_prefix(1);
    std::uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value == id;
}

}  // namespace

// A single room keeps its bare name; with three rooms "bench" becomes "bench0", "bench1" and
// "bench2".
std::string WorkloadShape::room_name(int index) const {
    return rooms == 1 ? room : room + std::to_string(index);
}

// The first rooms take the remainder: 10 receivers in 3 rooms give 10 / 3 = 3 each and one left
// over, so room 0 has 4 and rooms 1 and 2 have 3.
int WorkloadShape::receivers_in(int index) const {
    return receivers / rooms + (index < receivers % rooms ? 1 : 0);
}

FanoutProgress::FanoutProgress(int rooms) : answered_in_room(static_cast<std::size_t>(rooms)) {
    for (auto& count : answered_in_room) count.store(0);
}

void DeliveryFaults::add(const DeliveryFaults& other) {
    lost += other.lost;
    duplicated += other.duplicated;
    out_of_order += other.out_of_order;
    malformed += other.malformed;
}

LoadWorker::LoadWorker(const WorkloadShape& shape, FanoutProgress* progress)
    : m_shape(shape),
      m_progress(progress),
      m_scratch(READ_CHUNK),
      // Every room gets the same reply: the chat protocol's names no count,
      // and the runs of the other give each room the same receivers.
      m_publish_reply(shape.protocol->publish_reply(shape.receivers_in(0))),
      m_receivers_ready(static_cast<std::size_t>(shape.rooms), 0) {
    for (const int port : shape.ports) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_addresses.push_back(address);
    }
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    // The worker stays usable as an object: with a negative m_epoll, epoll_ctl fails in watch, and
    // the peers are counted as failed connections.
    if (m_epoll < 0) {
        std::fprintf(stderr, "chat_load: epoll_create1 failed: %s\n", std::strerror(errno));
    }
}

LoadWorker::~LoadWorker() {
    close_all();
    if (m_epoll >= 0) close(m_epoll);
}

void LoadWorker::add_peer(Role role, int id) {
    // Sender ids index the per-sender vectors, which have m_shape.senders entries, so an id
    // outside that range would write past their end in answered().
    assert(role != Role::SENDER || (id >= 0 && id < m_shape.senders));
    Peer peer;
    peer.role = role;
    peer.id = id;
    peer.room_index = m_shape.room_of(id);
    peer.room = m_shape.room_name(peer.room_index);
    m_peers.push_back(std::move(peer));
}

bool LoadWorker::in_progress(const Peer& peer) const {
    return peer.state == State::CONNECTING || peer.state == State::TLS_HANDSHAKE ||
           peer.state == State::HANDSHAKE;
}

// Starts peers of the given role while fewer than window are being opened, and polls in between. A
// completed login lowers m_opening and so makes room for the next peer. next only moves forward,
// so each peer is looked at once, and peers of the other role are passed over.
void LoadWorker::open(Role role, int window, Clock::time_point deadline) {
    std::size_t next = 0;
    for (;;) {
        while (m_opening < window && next < m_peers.size()) {
            Peer& peer = m_peers[next++];
            if (peer.role == role && peer.state == State::IDLE) start_connect(peer);
        }
        if (m_opening == 0 && next >= m_peers.size()) break;
        if (Clock::now() >= deadline) {
            for (Peer& peer : m_peers) {
                if (peer.role == role && (in_progress(peer) || peer.state == State::IDLE)) {
                    fail(peer, "not ready before the deadline");
                }
            }
            break;
        }
        poll_once(deadline);
    }
}

void LoadWorker::start_connect(Peer& peer) {
    peer.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (peer.fd < 0) {
        fail(peer, std::string("socket failed: ") + std::strerror(errno));
        return;
    }
    // Requests are small and each waits for its reply: never hold one back.
    int one = 1;
    setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted together with the change to CONNECTING, because fail() gives the place back only for
    // a peer in such a state. A failed socket() call above leaves the peer IDLE, so nothing is
    // given back that was never taken.
    ++m_opening;
    peer.state = State::CONNECTING;
    // Spreads peers over the servers by id. check_delivery uses the same remainder to tell local
    // from remote deliveries, so the two must change together.
    const sockaddr_in& address =
        m_addresses[static_cast<std::size_t>(peer.id) % m_addresses.size()];
    const int rc = connect(peer.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc < 0 && errno != EINPROGRESS) {
        fail(peer, std::string("connect failed: ") + std::strerror(errno));
        return;
    }
    // A non-blocking connect reports its end, good or bad, by making the socket writable.
    watch(peer, EPOLLOUT);
}

void LoadWorker::finish_connect(Peer& peer) {
    int error = 0;
    socklen_t length = sizeof error;
    // Writability does not say whether the connect succeeded; the socket's pending error does, and
    // zero means connected.
    if (getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
    if (error != 0) {
        fail(peer, std::string("connect failed: ") + std::strerror(error));
        return;
    }
    if (m_shape.tls == nullptr) {
        start_protocol(peer);
        return;
    }
    std::string problem;
    peer.tls = m_shape.tls->open(peer.fd, &problem);
    if (!peer.tls) {
        fail(peer, problem);
        return;
    }
    peer.state = State::TLS_HANDSHAKE;
    continue_tls(peer);
}

// Called once per readiness event until the handshake is done. After each step it watches just the
// direction that TLS asks for: watching for output while waiting for input would wake the loop
// again and again, as the socket is nearly always writable.
void LoadWorker::continue_tls(Peer& peer) {
    switch (peer.tls->handshake()) {
        case TlsWait::NONE:
            start_protocol(peer);
            return;
        case TlsWait::READ:
            watch(peer, EPOLLIN);
            return;
        case TlsWait::WRITE:
            watch(peer, EPOLLOUT);
            return;
        case TlsWait::CLOSED:
            fail(peer, "the server closed the connection in the TLS handshake");
            return;
        case TlsWait::FAILED:
            fail(peer, "TLS handshake failed: " + peer.tls->failure());
            return;
    }
}

void LoadWorker::start_protocol(Peer& peer) {
    if (!m_shape.websocket) {
        start_login(peer);
        return;
    }
    peer.state = State::WEBSOCKET_UPGRADE;
    peer.websocket = std::make_unique<WebSocketInput>();
    watch(peer, EPOLLIN);
    // Appended to the output directly, not through send_bytes: peer.websocket is already set, so
    // send_bytes would wrap the HTTP request in WebSocket framing.
    peer.out += websocket_upgrade_request(ntohs(m_addresses[0].sin_port));
    flush(peer);
}

// Turns the bytes in m_scratch into protocol lines in m_lines and returns true if the caller
// should parse them. False means there is nothing to parse yet: the upgrade is still under way,
// has just been accepted and the login sent, or the peer has failed, which the caller sees from
// its closed descriptor. m_lines is shared by all peers of the worker and holds only until the
// next read.
bool LoadWorker::take_websocket_input(Peer& peer, std::size_t count) {
    std::string error;
    if (peer.state == State::WEBSOCKET_UPGRADE) {
        peer.in.append(m_scratch.data(), count);
        std::string status;
        switch (take_upgrade_answer(&peer.in, &status)) {
            case UpgradeAnswer::INCOMPLETE:
                return false;
            case UpgradeAnswer::REFUSED:
                fail(peer, "WebSocket upgrade refused: " + status);
                return false;
            case UpgradeAnswer::ACCEPTED:
                break;
        }
        // Nothing comes before the login's reply.
        peer.in.clear();
        start_login(peer);
        return false;
    }
    m_lines.clear();
    if (!peer.websocket->take(m_scratch.data(), count, &m_lines, &error)) {
        fail(peer, error);
        return false;
    }
    return true;
}

// Sends the first request of the login; handle_frame checks each reply and sends the remaining
// ones. The state is set before sending, so that a send error is handled as a failure during
// opening.
void LoadWorker::start_login(Peer& peer) {
    peer.state = State::HANDSHAKE;
    peer.step = 0;
    watch(peer, EPOLLIN);
    const std::string user = (peer.role == Role::RECEIVER ? "r" : "s") + std::to_string(peer.id);
    send_bytes(peer, m_shape.protocol->handshake(peer.role, user, peer.room)[0].request);
}

void LoadWorker::watch(Peer& peer, std::uint32_t events) {
    if (peer.events == events) return;
    epoll_event event{};
    event.events = events;
    // The index is stored, not a pointer, so it stays right even if m_peers moves its elements. It
    // would not survive removing or reordering peers.
    event.data.u64 = static_cast<std::uint64_t>(&peer - m_peers.data());
    // events == 0 stands for a descriptor not yet in the epoll set. close_connection sets it back
    // to 0, as closing takes the descriptor out of the set.
    const int op = peer.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(m_epoll, op, peer.fd, &event) < 0) {
        fail(peer, std::string("epoll_ctl failed: ") + std::strerror(errno));
        return;
    }
    peer.events = events;
}

void LoadWorker::send_bytes(Peer& peer, const std::string& bytes) {
    if (peer.websocket) {
        append_websocket_lines(bytes, &peer.out);
    } else {
        peer.out += bytes;
    }
    flush(peer);
}

// Gives plain and TLS reads one form: the number of bytes moved, and in *io the reason when there
// are none. *error is set only with Io::FAILED.
std::size_t LoadWorker::receive(Peer& peer, char* buffer, std::size_t size, Io* io,
                                std::string* error) {
    if (peer.tls) {
        TlsWait wait = TlsWait::NONE;
        const std::size_t n = peer.tls->read(buffer, size, &wait);
        *io = wait == TlsWait::NONE     ? Io::MOVED
              : wait == TlsWait::READ   ? Io::WAIT_READ
              : wait == TlsWait::WRITE  ? Io::WAIT_WRITE
              : wait == TlsWait::CLOSED ? Io::CLOSED
                                        : Io::FAILED;
        if (*io == Io::FAILED) *error = "TLS read failed: " + peer.tls->failure();
        return n;
    }
    for (;;) {
        const ssize_t n = recv(peer.fd, buffer, size, 0);
        if (n > 0) {
            *io = Io::MOVED;
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            *io = Io::CLOSED;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *io = Io::WAIT_READ;
        } else {
            *io = Io::FAILED;
            *error = std::string("recv failed: ") + std::strerror(errno);
        }
        return 0;
    }
}

std::size_t LoadWorker::transmit(Peer& peer, const char* data, std::size_t size, Io* io,
                                 std::string* error) {
    if (peer.tls) {
        TlsWait wait = TlsWait::NONE;
        const std::size_t n = peer.tls->write(data, size, &wait);
        *io = wait == TlsWait::NONE    ? Io::MOVED
              : wait == TlsWait::READ  ? Io::WAIT_READ
              : wait == TlsWait::WRITE ? Io::WAIT_WRITE
                                       : Io::FAILED;
        // A close by the server while writing is a failure here, because the request could not be
        // sent in full.
        if (*io == Io::FAILED) {
            *error = wait == TlsWait::CLOSED ? std::string("the server closed the connection")
                                             : "TLS write failed: " + peer.tls->failure();
        }
        return n;
    }
    for (;;) {
        const ssize_t n = send(peer.fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            *io = Io::MOVED;
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *io = Io::WAIT_WRITE;
        } else {
            *io = Io::FAILED;
            *error = std::string("send failed: ") + std::strerror(errno);
        }
        return 0;
    }
}

// Sends until the output is empty or the socket takes no more. What is left stays in peer.out and
// goes out on a later event. Once all is sent, only input is watched, since epoll would otherwise
// report the writable socket on every wait.
void LoadWorker::flush(Peer& peer) {
    while (!peer.out.empty()) {
        Io io = Io::MOVED;
        std::string error;
        const std::size_t n = transmit(peer, peer.out.data(), peer.out.size(), &io, &error);
        if (n > 0) {
            peer.out.erase(0, n);
            continue;
        }
        if (io == Io::WAIT_WRITE) {
            watch(peer, EPOLLIN | EPOLLOUT);
        } else if (io == Io::WAIT_READ) {
            // TLS wants a record in first: the write is retried after the
            // next read (see poll_once).
            watch(peer, EPOLLIN);
        } else {
            fail(peer, error);
        }
        return;
    }
    watch(peer, EPOLLIN);
}

void LoadWorker::poll_once(Clock::time_point deadline) {
    // With 3 seconds left the wait is 50 ms, with 20 ms left it is 20, and after the deadline 0. A
    // backlog also makes it 0, because its data has already left the socket and epoll would not
    // report it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int timeout =
        m_backlog.empty()
            ? static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), POLL_SLICE).count())
            : 0;
    epoll_event events[EVENTS_PER_WAIT];
    const int n = epoll_wait(m_epoll, events, EVENTS_PER_WAIT, timeout);
    if (n < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "chat_load: epoll_wait failed: %s\n", std::strerror(errno));
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        Peer& peer = m_peers[events[i].data.u64];
        if (peer.fd < 0) continue;
        const std::uint32_t ready = events[i].events;
        if (peer.state == State::CONNECTING) {
            finish_connect(peer);
            continue;
        }
        if (peer.state == State::TLS_HANDSHAKE) {
            continue_tls(peer);
            continue;
        }
        // A TLS read may want the socket writable, and a TLS write a record
        // read first: over TLS, either event retries both.
        const bool tls = peer.tls != nullptr;
        if (ready & (EPOLLIN | EPOLLERR | EPOLLHUP) || (tls && (ready & EPOLLOUT))) {
            read_ready(peer);
        }
        if (peer.fd >= 0 && ((ready & EPOLLOUT) || (tls && !peer.out.empty()))) flush(peer);
    }
    std::vector<std::size_t> backlog;
    // Swapped out first, because read_ready may put the same peer back on m_backlog. Such a peer
    // then waits for the next call, after the other connections have had their turn.
    backlog.swap(m_backlog);
    for (const std::size_t index : backlog) {
        if (m_peers[index].fd >= 0) read_ready(m_peers[index]);
    }
}

void LoadWorker::read_ready(Peer& peer) {
    const int reads = peer.tls ? TLS_READS_PER_EVENT : READS_PER_EVENT;
    for (int i = 0; i < reads && peer.fd >= 0; ++i) {
        Io io = Io::MOVED;
        std::string error;
        const std::size_t count = receive(peer, m_scratch.data(), m_scratch.size(), &io, &error);
        // Taken per read, not per wait, so that the time spent on other
        // connections' data does not count as this data's latency.
        const Clock::time_point now = Clock::now();
        if (io == Io::CLOSED) {
            fail(peer, "the server closed the connection");
            return;
        }
        if (io == Io::FAILED) {
            fail(peer, error);
            return;
        }
        if (count == 0) {
            if (io == Io::WAIT_WRITE) watch(peer, EPOLLIN | EPOLLOUT);
            return;
        }
        const char* data = m_scratch.data();
        std::size_t size = count;
        if (peer.websocket) {
            if (!take_websocket_input(peer, count)) {
                if (peer.fd < 0) return;
                continue;
            }
            data = m_lines.data();
            size = m_lines.size();
        }
        std::size_t used = 0;
        // With nothing left over, frames are parsed straight from the read buffer and only an
        // incomplete rest is copied: if 90 of 100 bytes are used, 10 are kept. Otherwise the new
        // bytes must join the earlier part of their frame first. After a failure the buffers are
        // left alone.
        if (peer.in.empty()) {
            take_frames(peer, data, size, now, &used);
            if (peer.fd >= 0) peer.in.assign(data + used, size - used);
        } else {
            peer.in.append(data, size);
            take_frames(peer, peer.in.data(), peer.in.size(), now, &used);
            if (peer.fd >= 0) peer.in.erase(0, used);
        }
        // A short plain read drained the socket; a TLS read ends with its
        // record, so only a read that moved nothing tells.
        if (!peer.tls && count < m_scratch.size()) return;
    }
    // TLS may hold decrypted bytes that epoll cannot see. Without this entry they would lie there
    // until the server happened to send more.
    if (peer.fd >= 0 && peer.tls && peer.tls->has_pending()) {
        m_backlog.push_back(static_cast<std::size_t>(&peer - m_peers.data()));
    }
}

// Handles each complete frame and leaves in *used how many bytes they took. The parser returns a
// frame's length, 0 for an incomplete frame and a negative value for unreadable input. data may
// point into peer.in, so nothing called from here may change that buffer.
void LoadWorker::take_frames(Peer& peer, const char* data, std::size_t n, Clock::time_point now,
                             std::size_t* used) {
    Frame frame;
    while (*used < n && peer.fd >= 0) {
        const long length = m_shape.protocol->parse(data + *used, n - *used, &frame);
        if (length == 0) return;
        if (length < 0) {
            fail(peer, "unreadable server output");
            return;
        }
        handle_frame(peer, frame, now);
        *used += static_cast<std::size_t>(length);
    }
}

void LoadWorker::handle_frame(Peer& peer, const Frame& frame, Clock::time_point now) {
    // An idle connection must stay silent, so any frame during hold() is a failure, whatever the
    // state.
    if (m_holding) {
        fail(peer, "unexpected output while idle: " + frame.render());
        return;
    }
    switch (peer.state) {
        case State::HANDSHAKE: {
            const std::string user =
                (peer.role == Role::RECEIVER ? "r" : "s") + std::to_string(peer.id);
            const auto steps = m_shape.protocol->handshake(peer.role, user, peer.room);
            if (!frame.is(steps[peer.step].expected_reply)) {
                fail(peer, "expected \"" + steps[peer.step].expected_reply + "\", got \"" +
                               frame.render() + "\"");
                return;
            }
            if (++peer.step < steps.size()) {
                send_bytes(peer, steps[peer.step].request);
                return;
            }
            peer.state = State::READY;
            // Frees a place in the window, which open() fills with the next peer.
            --m_opening;
            m_last_ready = now;
            if (peer.role == Role::RECEIVER) {
                // Has an entry for every sender of the run, so that a sender's id is its index.
                // Entries for senders of other rooms stay 0, and faults() passes over them.
                peer.next_sequence.assign(static_cast<std::size_t>(m_shape.senders), 0);
                ++m_receivers_ready[static_cast<std::size_t>(peer.room_index)];
            }
            return;
        }
        case State::AWAITING_REPLY: {
            if (!frame.is(m_publish_reply)) {
                fail(peer, "expected \"" + m_publish_reply + "\", got \"" + frame.render() + "\"");
                return;
            }
            ++peer.answered;
            m_last_progress = now;
            // Checked only after a reply, so each sender publishes at least one message, and none
            // stops with a message in flight.
            if (peer.answered >= m_shape.messages || now >= m_shape.stop_publishing) {
                sender_finished(peer);
            } else {
                publish_next(peer);
            }
            return;
        }
        case State::READY:
            if (peer.role == Role::RECEIVER) {
                std::string_view sender, text;
                if (m_shape.protocol->delivery(frame, peer.room, &sender, &text)) {
                    check_delivery(peer, sender, text, now);
                    return;
                }
            }
            fail(peer, "unexpected output: \"" + frame.render() + "\"");
            return;
        default:
            fail(peer, "output in a state that expects none: \"" + frame.render() + "\"");
            return;
    }
}

void LoadWorker::check_delivery(Peer& peer, std::string_view sender, std::string_view text,
                                Clock::time_point now) {
    // Counted before the checks: a malformed delivery has arrived all the same, and fanout() would
    // otherwise wait for it until the drain time is over.
    ++peer.delivered;
    ++m_deliveries;
    m_last_progress = now;
    // The text is "<sender id>.<sequence>.<send time in ns>." padded with 'x'
    // to the published length.
    std::string_view rest = text;
    std::uint64_t id = 0, sequence = 0, sent_at = 0;
    const bool header =
        take_number(&rest, &id) && take_number(&rest, &sequence) && take_number(&rest, &sent_at);
    // A text is never shorter than its header: with 10 bytes asked for and a header of 25, the
    // expected length is 25 without padding; with 64 bytes and a header of 14, 50 'x' follow.
    const std::size_t length =
        std::max(static_cast<std::size_t>(m_shape.bytes), text.size() - rest.size());
    // The range check on id must come before room_of, which takes an int: a huge id from a damaged
    // text would change its value in the cast.
    if (!header || id >= static_cast<std::uint64_t>(m_shape.senders) ||
        m_shape.room_of(static_cast<int>(id)) != peer.room_index || text.size() != length ||
        rest.find_first_not_of('x') != std::string_view::npos ||
        (!sender.empty() && !names_sender(sender, id))) {
        ++peer.faults.malformed;
        return;
    }
    const std::uint64_t received_at = nanoseconds_of(now);
    // The values are unsigned, so a difference below zero would become an enormous latency; it is
    // recorded as 0 instead.
    const std::uint64_t latency = received_at > sent_at ? received_at - sent_at : 0;
    m_latencies.record(latency);
    if (m_addresses.size() > 1) {
        const bool same_server =
            id % m_addresses.size() == static_cast<std::size_t>(peer.id) % m_addresses.size();
        (same_server ? m_local_latencies : m_remote_latencies).record(latency);
    }
    const auto sender_id = static_cast<std::uint32_t>(id);
    // The sequence number expected next from this sender. Say it is 3 and 5 arrives: 3 and 4 are
    // remembered as skipped, lost grows by 2 and next becomes 6. If 3 then arrives, it moves from
    // lost to out_of_order; if it arrives once more, it is no longer in skipped and counts as
    // duplicated.
    std::uint32_t& next = peer.next_sequence[sender_id];
    if (sequence == next) {
        ++next;
    } else if (sequence > next) {
        // Either lost or coming late; which one shows when (if) it comes.
        for (std::uint64_t gap = next; gap < sequence && peer.skipped.size() < MAX_SKIPPED; ++gap) {
            peer.skipped.emplace(sender_id, static_cast<std::uint32_t>(gap));
        }
        peer.faults.lost += static_cast<long long>(sequence - next);
        next = static_cast<std::uint32_t>(sequence + 1);
    } else if (peer.skipped.erase({sender_id, static_cast<std::uint32_t>(sequence)}) > 0) {
        --peer.faults.lost;
        ++peer.faults.out_of_order;
    } else {
        ++peer.faults.duplicated;
    }
}

// The sequence number is the count of answered messages, which grows by one per reply, so a
// sender's texts are numbered 0, 1, 2 without gaps. The state is set before sending, because an
// error in send_bytes ends in fail(), which signs off a sender only if it is AWAITING_REPLY.
void LoadWorker::publish_next(Peer& peer) {
    char header[64];
    const int length = std::snprintf(header, sizeof header, "%d.%lld.%llu.", peer.id, peer.answered,
                                     static_cast<unsigned long long>(nanoseconds_of(Clock::now())));
    m_text.assign(header, static_cast<std::size_t>(length));
    if (m_text.size() < static_cast<std::size_t>(m_shape.bytes)) {
        m_text.append(static_cast<std::size_t>(m_shape.bytes) - m_text.size(), 'x');
    }
    peer.state = State::AWAITING_REPLY;
    send_bytes(peer, m_shape.protocol->publish_request(peer.room, m_text));
}

void LoadWorker::sender_finished(Peer& peer) {
    peer.state = State::FINISHED;
    --m_senders_busy;
    // The room's total must be added before senders_running goes down. The release there pairs
    // with the acquire in fanout(), so a worker that reads zero also sees the final totals of all
    // rooms.
    m_progress->answered_in_room[static_cast<std::size_t>(peer.room_index)].fetch_add(
        peer.answered);
    m_progress->senders_running.fetch_sub(1, std::memory_order_release);
}

void LoadWorker::fail(Peer& peer, const std::string& reason) {
    const State was = peer.state;
    // Several calls may report the same peer on the way back from an error; only the first one
    // counts.
    if (was == State::FAILED) return;
    if (in_progress(peer)) --m_opening;
    close_connection(peer);
    peer.state = State::FAILED;
    ++m_failed;
    if (m_errors.size() < MAX_ERRORS) {
        const char* who = peer.role == Role::RECEIVER ? "receiver r" : "sender s";
        m_errors.push_back(who + std::to_string(peer.id) + ": " + reason);
    }
    // Takes the receiver out of both sides of the comparison in fanout(): it is no longer expected
    // to get anything, and what it did get is subtracted. Otherwise its deliveries could hide
    // those still missing at other receivers.
    if (peer.role == Role::RECEIVER && (was == State::READY)) {
        --m_receivers_ready[static_cast<std::size_t>(peer.room_index)];
        m_deliveries -= peer.delivered;
    }
    if (peer.role == Role::SENDER && was == State::AWAITING_REPLY) {
        // Signs the sender off, so that the workers do not wait for it until the deadline.
        // sender_finished sets FINISHED, so FAILED must be set again afterwards.
        sender_finished(peer);
        peer.state = State::FAILED;
    }
}

void LoadWorker::fanout(Clock::time_point deadline, Clock::duration drain) {
    m_holding = false;
    for (Peer& peer : m_peers) {
        if (peer.role != Role::SENDER || peer.state != State::READY) continue;
        // Raised before publishing, because a send that fails at once already lowers it again.
        ++m_senders_busy;
        publish_next(peer);
    }
    Clock::time_point drain_deadline = Clock::time_point::max();
    for (;;) {
        const Clock::time_point now = Clock::now();
        // A worker without senders gets here too and waits for the senders of the others. Only
        // when all are done are the totals final: 30 ready receivers of a room with 1000 answered
        // messages must then have got 30000 deliveries.
        if (m_senders_busy == 0 &&
            m_progress->senders_running.load(std::memory_order_acquire) == 0) {
            long long expected = 0;
            for (std::size_t room = 0; room < m_receivers_ready.size(); ++room) {
                expected += m_receivers_ready[room] * m_progress->answered_in_room[room].load();
            }
            if (m_deliveries >= expected) return;
            // Set once, when publishing is first seen to be over, so late deliveries do not extend
            // the drain time. What is still missing when it ends is counted by faults().
            if (drain_deadline == Clock::time_point::max()) drain_deadline = now + drain;
        }
        if (now >= deadline || now >= drain_deadline) break;
        poll_once(std::min(deadline, drain_deadline));
    }
    for (Peer& peer : m_peers) {
        if (peer.state == State::AWAITING_REPLY) fail(peer, "no reply before the deadline");
    }
}

void LoadWorker::hold(Clock::time_point until) {
    // Makes handle_frame treat all output as a failure. Polling goes on during the hold, so a
    // connection closed by the server is noticed and no longer counted as held.
    m_holding = true;
    while (Clock::now() < until) poll_once(until);
    m_holding = false;
}

void LoadWorker::close_connection(Peer& peer) {
    peer.tls.reset();
    peer.websocket.reset();  // no close_notify: the socket goes at once
    if (peer.fd >= 0) {
        close(peer.fd);  // also leaves the epoll set
        peer.fd = -1;
    }
    peer.events = 0;
}

void LoadWorker::close_all() {
    for (Peer& peer : m_peers) {
        if (peer.fd < 0) continue;
        // A linger time of zero makes close() reset the connection. It then leaves no TIME_WAIT
        // entry behind, which after thousands of connections would use up local ports for the next
        // run. The states are not touched, so the counts can still be read afterwards.
        const linger reset{1, 0};
        setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close_connection(peer);
    }
}

int LoadWorker::ready(Role role) const {
    int count = 0;
    for (const Peer& peer : m_peers) {
        if (peer.role == role && peer.state != State::FAILED && peer.state != State::IDLE &&
            !in_progress(peer)) {
            ++count;
        }
    }
    return count;
}

// Indexed by sender id over the whole run. Senders that belong to another worker stay 0, so the
// result is complete only from the worker that holds them all.
std::vector<long long> LoadWorker::answered() const {
    std::vector<long long> counts(static_cast<std::size_t>(m_shape.senders), 0);
    for (const Peer& peer : m_peers) {
        if (peer.role == Role::SENDER) counts[static_cast<std::size_t>(peer.id)] = peer.answered;
    }
    return counts;
}

DeliveryFaults LoadWorker::faults(const std::vector<long long>& answered) const {
    DeliveryFaults all;
    for (const Peer& peer : m_peers) {
        if (peer.role != Role::RECEIVER || peer.state == State::FAILED) continue;
        all.add(peer.faults);
        for (std::size_t s = 0; s < peer.next_sequence.size(); ++s) {
            if (m_shape.room_of(static_cast<int>(s)) != peer.room_index) continue;
            const long long seen = peer.next_sequence[s];
            // Finds losses at the end, which no later message reveals: with 10 answered and 8 as
            // the next expected number, texts 8 and 9 are missing. Gaps before that are already in
            // peer.faults and are not counted twice.
            if (seen < answered[s]) all.lost += answered[s] - seen;
            // Delivered but never answered: only a sender that failed with a
            // message in flight leaves one, and that fails the run anyway.
            if (seen > answered[s]) all.malformed += seen - answered[s];
        }
    }
    return all;
}
