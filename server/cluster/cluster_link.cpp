#include "cluster_link.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "connection.h"
#include "scoped_lock.h"
#include "socket_io.h"

namespace {

// A Redis on the same network answers in well under a millisecond; no answer
// for two seconds means it hangs or the path to it is gone. A sender waits
// at most about that long for its reply while the link fails.
constexpr int REDIS_IO_TIMEOUT_MS = 2000;

// Reconnecting starts soon after a loss (a restarted Redis is usually back
// within a second) and backs off to one try every two seconds, so that a
// Redis that stays away costs one failed connect per thread and interval,
// and one that comes back is used again within a few seconds.
constexpr int RECONNECT_FIRST_MS = 100;
constexpr int RECONNECT_MAX_MS = 2000;

// How long the first receiver of a room waits for Redis to confirm the
// room's subscription before it is welcomed anyway.
constexpr int SUBSCRIBE_WAIT_MS = 2000;

// An idle publisher connection sends PING this often: a Redis configured to
// drop idle clients keeps it, and a Redis that has gone is noticed, and
// reported, without waiting for the next chat line.
constexpr int PUBLISHER_PING_INTERVAL_MS = 5000;

// Channels per SUBSCRIBE or UNSUBSCRIBE command, so that re-subscribing to
// many rooms at once builds no huge command.
constexpr std::size_t CHANNELS_PER_COMMAND = 512;

// A random id of 128 bits, as hex: two servers never share one.
std::string random_server_id() {
    std::random_device device;
    std::string id;
    char hex[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned>(device()));
        id += hex;
    }
    return id;
}

timespec monotonic_after(int milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000 * 1000;
    if (deadline.tv_nsec >= 1000L * 1000 * 1000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000L * 1000 * 1000;
    }
    return deadline;
}

