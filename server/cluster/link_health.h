// Whether the cluster link is up, from the state of its two halves (the
// publisher's and the subscriber's connection), and the one line on
// standard error each change of the whole link's state calls for:
// "Cluster link to HOST:PORT lost: REASON" when either half goes down while
// the link was up, "Cluster link to HOST:PORT restored" once both are up
// again. A half that fails again while the link is down writes nothing.
//
// Thread safety: every method is thread safe; m_mutex guards every member
// but m_address.
//
// Lock order: m_mutex is the innermost lock of the link. Each half tells
// its changes while holding its own mutex (ClusterPublisher's,
// ClusterSubscriber's), so that what it reports moves in step with the
// state its callers wait on; nothing is locked or called out to here while
// m_mutex is held. The two halves' mutexes are never held together: the
// subscriber asks the publisher for a check only with its own released.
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

    // The state of both halves once they have first tried to connect, as
    // one change: at most one line, naming reason when the link is down.
    void set_initial(bool publisher_up, bool subscriber_up, const std::string& reason);
    // One half's state changed (or was confirmed); reason is why it is down.
    void set_publisher_up(bool up, const std::string& reason);
    void set_subscriber_up(bool up, const std::string& reason);

  private:
    // Writes the line that a change of the whole link's state calls for.
    // REQUIRES: m_mutex held.
    void report(const std::string& reason);

    const std::string m_address;

    pthread_mutex_t m_mutex;
    bool m_publisher_up = false;
    bool m_subscriber_up = false;
    bool m_reported_down = false;  // the last line written said the link was lost
};
