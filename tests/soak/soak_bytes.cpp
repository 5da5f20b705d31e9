/*
 * Carries the clients' bytes over plain or TLS sockets and checks what comes back against the
 * session model. emit() queues a piece with the predicted outcome for each line, on_writable()
 * sends, and mark_written() stamps the pieces that went out whole. on_readable() cuts the input
 * into lines, which on_reply() compares with the oldest open piece and on_delivery() with a
 * registered send. Stamps come from one event counter shared by all clients, so a write on one
 * connection can be ordered against a read on another.
 */
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "soak.h"

namespace soak {

void Soak::emit(Client* c, const std::string& bytes) {
    if (c->closed || c->write_shut || c->stop_writing || bytes.empty()) return;
    const std::vector<std::string> lines = c->cutter.feed(bytes);
    std::size_t line_bytes = 0;
    for (const std::string& line : lines) line_bytes += line.size();
    // Finds the stream position where the first completed line began, which may lie in an earlier
    // call. With 100 bytes generated, 4 of them still uncut, 10 new bytes that complete a line of
    // 9 leave 5 uncut: 100 + 10 - 5 - 9 = 96.
    uint64_t start = c->generated + bytes.size() - c->cutter.partial().size() - line_bytes;
    for (const std::string& line : lines) {
        Piece piece;
        piece.start = start;
        piece.end = start + line.size();
        start = piece.end;
        piece.raw = line;
        // The state before the line is kept because tail_on_close() may have to replay it with a
        // shortened line.
        piece.before = c->model;
        piece.outcome = c->model.on_line(line);
        if (piece.outcome.send != SendKind::NONE) piece.send = register_send(c, piece.outcome);
        // Counted when generated, not when written; tail_on_close() takes back the replies of
        // lines that never went out whole.
        if (piece.outcome.has_reply) ++c->awaiting;
        if (c->role == Role::SENDER) ++m_stats.requests;
        c->pieces.push_back(std::move(piece));
    }
    c->out += bytes;
    c->generated += bytes.size();
    // During a connect the bytes just wait in out; on_writable() sends them later.
    if (!c->connecting) on_writable(c);
}

ssize_t Soak::send_bytes(Client* c, const char* data, std::size_t size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a signal
    // that would end the whole run.
    if (!c->tls) return send(c->fd, data, size, MSG_NOSIGNAL);
    const ssize_t n = c->tls->write(data, size);
    // TLS may need to read before it can write. EAGAIN alone does not tell that from a full
    // socket, so the direction is noted.
    c->write_wants_read = n < 0 && errno == EAGAIN && c->tls->want() == TlsLink::Want::READ;
    return n;
}

ssize_t Soak::receive_bytes(Client* c, char* buffer, std::size_t size) {
    if (!c->tls) return recv(c->fd, buffer, size, 0);
    const ssize_t n = c->tls->read(buffer, size);
    // The mirror case: a TLS read that cannot go on until something has been written.
    c->read_wants_write = n < 0 && errno == EAGAIN && c->tls->want() == TlsLink::Want::WRITE;
    return n;
}

bool Soak::advance_handshake(Client* c) {
    if (c->tls->handshake() == 1) {
        c->handshaking = false;
        c->handshake_wants = TlsLink::Want::NOTHING;
        ++m_stats.tls_handshakes;
        // A client that is to leave during its handshake was already scheduled by on_writable()
        // when the connect finished.
        if (!c->leave_in_handshake) schedule(c, Clock::now());
        return true;
    }
    if (errno == EAGAIN) {
        // Not finished yet: the link's wanted direction is stored before the epoll interest is
        // updated.
        c->handshake_wants = c->tls->want();
        update_interest(c);
        return false;
    }
    const std::string why = c->tls->reason().empty() ? std::strerror(errno) : c->tls->reason();
    fail(c, "TLS handshake failed: " + why);
    finish_close(c, true);
    return false;
}

void Soak::on_writable(Client* c) {
    if (c->closed) return;
    if (c->connecting) {
        int error = 0;
        socklen_t len = sizeof(error);
        // A non-blocking connect makes the socket writable on failure too; SO_ERROR tells the two
        // apart.
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            fail(c, std::string("connect failed: ") + std::strerror(error));
            c->connecting = false;
            finish_close(c, true);
            return;
        }
        c->connecting = false;
        if (c->tls) {
            c->handshaking = true;
            if (c->leave_in_handshake) schedule(c, Clock::now());
        } else {
            schedule(c, Clock::now());
        }
    }
    // Also returns when the handshake failed and the client has been closed.
    if (c->handshaking && !advance_handshake(c)) return;
    while (c->out_offset < c->out.size() && !c->stop_writing) {
        const ssize_t n =
            send_bytes(c, c->out.data() + c->out_offset, c->out.size() - c->out_offset);
        if (n > 0) {
            c->out_offset += static_cast<std::size_t>(n);
            c->written += static_cast<uint64_t>(n);
            continue;
        }
        // A full socket or an interruption ends this pass, and the rest stays in out from
        // out_offset on.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        c->stop_writing = true;  // the server has closed; what it read is what counts
        c->write_wants_read = false;
    }
    if (c->out_offset == c->out.size()) {
        c->out.clear();
        c->out_offset = 0;
    } else if (c->out_offset > 65536) {
        // Erasing moves the unsent bytes, so the sent part is dropped in large steps and not after
        // each partial write.
        c->out.erase(0, c->out_offset);
        c->out_offset = 0;
    }
    // Must come before step(), which can close the client: tail_on_close() treats unstamped pieces
    // as not written whole.
    mark_written(c);
    // A pending close or half-close waits until the last byte is out, or until no more can be
    // sent.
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
        // Pieces lie in stream order, so the first one that reaches past written ends the walk.
        // With ends at 20, 45 and 60 and 50 bytes written, the first two are stamped.
        if (piece.end > c->written) break;
        piece.written = true;
        const uint64_t t = tick();
        ++m_stats.lines_written;
        if (piece.send >= 0) issue(piece.send, t);
        // The receiver enters the room's list when its join is written, not when the welcome is
        // read, because the server may act on the join in between.
        if (piece.outcome.receiver_joined) {
            c->room = room_index(piece.outcome.room);
            c->joined = true;
            c->t_join_sent = t;
            m_room_receivers[static_cast<std::size_t>(c->room)].push_back(c->id);
        }
        // The default time point means that no reply is due; an earlier start is kept, so the wait
        // is measured from the oldest one.
        if (piece.outcome.has_reply && c->waiting_since == Clock::time_point()) {
            c->waiting_since = Clock::now();
        }
    }
    // No reply will come to remove these. One queued behind a piece that awaits its reply stays
    // until on_reply() gets to it.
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
    // The tail is either the start of a line that was generated whole but sent in part, or the
    // start of the text that has no line end yet.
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
        // A piece from 45 to 60 with 50 bytes written leaves its first 5 bytes as the tail, judged
        // from the state before that line.
        raw = straddle->raw.substr(0, static_cast<std::size_t>(c->written - straddle->start));
        model = straddle->before;
    } else {
        const uint64_t last_end = c->generated - c->cutter.partial().size();
        // Here all pieces are out. With 64 bytes generated, 4 of them uncut, the last line ended
        // at 60; 62 written bytes leave a tail of 2.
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
    // Registered even if the server may discard it, so that on_delivery() can recognise the line
    // should it arrive. Its bytes are already written, hence the immediate issue.
    if (piece.outcome.send != SendKind::NONE) {
        c->model = model;  // register_send reads the sender's name
        piece.send = register_send(c, piece.outcome);
        issue(piece.send, tick());
    }
    // After a close or reset no reply can be demanded, so none is added to awaiting.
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
    // The budget bounds how much one call takes from this client, however much is ready.
    while (!c->closed && budget > 0) {
        const ssize_t n = receive_bytes(c, buf, std::min(sizeof(buf), budget));
        if (n > 0) {
            budget -= static_cast<std::size_t>(n);
            std::size_t from = 0;
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
                if (buf[i] != '\n') continue;
                // A line may span several reads: "ok:by" is kept in c->in, and "e!" with a line
                // feed then completes "ok:bye!".
                c->in.append(buf + from, i - from);
                on_line(c, c->in);
                c->in.clear();
                from = i + 1;
                // Handling a line can close the client, and the rest of the buffer is then
                // dropped.
                if (c->closed) return;
            }
            c->in.append(buf + from, static_cast<std::size_t>(n) - from);
            continue;
        }
        if (n == 0 && c->tls) {
            // TLS asks every side to say so before it closes.
            const bool notified = c->tls->got_close_notify();
            ++(notified ? m_stats.tls_ends_notified : m_stats.tls_ends_bare);
            on_peer_end(c,
                        notified ? "closed with a close_notify" : "closed without a close_notify");
        } else if (n == 0) {
            on_peer_end(c, "closed");
        } else if (errno == ECONNRESET || errno == EPIPE) {
            on_peer_end(c, "reset");
        } else if (errno == EPROTO && c->tls) {
            on_peer_end(c, ("TLS: " + c->tls->reason()).c_str());
        } else if (errno != EAGAIN && errno != EINTR) {
            // EAGAIN and EINTR are no end of the stream; the function just returns and reads on at
            // a later call.
            on_peer_end(c, std::strerror(errno));
        }
        return;
    }
    // Bytes left inside OpenSSL when the budget ran out: epoll will not say.
    if (c->tls && !c->closed && c->tls->has_pending()) m_tls_backlog.push_back(c->id);
}

