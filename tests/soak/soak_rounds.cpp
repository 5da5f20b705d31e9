/*
 * Drives a soak test of chat servers: it opens simulated clients, moves them along with timers and
 * epoll, and judges the servers' replies, deliveries, descriptors, threads and memory. run() takes
 * a baseline after a few probe connections, then repeats run_round() and reset_round(), compares
 * memory between rounds and prints a summary. Within a round, load gives way to a finishing phase,
 * a drain, a check of the receivers and a wait for the baseline to return. These phases advance
 * through loop_once() and share m_clients, whose indexes serve as client ids in timers and epoll
 * events, so clients keep their places until reset_round().
 */
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "fault_report.h"
#include "soak.h"
#include "text_count.h"

namespace soak {

// Keeps one set of peaks for all servers together: with 40 descriptors on one and 55 on another,
// the peak is 55.
void Soak::sample_server() {
    for (SoakServer& server : m_servers) {
        const auto stats = test_support::read_proc_stats(server.pid());
        // Unreadable figures are no failure here; server_check() is what reports a server that has
        // gone.
        if (!stats) continue;
        m_stats.peak_descriptors = std::max(m_stats.peak_descriptors, stats->descriptors);
        m_stats.peak_threads = std::max(m_stats.peak_threads, stats->threads);
        m_stats.peak_rss_kib = std::max(m_stats.peak_rss_kib, stats->resident_kib);
    }
}

// False when a server (or the cluster's Redis) has gone, or a server
// reported a fault of its own.
bool Soak::server_check() {
    for (SoakServer& server : m_servers) {
        // The fault report is looked for before the process is, so a server that reported a fault
        // and then died is described by its report and not merely as gone.
        const std::string report = test_support::fault_report(server.stderr_text());
        if (!report.empty()) {
            fail(nullptr, "the server on port " + std::to_string(server.port()) +
                              " reported a fault:\n" + report);
            return false;
        }
        if (!server.alive()) {
            fail(nullptr, "the server on port " + std::to_string(server.port()) +
                              " has gone: " + server.exit_description() + "\n" +
                              server.stderr_text().substr(0, 4000));
            return false;
        }
    }
    if (m_redis != nullptr && !m_redis->running()) {
        fail(nullptr, "the cluster's redis-server has gone");
        return false;
    }
    return true;
}

// Runs the event loop once: due timers, then ready sockets.
void Soak::loop_once() {
    // Timers due now run once each; what they schedule runs next time round.
    const auto now = Clock::now();
    // Due clients are collected before any is stepped, because step() may schedule again; stepping
    // inside the pop loop could then run a client repeatedly without reaching the sockets.
    std::vector<int> due;
    while (!m_timers.empty() && m_timers.top().first <= now) {
        const Timer timer = m_timers.top();
        m_timers.pop();
        const auto id = static_cast<std::size_t>(timer.second);
        // m_wake holds the one wake time that counts for each client. Rescheduling leaves the old
        // heap entry behind, and it is dropped here when its time no longer matches.
        if (m_wake[id] != timer.first) continue;  // superseded
        // The maximum time means no wake is pending, so a second heap entry with the same time is
        // dropped as well.
        m_wake[id] = Clock::time_point::max();
        due.push_back(timer.second);
    }
    for (const int id : due) step(m_clients[static_cast<std::size_t>(id)].get());
    std::vector<int> backlog;
    // Swapping the list out lets clients be put back into m_tls_backlog during this pass without
    // disturbing the iteration; they are served by the next call.
    backlog.swap(m_tls_backlog);
    for (const int id : backlog) {
        Client* c = m_clients[static_cast<std::size_t>(id)].get();
        if (!c->closed && c->reading == Reading::NORMAL && !c->handshaking) {
            on_readable(c, 4 * 65536);
        }
    }
    // A backlog that is still not empty forbids sleeping, since epoll does not report bytes that
    // have already been taken off a socket.
    int wait_ms = m_tls_backlog.empty() ? 5 : 0;
    if (!m_timers.empty() && wait_ms > 0) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
            m_timers.top().first - Clock::now());
        // The wait is kept within 0 to 5 ms: a timer 3 ms away gives 3, one 40 ms away gives 5,
        // and one overdue by 2 ms gives 0. The lower bound matters because epoll_wait() takes -1
        // as waiting without limit.
        wait_ms = static_cast<int>(std::max<long>(0, std::min<long>(5, until.count())));
    }
    epoll_event events[512];
    // On failure n is -1, so the loop below does nothing and the caller simply comes round again.
    const int n = epoll_wait(m_epoll, events, 512, wait_ms);
    for (int i = 0; i < n; ++i) {
        Client* c = m_clients[events[i].data.u32].get();
        const uint32_t what = events[i].events;
        // A client may have been closed since its event was collected, for instance while an
        // earlier event of this batch was handled.
        if (c->closed) continue;
        if (c->handshaking) {
            on_writable(c);  // whatever the socket says, the handshake takes it on
            continue;
        }
        // A TLS write can be held up until the socket is readable, so write_wants_read makes
        // EPOLLIN resume the write.
        if ((what & (EPOLLOUT | EPOLLERR)) || (c->write_wants_read && (what & EPOLLIN))) {
            on_writable(c);
        }
        // on_writable() may have closed the client, so this is asked again before any read.
        if (c->closed) continue;
        // The mirror case: a TLS read that was waiting for the socket to become writable is taken
        // up again on EPOLLOUT.
        if (c->read_wants_write && (what & EPOLLOUT)) {
            on_readable(c, 4 * 65536);
            continue;
        }
        if (!(what & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
        // Clients that are not reading normally ignore EPOLLIN here, but a hang-up or error must
        // still end them, as no read of theirs would discover it.
        if (c->reading == Reading::NORMAL) {
            on_readable(c, 4 * 65536);
        } else if (what & (EPOLLHUP | EPOLLERR)) {
            on_peer_end(c, "hung up");
        }
    }
}

// Returns false when the round has to be abandoned. A single client's failure is recorded with
// fail() and the round goes on, so true does not mean that nothing failed.
bool Soak::run_round(Clock::time_point round_end) {
    m_spawning = true;
    auto next_check = Clock::now();
    m_next_probe = Clock::now();
    while (Clock::now() < round_end) {
        const auto now = Clock::now();
        // At most 20 clients are opened per pass, so that filling up to the connection limit does
        // not keep the event loop from serving those already open.
        for (int burst = 0; burst < 20 && m_live < m_settings.connections &&
                            m_stats.opened < m_settings.max_opened;
             ++burst) {
            // Rolls 0 to 44 give a receiver, 45 to 84 a sender and 85 to 99 a drive-by, a split of
            // 45, 40 and 15 in a hundred.
            const int roll = uniform(0, 99);
            spawn(roll < 45 ? Role::RECEIVER : roll < 85 ? Role::SENDER : Role::DRIVE_BY);
        }
        // Probes go by the clock alone and are opened even when the limits above have stopped
        // other clients.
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
                // A client that never reads cannot see its reply, so the reply timeout does not
                // apply to it.
                if (c->closed || c->failed || c->reading == Reading::NEVER) continue;
                // A default time point means that no reply is awaited. If waiting began during
                // loop_once(), after now was taken, the difference is negative and does not count
                // as a timeout.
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
            // A sender has to read normally again to collect its outstanding replies, or it could
            // not finish. Scheduling it for now makes the next loop_once() step it.
            if (c->reading != Reading::NORMAL) c->reading = Reading::NORMAL;
            update_interest(c);
            schedule(c, Clock::now());
        } else if (c->role == Role::RECEIVER) {
            // A receiver that never reads could not pass the delivery check, so it leaves now, by
            // a close or a reset with equal chance.
            if (c->reading == Reading::NEVER) {
                c->ending = chance(0.5) ? Ending::CLOSE : Ending::RESET;
                begin_ending(c);
            } else if (c->reading == Reading::SLOW) {
                c->reading = Reading::NORMAL;
                update_interest(c);
            }
            // Takes away the receiver's own end time, so that it stays to read the last deliveries
            // and is checked after the drain.
            c->end_at = Clock::time_point::max();
        }
    }
    if (m_settings.verbose) std::fprintf(stderr, "chat_soak: finishing, live %d\n", m_live);
    const auto finish_deadline = Clock::now() + secs(scaled(FINISH_TIMEOUT_S));
    // Waits for all roles but receivers. Senders must be done before the drain, otherwise new
    // deliveries could still be caused while it waits for quiet.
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
        // With no open receiver, latest stays at the clock's epoch and this test ends the drain.
        // It comes before the deadline test, so quiet reached at the last moment still counts.
        if (Clock::now() - latest > secs(scaled(QUIET_PERIOD_S))) break;
        if (Clock::now() >= drain_deadline) {
            // Still delivering: what has not come yet is late, not lost.
            long behind = 0;
            for (auto& owned : m_clients) {
                const Client* r = owned.get();
                if (!r->closed && r->role == Role::RECEIVER) {
                    // Bytes owed less bytes read: 12000 owed and 9500 read is 2500 behind. The
                    // furthest receiver behind is the one reported.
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
        // A receiver that has shut its write side is not treated as drained, so it is judged only
        // up to the horizon it has reached.
        check_receiver(r, !r->write_shut, "at the end of the round");
        r->checked = true;
        const int how = uniform(0, 2);
        if (how == 2 && !r->write_shut) {
            shut_write(r);  // half-closed in a quiet room: released on idle
        }
        finish_close(r, how == 1);
    }
    return wait_for_baseline("after the round");
}

// Each server must return to its own baseline, but all share one deadline: if the limit were 10 s
// and the first took 4, the second would have 6 left.
bool Soak::wait_for_baseline(const char* when) {
    const auto deadline = Clock::now() + secs(scaled(RELEASE_TIMEOUT_S));
    for (std::size_t i = 0; i < m_servers.size(); ++i) {
        const test_support::ProcStats& baseline = m_baseline[i];
        test_support::ProcStats seen;
        const bool back = test_support::wait_for_baseline(
            m_servers[i].pid(), baseline,
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), &seen);
        // Checked before the result of the wait, so that a server that died is reported as gone
        // and not as holding descriptors.
        if (!server_check()) return false;
        if (!back) {
            fail(nullptr, std::string(when) + " the server on port " +
                              std::to_string(m_servers[i].port()) + " still holds " +
                              std::to_string(seen.descriptors) + " descriptors and " +
                              std::to_string(seen.threads) + " threads after " +
                              seconds_text(scaled(RELEASE_TIMEOUT_S)) + " (baseline " +
                              std::to_string(baseline.descriptors) + " and " +
                              std::to_string(baseline.threads) + ")");
            return false;
        }
        // One entry is added for each round that ends at the baseline; run() compares neighbouring
        // entries to find growth.
        m_quiet_rss[i].push_back(seen.resident_kib);
    }
    return true;
}

// Client ids, send ids and room ids are indexes into these containers, so they must be emptied
// together; a leftover id would point at another round's entry. m_stats, m_baseline and
// m_quiet_rss are kept across rounds.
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
    m_tls_backlog.clear();
}