bool passed(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

void init_monotonic_cond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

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

ClusterLink::ClusterLink(const ClusterConfig& config, Delivery deliver)
    : m_config(config), m_deliver(std::move(deliver)), m_id(random_server_id()) {
    pthread_mutex_init(&m_mutex, nullptr);
    init_monotonic_cond(&m_changed);
    init_monotonic_cond(&m_publish_ready);
    if (pipe2(m_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_wake_pipe[0] = m_wake_pipe[1] = -1;
    }
}

ClusterLink::~ClusterLink() {
    {
        ScopedLock lock(&m_mutex);
        m_stopping = true;
        pthread_cond_broadcast(&m_changed);
        pthread_cond_broadcast(&m_publish_ready);
    }
    wake_subscriber();
    if (m_threads_started) {
        pthread_join(m_publisher_thread, nullptr);
        pthread_join(m_subscriber_thread, nullptr);
    }
    for (const int fd : m_wake_pipe) {
        if (fd >= 0) close(fd);
    }
    pthread_cond_destroy(&m_publish_ready);
    pthread_cond_destroy(&m_changed);
    pthread_mutex_destroy(&m_mutex);
}

bool ClusterLink::built_in() { return RedisConnection::available(); }

std::string ClusterLink::address() const { return cluster_address(m_config); }

bool ClusterLink::start() {
    if (m_wake_pipe[0] < 0) {
        std::fprintf(stderr, "Cluster link to %s: pipe failed: %s\n", address().c_str(),
                     std::strerror(errno));
        return false;
    }
    // Both threads are not yet running: the connections are this thread's.
    std::string publisher_error;
    std::string subscriber_error;
    const bool publisher_open = m_publisher.open(m_config.host, m_config.port, m_config.password,
                                                 REDIS_IO_TIMEOUT_MS, &publisher_error);
    const bool subscriber_open =
        publisher_open && m_subscriber.open(m_config.host, m_config.port, m_config.password,
                                            REDIS_IO_TIMEOUT_MS, &subscriber_error);
    {
        ScopedLock lock(&m_mutex);
        m_publisher_up = publisher_open;
        // No receiver has joined yet, so there is nothing to subscribe to.
        m_subscriber_up = subscriber_open;
        report_link_state(publisher_open ? subscriber_error : publisher_error);
    }
    if (!publisher_open) m_publisher.close();
    if (!subscriber_open) m_subscriber.close();

    const int publisher = pthread_create(&m_publisher_thread, nullptr, publisher_main, this);
    if (publisher != 0) {
        std::fprintf(stderr, "Cluster link to %s: could not start a thread: %s\n",
                     address().c_str(), std::strerror(publisher));
        return false;
    }
    const int subscriber = pthread_create(&m_subscriber_thread, nullptr, subscriber_main, this);
    if (subscriber != 0) {
        std::fprintf(stderr, "Cluster link to %s: could not start a thread: %s\n",
                     address().c_str(), std::strerror(subscriber));
        {
            ScopedLock lock(&m_mutex);
            m_stopping = true;
            pthread_cond_broadcast(&m_publish_ready);
        }
        pthread_join(m_publisher_thread, nullptr);
        return false;
    }
    m_threads_started = true;
    return true;
}

void ClusterLink::on_member_joined(const std::string& room) {
    ScopedLock lock(&m_mutex);
    if (++m_members[room] == 1) wake_subscriber();
    const timespec deadline = monotonic_after(SUBSCRIBE_WAIT_MS);
    while (!m_stopping && m_subscriber_up && m_confirmed.count(room) == 0) {
        if (pthread_cond_timedwait(&m_changed, &m_mutex, &deadline) == ETIMEDOUT) break;
    }
}

void ClusterLink::on_member_left(const std::string& room) {
    ScopedLock lock(&m_mutex);
    const auto member = m_members.find(room);
    if (member == m_members.end()) return;
    if (--member->second > 0) return;
    m_members.erase(member);
    wake_subscriber();
}

bool ClusterLink::publish_all(const std::string& room, const std::string& sender,
                              const std::string& text) {
    ClusterLine line;
    line.sender = sender;
    line.text = text;
    return publish(room, line);
}

bool ClusterLink::publish_user(const std::string& room, const std::string& sender,
                               const std::string& recipient, const std::string& text) {
    ClusterLine line;
    line.sender = sender;
    line.to_user = true;
    line.recipient = recipient;
    line.text = text;
    return publish(room, line);
}

bool ClusterLink::publish(const std::string& room, const ClusterLine& line) {
    PublishRequest request;
    request.channel = cluster_channel(room);
    request.payload = encode_cluster_line(m_id, line);
    sem_init(&request.done, 0, 0);
    {
        ScopedLock lock(&m_mutex);
        if (m_stopping || !m_publisher_up) {
            sem_destroy(&request.done);
            return false;
        }
        m_publish_queue.push_back(&request);
        pthread_cond_signal(&m_publish_ready);
    }
    while (sem_wait(&request.done) != 0 && errno == EINTR) {
    }
    sem_destroy(&request.done);
    return request.published;
}

void* ClusterLink::publisher_main(void* self) {
    static_cast<ClusterLink*>(self)->run_publisher();
    return nullptr;
}

void* ClusterLink::subscriber_main(void* self) {
    static_cast<ClusterLink*>(self)->run_subscriber();
    return nullptr;
}

bool ClusterLink::publish_batch(const std::deque<PublishRequest*>& batch, std::string* error) {
    for (const PublishRequest* request : batch) {
        m_publisher.append({"PUBLISH", request->channel, request->payload});
    }
    RedisReply reply;
    for (PublishRequest* request : batch) {
        if (!m_publisher.read_reply(&reply, error)) return false;
        if (reply.is_error) {
            *error = reply.text;
            return false;
        }
        request->published = true;
    }
    return true;
}

void ClusterLink::run_publisher() {
    int backoff = RECONNECT_FIRST_MS;
    std::deque<PublishRequest*> batch;
    ScopedLock lock(&m_mutex);
    while (!m_stopping) {
        if (!m_publisher.is_open()) {
            pthread_mutex_unlock(&m_mutex);
            std::string error;
            const bool open = m_publisher.open(m_config.host, m_config.port, m_config.password,
                                               REDIS_IO_TIMEOUT_MS, &error);
            pthread_mutex_lock(&m_mutex);
            set_publisher_up(open, error);
            if (open) {
                backoff = RECONNECT_FIRST_MS;
            } else {
                wait_publish_ready(backoff);
                backoff = std::min(2 * backoff, RECONNECT_MAX_MS);
            }
            continue;
        }
        if (m_publish_queue.empty() && !m_check_publisher) {
            if (!wait_publish_ready(PUBLISHER_PING_INTERVAL_MS)) m_check_publisher = true;
            continue;
        }
        const bool ping = m_publish_queue.empty();
        m_check_publisher = false;
        batch.swap(m_publish_queue);
        pthread_mutex_unlock(&m_mutex);
        std::string error;
        bool ok;
        if (ping) {
            m_publisher.append({"PING"});
            RedisReply reply;
            ok = m_publisher.read_reply(&reply, &error);
        } else {
            ok = publish_batch(batch, &error);
        }
        if (!ok) m_publisher.close();
        pthread_mutex_lock(&m_mutex);
        // Invariant 2: each outcome once, then hands off.
        for (PublishRequest* request : batch) sem_post(&request->done);
        batch.clear();
        if (!ok) {
            set_publisher_up(false, error);
            // Senders that queued behind the failed batch are told at once.
            for (PublishRequest* request : m_publish_queue) sem_post(&request->done);
            m_publish_queue.clear();
        }
    }
    for (PublishRequest* request : m_publish_queue) sem_post(&request->done);
    m_publish_queue.clear();
    if (m_publisher.is_open()) m_publisher.close();
}

void ClusterLink::reconcile_subscriptions(std::set<std::string>* subscribed, int* awaiting) {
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
                // Invariant 4: a join from now on waits for a new confirmation.
                m_confirmed.erase(room);
            }
        }
    }
    append_channel_commands(&m_subscriber, "SUBSCRIBE", to_subscribe);
    append_channel_commands(&m_subscriber, "UNSUBSCRIBE", to_unsubscribe);
    for (const std::string& room : to_subscribe) subscribed->insert(room);
    for (const std::string& room : to_unsubscribe) subscribed->erase(room);
    *awaiting += static_cast<int>(to_subscribe.size());
}

