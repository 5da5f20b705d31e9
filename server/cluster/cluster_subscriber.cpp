#include "cluster_subscriber.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "link_reconnect.h"
#include "log.h"
#include "scoped_lock.h"
#include "server_metrics.h"

namespace {

// How long the first receiver of a room waits for Redis to confirm the
// room's subscription before it is welcomed anyway.
constexpr std::chrono::milliseconds SUBSCRIBE_WAIT{2000};

// Channels per SUBSCRIBE or UNSUBSCRIBE command, so that re-subscribing to
// many rooms at once builds no huge command.
constexpr std::size_t CHANNELS_PER_COMMAND = 512;

// Sends the subscription commands for rooms, in commands of at most
// CHANNELS_PER_COMMAND channels.
void append_channel_commands(RedisConnection* connection, const std::string& command,
                             const std::vector<std::string>& rooms) {
    for (std::size_t first = 0; first < rooms.size(); first += CHANNELS_PER_COMMAND) {
        std::vector<std::string> arguments{command};
        const std::size_t end = std::min(rooms.size(), first + CHANNELS_PER_COMMAND);
        for (std::size_t i = first; i < end; ++i) arguments.push_back(cluster_channel(rooms[i]));
        connection->append(arguments);
    }
}

}  // namespace

ClusterSubscriber::ClusterSubscriber(const ClusterConfig& config, std::string server_id,
                                     Delivery deliver, LinkHealth* health,
                                     std::function<void()> connection_lost)
    : m_config(config),
      m_id(std::move(server_id)),
      m_deliver(std::move(deliver)),
      m_health(health),
      m_connection_lost(std::move(connection_lost)) {
    pthread_mutex_init(&m_mutex, nullptr);
    if (pipe2(m_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_wake_pipe_error = errno;
        m_wake_pipe[0] = m_wake_pipe[1] = -1;
    }
}

ClusterSubscriber::~ClusterSubscriber() {
    request_stop();
    join();
    for (const int fd : m_wake_pipe) {
        if (fd >= 0) close(fd);
    }
    pthread_mutex_destroy(&m_mutex);
}

bool ClusterSubscriber::open_first(std::string* error) {
    const bool open = open_link_connection(&m_connection, m_config, error);
    ScopedLock lock(&m_mutex);
    // No receiver has joined yet, so there is nothing to subscribe to.
    m_up = open;
    return open;
}

int ClusterSubscriber::start_thread() {
    assert(m_wake_pipe_error == 0);
    return m_thread.start(thread_main, this);
}

void ClusterSubscriber::request_stop() {
    {
        ScopedLock lock(&m_mutex);
        m_stopping = true;
        m_changed.broadcast();
    }
    wake();
}

void ClusterSubscriber::join() { m_thread.join(); }

void ClusterSubscriber::on_member_joined(const std::string& room) {
    ScopedLock lock(&m_mutex);
    if (++m_members[room] == 1) wake();
    const Deadline deadline = Deadline::after(SUBSCRIBE_WAIT);
    while (!m_stopping && m_up && m_confirmed.count(room) == 0) {
        if (!m_changed.wait_until(&m_mutex, deadline)) break;
    }
}

void ClusterSubscriber::on_member_left(const std::string& room) {
    ScopedLock lock(&m_mutex);
    const auto member = m_members.find(room);
    if (member == m_members.end()) return;
    if (--member->second > 0) return;
    m_members.erase(member);
    wake();
}

void* ClusterSubscriber::thread_main(void* self) {
    static_cast<ClusterSubscriber*>(self)->run();
    return nullptr;
}

void ClusterSubscriber::reconcile_subscriptions(std::set<std::string>* subscribed, int* awaiting) {
    std::vector<std::string> to_subscribe;
    std::vector<std::string> to_unsubscribe;
    {
        ScopedLock lock(&m_mutex);
        for (const auto& member : m_members) {
            if (subscribed->count(member.first) == 0) to_subscribe.push_back(member.first);
        }
        for (const std::string& room : *subscribed) {
            if (m_members.count(room) == 0) {
                to_unsubscribe.push_back(room);
                // Invariant 2: a join from now on waits for a new confirmation.
                m_confirmed.erase(room);
            }
        }
    }
    append_channel_commands(&m_connection, "SUBSCRIBE", to_subscribe);
    append_channel_commands(&m_connection, "UNSUBSCRIBE", to_unsubscribe);
    for (const std::string& room : to_subscribe) subscribed->insert(room);
    for (const std::string& room : to_unsubscribe) subscribed->erase(room);
    *awaiting += static_cast<int>(to_subscribe.size());
}

void ClusterSubscriber::handle_reply(const RedisReply& reply, int* awaiting) {
    if (!reply.is_array || reply.elements.size() < 3) return;
    const std::string& kind = reply.elements[0];
    std::string room;
    if (!cluster_room(reply.elements[1], &room)) return;
    if (kind == "message") {
        std::string origin;
        ClusterLine line;
        if (!decode_cluster_line(reply.elements[2], &origin, &line)) {
            ServerMetrics::instance().cluster_line_dropped();
            // Any client of the Redis server may publish to a room's channel;
            // what no chathub could have sent is dropped, and said, at most
            // once a second.
            if (m_refusal_reports.allow()) {
                log_line(LogPriority::WARNING,
                         "Cluster link to %s: dropped a line for room %s that no chathub "
                         "could have sent",
                         cluster_address(m_config).c_str(), room.c_str());
            }
            return;
        }
        if (origin == m_id) return;  // our own line: delivered here when it was sent
        line.room = room;
        ServerMetrics::instance().cluster_line_received();
        m_deliver(line);
    } else if (kind == "subscribe") {
        ScopedLock lock(&m_mutex);
        if (*awaiting > 0) --*awaiting;
        // Only a room still wanted counts as confirmed: an UNSUBSCRIBE for it
        // may already be on its way.
        if (m_members.count(room) != 0) m_confirmed.insert(room);
        if (*awaiting == 0) set_up(true, "");
        m_changed.broadcast();
    }
}

void ClusterSubscriber::run() {
    ReconnectBackoff backoff = link_reconnect_backoff();
    std::set<std::string> subscribed;  // rooms asked for on the current connection
    int awaiting = 0;                  // subscriptions asked for and not yet confirmed
    // Membership may have changed since the subscriptions were last matched
    // to it: after a wake-up through the pipe, and on a new connection. Only
    // then are all rooms compared, not for every line that comes in.
    bool membership_changed = true;
    for (;;) {
        std::string error;
        if (!m_connection.is_open()) {
            {
                ScopedLock lock(&m_mutex);
                if (m_stopping) break;
            }
            if (!open_link_connection(&m_connection, m_config, &error)) {
                go_down(error);
                ScopedLock lock(&m_mutex);
                wait_changed(Deadline::after(backoff.next_wait()));
                continue;
            }
            ScopedLock lock(&m_mutex);
            backoff.reset();
            subscribed.clear();
            awaiting = 0;
            membership_changed = true;
            // Up once every room with receivers is subscribed again; at
            // once when there is none.
            if (m_members.empty()) set_up(true, "");
        }
        {
            ScopedLock lock(&m_mutex);
            if (m_stopping) break;
        }
        if (membership_changed) reconcile_subscriptions(&subscribed, &awaiting);
        membership_changed = false;
        bool ok = m_connection.flush(&error);
        if (ok) {
            pollfd fds[2] = {{m_connection.descriptor(), POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
            if (poll(fds, 2, Deadline::never().poll_timeout_ms()) < 0 && errno != EINTR) {
                ok = false;
                error = std::string("poll failed: ") + std::strerror(errno);
            }
            if (fds[1].revents != 0) {
                membership_changed = true;
                char drain[64];
                while (read(m_wake_pipe[0], drain, sizeof(drain)) > 0) {
                }
            }
            if (ok && fds[0].revents != 0) ok = m_connection.read_available(&error);
            RedisReply reply;
            int taken = 0;
            while (ok && (taken = m_connection.take_buffered_reply(&reply, &error)) == 1) {
                handle_reply(reply, &awaiting);
            }
            if (taken < 0) ok = false;
        }
        if (!ok) {
            m_connection.close();
            go_down(error);
        }
    }
    if (m_connection.is_open()) m_connection.close();
}

bool ClusterSubscriber::set_up(bool up, const std::string& reason) {
    assert(ScopedLock::held_by_this_thread(&m_mutex));
    const bool was_up = m_up;
    m_up = up;
    m_health->set_subscriber_up(up, reason);
    return was_up && !up;
}

void ClusterSubscriber::go_down(const std::string& reason) {
    assert(!ScopedLock::held_by_this_thread(&m_mutex));
    bool fell;
    {
        ScopedLock lock(&m_mutex);
        // Invariant 2: nothing is subscribed on a lost connection.
        m_confirmed.clear();
        fell = set_up(false, reason);
        // Joins waiting for a confirmation stop waiting for one.
        m_changed.broadcast();
    }
    // The other parts' connections to the same Redis have probably gone
    // too; they check now rather than failing the next sender's line, or
    // finding it only once Redis may be back.
    if (fell) m_connection_lost();
}

void ClusterSubscriber::wait_changed(const Deadline& deadline) {
    assert(ScopedLock::held_by_this_thread(&m_mutex));
    while (!m_stopping && !deadline.passed()) {
        if (!m_changed.wait_until(&m_mutex, deadline)) break;
    }
}

void ClusterSubscriber::wake() {
    if (m_wake_pipe[1] < 0) return;
    const char byte = 1;
    // A full pipe already holds a wake-up.
    (void)!write(m_wake_pipe[1], &byte, 1);
}
