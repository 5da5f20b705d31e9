#include "message_queue.h"

#include <time.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>

#include "server_metrics.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// What the C library's allocator takes for a request of size bytes: the
// request and one size word, rounded up to its 16-byte alignment, and never
// less than its smallest chunk.
constexpr std::size_t ALLOCATION_ALIGNMENT = 16;
constexpr std::size_t SMALLEST_ALLOCATION = 32;

std::size_t allocation(std::size_t size) {
    const std::size_t chunk =
        (size + sizeof(std::size_t) + ALLOCATION_ALIGNMENT - 1) & ~(ALLOCATION_ALIGNMENT - 1);
    return std::max(chunk, SMALLEST_ALLOCATION);
}

// The heap block a string keeps beyond its object: none while its text fits
// inside the object.
std::size_t string_storage(const std::string& text) {
    static const std::size_t inline_capacity = std::string().capacity();
    return text.capacity() > inline_capacity ? allocation(text.capacity() + 1) : 0;
}

// std::make_shared puts the message after its share counts: a pointer to the
// block's operations and two counts.
constexpr std::size_t SHARE_BLOCK_HEADER = sizeof(void*) + 2 * sizeof(int);

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

MessageQueue::MessageQueue(DeliveryBudget* budget, ByteStream* consumer_stream)
    : m_budget(budget),
      m_consumer_stream(consumer_stream),
      m_pending_bytes(0),
      m_backlog_peak(0),
      m_memory_owed(false),
      m_cut_off(false),
      m_cut_cause(CutCause::NONE),
      m_cut_backlog(0) {
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_mutex_init(&m_writer, nullptr);
    sem_init(&m_pending, 0, 0);
    if (m_budget != nullptr) m_budget->add_queue(this);
}

MessageQueue::~MessageQueue() {
    if (m_budget != nullptr) {
        m_budget->remove_queue(this);
        m_budget->release(m_pending_bytes);
    }
    const bool large = m_memory_owed || m_backlog_peak >= RELEASE_AFTER_BACKLOG_BYTES;
    m_messages.clear();
    if (large) release_free_memory();
    sem_destroy(&m_pending);
    pthread_mutex_destroy(&m_writer);
    pthread_mutex_destroy(&m_mutex);
}

std::size_t MessageQueue::footprint(const Message& message) {
    return sizeof(SharedMessage) + allocation(SHARE_BLOCK_HEADER + sizeof(Message)) +
           string_storage(message.tag) + string_storage(message.payload);
}

EnqueueResult MessageQueue::enqueue(SharedMessage message) {
    const EnqueueResult result = append(std::move(message));
    if (result == EnqueueResult::QUEUED) post();
    return result;
}

void MessageQueue::post() {
#ifndef NDEBUG
    const std::size_t owed = m_unposted.fetch_sub(1, std::memory_order_relaxed);
    assert(owed > 0);
#endif
    sem_post(&m_pending);
}

void MessageQueue::enable_direct_writes() {
    if (m_consumer_stream != nullptr && m_consumer_stream->takes_direct_writes()) {
        m_direct.store(true, std::memory_order_release);
    }
}

