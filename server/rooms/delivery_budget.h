// The server-wide bound on the memory that queued deliveries hold: every
// receiver's queue charges what it holds here, and when the total passes the
// budget the queue with the largest backlog is cut off, as if it had passed
// its own bound. A few stalled receivers thus cannot take the host's memory
// between them, even while each stays within its own bound.
//
// Thread safety: every method is thread safe. The total is one atomic
// counter, so that charging and releasing cost no lock on the delivery path;
// m_mutex guards m_queues and is held while a queue is picked and cut off.
// A sweep adds up its charges in a ChargeTally and pays them in one add, so
// that a line to a room of a thousand receivers writes the shared counter
// once, not a thousand times from many threads at once.
//
// Invariant: the total is what the registered queues hold, but for the
// charges of sweeps still appending (paid when their tally settles). A cut
// may release such a charge before it is paid, so the total is signed: it
// may dip below zero for that moment, never wrap round to a huge value.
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

    // The bytes charged now (0 while the total dips below zero).
    std::size_t charged() const;

    void add_queue(MessageQueue* queue);
    void remove_queue(MessageQueue* queue);

    // Adds bytes to the total; true when it now passes the limit, and the
    // caller owes a call of enforce once it holds no queue's mutex.
    bool add(std::size_t bytes);

    // While the total passes the limit, cuts off the registered queue with
    // the most bytes pending (possibly the caller's), which releases its
    // charge. REQUIRES: no queue's mutex held.
    void enforce();

    // Takes bytes, charged before or about to be, off the total.
    void release(std::size_t bytes);

  private:
    bool over_limit() const;

    const long long m_limit;
    std::atomic<long long> m_charged;
    pthread_mutex_t m_mutex;
    std::set<MessageQueue*> m_queues;  // not owned: each leaves before it is destroyed
};

// The charges of the appends of one sweep, to be paid to their budget in one
// add. Not thread safe: one per sweep, on the producer's stack.
class ChargeTally {
  public:
    ChargeTally() = default;
    ~ChargeTally() { settle(); }
    ChargeTally(const ChargeTally&) = delete;
    ChargeTally& operator=(const ChargeTally&) = delete;

    // Counts bytes owed to budget; a tally owing another budget pays that
    // one first. REQUIRES: budget not null, no queue's mutex held.
    void owe(DeliveryBudget* budget, std::size_t bytes);

    // Pays what is owed and, if that passes the limit, enforces it.
    // REQUIRES: no queue's mutex held.
    void settle();

  private:
    DeliveryBudget* m_budget = nullptr;  // not owned; null while nothing is owed
    std::size_t m_bytes = 0;
};
