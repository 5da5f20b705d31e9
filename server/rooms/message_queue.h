// The deliveries pending for one user. Producers (the delivery sweeps of a
// room, on the threads of sender connections) append; one consumer (the
// receiver session serving the user) takes them out in order, waiting at most
// one second when there is none, so that it regains control at least once a
// second.
//
// Direct writes: where the consumer's stream takes them (a plain socket),
// the consumer may let producers write a delivery straight to its socket in
// place of waking it (post_or_write), which saves the consumer's thread a
// wake-up for each line of a quiet room. A producer writes only while it
// holds m_writer, which the consumer holds from taking its messages out
// until they are written; and only the message at the front of the queue,
// not yet posted, behind no tail. So the socket sees every message once, in
// the queue's order. What the socket does not take at once becomes m_tail,
// which the consumer writes before anything else.
//
// Thread safety: enqueue, append, post, post_or_write, cut_off, cut_off_now,
// size and pending_bytes are thread safe; enable_direct_writes,
// dequeue_batch and finish_writes are called by the one consumer thread
// only. m_mutex guards m_messages, m_tail, m_pending_bytes, m_backlog_peak,
// m_memory_owed, m_cut_off, m_cut_cause, m_cut_backlog and the sample
// (m_sampled and its arrival); it is held for one append, one removal or one
// cut, and never while waiting, posting, writing or calling the budget.
//
// Invariants:
//  1. Lock order: a room's mutex, then the budget's, then a queue's mutex;
//     a queue's m_writer before its m_mutex and before the budget's.
//     Producers append with the room's mutex held and post (or write)
//     after releasing it; nothing else is locked while m_mutex is held.
//  2. Every entry of m_messages is a share of a heap Message that nobody
//     changes any more: a sweep builds one delivery and queues it for all
//     its recipients. dequeue_batch hands the queue's share to
//     the consumer; a message is freed with its last share, so destroying a
//     queue frees what only it still held.
//  3. Until the queue is cut off, the count of m_pending never exceeds
//     m_messages.size(), plus one while m_tail holds bytes: every append
//     that queued is followed by exactly one post or one direct write of
//     it, made later by the same producer; a direct write cut short posts
//     once for its tail; and every removal (of a message or the tail) by
//     the consumer is preceded by exactly one successful wait (timed, or
//     the non-blocking one for each further entry of a batch). A message
//     appended but not yet posted stays queued, unseen by the consumer,
//     until its post. A cut empties m_messages and m_tail, and a cut-off
//     queue hands out nothing.
//  4. m_pending_bytes is the sum of the footprints of the messages in
//     m_messages, never exceeds MAX_PENDING_DELIVERY_BYTES, and is what the
//     queue has charged to its budget (if it has one), but for charges owed
//     to a tally not yet settled; a message's charge is released after the
//     hold of m_mutex that takes it out or drops it.
//  5. Once cut off, a queue stays cut off, empty, and accepts no message
//     again.
//  6. m_sampled is null or points to a message of m_messages, whose entry
//     keeps it alive: its address cannot be another message's while it is
//     set. Taking that message out, and a cut, set it to null.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "delivery_budget.h"
#include "message.h"
#include "wait_policy.h"

// Bound on the memory that the deliveries pending for one receiver hold
// (see MessageQueue::footprint). A reader that keeps up holds a few lines at
// a time; one that stops reading while its room is busy would otherwise hold
// the server's memory without limit. 8 MiB is tens of thousands of lines,
// far beyond any backlog of a live reader, and small enough that many
// stalled readers at once leave the server standing.
constexpr std::size_t MAX_PENDING_DELIVERY_BYTES = 8 * 1024 * 1024;

// A backlog that reached this many bytes and is then freed (taken out or cut
// off) is given back to the system: the C library would keep the freed heap
// for the process otherwise, and a burst of stalled readers would leave the
// server holding their peak for good. Large enough that a reader that keeps
// up never pays for it.
constexpr std::size_t RELEASE_AFTER_BACKLOG_BYTES = 1024 * 1024;

// How long dequeue_batch waits for a message, in seconds.
constexpr int DEQUEUE_WAIT_SECONDS = 1;

// The clock of a delivery's latency: from its line's arrival to its write.
using DeliveryClock = std::chrono::steady_clock;