void ClusterLink::handle_subscriber_reply(const RedisReply& reply, int* awaiting) {
    if (!reply.is_array || reply.elements.size() < 3) return;
    const std::string& kind = reply.elements[0];
    std::string room;
    if (!cluster_room(reply.elements[1], &room)) return;
    if (kind == "message") {
        std::string origin;
        ClusterLine line;
        if (!decode_cluster_line(reply.elements[2], &origin, &line)) return;
        if (origin == m_id) return;  // our own line: delivered here when it was sent
        line.room = room;
        m_deliver(line);
    } else if (kind == "subscribe") {
        ScopedLock lock(&m_mutex);
        if (*awaiting > 0) --*awaiting;
        // Only a room still wanted counts as confirmed: an UNSUBSCRIBE for it
        // may already be on its way.
        if (m_members.count(room) != 0) m_confirmed.insert(room);
        if (*awaiting == 0) set_subscriber_up(true, "");
        pthread_cond_broadcast(&m_changed);
    }
}

void ClusterLink::run_subscriber() {
    int backoff = RECONNECT_FIRST_MS;
    std::set<std::string> subscribed;  // rooms asked for on the current connection
    int awaiting = 0;                  // subscriptions asked for and not yet confirmed
    // Membership may have changed since the subscriptions were last matched
    // to it: after a wake-up through the pipe, and on a new connection. Only
    // then are all rooms compared, not for every line that comes in.
    bool membership_changed = true;
    for (;;) {
        std::string error;
        if (!m_subscriber.is_open()) {
            {
                ScopedLock lock(&m_mutex);
                if (m_stopping) break;
            }
            const bool open = m_subscriber.open(m_config.host, m_config.port, m_config.password,
                                                REDIS_IO_TIMEOUT_MS, &error);
            ScopedLock lock(&m_mutex);
            if (!open) {
                set_subscriber_up(false, error);
                wait_changed(backoff);
                backoff = std::min(2 * backoff, RECONNECT_MAX_MS);
                continue;
            }
            backoff = RECONNECT_FIRST_MS;
            subscribed.clear();
            awaiting = 0;
            membership_changed = true;
            // Up once every room with receivers is subscribed again; at
            // once when there is none.
            if (m_members.empty()) set_subscriber_up(true, "");
        }
        {
            ScopedLock lock(&m_mutex);
            if (m_stopping) break;
        }
        if (membership_changed) reconcile_subscriptions(&subscribed, &awaiting);
        membership_changed = false;
        bool ok = m_subscriber.flush(&error);
        if (ok) {
            pollfd fds[2] = {{m_subscriber.descriptor(), POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                ok = false;
                error = std::string("poll failed: ") + std::strerror(errno);
            }
            if (fds[1].revents != 0) {
                membership_changed = true;
                char drain[64];
                while (read(m_wake_pipe[0], drain, sizeof(drain)) > 0) {
                }
            }
            if (ok && fds[0].revents != 0) ok = m_subscriber.read_available(&error);
            RedisReply reply;
            int taken = 0;
            while (ok && (taken = m_subscriber.take_buffered_reply(&reply, &error)) == 1) {
                handle_subscriber_reply(reply, &awaiting);
            }
            if (taken < 0) ok = false;
        }
        if (!ok) {
            m_subscriber.close();
            ScopedLock lock(&m_mutex);
            m_confirmed.clear();
            set_subscriber_up(false, error);
            pthread_cond_broadcast(&m_changed);
        }
    }
    if (m_subscriber.is_open()) m_subscriber.close();
}

void ClusterLink::set_publisher_up(bool up, const std::string& reason) {
    m_publisher_up = up;
    report_link_state(reason);
}

void ClusterLink::set_subscriber_up(bool up, const std::string& reason) {
    const bool was_up = m_subscriber_up;
    m_subscriber_up = up;
    // The publisher's connection to the same Redis has probably gone too;
    // it checks now rather than failing the next sender's line.
    if (was_up && !up) {
        m_check_publisher = true;
        pthread_cond_signal(&m_publish_ready);
    }
    report_link_state(reason);
}

void ClusterLink::report_link_state(const std::string& reason) {
    const bool up = m_publisher_up && m_subscriber_up;
    if (!up && !m_reported_down) {
        m_reported_down = true;
        std::fprintf(stderr, "Cluster link to %s lost: %s\n", address().c_str(), reason.c_str());
    } else if (up && m_reported_down) {
        m_reported_down = false;
        std::fprintf(stderr, "Cluster link to %s restored\n", address().c_str());
    }
}

void ClusterLink::wait_changed(int milliseconds) {
    const timespec deadline = monotonic_after(milliseconds);
    while (!m_stopping && !passed(deadline)) {
        if (pthread_cond_timedwait(&m_changed, &m_mutex, &deadline) == ETIMEDOUT) break;
    }
}

bool ClusterLink::wait_publish_ready(int milliseconds) {
    const timespec deadline = monotonic_after(milliseconds);
    return pthread_cond_timedwait(&m_publish_ready, &m_mutex, &deadline) != ETIMEDOUT;
}

void ClusterLink::wake_subscriber() {
    if (m_wake_pipe[1] < 0) return;
    const char byte = 1;
    // A full pipe already holds a wake-up.
    (void)!write(m_wake_pipe[1], &byte, 1);
}