bool MessageQueue::post_or_write(const Message& message, const std::string& line) {
    if (!m_direct.load(std::memory_order_acquire) || pthread_mutex_trylock(&m_writer) != 0) {
        post();
        return false;
    }
    // The consumer is not writing, and cannot start before the unlock below.
    std::size_t freed = 0;
    bool sampled = false;
    DeliveryClock::time_point arrival;
    pthread_mutex_lock(&m_mutex);
    // At the front, message has nothing before it left to write; unposted,
    // it has no count the consumer could take it with.
    const bool next_in_line =
        !m_cut_off && m_tail.empty() && !m_messages.empty() && m_messages.front().get() == &message;
    if (next_in_line) {
        freed = footprint(message);
        if (&message == m_sampled) {
            m_sampled = nullptr;
            sampled = true;
            arrival = m_sampled_arrival;
        }
        // The queue's share goes; the sweep that called holds another.
        m_messages.pop_front();
    }
    const bool release = next_in_line && lower_pending_locked(freed);
    pthread_mutex_unlock(&m_mutex);
    if (!next_in_line) {
        pthread_mutex_unlock(&m_writer);
        post();
        return false;
    }
#ifndef NDEBUG
    const std::size_t owed = m_unposted.fetch_sub(1, std::memory_order_relaxed);
    assert(owed > 0);
#endif
    if (m_budget != nullptr) m_budget->release(freed);

    const ssize_t written = m_consumer_stream->write_now(line.data(), line.size());
    const bool whole = written == static_cast<ssize_t>(line.size());
    bool tail_posted = false;
    if (!whole) {
        // A failed write leaves the whole line to the consumer, whose own
        // write then fails and ends its session.
        const std::size_t done = written > 0 ? static_cast<std::size_t>(written) : 0;
        pthread_mutex_lock(&m_mutex);
        if (!m_cut_off) {
            m_tail.assign(line, done, std::string::npos);
            tail_posted = true;
        }
        pthread_mutex_unlock(&m_mutex);
    }
    pthread_mutex_unlock(&m_writer);
    if (tail_posted) sem_post(&m_pending);
    // The line is the stream's from here on: what is left of it goes before
    // anything else, or the connection ends.
    ServerMetrics& metrics = ServerMetrics::instance();
    metrics.delivered(1, line.size());
    if (sampled && whole) metrics.delivery_latency().observe(DeliveryClock::now() - arrival);
    if (release) release_free_memory();
    return whole;
}

void MessageQueue::finish_writes() {
    if (!m_writer_held) return;
    m_writer_held = false;
    pthread_mutex_unlock(&m_writer);
}

EnqueueResult MessageQueue::append(SharedMessage message, ChargeTally* tally,
                                   const DeliveryClock::time_point* sampled_arrival) {
    assert(message != nullptr);
    const std::size_t size = footprint(*message);
    EnqueueResult result = EnqueueResult::QUEUED;
    // Made only for a cut: an empty std::deque allocates, and an append is
    // on every delivery's path.
    std::optional<std::deque<SharedMessage>> dropped;
    std::size_t dropped_bytes = 0;
    pthread_mutex_lock(&m_mutex);
    if (m_cut_off) {
        result = EnqueueResult::REFUSED;
    } else if (m_pending_bytes + size > MAX_PENDING_DELIVERY_BYTES) {
        dropped_bytes = cut_locked(CutCause::OWN_BOUND, &dropped.emplace());
        result = EnqueueResult::CUT_OFF;
    } else {
        if (sampled_arrival != nullptr && m_sampled == nullptr) {
            m_sampled = message.get();
            m_sampled_arrival = *sampled_arrival;
        }
        m_messages.push_back(std::move(message));
        m_pending_bytes += size;
        m_backlog_peak = std::max(m_backlog_peak, m_pending_bytes);
#ifndef NDEBUG
        m_unposted.fetch_add(1, std::memory_order_relaxed);
#endif
    }
    pthread_mutex_unlock(&m_mutex);
    if (result == EnqueueResult::CUT_OFF) {
        ServerMetrics::instance().receiver_cut_off(CutOffReason::OWN_BOUND);
        after_cut(dropped_bytes);
    }
    if (result == EnqueueResult::QUEUED && m_budget != nullptr) {
        if (tally != nullptr) {
            tally->owe(m_budget, size);
        } else if (m_budget->add(size)) {
            m_budget->enforce();
        }
    }
    return result;
}

bool MessageQueue::cut_off_now(CutCause cause) {
    assert(cause != CutCause::NONE);
    std::deque<SharedMessage> dropped;
    pthread_mutex_lock(&m_mutex);
    const bool was_cut = m_cut_off;
    const std::size_t bytes = was_cut ? 0 : cut_locked(cause, &dropped);
    pthread_mutex_unlock(&m_mutex);
    if (!was_cut) after_cut(bytes);
    return !was_cut;
}

std::size_t MessageQueue::cut_locked(CutCause cause, std::deque<SharedMessage>* dropped) {
    m_cut_off = true;
    m_cut_cause = cause;
    m_sampled = nullptr;
    m_tail.clear();
    dropped->swap(m_messages);
    const std::size_t bytes = m_pending_bytes;
    m_cut_backlog = bytes;
    m_memory_owed = m_backlog_peak >= RELEASE_AFTER_BACKLOG_BYTES;
    m_pending_bytes = 0;
    m_backlog_peak = 0;
    return bytes;
}