// What became of a message handed to MessageQueue::append or enqueue.
enum class EnqueueResult {
    QUEUED,   // appended for the consumer (the budget may have cut the queue off since)
    CUT_OFF,  // refused, and this call cut the queue off
    REFUSED,  // refused: the queue had been cut off before
};

// Why a queue was cut off.
enum class CutCause {
    NONE,         // it was not
    OWN_BOUND,    // its pending deliveries would have passed MAX_PENDING_DELIVERY_BYTES
    BUDGET,       // the server-wide delivery budget took its memory back
    ROOM_BEHIND,  // its room fell behind the lines of other servers for good
};

class MessageQueue {
  public:
    // A queue that charges what it holds to budget (not owned; may be null)
    // and, when it is cut off, aborts consumer_stream (not owned; may be
    // null): the consumer may be blocked in a write to a client that has
    // stopped reading, and so never come back to see the cut. REQUIRES: the
    // budget and the stream outlive the queue.
    explicit MessageQueue(DeliveryBudget* budget = nullptr, ByteStream* consumer_stream = nullptr);
    ~MessageQueue();  // drops its share of every message still queued

    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;
    MessageQueue(MessageQueue&&) = delete;
    MessageQueue& operator=(MessageQueue&&) = delete;

    // Appends message; never waits for the consumer.
    // When the queue is cut off, or when the message would take the pending
    // bytes past MAX_PENDING_DELIVERY_BYTES, it is not queued, and in the
    // second case the queue is cut off now (see cut_off_now). Exactly one
    // call returns CUT_OFF in the life of a queue cut off by its own bound.
    // A QUEUED message is not yet visible to the consumer: the caller owes
    // the queue one post(). Its charge to the queue's budget is owed to
    // tally when one is given (the caller settles it), else paid now. REQUIRES: message not null,
    // no queue's mutex held. Thread safe.
    //
    // A message whose line is sampled for the delivery latency comes with
    // its arrival: the queue keeps it, for one such message at a time, until
    // dequeue_batch hands the message out (a queue that holds one already
    // lets the next go unsampled).
    EnqueueResult append(SharedMessage message, ChargeTally* tally = nullptr,
                         const DeliveryClock::time_point* sampled_arrival = nullptr);

    // Lets the consumer take one more appended message (one semaphore post).
    // Made outside every lock: waking the consumer costs a system call.
    // REQUIRES: an append that returned QUEUED has not been posted yet.
    // Thread safe.
    void post();

    // append, then post if it queued. Thread safe.
    EnqueueResult enqueue(SharedMessage message);

    // Lets producers write deliveries to the consumer's stream themselves
    // (post_or_write), if the stream takes direct writes; otherwise does
    // nothing. From then on dequeue_batch holds the writer lock for what it
    // hands out, until finish_writes. Consumer thread only, before its first
    // dequeue_batch.
    void enable_direct_writes();

    // In place of post() for message, the one appended last by this
    // producer, whose line (as Connection::append_line makes it) the caller
    // built once for all its recipients: writes line to the consumer's
    // stream at once when
    // direct writes are enabled, the consumer is not writing, and message
    // is next in line and not yet posted; what the socket does not take
    // then is left for the consumer, which is posted for it. Otherwise
    // posts. Counts what it wrote in the server's metrics. True when it
    // wrote the whole line. REQUIRES: as post(). Thread safe.
    bool post_or_write(const Message& message, const std::string& line);

    // Waits at most DEQUEUE_WAIT_SECONDS for the oldest message (spinning or
    // yielding the processor first, as WaitPolicy decides; the wait is on
    // the monotonic clock), then takes, without waiting, the posted
    // messages after it: at most max_messages in all, and only as long as
    // the lines of all taken stay within max_bytes (the first is taken
    // whatever its size). Appends them to batch, in order; returns how many,
    // 0 when the wait ended without one or the queue is cut off. Gives freed
    // memory back to the system once a large backlog is gone (see
    // RELEASE_AFTER_BACKLOG_BYTES). When one of the messages taken is a
    // sampled one (see append), its arrival goes to *sampled_arrival, if
    // given.
    //
    // With direct writes enabled, the bytes of a direct write cut short come
    // first: they go to *tail (which must be given then), count as one of
    // the max_messages and as one taken, and are to be written before the
    // batch. Then whenever this returns more than 0 the consumer holds the
    // writer lock, and calls finish_writes once all is written (or the
    // write failed). REQUIRES: max_messages >= 1. Consumer thread only.
    std::size_t dequeue_batch(std::vector<SharedMessage>* batch, std::size_t max_messages,
                              std::size_t max_bytes,
                              std::optional<DeliveryClock::time_point>* sampled_arrival = nullptr,
                              std::string* tail = nullptr);

