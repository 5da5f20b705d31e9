/*
 * Folds the state of three connections into one link state, up only while all three are. Each
 * setter stores its part's flag and calls report() under the same lock, so the metric and the log
 * line follow from one consistent set of flags.
 */
#include "link_health.h"

#include <cassert>
#include <cstdio>

#include "log.h"
#include "scoped_lock.h"
#include "server_metrics.h"

LinkHealth::LinkHealth(std::string address) : m_address(std::move(address)) {
    pthread_mutex_init(&m_mutex, nullptr);
}

LinkHealth::~LinkHealth() { pthread_mutex_destroy(&m_mutex); }

void LinkHealth::set_initial(bool publisher_up, bool subscriber_up, bool roster_up,
                             const std::string& reason) {
    ScopedLock lock(&m_mutex);
    m_publisher_up = publisher_up;
    m_subscriber_up = subscriber_up;
    m_roster_up = roster_up;
    report(reason);
}

void LinkHealth::set_publisher_up(bool up, const std::string& reason) {
    ScopedLock lock(&m_mutex);
    m_publisher_up = up;
    report(reason);
}

void LinkHealth::set_subscriber_up(bool up, const std::string& reason) {
    ScopedLock lock(&m_mutex);
    m_subscriber_up = up;
    report(reason);
}

void LinkHealth::set_roster_up(bool up, const std::string& reason) {
    ScopedLock lock(&m_mutex);
    m_roster_up = up;
    report(reason);
}

void LinkHealth::report(const std::string& reason) {
    assert(ScopedLock::held_by_this_thread(&m_mutex));
    const bool up = m_publisher_up && m_subscriber_up && m_roster_up;
    ServerMetrics& metrics = ServerMetrics::instance();
    // Must run before the metric is overwritten, since the old value tells a fresh loss from a
    // lasting one. If the publisher fails and then the subscriber, only the first call counts a
    // loss and logs it; "restored" waits until both are back.
    if (metrics.cluster_link_up() && !up) metrics.cluster_link_lost();
    metrics.set_cluster_link_up(up);
    if (!up && !m_reported_down) {
        m_reported_down = true;
        log_line(LogPriority::ERROR, "Cluster link to %s lost: %s", m_address.c_str(),
                 reason.c_str());
    } else if (up && m_reported_down) {
        m_reported_down = false;
        log_line(LogPriority::INFO, "Cluster link to %s restored", m_address.c_str());
    }
}
