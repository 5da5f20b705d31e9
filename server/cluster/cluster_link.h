// Joins this server to others through the publish/subscribe of one Redis
// server, so that a room's members may be spread over all of them. Each
// room has a channel, "chathub:<room>"; a server publishes every chat line
// of its senders to it and subscribes to it while it has receivers in the
// room, handing the lines of other servers to its own rooms.
//
// Threads: the link has two threads of its own, the only ones of the server
// beyond one per connection.
//  - The publisher owns one Redis connection. Senders hand it their lines
//    and wait; it writes every line waiting at that moment in one write
//    (pipelined PUBLISH commands) and reads their replies, then wakes each
//    sender with its outcome. A sender's reply can so say truthfully that
//    Redis took its line, while many senders share one round trip.
//  - The subscriber owns the other connection, the one in subscribed mode.
//    It waits in poll on that socket and on a pipe through which membership
//    changes wake it, sends SUBSCRIBE and UNSUBSCRIBE to match the rooms that
//    have local receivers, and hands each line from another server to the
//    delivery callback, which queues it for the local members exactly like a
//    local sweep: it never waits for a receiver.
// Each thread reconnects on its own, with back-off; the subscriber then
// subscribes again to every room that has local receivers.
//
// Thread safety: every public method is thread safe; start is called once,
// before the server accepts connections. m_mutex guards m_members,
// m_confirmed, m_publish_queue, m_stopping and the link state
// (m_publisher_up, m_subscriber_up, m_reported_down). It is never held
// during Redis I/O or while the delivery callback runs, and nothing else is
// locked while it is held, so it may be taken under no lock or any.
//
// Invariants:
//  1. The publish queue holds at most one request per sender thread: a
//     sender waits for its request's outcome before it returns, so the queue
//     is bounded by the number of connections and needs no bound of its own.
//  2. A request's outcome is written, and its semaphore posted, exactly once,
//     by the publisher (or by publish itself when the link is down); after the
//     post nobody but its sender touches it.
//  3. Lines of one sender reach Redis in the order sent (one request at a
//     time, one connection, in queue order), and Redis hands each channel's
//     lines to every subscriber in that order; the subscriber delivers them
//     in the order read. So each sender's lines reach every receiver in order.
//  4. m_confirmed holds only rooms the subscriber has subscribed to on its
//     current connection and not unsubscribed from since.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "cluster_config.h"
#include "cluster_wire.h"
#include "redis_connection.h"

class ClusterLink {
  public:
    // Hands one line of another server to the local room. Runs on the
    // subscriber's thread with no lock of the link held; must not block.
    using Delivery = std::function<void(const ClusterLine&)>;

    ClusterLink(const ClusterConfig& config, Delivery deliver);
    // Stops and joins both threads; a sender still waiting is told its line
    // was not published.
    ~ClusterLink();

    ClusterLink(const ClusterLink&) = delete;
    ClusterLink& operator=(const ClusterLink&) = delete;
    ClusterLink(ClusterLink&&) = delete;
    ClusterLink& operator=(ClusterLink&&) = delete;

    // True when this build has the link (it was built with hiredis).
    static bool built_in();

    // Connects both connections once, so that a reachable Redis serves the
    // first clients already (an unreachable one is reported and retried),
    // then starts the two threads. False, with a line on standard error,
    // when a thread could not be started. Call once.
    bool start();

    // A receiver of this server joined or left room. The first one makes the
    // link subscribe to the room's channel, and on_member_joined returns once
    // Redis has confirmed the subscription (or the link is down, or
    // SUBSCRIBE_WAIT has passed): a receiver welcomed after it gets every
    // line any server publishes from then on. The last one to leave makes the
    // link unsubscribe.
    void on_member_joined(const std::string& room);
    void on_member_left(const std::string& room);

    // Publishes a sendall or senduser line of a local sender and waits until
    // Redis has taken it. False when it was not published: the link is down
    // or failed meanwhile.
    bool publish_all(const std::string& room, const std::string& sender, const std::string& text);
    bool publish_user(const std::string& room, const std::string& sender,
                      const std::string& recipient, const std::string& text);

    // This server's id in the cluster, random per process: lines that come
    // back with it are its own and are dropped.
    const std::string& id() const { return m_id; }

    // "HOST:PORT" as given, for diagnostics.
    std::string address() const;

  private:
    struct PublishRequest {
        std::string channel;
        std::string payload;
        bool published = false;
        sem_t done;  // posted once the outcome is written
    };

    bool publish(const std::string& room, const ClusterLine& line);

    static void* publisher_main(void* self);
    static void* subscriber_main(void* self);
    void run_publisher();
    void run_subscriber();

    // Publisher thread: writes one batch and reads its replies; false with
    // a reason when the connection failed.
    bool publish_batch(const std::deque<PublishRequest*>& batch, std::string* error);

    // Publisher thread: waits on m_publish_ready for at most milliseconds;
    // false when the time passed. REQUIRES: m_mutex held.
    bool wait_publish_ready(int milliseconds);

    // Subscriber thread: queues the SUBSCRIBE and UNSUBSCRIBE commands that
    // make the rooms subscribed those of m_members, and counts the
    // confirmations that are then awaited.
    void reconcile_subscriptions(std::set<std::string>* subscribed, int* awaiting);
    // Subscriber thread: acts on one reply of the subscribed connection.
    void handle_subscriber_reply(const RedisReply& reply, int* awaiting);

    // Sets a thread's half of the link state and writes the one line that a
    // change of the whole link's state calls for. REQUIRES: m_mutex held.
    void set_publisher_up(bool up, const std::string& reason);
    void set_subscriber_up(bool up, const std::string& reason);
    void report_link_state(const std::string& reason);

    // Waits on m_changed for milliseconds, or until stopping. REQUIRES:
    // m_mutex held.
    void wait_changed(int milliseconds);

    void wake_subscriber();

    const ClusterConfig m_config;
    const Delivery m_deliver;
    const std::string m_id;

    RedisConnection m_publisher;   // publisher thread only (start before it)
    RedisConnection m_subscriber;  // subscriber thread only (start before it)
    int m_wake_pipe[2];            // written by anyone, read by the subscriber

    pthread_t m_publisher_thread;
    pthread_t m_subscriber_thread;
    bool m_threads_started = false;  // written by start, read by the destructor

    mutable pthread_mutex_t m_mutex;
    // With m_mutex: a subscription confirmed or lost, or stopping.
    pthread_cond_t m_changed;
    // With m_mutex: a publish queued, a check of the publisher asked for, or
    // stopping.
    pthread_cond_t m_publish_ready;
    std::map<std::string, int> m_members;         // local receivers per room; no zero entries
    std::set<std::string> m_confirmed;            // rooms whose subscription Redis confirmed
    std::deque<PublishRequest*> m_publish_queue;  // not owned: each belongs to its waiting sender
    bool m_stopping = false;
    bool m_check_publisher = false;  // the publisher is to PING Redis now
    bool m_publisher_up = false;
    bool m_subscriber_up = false;
    bool m_reported_down = false;  // the last line written said the link was lost
};