void Soak::on_line(Client* c, const std::string& line) {
    // Counted for failed clients too. on_reply() uses the resulting value as the time at which the
    // line was read.
    tick();
    if (c->failed) return;
    // Until the welcome, a receiver's lines are replies to its login and join.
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
    // Replies come in the order of the lines, so the front piece is the one answered. If it is not
    // written whole yet, the server cannot have answered it.
    if (c->pieces.empty() || !c->pieces.front().written) {
        ++m_stats.bad_replies;
        fail(c, "a line that answers nothing: " + shown(line));
        return;
    }
    Piece& piece = c->pieces.front();
    // In a cluster a chat line may have gone no further than its own server.
    const bool unpublished = m_settings.cluster && piece.send >= 0 && line == CLUSTER_DOWN_REPLY;
    // This reply is accepted in place of the predicted one. The send still counts as answered, but
    // the mark frees the other servers from having to deliver it.
    if (unpublished) {
        m_sends[static_cast<std::size_t>(piece.send)].unpublished = true;
        ++m_stats.unpublished;
    } else if (line != piece.outcome.reply) {
        ++m_stats.bad_replies;
        fail(c, "reply \"" + shown(line) + "\" where \"" + shown(piece.outcome.reply) +
                    "\" was due, to the line \"" + shown(piece.raw) + "\"");
        return;
    }
    if (piece.send >= 0) m_sends[static_cast<std::size_t>(piece.send)].t_done = m_now_event;
    if (piece.outcome.receiver_joined) {
        // From here on, on_line() treats this client's lines as deliveries.
        c->welcomed = true;
        c->t_welcome = m_now_event;
        c->last_delivery = Clock::now();
    }
    // This ends the life of the piece reference, so all uses of it must stand above.
    c->pieces.pop_front();
    --c->awaiting;
    // The wait for the next due reply starts now, not when its line was written, so time spent on
    // earlier replies is not charged to it.
    c->waiting_since = Clock::time_point();
    for (const Piece& next : c->pieces) {
        if (next.written && next.outcome.has_reply) {
            c->waiting_since = Clock::now();
            break;
        }
    }
    if (!c->deferred.empty()) {
        const std::string join = std::move(c->deferred);
        // Emptied before emit(), which can lead back into step() and must not find the same text
        // again.
        c->deferred.clear();
        emit(c, join);
    }
    // Looked at after emit(), which may have made a new reply due.
    if (c->awaiting == 0 && !c->close_pending && !c->half_close_pending) schedule(c, Clock::now());
}

