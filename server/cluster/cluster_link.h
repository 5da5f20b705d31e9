// Joins this server to others through one Redis server, so that a room's
// members may be spread over all of them. Each room has a channel,
// "chathub:<room>" (cluster_wire.h); a server publishes every chat line of
// its senders to it and subscribes to it while it has receivers in the
// room, handing the lines of other servers to its own rooms. Each room also
// has a hash, "chathub:who:<room>" (roster_entry.h), in which every server
// keeps the names of its members there, for "who".
//
// The link is this small front and four pieces behind it, each of the first
// three with its own mutex: the publisher (cluster_publisher.h: a thread and
// a connection that senders hand their lines to), the subscriber
// (cluster_subscriber.h: a thread and the connection in subscribed mode, the
// rooms with local receivers), the roster (cluster_roster.h: a thread and a
// connection that keep this server's names in Redis and read the others')
// and the health (link_health.h: whether the link is up, and the one line on
// standard error per change). The lock order among them is written in
// link_health.h. The link's three threads are the only ones of the server
// beyond one per connection; each reconnects on its own, with back-off.
//
// Thread safety: every public method is thread safe; start is called once,
// before the server accepts connections. No lock of the link is held when
// a public method returns, or while the delivery callback runs, so the
// methods may be called under no lock or any.
#pragma once

#include <string>
#include <vector>

#include "cluster_config.h"
#include "cluster_publisher.h"
#include "cluster_roster.h"
#include "cluster_subscriber.h"
#include "cluster_wire.h"
#include "link_health.h"

class ClusterLink {
  public:
    // Hands one line of another server to the local room. Runs on the
    // subscriber's thread with no lock of the link held; must not block.
    using Delivery = ClusterSubscriber::Delivery;

    ClusterLink(const ClusterConfig& config, Delivery deliver);
    // Stops and joins the threads; a sender still waiting is told its line
    // was not published.
    ~ClusterLink();

    ClusterLink(const ClusterLink&) = delete;
    ClusterLink& operator=(const ClusterLink&) = delete;
    ClusterLink(ClusterLink&&) = delete;
    ClusterLink& operator=(ClusterLink&&) = delete;

    // True when this build has the link (it was built with hiredis).
    static bool built_in();

    // Connects the three connections once, so that a reachable Redis serves
    // the first clients already (an unreachable one is reported and
    // retried), then starts the three threads. False, with a line on standard error,
    // when a thread could not be started. Call once.
    bool start();

    // A member of this server named name joined or left room: a receiver
    // (receives) or a sender. Its name is kept for "who" on every server.
    // The first receiver of a room makes the link subscribe to the room's
    // channel, and on_member_joined returns once Redis has confirmed the
    // subscription (or the link is down, or SUBSCRIBE_WAIT has passed): a
    // receiver welcomed after it gets every line any server publishes from
    // then on. The last receiver to leave makes the link unsubscribe.
    void on_member_joined(const std::string& room, const std::string& name, bool receives);
    void on_member_left(const std::string& room, const std::string& name, bool receives);

    // Appends to *names the names of room's members on the other servers,
    // waiting a short bounded time for Redis (ClusterRoster). False, with
    // *names unchanged, when they could not be had: the link is down.
    bool other_servers_names(const std::string& room, std::vector<std::string>* names);

    // Publishes a sendall or senduser line of a local sender and waits until
    // Redis has taken it, or the outcome is known otherwise.
    PublishOutcome publish_all(const std::string& room, const std::string& sender,
                               const std::string& text);
    PublishOutcome publish_user(const std::string& room, const std::string& sender,
                                const std::string& recipient, const std::string& text);

    // This server's id in the cluster, random per process: lines that come
    // back with it are its own and are dropped.
    const std::string& id() const { return m_id; }

    // "HOST:PORT" as given, for diagnostics.
    std::string address() const;

  private:
    // Stops and joins the threads that run; any number of times.
    void stop();

    PublishOutcome publish(const std::string& room, const ClusterLine& line);

    // Declared in the order they are built: the parts point to the config
    // and the health, which so outlive them.
    const ClusterConfig m_config;
    const std::string m_id;
    LinkHealth m_health;
    ClusterPublisher m_publisher;
    ClusterSubscriber m_subscriber;
    ClusterRoster m_roster;
};
