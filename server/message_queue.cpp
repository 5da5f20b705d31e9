#include "message_queue.h"

#include <time.h>

#include <cassert>

MessageQueue::MessageQueue() : m_pending_bytes(0), m_cut_off(false) {
    pthread_mutex_init(&m_mutex, nullptr);
    sem_init(&m_pending, 0, 0);
}

MessageQueue::~MessageQueue() {
    sem_destroy(&m_pending);
    pthread_mutex_destroy(&m_mutex);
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

EnqueueResult MessageQueue::append(SharedMessage message) {
    assert(message != nullptr);
    const std::size_t size = line_size(*message);
    EnqueueResult result = EnqueueResult::QUEUED;
    pthread_mutex_lock(&m_mutex);
    if (m_cut_off) {
        result = EnqueueResult::REFUSED;
    } else if (m_pending_bytes + size > MAX_PENDING_DELIVERY_BYTES) {
        m_cut_off = true;
        result = EnqueueResult::CUT_OFF;
    } else {
        m_messages.push_back(std::move(message));
        m_pending_bytes += size;
#ifndef NDEBUG
        m_unposted.fetch_add(1, std::memory_order_relaxed);
#endif
    }
    pthread_mutex_unlock(&m_mutex);
    return result;
}

SharedMessage MessageQueue::dequeue() {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += DEQUEUE_WAIT_SECONDS;
    if (sem_timedwait(&m_pending, &deadline) != 0) return nullptr;

    pthread_mutex_lock(&m_mutex);
    assert(!m_messages.empty());
    SharedMessage message = std::move(m_messages.front());
    m_messages.pop_front();
    m_pending_bytes -= line_size(*message);
    pthread_mutex_unlock(&m_mutex);
    return message;
}

std::size_t MessageQueue::dequeue_batch(std::vector<SharedMessage>* batch, std::size_t max_messages,
                                        std::size_t max_bytes) {
    assert(max_messages >= 1);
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
    pthread_mutex_lock(&m_mutex);
    assert(m_messages.size() >= permits);
    while (taken < permits) {
        const std::size_t size = line_size(*m_messages.front());
        if (taken > 0 && bytes + size > max_bytes) break;
        batch->push_back(std::move(m_messages.front()));
        m_messages.pop_front();
        m_pending_bytes -= size;
        bytes += size;
        ++taken;
    }
    pthread_mutex_unlock(&m_mutex);
    // Counts taken for messages that did not fit go back, so that they stay
    // ready for the next call.
    for (std::size_t left = permits - taken; left > 0; --left) sem_post(&m_pending);
    return taken;
}

bool MessageQueue::cut_off() const {
    pthread_mutex_lock(&m_mutex);
    const bool result = m_cut_off;
    pthread_mutex_unlock(&m_mutex);
    return result;
}

std::size_t MessageQueue::size() const {
    pthread_mutex_lock(&m_mutex);
    const std::size_t result = m_messages.size();
    pthread_mutex_unlock(&m_mutex);
    return result;
}