void Soak::on_delivery(Client* c, const std::string& line) {
    ++m_stats.deliveries;
    // The added one is the line feed that on_readable() removed.
    c->read_bytes += static_cast<long>(line.size() + 1);
    c->last_delivery = Clock::now();
    static const std::string prefix = "delivery:";
    // The marker stands between the first two tildes. In "delivery:den:ann:~42~hi" they are at 17
    // and 20, and the number read from 18 on stops at the second: 42.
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
    c->read_held += s.held_bytes;
    if (c->uses_tls) ++m_stats.tls_deliveries;
    if (s.tls != c->uses_tls) ++m_stats.crossed_deliveries;
    const std::string& room = m_room_names[static_cast<std::size_t>(s.room)];
    const std::string expected = prefix + room + ":" + s.sender_name + ":" + s.text;
    // The first mismatch found is the one reported. For the last test, a send answered at event 30
    // cannot reach a receiver on the same server whose join was written at 35; one answered at 40
    // may.
    std::string wrong;
    if (line != expected) {
        wrong = "it should read \"" + shown(expected) + "\"";
    } else if (s.t_issue == 0) {
        wrong = "its line was never written whole";
    } else if (s.room != c->room) {
        wrong = "it belongs to another room";
    } else if (!addressed(s, *c)) {
        wrong = "it is not addressed to this receiver's name";
    } else if (s.server == c->server && s.t_done != 0 && s.t_done < c->t_join_sent) {
        // Through Redis a line may come after a join that was sent after
        // its reply, when the receiver's server was subscribed already.
        wrong = "it was answered before this receiver sent its join";
    }
    if (!wrong.empty()) {
        ++m_stats.unexpected;
        fail(c, "delivery \"" + shown(line) + "\": " + wrong);
        return;
    }
    // Holds the position of the last delivery read from this sender, -1 before the first. After
    // position 4, another 4 is a repeat and a 3 is out of order.
    int& last = c->last_pos.try_emplace(s.client, -1).first->second;
    if (s.pos <= last) {
        ++m_stats.duplicated;
        fail(c, "delivery \"" + shown(line) + "\" came again or out of its sender's order");
        return;
    }
    // Every earlier line of the same sender was swept before this one; one
    // through Redis, if it was published (known only once answered).
    const bool remote = s.server != c->server;
    const Client* sender = m_clients[static_cast<std::size_t>(s.client)].get();
    // If 4 was the last and 7 has come, 5 and 6 are examined. A gap is fine where the line went to
    // another room or name, or was written before this receiver had read its welcome.
    for (int p = last + 1; p < s.pos; ++p) {
        const Send& earlier =
            m_sends[static_cast<std::size_t>(sender->sends[static_cast<std::size_t>(p)])];
        // A line from another server that is still unanswered, or was answered as unpublished,
        // proves no loss.
        const bool known_bound = !remote || (earlier.t_done != 0 && !earlier.unpublished);
        if (earlier.room == c->room && earlier.t_issue > c->t_welcome && addressed(earlier, *c) &&
            known_bound) {
            ++m_stats.lost;
            fail(c, "delivery \"" + shown(expected) + "\" arrived, but not the earlier \"" +
                        shown(room + ":" + earlier.sender_name + ":" + earlier.text) + "\"" +
                        describe(*c, earlier));
            return;
        }
    }
    // last refers into the map, so this stores the new position there.
    last = s.pos;
    c->horizon = std::max(c->horizon, s.t_issue);
    // Deliveries from other servers get a mark of their own as well, since their order against
    // lines of the receiver's own server is not fixed.
    if (remote) {
        c->remote_horizon = std::max(c->remote_horizon, s.t_issue);
        ++m_stats.remote_deliveries;
    }
}