void MessageQueue::after_cut(std::size_t bytes) {
    if (m_budget != nullptr && bytes > 0) m_budget->release(bytes);
    // The stream outlives the queue; abort is its one thread-safe call.
    if (m_consumer_stream != nullptr) m_consumer_stream->abort();
}

bool MessageQueue::lower_pending_locked(std::size_t bytes) {
    m_pending_bytes -= bytes;
    if (m_pending_bytes > 0) return false;
    const bool large = m_backlog_peak >= RELEASE_AFTER_BACKLOG_BYTES;
    m_backlog_peak = 0;
    return large;
}

std::size_t MessageQueue::dequeue_batch(std::vector<SharedMessage>* batch, std::size_t max_messages,
                                        std::size_t max_bytes,
                                        std::optional<DeliveryClock::time_point>* sampled_arrival,
                                        std::string* tail) {
    assert(max_messages >= 1);
    assert(!m_writer_held);
    if (!m_wait.wait(&m_pending, DEQUEUE_WAIT_SECONDS)) return 0;
    // One successful wait per message taken, all made before the lock so
    // that producers, which append with a room's mutex held, wait for
    // nothing but the pointer moves. A message appended but not yet posted
    // has no count yet and is left for its post.
    std::size_t permits = 1;
    while (permits < max_messages && sem_trywait(&m_pending) == 0) ++permits;

    batch->reserve(batch->size() + permits);
    std::size_t taken = 0;
    std::size_t bytes = 0;
    std::size_t freed = 0;
    // Held until what is taken here is written: a producer's direct write
    // must not come between.
    const bool direct = m_direct.load(std::memory_order_relaxed);
    if (direct) pthread_mutex_lock(&m_writer);
    pthread_mutex_lock(&m_mutex);
    if (m_cut_off) {
        if (direct) pthread_mutex_unlock(&m_writer);
        // Whatever the cut freed is given back here, on the consumer's
        // thread and outside every lock, rather than on the producer's.
        const bool owed = m_memory_owed;
        m_memory_owed = false;
        pthread_mutex_unlock(&m_mutex);
        if (owed) release_free_memory();
        return 0;
    }
    assert(m_messages.size() + (m_tail.empty() ? 0 : 1) >= permits);
    if (!m_tail.empty()) {
        assert(tail != nullptr);
        tail->swap(m_tail);
        m_tail.clear();
        bytes += tail->size();
        ++taken;
    }
    while (taken < permits) {
        const Message& next = *m_messages.front();
        const std::size_t size = line_size(next);
        if (taken > 0 && bytes + size > max_bytes) break;
        freed += footprint(next);
        if (&next == m_sampled) {
            m_sampled = nullptr;
            if (sampled_arrival != nullptr) *sampled_arrival = m_sampled_arrival;
        }
        batch->push_back(std::move(m_messages.front()));
        m_messages.pop_front();
        bytes += size;
        ++taken;
    }
    const bool release = freed > 0 && lower_pending_locked(freed);
    pthread_mutex_unlock(&m_mutex);
    m_writer_held = direct;
    if (m_budget != nullptr) m_budget->release(freed);
    // Counts taken for messages that did not fit go back, so that they stay
    // ready for the next call.
    for (std::size_t left = permits - taken; left > 0; --left) sem_post(&m_pending);
    if (release) release_free_memory();
    return taken;
}

bool MessageQueue::cut_off() const {
    pthread_mutex_lock(&m_mutex);
    const bool result = m_cut_off;
    pthread_mutex_unlock(&m_mutex);
    return result;
}

std::size_t MessageQueue::cut_backlog() const {
    pthread_mutex_lock(&m_mutex);
    const std::size_t result = m_cut_backlog;
    pthread_mutex_unlock(&m_mutex);
    return result;
}

CutCause MessageQueue::cut_cause() const {
    pthread_mutex_lock(&m_mutex);
    const CutCause result = m_cut_cause;
    pthread_mutex_unlock(&m_mutex);
    return result;
}

std::size_t MessageQueue::size() const {
    pthread_mutex_lock(&m_mutex);
    const std::size_t result = m_messages.size();
    pthread_mutex_unlock(&m_mutex);
    return result;
}

std::size_t MessageQueue::pending_bytes() const {
    pthread_mutex_lock(&m_mutex);
    const std::size_t result = m_pending_bytes;
    pthread_mutex_unlock(&m_mutex);
    return result;
}
