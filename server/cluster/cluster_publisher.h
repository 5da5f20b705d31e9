// The publishing half of the cluster link: a thread of its own with a Redis
// connection of its own, to which senders hand their lines and wait. It
// writes every line waiting at that moment in one write (pipelined PUBLISH
// commands) and reads their replies, then wakes each sender with its
// outcome. A sender's reply can so say truthfully that Redis took its line,
// while many senders share one round trip. It reconnects on its own, with
// back-off, and tells the link's health of each change.
//
// Thread safety: publish and check_now are called from any thread, the rest
// as LinkWorker says. m_mutex guards m_queue and m_check besides what
// LinkWorker names; it is never held during Redis I/O, and the lock order
// is in link_health.h.
//
// Invariants:
//  1. The queue holds at most one request per sender thread: a sender waits
//     for its request's outcome before it returns, so the queue is bounded by
//     the number of connections and needs no bound of its own.
//  2. A request's outcome is written, and its semaphore posted, exactly once,
//     by the publisher thread (or by publish itself when the link is down);
//     after the post nobody but its sender touches it.
//  3. Lines of one sender reach Redis in the order sent: one request at a
//     time per sender, one connection, in queue order.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <deque>
#include <string>

#include "cluster_config.h"
#include "deadline.h"
#include "link_health.h"
#include "link_worker.h"

// What became of a line handed to the publisher.
enum class PublishOutcome {
    PUBLISHED,      // Redis took it: every subscribed server gets it
    NOT_PUBLISHED,  // it never reached Redis (the link was down), or Redis refused it
    UNKNOWN,        // it was written, and no answer came in time: Redis may still hand it on
};

// m_ready is signalled when a publish is queued, a check asked for, or the
// publisher is to stop; m_up means connected, and publish queues only then.
class ClusterPublisher : public LinkWorker {
  public:
    // config and health are not owned: the link holds both and outlives
    // this publisher.
    ClusterPublisher(const ClusterConfig& config, LinkHealth* health);
    // Stops and joins the thread, when it runs.
    ~ClusterPublisher() override;

    // Publishes payload to channel and waits until Redis has taken it, or
    // the outcome is known otherwise (see PublishOutcome). Thread safe;
    // blocks for at most about one Redis time-out.
    PublishOutcome publish(const std::string& channel, const std::string& payload);

    // The publisher is to PING Redis now rather than at the next interval:
    // the other half found Redis gone. Thread safe.
    void check_now();

  private:
    struct PublishRequest {
        std::string channel;
        std::string payload;
        PublishOutcome outcome = PublishOutcome::NOT_PUBLISHED;
        sem_t done;  // posted once the outcome is written
    };

    void run() override;

    // Writes one batch and reads its replies; false with a reason when the
    // connection failed or Redis refused a line. Publisher thread only.
    bool publish_batch(const std::deque<PublishRequest*>& batch, std::string* error);

    // Waits on m_ready until deadline; false when it came first.
    // REQUIRES: m_mutex held.
    bool wait_ready(const Deadline& deadline);

    // Sets m_up and tells the link's health. REQUIRES: m_mutex held.
    void set_up(bool up, const std::string& reason);

    // Tells every queued sender its line was not published (invariant 2).
    // REQUIRES: m_mutex held.
    void fail_queued();

    LinkHealth* const m_health;  // not owned: the link's

    std::deque<PublishRequest*> m_queue;  // not owned: each belongs to its waiting sender
    bool m_check = false;                 // the thread is to PING Redis now
};
