// The server-wide bound on the memory that queued deliveries hold: every
// receiver's queue charges what it holds here, and when the total passes the
// budget the queue with the largest backlog is cut off, as if it had passed
// its own bound. A few stalled receivers thus cannot take the host's memory
// between them, even while each stays within its own bound.
//
// Thread safety: every method is thread safe. The total is one atomic
// counter, so that charging and releasing cost no lock on the delivery path;
// m_mutex guards m_queues and is held while a queue is picked and cut off.
//
// Invariant: a queue adds the charge of a message under its own mutex, in
// the same hold that queues the message, and releases it only after the
// message has left (taken out, or dropped by a cut under that mutex). So
// every release follows its charge, and the total never falls below what is
// queued: it cannot wrap below zero and pass the limit.
//
// Lock order: a room's mutex, then m_mutex, then a queue's mutex. enforce is
// called by producers with a room's mutex held and no queue's; add and
// release take no lock, and nothing that holds a queue's mutex calls
// anything else in here.
//
// Lifetime: the budget outlives every queue registered with it; a queue
// registers itself at construction and leaves at destruction.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <set>

class MessageQueue;

class DeliveryBudget {
  public:
    // REQUIRES: limit > 0.
    explicit DeliveryBudget(std::size_t limit);
    ~DeliveryBudget();

    DeliveryBudget(const DeliveryBudget&) = delete;
    DeliveryBudget& operator=(const DeliveryBudget&) = delete;
    DeliveryBudget(DeliveryBudget&&) = delete;
    DeliveryBudget& operator=(DeliveryBudget&&) = delete;

    std::size_t limit() const { return m_limit; }

    // The bytes charged now.
    std::size_t charged() const { return m_charged.load(std::memory_order_relaxed); }

    void add_queue(MessageQueue* queue);
    void remove_queue(MessageQueue* queue);

    // Adds bytes to the total; true when it now passes the limit, and the
    // caller owes a call of enforce once it has let go of its queue's mutex.
    bool add(std::size_t bytes);

    // While the total passes the limit, cuts off the registered queue with
    // the most bytes pending (possibly the caller's), which releases its
    // charge. REQUIRES: no queue's mutex held.
    void enforce();

    // Takes bytes, charged before, off the total.
    void release(std::size_t bytes);

  private:
    const std::size_t m_limit;
    std::atomic<std::size_t> m_charged;
    pthread_mutex_t m_mutex;
    std::set<MessageQueue*> m_queues;  // not owned: each leaves before it is destroyed
};
