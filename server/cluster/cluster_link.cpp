#include "cluster_link.h"

#include <cstdio>
#include <cstring>
#include <random>

#include "log.h"

namespace {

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

}  // namespace

ClusterLink::ClusterLink(const ClusterConfig& config, Delivery deliver)
    : m_config(config),
      m_id(random_server_id()),
      m_health(cluster_address(m_config)),
      m_publisher(m_config, &m_health),
      m_subscriber(m_config, m_id, std::move(deliver), &m_health,
                   [this] { m_publisher.check_now(); }) {}

ClusterLink::~ClusterLink() {
    // Both told first, so that they wind down together.
    m_publisher.request_stop();
    m_subscriber.request_stop();
    m_publisher.join();
    m_subscriber.join();
}

bool ClusterLink::built_in() { return RedisConnection::available(); }

std::string ClusterLink::address() const { return cluster_address(m_config); }

bool ClusterLink::start() {
    if (m_subscriber.wake_pipe_error() != 0) {
        log_line(LogPriority::ERROR, "Cluster link to %s: pipe failed: %s", address().c_str(),
                 std::strerror(m_subscriber.wake_pipe_error()));
        return false;
    }
    std::string publisher_error;
    std::string subscriber_error;
    const bool publisher_open = m_publisher.open_first(&publisher_error);
    const bool subscriber_open = publisher_open && m_subscriber.open_first(&subscriber_error);
    m_health.set_initial(publisher_open, subscriber_open,
                         publisher_open ? subscriber_error : publisher_error);

    const int publisher = m_publisher.start_thread();
    if (publisher != 0) {
        log_line(LogPriority::ERROR, "Cluster link to %s: could not start a thread: %s",
                 address().c_str(), std::strerror(publisher));
        return false;
    }
    const int subscriber = m_subscriber.start_thread();
    if (subscriber != 0) {
        log_line(LogPriority::ERROR, "Cluster link to %s: could not start a thread: %s",
                 address().c_str(), std::strerror(subscriber));
        m_publisher.request_stop();
        m_publisher.join();
        return false;
    }
    return true;
}

void ClusterLink::on_member_joined(const std::string& room) { m_subscriber.on_member_joined(room); }

void ClusterLink::on_member_left(const std::string& room) { m_subscriber.on_member_left(room); }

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
    return m_publisher.publish(cluster_channel(room), encode_cluster_line(m_id, line));
}