// The server closed or reset the connection.
void Soak::on_peer_end(Client* c, const char* how) {
    c->peer_ended = true;
    if (!c->failed) {
        const bool delivering = c->model.phase() == SessionModel::Phase::RECEIVER_DELIVERING;
        if (c->role == Role::RECEIVER && delivering) {
            // What the unread deliveries hold, by the held_bytes of their sends. The server may
            // end a receiver once this comes within CUT_OFF_SLACK of CUT_OFF_BYTES; with less it
            // is a failure, unless the client had half-closed.
            const long held = c->owed_held - c->read_held;
            if (c->write_shut) {
                // Released after its half-close: the server saw the end of its stream.
            } else if (held >= CUT_OFF_BYTES - CUT_OFF_SLACK) {
                ++m_stats.cut_offs;
            } else {
                fail(c, std::string("the server ended a receiver (") + how + ") whose " +
                            std::to_string(c->owed_bytes - c->read_bytes) +
                            " bytes of deliveries unread held only " + std::to_string(held) +
                            " bytes");
            }
            // Not drained: what was still on its way is gone with the connection, so just what the
            // receiver's own reads prove is judged.
            check_receiver(c, false, "when the server ended it");
            c->checked = true;
        } else if (c->awaiting > 0) {
            ++m_stats.bad_replies;
            fail(c, std::string("the server ended the connection (") + how + ") with " +
                        std::to_string(c->awaiting) + " replies due");
        } else if (c->model.phase() != SessionModel::Phase::ENDED && !c->write_shut) {
            fail(c, std::string("the server ended the connection (") + how + ") unasked");
        }
    }
    // Reached for failed clients too, which skip the judgement above but still have to be closed.
    finish_close(c, false);
}

}  // namespace soak
