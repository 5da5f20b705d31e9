/*
 * Creates the clients of a soak run and drives each one from its first bytes to the way it goes
 * away. Spawning draws a transport, a reading habit and an ending, queues the opening lines and
 * starts a non-blocking connect. After that, step() decides what a client does next: it settles
 * failure, connect, handshake and pending closes first, and only then runs the step of the
 * client's role. Between steps a client waits for a time set by schedule() or for socket events
 * chosen by update_interest(). Endings go through begin_ending(), and finish_close() releases the
 * descriptor while the record stays in m_clients.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "soak.h"

namespace soak {

// A negative server picks one at random. The connect has only begun on return, so the opening
// lines wait in the client's buffer. The pointer returned is borrowed: m_clients owns the record.
Client* Soak::spawn(Role role, int server, Transport transport) {
    auto owned = std::make_unique<Client>();
    Client* c = owned.get();
    // Taken before the push, so the id is the client's index in both m_clients and m_wake; the two
    // vectors must grow together.
    c->id = static_cast<int>(m_clients.size());
    c->role = role;
    if (server < 0 && m_servers.size() > 1)
        server = uniform(0, static_cast<int>(m_servers.size()) - 1);
    // With a single server no draw is made, and a negative argument becomes index 0 here.
    c->server = std::max(server, 0);
    m_clients.push_back(std::move(owned));
    m_wake.push_back(Clock::time_point::max());
    c->born = Clock::now();
    c->end_at = Clock::time_point::max();
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Without m_tls even Transport::TLS gives a plain connection. With it, PLAIN never uses TLS,
    // TLS always does, and ANY draws by the run's share.
    if (m_tls && transport != Transport::PLAIN &&
        (transport == Transport::TLS || chance(m_settings.tls_share))) {
        const bool tls12 = chance(TLS12_SHARE);
        c->tls = m_tls->open(c->fd, tls12);
        if (!c->tls) throw std::runtime_error("TLS: no memory for a connection");
        c->uses_tls = true;
        ++m_stats.tls_opened;
        if (tls12) ++m_stats.tls12_opened;
    }
    // Runs after the TLS choice, which spawn_drive_by reads, and before the buffer size and the
    // connect, which depend on the reading habit chosen here.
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
    const SoakServer& to = m_servers[static_cast<std::size_t>(c->server)];
    addr.sin_port = htons(static_cast<uint16_t>(c->uses_tls ? to.tls_port() : to.port()));
    // EINPROGRESS is the normal answer of a non-blocking connect. Its completion shows as
    // writability, hence the first interest in EPOLLOUT alone.
    if (connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
        errno != EINPROGRESS) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    ++m_stats.opened;
    ++m_live;
    // This field serves first as the limit on connect and handshake; begin_ending() later
    // overwrites it with the limit on flushing.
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
    // Of 100 draws, 0 to 69 read normally, 70 to 84 slowly and 85 to 99 never.
    c->reading = mode < 70 ? Reading::NORMAL : mode < 85 ? Reading::SLOW : Reading::NEVER;
    // Repeats are weights: 3 of 11 receivers stay, 2 close and 2 reset, and each other ending has
    // one share. A receiver that stays keeps end_at at its maximum, so time alone never ends it.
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
    // A client that never reads would not see the login answered, so its join cannot be deferred
    // and has to go out with the login.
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
    // These endings need nothing from the server: a client that never reads could not see the
    // reply to a quit. It also gets at most 30 batches, as no reply ever holds it back.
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
        // A staying sender has no end time either, so 1 << 30 batches means no practical limit.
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
    // Counted here once for the whole connection; begin_ending() therefore leaves drive-bys out of
    // its own count.
    ++m_stats.faults;
    c->reading = Reading::NORMAL;
    c->ending = chance(0.5) ? Ending::CLOSE : Ending::RESET;
    c->drive_by_kind = uniform(0, 8);
    // The entries with a NUL inside pass their length, 14 and 10 bytes, because a string built
    // from the bare literal would stop at the NUL.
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
    // Over TLS, one of the kinds that send nothing goes in the middle of its
    // handshake.
    c->leave_in_handshake = c->uses_tls && c->drive_by_kind == 0;
    switch (c->drive_by_kind) {
        case 0:
        case 1:
            break;  // nothing at all
        case 2:
        case 3:
            // No newline, so no whole line exists to be answered. step() relies on this when it
            // lets kinds 0 to 3 leave without waiting.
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
    // For a probe, end_at is the deadline for its answer, not a time to leave: step() fails the
    // client when it passes.
    c->end_at = c->born + secs(scaled(PROBE_TIMEOUT_S));
    emit(c, "slogin:probe\njoin:probe\nsendall:" + marked_text(false, 8) + "\nquit:bye\n");
}

// m_wake holds only the latest time given, even if an earlier one was set before. Nothing is taken
// out of m_timers here, so older entries for the same client stay in it.
void Soak::schedule(Client* c, Clock::time_point when) {
    m_wake[static_cast<std::size_t>(c->id)] = when;
    m_timers.emplace(when, c->id);
}

// Rebuilds the mask from the client's flags, so it has to be called after a change to any of them.
void Soak::update_interest(Client* c) {
    if (c->closed) return;
    uint32_t mask = 0;
    if (c->handshaking) {
        mask = c->handshake_wants == TlsLink::Want::WRITE ? EPOLLOUT : EPOLLIN;
    } else {
        if (c->connecting || (c->out_offset < c->out.size() && !c->stop_writing)) mask |= EPOLLOUT;
        // Slow readers are left out because step() reads for them on a timer. Asking for EPOLLIN
        // while bytes lie unread would make the level-triggered epoll report the socket again and
        // again.
        if (!c->connecting && !c->peer_ended && c->reading == Reading::NORMAL) mask |= EPOLLIN;
        // A TLS read may need to write first and a write may need to read, so each can ask for the
        // opposite direction.
        if (c->read_wants_write) mask |= EPOLLOUT;
        if (c->write_wants_read && !c->stop_writing) mask |= EPOLLIN;
        // What OpenSSL holds already makes the socket no more readable.
        if (c->tls && c->reading == Reading::NORMAL && !c->connecting && c->tls->has_pending()) {
            m_tls_backlog.push_back(c->id);
        }
    }
    // Has to come after the backlog entry above, which is needed even when the mask is unchanged.
    // A mask of 0 is valid: epoll still reports errors and hang-ups.
    if (mask == c->epoll_mask) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u32 = static_cast<uint32_t>(c->id);
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, c->fd, &ev);
    c->epoll_mask = mask;
}

// The order of the tests is the order of precedence, and each later branch relies on the earlier
// ones having returned. A client that is already closed is ignored, so a late wake-up does no
// harm.
void Soak::step(Client* c) {
    if (c->closed) return;
    if (c->failed) {
        finish_close(c, true);
        return;
    }
    const auto now = Clock::now();
    // A client that is going anyway does not wait for its handshake.
    if (c->connecting || (c->handshaking && !c->leave_in_handshake && !c->close_pending)) {
        if (now >= c->close_deadline) {
            fail(c, c->connecting ? "connect did not complete" : "TLS handshake did not complete");
            finish_close(c, true);
        } else {
            schedule(c, c->close_deadline);
        }
        return;
    }
    if (c->close_pending) {
        // The close waits until the buffer is empty, writing has become pointless, or the deadline
        // has passed; in the last case unsent bytes are given up.
        if (c->out_offset >= c->out.size() || c->stop_writing || now >= c->close_deadline) {
            finish_close(c, c->reset_on_close);
        } else {
            schedule(c, c->close_deadline);
        }
        return;
    }
    if (c->half_close_pending) {
        // Bytes still in the buffer could not be sent after SHUT_WR, so the half-close looks again
        // every 10 ms until they are out.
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
            // Kinds 0 to 3 sent no whole line and leave at once. The others wait for their
            // replies, and where the model says the session has ENDED no ending is begun from this
            // side.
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
    // half_close() has switched the client to normal reading by then, so epoll delivers what is
    // left and no timed read is needed.
    if (c->write_shut) return;
    if (c->reading == Reading::SLOW) {
        // One small read per wake-up: even 256 bytes every 5 ms is only 51,200 bytes a second. The
        // read can close the client, hence the test that follows.
        on_readable(c, static_cast<std::size_t>(uniform(16, 256)));
        if (c->closed) return;
        schedule(c, now + secs(uniform_real(0.005, 0.05)));
    }
    // For a client that never reads, awaiting would not fall, so it must not count as waiting or
    // the sender would stall for good.
    const bool waiting = c->reading != Reading::NEVER && c->awaiting > 0;
    // No new batch from here on. Once the phase is ENDED, begin_ending() would turn a quit into a
    // close of our own, so the end of the stream is awaited instead.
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
    // Tries again after 3 ms without using up a batch. A sender outside any room has no receivers
    // to wait for and skips the test.
    if (c->model.in_room() && room_lag(room_index(c->model.room())) > LAG_LIMIT_BYTES) {
        schedule(c, now + secs(0.003));
        return;
    }
    --c->batches_left;
    emit(c, sender_batch(c, uniform(1, c->reading == Reading::NEVER ? 8 : 4)));
    // With replies due, their arrival brings the next step; without any, nothing else would, so a
    // timer of up to 15 ms does.
    if (c->reading == Reading::NEVER || c->awaiting == 0) {
        schedule(c, now + secs(uniform_real(0, 0.015)));
    }
}

void Soak::step_receiver(Client* c) {
    const auto now = Clock::now();
    // Gathers the earliest reason to wake. If it is still the maximum at the end, no timer is set
    // and only socket events move the client on.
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
    // Comes after the slow read, so the last bytes are taken first. No timer is needed, as
    // begin_ending() goes through step(), which sets its own.
    if (!c->finishing && now >= c->end_at) {
        begin_ending(c);
        return;
    }
    if (next != Clock::time_point::max()) schedule(c, next);
}

// Starts the way this client goes away.
void Soak::begin_ending(Client* c) {
    // A second call would count the fault twice, add another partial line and push the deadline
    // back.
    if (c->closed || c->close_pending || c->half_close_pending) return;
    c->finishing = true;
    const auto now = Clock::now();
    c->close_deadline = now + secs(scaled(FLUSH_TIMEOUT_S));
    Ending ending = c->ending;
    // STAY has to become a real ending before the next test: a staying sender whose model is not
    // in the SENDER phase goes from STAY to QUIT and then to CLOSE.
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
            // Leaving without a quit counts as a fault, except for a probe, and for a drive-by,
            // which was counted when it was spawned.
            if (c->role != Role::PROBE && c->role != Role::DRIVE_BY) ++m_stats.faults;
            break;
    }
    if (ending == Ending::HALF_CLOSE || ending == Ending::HALF_CLOSE_MID_LINE) {
        c->half_close_pending = true;
    } else {
        c->close_pending = true;
        c->reset_on_close = ending == Ending::RESET || ending == Ending::RESET_MID_LINE;
    }
    // Acts at once if nothing is left to write; otherwise step() sets the timer for the flush.
    step(c);
}

void Soak::half_close(Client* c) {
    // The server reads the end of the stream: a sender's handler ends after
    // its last replies; a receiver's at its next idle check. Reading from
    // here on, so that a close_notify waiting for room is not held up by a
    // server waiting for us to read.
    if (c->reading != Reading::NORMAL) {
        c->reading = Reading::NORMAL;
    }
    // The close_notify is itself data on the socket, so it has to be out before SHUT_WR.
    if (c->tls && !c->tls->close_notify()) {
        update_interest(c);
        schedule(c, Clock::now() + secs(0.01));
        return;  // half_close_pending still: step calls again
    }
    c->half_close_pending = false;
    c->finishing = true;
    shutdown(c->fd, SHUT_WR);
    c->write_shut = true;
    tail_on_close(c, true);
    update_interest(c);
}

// A close_notify goes only where no record waits half-written: OpenSSL
// would send the rest of that record with it, bytes the soak has not
// counted as written.
void Soak::shut_write(Client* c) {
    // Unlike half_close(), this makes one attempt and does not try again.
    if (c->tls && !c->handshaking && c->out_offset >= c->out.size()) {
        (void)c->tls->close_notify();  // on a full socket, the bare end of the stream
    }
    shutdown(c->fd, SHUT_WR);
    c->write_shut = true;
}

// May be called repeatedly; only the first call counts. The client is judged before its link and
// descriptor go.
void Soak::finish_close(Client* c, bool reset) {
    if (c->closed) return;
    // A client still connecting has written nothing, so it has no unfinished line to judge.
    if (!c->connecting) tail_on_close(c, false);
    if (c->role == Role::RECEIVER && !c->checked) check_receiver(c, false, "at its close");
    leave_room_list(c);
    if (reset) {
        // Lingering for zero seconds makes close() drop unsent data and send a reset instead of an
        // orderly end.
        const linger hard{1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    } else if (c->tls && !c->handshaking && !c->connecting && !c->stop_writing &&
               c->out_offset >= c->out.size() && chance(0.5)) {
        (void)c->tls->close_notify();  // half the TLS closes say so first; either is an end
    }
    // The link was opened on this descriptor, so it goes first, before the number can be reused.
    c->tls.reset();
    close(c->fd);
    c->fd = -1;
    c->closed = true;
    // Balances the increment in spawn(); the closed flag ensures it happens once per client.
    --m_live;
}

}  // namespace soak
