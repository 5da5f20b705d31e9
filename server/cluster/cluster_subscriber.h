// The subscribing half of the cluster link: a thread of its own with the
// Redis connection in subscribed mode. It waits in poll on that socket and
// on a pipe through which membership changes wake it, sends SUBSCRIBE and
// UNSUBSCRIBE to match the rooms that have local receivers, and hands each
// line from another server to the delivery callback, which queues it for
// the local members exactly like a local sweep: it never waits for a
// receiver. It reconnects on its own, with back-off, subscribes again to
// every room that has local receivers, and tells the link's health of each
// change.
//
// Thread safety: on_member_joined, on_member_left and request_stop are
// called from any thread; open_first, start_thread and join by the link's
// owner (open_first before start_thread, join once after request_stop).
// m_mutex guards m_members, m_confirmed, m_stopping and m_up; m_connection
// is the subscriber thread's alone once it runs (open_first's before). The
// wake pipe is written by anyone and read by the subscriber thread. m_mutex
// is never held during Redis I/O or while the delivery callback or
// connection_lost runs; the lock order is in link_health.h.
//
// Invariants:
//  1. Redis hands each channel's lines to every subscriber in the order
//     they were published, and the thread delivers them in the order read:
//     with the publisher's order, each sender's lines reach every receiver
//     in order.
//  2. m_confirmed holds only rooms subscribed to on the current connection
//     and not unsubscribed from since.
#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "cluster_config.h"
#include "cluster_wire.h"
#include "link_health.h"
#include "link_thread.h"
#include "monotonic_condition.h"
#include "redis_connection.h"
#include "report_throttle.h"

class ClusterSubscriber {
  public:
    // Hands one line of another server to the local room. Runs on the
    // subscriber's thread with no lock of the link held; must not block.
    using Delivery = std::function<void(const ClusterLine&)>;

    // config and health are not owned: the link holds both and outlives
    // this subscriber. Lines published with server_id are this server's own
    // and are dropped. connection_lost runs on the subscriber's thread, with
    // no lock held, each time the connection goes down after being up.
    ClusterSubscriber(const ClusterConfig& config, std::string server_id, Delivery deliver,
                      LinkHealth* health, std::function<void()> connection_lost);
    // Stops and joins the thread, when it runs.
    ~ClusterSubscriber();

    ClusterSubscriber(const ClusterSubscriber&) = delete;
    ClusterSubscriber& operator=(const ClusterSubscriber&) = delete;
    ClusterSubscriber(ClusterSubscriber&&) = delete;
    ClusterSubscriber& operator=(ClusterSubscriber&&) = delete;

    // 0 when the wake pipe was made, else the errno of its failure: without
    // it the subscriber cannot be started.
    int wake_pipe_error() const { return m_wake_pipe_error; }

    // Connects once, before the thread runs, and takes the outcome as this
    // half's state without reporting it (the link reports both halves'
    // first outcome as one). False with a reason in *error.
    bool open_first(std::string* error);
    // Starts the thread; 0, or pthread_create's error.
    int start_thread();
    // Makes the thread end soon; any thread, any number of times.
    void request_stop();
    // Waits for the thread to end. REQUIRES: request_stop called.
    void join();

    // As ClusterLink's: the first receiver of a room waits for the room's
    // subscription to be confirmed (or this half down, or SUBSCRIBE_WAIT);
    // the last to leave unsubscribes. Thread safe.
    void on_member_joined(const std::string& room);
    void on_member_left(const std::string& room);

  private:
    static void* thread_main(void* self);
    void run();

    // Queues the SUBSCRIBE and UNSUBSCRIBE commands that make the rooms
    // subscribed those of m_members, and counts the confirmations that are
    // then awaited. Subscriber thread only.
    void reconcile_subscriptions(std::set<std::string>* subscribed, int* awaiting);
    // Acts on one reply of the subscribed connection. Subscriber thread only.
    void handle_reply(const RedisReply& reply, int* awaiting);

    // Sets m_up and tells the link's health; true when this half went down
    // from up. REQUIRES: m_mutex held.
    bool set_up(bool up, const std::string& reason);
    // Marks this half down after a failure and tells the other parts,
    // through connection_lost, when it was up. REQUIRES: m_mutex not held.
    void go_down(const std::string& reason);

    // Waits on m_changed until deadline, or until stopping.
    // REQUIRES: m_mutex held.
    void wait_changed(const Deadline& deadline);

    void wake();

    const ClusterConfig& m_config;
    const std::string m_id;
    const Delivery m_deliver;
    LinkHealth* const m_health;  // not owned: the link's
    const std::function<void()> m_connection_lost;

    RedisConnection m_connection;  // subscriber thread only (open_first's before it)
    // A line of no local sender's shape is reported at most once a second,
    // however many come. Subscriber thread only.
    ReportThrottle m_refusal_reports;
    int m_wake_pipe[2];  // written by anyone, read by the subscriber thread
    int m_wake_pipe_error = 0;

    LinkThread m_thread;

    pthread_mutex_t m_mutex;
    // With m_mutex: a subscription confirmed or lost, or stopping.
    MonotonicCondition m_changed;
    std::map<std::string, int> m_members;  // local receivers per room; no zero entries
    std::set<std::string> m_confirmed;     // rooms whose subscription Redis confirmed
    bool m_stopping = false;
    bool m_up = false;  // connected, and every room with receivers subscribed
};
