/*
 * Ties the publisher, subscriber and roster together behind one front and passes each call to the
 * part that serves it. Joins and leaves go to the roster, and to the subscriber too for receivers;
 * outgoing lines are stamped with this server's id and go to the publisher. The three parts report
 * to one shared health object. Starting makes the first connections before any thread runs, and a
 * failed start stops whatever had started.
 */
#include "cluster_link.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace {

// A random id of 128 bits, as hex: two servers never share one.
std::string random_server_id() {
    std::random_device device;
    std::string id;
    char hex[9];
    for (int i = 0; i < 4; ++i) {
        // Zero padding keeps each draw at eight digits, so four draws make 32 characters, and hex
        // has room for eight and the NUL.
        std::snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned>(device()));
        id += hex;
    }
    return id;
}

}  // namespace

// Members are built in the order the class declares them, so m_publisher exists before the
// subscriber receives a callback that uses it. The callback holds this, so the link must stay at
// one address.
ClusterLink::ClusterLink(const ClusterConfig& config, Delivery deliver)
    : m_config(config),
      m_id(random_server_id()),
      m_health(cluster_address(m_config)),
      m_publisher(m_config, &m_health),
      m_subscriber(m_config, m_id, std::move(deliver), &m_health,
                   [this] { m_publisher.check_now(); }),
      m_roster(m_config, m_id, &m_health) {}

ClusterLink::~ClusterLink() { stop(); }

void ClusterLink::stop() {
    // All told first, so that they wind down together.
    m_publisher.request_stop();
    m_subscriber.request_stop();
    m_roster.request_stop();
    m_publisher.join();
    m_subscriber.join();
    m_roster.join();
}

bool ClusterLink::built_in() { return RedisConnection::available(); }

std::string ClusterLink::address() const { return cluster_address(m_config); }

bool ClusterLink::start() {
    if (m_subscriber.wake_pipe_error() != 0) {
        std::fprintf(stderr, "Cluster link to %s: pipe failed: %s\n", address().c_str(),
                     std::strerror(m_subscriber.wake_pipe_error()));
        return false;
    }
    // A Redis that the first connection cannot reach is not tried twice more.
    std::string error;
    // Each && skips the later attempts after a failure, so error keeps the text of the first one,
    // and connections not tried are recorded as down.
    const bool publisher_open = m_publisher.open_first(&error);
    const bool subscriber_open = publisher_open && m_subscriber.open_first(&error);
    const bool roster_open = subscriber_open && m_roster.open_first(&error);
    m_health.set_initial(publisher_open, subscriber_open, roster_open, error);

    int failed = m_publisher.start_thread();
    if (failed == 0) failed = m_subscriber.start_thread();
    if (failed == 0) failed = m_roster.start_thread();
    if (failed == 0) return true;
    std::fprintf(stderr, "Cluster link to %s: could not start a thread: %s\n", address().c_str(),
                 std::strerror(failed));
    stop();  // those that started; the others were never started
    return false;
}

void ClusterLink::on_member_joined(const std::string& room, const std::string& name,
                                   bool receives) {
    // The roster takes the name first because the subscriber's call may wait for Redis to confirm.
    m_roster.on_member_joined(room, name);
    if (receives) m_subscriber.on_member_joined(room);
}

void ClusterLink::on_member_left(const std::string& room, const std::string& name, bool receives) {
    m_roster.on_member_left(room, name);
    if (receives) m_subscriber.on_member_left(room);
}

bool ClusterLink::other_servers_names(const std::string& room, std::vector<std::string>* names) {
    return m_roster.other_servers_names(room, names);
}

PublishOutcome ClusterLink::publish_all(const std::string& room, const std::string& sender,
                                        const std::string& text) {
    ClusterLine line;
    line.sender = sender;
    line.text = text;
    return publish(room, line);
}

PublishOutcome ClusterLink::publish_user(const std::string& room, const std::string& sender,
                                         const std::string& recipient, const std::string& text) {
    ClusterLine line;
    line.sender = sender;
    line.to_user = true;
    line.recipient = recipient;
    line.text = text;
    return publish(room, line);
}

PublishOutcome ClusterLink::publish(const std::string& room, const ClusterLine& line) {
    // Redis sends the line back to this server too if it subscribes to the room; the id is how it
    // is recognised and dropped.
    return m_publisher.publish(cluster_channel(room), encode_cluster_line(m_id, line));
}
