#include "remote_fanout.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <utility>

#include "log.h"
#include "scoped_lock.h"

namespace {

// Lines a thread takes from one room at a turn before the next room with
// lines gets its own: the rooms behind a busy one wait for a few of its
// lines at most, not for its whole backlog.
constexpr std::size_t LINES_PER_TURN = 16;

std::size_t line_bytes(const ClusterLine& line) {
    return line.room.size() + line.sender.size() + line.recipient.size() + line.text.size();
}

}  // namespace

RemoteFanout::RemoteFanout(Delivery deliver, CutOff cut_off, std::size_t threads, std::string label,
                           std::size_t max_room_backlog_bytes)
    : m_deliver(std::move(deliver)),
      m_cut_off(std::move(cut_off)),
      m_thread_count(std::max<std::size_t>(threads, 1)),
      m_label(std::move(label)),
      m_max_backlog_bytes(max_room_backlog_bytes) {
    pthread_mutex_init(&m_mutex, nullptr);
}

RemoteFanout::~RemoteFanout() {
    request_stop();
    join();
    pthread_mutex_destroy(&m_mutex);
}

std::size_t RemoteFanout::threads_for_host() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<std::size_t>(std::clamp<long>(cores / 4, 2, 4));
}

int RemoteFanout::start() {
    for (std::size_t i = 0; i < m_thread_count; ++i) {
        auto thread = std::make_unique<LinkThread>();
        const int started = thread->start(thread_main, this);
        if (started != 0) {
            request_stop();
            join();
            return started;
        }
        m_threads.push_back(std::move(thread));
    }
    return 0;
}

void RemoteFanout::post(ClusterLine line) {
    const std::size_t bytes = line_bytes(line);
    std::deque<ClusterLine> dropped;  // destroyed after the lock is released
    {
        ScopedLock lock(&m_mutex);
        if (m_stopping) return;
        Backlog& backlog = m_rooms[line.room];
        if (backlog.bytes + bytes <= m_max_backlog_bytes) {
            backlog.bytes += bytes;
            backlog.lines.push_back(std::move(line));
            if (!backlog.queued_or_served) {
                backlog.queued_or_served = true;
                m_ready.push_back(backlog.lines.back().room);
                m_ready_changed.signal();
            }
            return;
        }
        // A room in m_ready or with a thread stays there: the thread finds
        // it empty and lets it go.
        dropped.swap(backlog.lines);
        backlog.bytes = 0;
        if (!backlog.queued_or_served) m_rooms.erase(line.room);
    }
    // The line that did not fit is dropped with the rest: its receivers
    // here are cut off, and told so.
    log_line(LogPriority::WARNING,
             "%s: room %s fell %zu bytes behind the lines of other servers; its receivers "
             "here are cut off",
             m_label.c_str(), line.room.c_str(), m_max_backlog_bytes);
    m_cut_off(line.room);
}

void RemoteFanout::request_stop() {
    ScopedLock lock(&m_mutex);
    m_stopping = true;
    m_ready_changed.broadcast();
}

void RemoteFanout::join() {
    for (const auto& thread : m_threads) thread->join();
    m_threads.clear();
}

void* RemoteFanout::thread_main(void* self) {
    static_cast<RemoteFanout*>(self)->run();
    return nullptr;
}

void RemoteFanout::run() {
    std::vector<ClusterLine> turn;
    turn.reserve(LINES_PER_TURN);
    for (;;) {
        std::string room;
        {
            ScopedLock lock(&m_mutex);
            while (!m_stopping && m_ready.empty()) {
                m_ready_changed.wait_until(&m_mutex, Deadline::never());
            }
            if (m_stopping) return;
            room = std::move(m_ready.front());
            m_ready.pop_front();
            const auto found = m_rooms.find(room);
            assert(found != m_rooms.end() && found->second.queued_or_served);
            Backlog& backlog = found->second;
            while (turn.size() < LINES_PER_TURN && !backlog.lines.empty()) {
                backlog.bytes -= line_bytes(backlog.lines.front());
                turn.push_back(std::move(backlog.lines.front()));
                backlog.lines.pop_front();
            }
        }
        for (const ClusterLine& line : turn) m_deliver(line);
        turn.clear();
        ScopedLock lock(&m_mutex);
        // The room was this thread's alone all the while: no other could
        // take it from m_ready, so its lines went out in order.
        const auto served = m_rooms.find(room);
        assert(served != m_rooms.end());
        if (served->second.lines.empty()) {
            m_rooms.erase(served);
        } else {
            m_ready.push_back(room);
            m_ready_changed.signal();
        }
    }
}
