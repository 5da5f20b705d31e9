// Whether the cluster link is up, from the state of its three parts (the
// publisher's, the subscriber's and the roster's connection), and the one
// line on standard error each change of the whole link's state calls for:
// "Cluster link to HOST:PORT lost: REASON" when any part goes down while
// the link was up, "Cluster link to HOST:PORT restored" once all are up
// again. A part that fails again while the link is down writes nothing.
//
// Thread safety: every method is thread safe; m_mutex guards every member
// but m_address.
//
// Lock order: m_mutex is the innermost lock of the link. Each part tells
// its changes while holding its own mutex (ClusterPublisher's,
// ClusterSubscriber's, ClusterRoster's), so that what it reports moves in
// step with the state its callers wait on; nothing is locked or called out
// to here while m_mutex is held. The parts' mutexes are never held
// together: the subscriber asks the publisher for a check only with its own
// released, and the roster calls neither.
#pragma once

#include <pthread.h>

#include <string>

class LinkHealth {
  public:
    // address: "HOST:PORT", as the lines name the link.
    explicit LinkHealth(std::string address);
    ~LinkHealth();

    LinkHealth(const LinkHealth&) = delete;
    LinkHealth& operator=(const LinkHealth&) = delete;
    LinkHealth(LinkHealth&&) = delete;
    LinkHealth& operator=(LinkHealth&&) = delete;

    // The state of all parts once they have first tried to connect, as one
    // change: at most one line, naming reason when the link is down.
    void set_initial(bool publisher_up, bool subscriber_up, bool roster_up,
                     const std::string& reason);
    // One part's state changed (or was confirmed); reason is why it is down.
    void set_publisher_up(bool up, const std::string& reason);
    void set_subscriber_up(bool up, const std::string& reason);
    void set_roster_up(bool up, const std::string& reason);

  private:
    // Writes the line that a change of the whole link's state calls for.
    // REQUIRES: m_mutex held.
    void report(const std::string& reason);

    const std::string m_address;

    pthread_mutex_t m_mutex;
    bool m_publisher_up = false;
    bool m_subscriber_up = false;
    bool m_roster_up = false;
    bool m_reported_down = false;  // the last line written said the link was lost
};
