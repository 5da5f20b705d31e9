// The deliveries pending for one user. Producers (the delivery sweeps of a
// room, on the threads of sender connections) append; one consumer (the
// receiver session serving the user) takes them out in order, waiting at most
// one second when there is none, so that it regains control at least once a
// second.
//
// Thread safety: enqueue, append, post, cut_off and size are thread safe;
// dequeue and dequeue_batch are called by the one consumer thread only. m_mutex guards
// m_messages, m_pending_bytes and m_cut_off; it is held for one append or one
// removal and never while waiting or posting.
//
// Invariants:
//  1. Lock order: a room's mutex, then a queue's mutex. Producers append
//     with the room's mutex held and post after releasing it; nothing else
//     is locked while m_mutex is held.
//  2. Every entry of m_messages is a share of a heap Message that nobody
//     changes any more: a sweep builds one delivery and queues it for all
//     its recipients. dequeue and dequeue_batch hand the queue's share to
//     the consumer; a message is freed with its last share, so destroying a
//     queue frees what only it still held.
//  3. The count of m_pending never exceeds m_messages.size(): every append
//     that queued is followed by exactly one post, made later by the same
//     producer, and every removal is preceded by exactly one successful
//     wait (timed, or the non-blocking one for each further message of a
//     batch). A message appended but not yet posted stays queued, unseen by
//     the consumer, until its post.
//  4. m_pending_bytes is the sum of the line sizes of the messages in
//     m_messages and never exceeds MAX_PENDING_DELIVERY_BYTES.
//  5. Once cut off, a queue stays cut off and accepts no message again.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "message.h"
#include "wait_policy.h"

// Bound on the delivery lines pending for one receiver. A reader that keeps
// up holds a few lines at a time; one that stops reading while its room is
// busy would otherwise hold the server's memory without limit. 8 MiB is more
// than ten thousand lines of the longest kind, far beyond any backlog of a
// live reader, and small enough that many stalled readers at once leave the
// server standing.
constexpr std::size_t MAX_PENDING_DELIVERY_BYTES = 8 * 1024 * 1024;

// How long dequeue waits for a message, in seconds.
constexpr int DEQUEUE_WAIT_SECONDS = 1;

// The shared, immutable form in which messages are queued.
using SharedMessage = std::shared_ptr<const Message>;

// What became of a message handed to MessageQueue::append or enqueue.
enum class EnqueueResult {
    QUEUED,   // appended for the consumer
    CUT_OFF,  // refused, and this call cut the queue off: its consumer must be stopped
    REFUSED,  // refused: the queue had been cut off before
};

class MessageQueue {
  public:
    MessageQueue();
    ~MessageQueue();  // drops its share of every message still queued

    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;
    MessageQueue(MessageQueue&&) = delete;
    MessageQueue& operator=(MessageQueue&&) = delete;

    // Appends message; never waits for the consumer.
    // When the queue is cut off, or when the message would take the pending
    // bytes past MAX_PENDING_DELIVERY_BYTES, it is not queued and the queue
    // is cut off for good. Exactly one call returns CUT_OFF in the life of a
    // queue. A QUEUED message is not yet visible to the consumer: the caller
    // owes the queue one post(). REQUIRES: message not null. Thread safe.
    EnqueueResult append(SharedMessage message);

    // Lets the consumer take one more appended message (one semaphore post).
    // Made outside every lock: waking the consumer costs a system call.
    // REQUIRES: an append that returned QUEUED has not been posted yet.
    // Thread safe.
    void post();

    // append, then post if it queued. Thread safe.
    EnqueueResult enqueue(SharedMessage message);

    // The oldest message, taken out; or null when none came within
    // DEQUEUE_WAIT_SECONDS (or the wait failed). The deadline is on the
    // realtime clock. Consumer thread only.
    SharedMessage dequeue();

    // Waits like dequeue for the oldest message (spinning or yielding the
    // processor first, as WaitPolicy decides), then takes, without waiting, the posted
    // messages after it: at most max_messages in all, and only as long as
    // the lines of all taken stay within max_bytes (the first is taken
    // whatever its size). Appends them to batch, in order; returns how many,
    // 0 when the wait ended without one. REQUIRES: max_messages >= 1.
    // Consumer thread only.
    std::size_t dequeue_batch(std::vector<SharedMessage>* batch, std::size_t max_messages,
                              std::size_t max_bytes);

    // True once the queue has refused a message for passing the bound; its
    // consumer should then stop serving it. Thread safe.
    bool cut_off() const;

    // The count of messages queued now. Thread safe.
    std::size_t size() const;

  private:
    mutable pthread_mutex_t m_mutex;
    sem_t m_pending;                       // counts the messages that may be taken
    std::deque<SharedMessage> m_messages;  // appended at the back, taken from the front
    std::size_t m_pending_bytes;
    bool m_cut_off;
    WaitPolicy m_wait;  // the consumer's alone, like dequeue_batch
#ifndef NDEBUG
    // Appends that queued and are not posted yet, for post's assertion; not
    // guarded by m_mutex, since post runs outside it.
    std::atomic<std::size_t> m_unposted{0};
#endif
};
