#include "cluster_publisher.h"

#include <cassert>
#include <cerrno>
#include <chrono>

#include "link_reconnect.h"
#include "scoped_lock.h"
#include "server_metrics.h"

namespace {

// An idle publisher connection sends PING this often: a Redis configured to
// drop idle clients keeps it, and a Redis that has gone is noticed, and
// reported, without waiting for the next chat line.
constexpr std::chrono::milliseconds PING_INTERVAL{5000};

}  // namespace

ClusterPublisher::ClusterPublisher(const ClusterConfig& config, LinkHealth* health)
    : LinkWorker(config), m_health(health) {}

ClusterPublisher::~ClusterPublisher() {
    request_stop();
    join();
}

PublishOutcome ClusterPublisher::publish(const std::string& channel, const std::string& payload) {
    PublishRequest request;
    request.channel = channel;
    request.payload = payload;
    sem_init(&request.done, 0, 0);
    {
        ScopedLock lock(&m_mutex);
        if (m_stopping || !m_up) {
            sem_destroy(&request.done);
            return PublishOutcome::NOT_PUBLISHED;
        }
        m_queue.push_back(&request);
        m_ready.signal();
    }
    while (sem_wait(&request.done) != 0 && errno == EINTR) {
    }
    sem_destroy(&request.done);
    return request.outcome;
}

void ClusterPublisher::check_now() {
    ScopedLock lock(&m_mutex);
    m_check = true;
    m_ready.signal();
}

bool ClusterPublisher::publish_batch(const std::deque<PublishRequest*>& batch, std::string* error) {
    for (const PublishRequest* request : batch) {
        m_connection.append({"PUBLISH", request->channel, request->payload});
    }
    RedisReply reply;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!m_connection.read_reply(&reply, error)) {
            // Written, or about to be, and unanswered in time: a Redis that
            // is slow or frozen may have taken this line and the ones after
            // it, and may hand them on yet. One whose connection broke will
            // hand nothing on any more.
            const PublishOutcome unanswered =
                m_connection.timed_out() ? PublishOutcome::UNKNOWN : PublishOutcome::NOT_PUBLISHED;
            for (std::size_t j = i; j < batch.size(); ++j) batch[j]->outcome = unanswered;
            return false;
        }
        if (reply.is_error) {
            // Refused: this one went nowhere; the connection is given up, so
            // the ones after it are unanswered.
            *error = reply.text;
            for (std::size_t j = i + 1; j < batch.size(); ++j) {
                batch[j]->outcome = PublishOutcome::UNKNOWN;
            }
            return false;
        }
        batch[i]->outcome = PublishOutcome::PUBLISHED;
        ServerMetrics::instance().cluster_line_published();
    }
    return true;
}

void ClusterPublisher::run() {
    ReconnectBackoff backoff = link_reconnect_backoff();
    std::deque<PublishRequest*> batch;
    for (;;) {
        if (!m_connection.is_open()) {
            {
                ScopedLock lock(&m_mutex);
                if (m_stopping) break;
            }
            std::string error;
            const bool open = open_link_connection(&m_connection, m_config, &error);
            ScopedLock lock(&m_mutex);
            set_up(open, error);
            if (open) {
                backoff.reset();
            } else {
                wait_ready(Deadline::after(backoff.next_wait()));
            }
            continue;
        }
        bool ping = false;
        {
            ScopedLock lock(&m_mutex);
            if (m_stopping) break;
            if (m_queue.empty() && !m_check) {
                if (!wait_ready(Deadline::after(PING_INTERVAL))) m_check = true;
                continue;
            }
            ping = m_queue.empty();
            m_check = false;
            batch.swap(m_queue);
        }
        std::string error;
        bool ok;
        if (ping) {
            m_connection.append({"PING"});
            RedisReply reply;
            ok = m_connection.read_reply(&reply, &error);
        } else {
            ok = publish_batch(batch, &error);
        }
        if (!ok) m_connection.close();
        ScopedLock lock(&m_mutex);
        // Invariant 2: each outcome once, then hands off.
        for (PublishRequest* request : batch) sem_post(&request->done);
        batch.clear();
        if (!ok) {
            set_up(false, error);
            // Senders that queued behind the failed batch are told at once.
            fail_queued();
        }
    }
    {
        ScopedLock lock(&m_mutex);
        fail_queued();
    }
    if (m_connection.is_open()) m_connection.close();
}

bool ClusterPublisher::wait_ready(const Deadline& deadline) {
    assert(ScopedLock::held_by_this_thread(&m_mutex));
    return m_ready.wait_until(&m_mutex, deadline);
}

void ClusterPublisher::set_up(bool up, const std::string& reason) {
    assert(ScopedLock::held_by_this_thread(&m_mutex));
    m_up = up;
    m_health->set_publisher_up(up, reason);
}

void ClusterPublisher::fail_queued() {
    assert(ScopedLock::held_by_this_thread(&m_mutex));
    for (PublishRequest* request : m_queue) sem_post(&request->done);
    m_queue.clear();
}