    // Releases the writer lock that dequeue_batch left held, if it did.
    // Consumer thread only.
    void finish_writes();

    // Cuts the queue off for good, whatever it holds, for cause: drops every
    // pending message, releases their charge and aborts the consumer's
    // stream. Does nothing to a queue already cut off; true when this call
    // made the cut. Thread safe; REQUIRES: cause is not NONE, no queue's
    // mutex held.
    bool cut_off_now(CutCause cause);

    // True once the queue has been cut off; its consumer should then stop
    // serving it. Thread safe.
    bool cut_off() const;
    // Why it was, the first time; NONE while it was not. Thread safe.
    CutCause cut_cause() const;

    // The bytes the queue held when it was cut off (0 while it was not),
    // for the line that tells the operator. Thread safe.
    std::size_t cut_backlog() const;

    // The budget the queue charges (null for none). Thread safe.
    const DeliveryBudget* budget() const { return m_budget; }

    // The count of messages queued now. Thread safe.
    std::size_t size() const;

    // The footprints of the messages queued now, in bytes. Thread safe.
    std::size_t pending_bytes() const;

    // Heap bytes that one queued delivery of message keeps alive: its entry
    // in the queue, the block that holds the message with its share count
    // (one allocation, as std::make_shared makes it), and the heap storage
    // of its two strings, each rounded up as the C library's allocator
    // rounds. A message shared by several queues is counted whole by each,
    // since any one of them may come to hold its last share.
    static std::size_t footprint(const Message& message);

  private:
    // Marks the queue cut off for cause and moves its messages to *dropped, to be
    // destroyed once m_mutex is released; the bytes they held. REQUIRES:
    // m_mutex held.
    std::size_t cut_locked(CutCause cause, std::deque<SharedMessage>* dropped);

    // After a cut dropped messages worth bytes: releases their charge and
    // aborts the consumer's stream. REQUIRES: m_mutex not held.
    void after_cut(std::size_t bytes);

    // Lowers m_pending_bytes by bytes; true when that ends a backlog that
    // reached RELEASE_AFTER_BACKLOG_BYTES, whose memory is to be given back
    // (once m_mutex is released). REQUIRES: m_mutex held.
    bool lower_pending_locked(std::size_t bytes);

    DeliveryBudget* const m_budget;       // not owned; may be null
    ByteStream* const m_consumer_stream;  // not owned; may be null
    mutable pthread_mutex_t m_mutex;
    sem_t m_pending;                       // counts the messages that may be taken
    std::deque<SharedMessage> m_messages;  // appended at the back, taken from the front
    std::size_t m_pending_bytes;
    std::size_t m_backlog_peak;  // the most m_pending_bytes has been since it was last 0
    bool m_memory_owed;          // a large backlog was cut: give memory back at the next turn
    bool m_cut_off;
    CutCause m_cut_cause;
    std::size_t m_cut_backlog;  // m_pending_bytes at the cut
    // The sampled message queued now (not owned: an entry of m_messages
    // holds it), or null, and its line's arrival.
    const Message* m_sampled = nullptr;
    DeliveryClock::time_point m_sampled_arrival;
    WaitPolicy m_wait;  // the consumer's alone, like dequeue_batch
    // Held by whoever writes to the consumer's stream: the consumer, from
    // taking its messages out until they are written, or a producer making
    // a direct write.
    pthread_mutex_t m_writer;
    std::atomic<bool> m_direct{false};  // set once, by the consumer
    bool m_writer_held = false;         // the consumer's alone
    // The bytes of a direct write that the socket did not take, to be
    // written before any message; empty when there are none.
    std::string m_tail;
#ifndef NDEBUG
    // Appends that queued and are not posted yet, for post's assertion; not
    // guarded by m_mutex, since post runs outside it.
    std::atomic<std::size_t> m_unposted{0};
#endif
};

// Hands heap memory that the process has freed back to the system, where the
// C library supports it; otherwise does nothing. Slow (it walks the heap):
// call it once a large amount has been freed, never on a common path.
void release_free_memory();