int Soak::run() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    const auto start = Clock::now();
    if (m_settings.tls_share > 0) {
        std::string error;
        m_tls = TlsClientSide::load(m_settings.tls_ca, &error);
        if (!m_tls) {
            fail(nullptr, error);
            return 1;
        }
    }

    // Baseline: after one connection of each kind has come and gone, so
    // that whatever a server sets up on its first connection is counted in.
    for (std::size_t i = 0; i < m_servers.size(); ++i) {
        spawn(Role::PROBE, static_cast<int>(i), Transport::PLAIN);
        if (m_tls) spawn(Role::PROBE, static_cast<int>(i), Transport::TLS);
    }
    while (m_live > 0 && Clock::now() - start < secs(scaled(PROBE_TIMEOUT_S) + 1)) loop_once();
    reset_round();
    m_baseline.assign(m_servers.size(), test_support::ProcStats{});
    m_quiet_rss.assign(m_servers.size(), {});
    for (std::size_t i = 0; i < m_servers.size(); ++i) {
        const auto settled = test_support::settled_proc_stats(
            m_servers[i].pid(),
            std::chrono::duration_cast<std::chrono::milliseconds>(secs(scaled(RELEASE_TIMEOUT_S))));
        if (!server_check()) return 1;
        if (!settled) {
            fail(nullptr, "the server on port " + std::to_string(m_servers[i].port()) +
                              " never settled after its first connection");
            return 1;
        }
        m_baseline[i] = *settled;
    }

    // Rounds to the nearest whole number, but at least one: 100 s in rounds of 30 gives 3 rounds
    // of about 33.3 s, and 10 s gives a single round of 10 s.
    const int rounds =
        std::max(1, static_cast<int>(m_settings.duration_s / m_settings.round_s + 0.5));
    const double round_length = m_settings.duration_s / rounds;
    const auto load_start = Clock::now();
    bool ok = true;
    for (int i = 0; i < rounds && ok; ++i) {
        // Ends are counted from load_start, so time spent finishing and draining one round comes
        // out of the load time of the next.
        ok = run_round(load_start + secs(round_length * (i + 1)));
        ++m_stats.rounds;
        reset_round();
        if (m_settings.verbose) {
            std::fprintf(stderr, "chat_soak: round %d done, %ld connections, %ld deliveries\n",
                         i + 1, m_stats.opened, m_stats.deliveries);
        }
    }

    // The first server's figures stand for all in the summary; each is judged.
    const std::vector<long>& first_rss = m_quiet_rss.front();
    long rss_end = first_rss.empty() ? 0 : first_rss.back();
    for (std::size_t s = 0; s < m_servers.size() && ok && m_settings.check_rss; ++s) {
        const std::vector<long>& quiet = m_quiet_rss[s];
        // The peak is shared by all servers, while the baseline is this server's own.
        const long excess = std::max(0L, m_stats.peak_rss_kib - m_baseline[s].resident_kib);
        // Starting at 2 compares round 3 with round 2, so growth from the first round to the
        // second is let pass as warming up, and fewer than three rounds judge nothing.
        for (std::size_t i = 2; i < quiet.size(); ++i) {
            // A tenth of the excess is allowed on top of the fixed margin: a baseline of 20000 KiB
            // and a peak of 120000 allow 10000 KiB more per round.
            if (quiet[i] - quiet[i - 1] > RSS_GROWTH_KIB + excess / 10) {
                fail(nullptr, "resident memory of the server on port " +
                                  std::to_string(m_servers[s].port()) +
                                  " grows from round to round: " + std::to_string(quiet[i - 1]) +
                                  " KiB after round " + std::to_string(i) + ", " +
                                  std::to_string(quiet[i]) + " KiB after round " +
                                  std::to_string(i + 1) + " (baseline " +
                                  std::to_string(m_baseline[s].resident_kib) + " KiB, peak " +
                                  std::to_string(m_stats.peak_rss_kib) + " KiB)");
            }
        }
    }
    // These two counts come from the servers' own output and are only printed, not judged.
    std::size_t cut_lines = 0;
    std::size_t link_losses = 0;
    for (SoakServer& server : m_servers) {
        const std::string& errors = server.stderr_text();
        cut_lines += test_support::count_of(errors, "cut off");
        link_losses += test_support::count_of(errors, " lost: ");
    }
    // A cluster whose lines never crossed would pass every check above.
    if (ok && m_settings.cluster && m_stats.remote_deliveries == 0) {
        fail(nullptr, "no delivery came through Redis from the other server");
    }
    // So would a TLS share that never shared a room with the plain clients
    // (where there are plain clients: --tls-share 1 leaves only probes).
    const bool crossing_due = m_settings.tls_share < 1;
    if (ok && m_tls &&
        (m_stats.tls_deliveries == 0 || (crossing_due && m_stats.crossed_deliveries == 0))) {
        fail(nullptr,
             "no delivery reached a TLS receiver, or none crossed between a TLS and a "
             "plain client: the TLS share shows nothing");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "chat_soak: %s in %.1f s (%d rounds): connections opened %ld, requests %ld, deliveries "
        "checked %ld, faults injected %ld, lost %ld, duplicated %ld, unexpected %ld, bad replies "
        "%ld, receivers cut off %ld (server reported %zu), probes %ld, peak descriptors %ld, peak "
        "threads %ld (baseline %ld and %ld), resident KiB baseline %ld peak %ld end %ld, seed "
        "%" PRIu64 "\n",
        m_failures == 0 ? "PASS" : "FAIL", seconds, m_stats.rounds, m_stats.opened,
        m_stats.requests, m_stats.deliveries, m_stats.faults, m_stats.lost, m_stats.duplicated,
        m_stats.unexpected, m_stats.bad_replies, m_stats.cut_offs, cut_lines, m_stats.probes,
        m_stats.peak_descriptors, m_stats.peak_threads, m_baseline.front().descriptors,
        m_baseline.front().threads, m_baseline.front().resident_kib, m_stats.peak_rss_kib, rss_end,
        m_settings.seed);
    if (m_tls) {
        std::printf(
            "chat_soak: TLS share %.2f: connections opened %ld (TLS 1.2 only %ld), handshakes "
            "done %ld, deliveries checked on TLS receivers %ld, between TLS and plain clients "
            "%ld, server's ends of TLS connections with close_notify %ld, without %ld\n",
            m_settings.tls_share, m_stats.tls_opened, m_stats.tls12_opened, m_stats.tls_handshakes,
            m_stats.tls_deliveries, m_stats.crossed_deliveries, m_stats.tls_ends_notified,
            m_stats.tls_ends_bare);
    }
    if (m_settings.cluster) {
        std::printf(
            "chat_soak: cluster of %zu servers: deliveries through Redis %ld, lines answered "
            "unpublished %ld, link losses reported %zu\n",
            m_servers.size(), m_stats.remote_deliveries, m_stats.unpublished, link_losses);
    }
    std::fflush(stdout);
    return m_failures == 0 ? 0 : 1;
}

}  // namespace soak
