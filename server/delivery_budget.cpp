/*
 * Sums the bytes of all queues in one atomic counter and, when a charge takes the sum past the
 * limit, locks the set of queues to cut off the one with the most pending.
 */
#include "delivery_budget.h"

#include <cassert>

#include "message_queue.h"
#include "scoped_lock.h"

DeliveryBudget::DeliveryBudget(std::size_t limit) : m_limit(limit), m_charged(0) {
    assert(limit > 0);
    pthread_mutex_init(&m_mutex, nullptr);
}

DeliveryBudget::~DeliveryBudget() { pthread_mutex_destroy(&m_mutex); }

void DeliveryBudget::add_queue(MessageQueue* queue) {
    ScopedLock lock(&m_mutex);
    m_queues.insert(queue);
}

void DeliveryBudget::remove_queue(MessageQueue* queue) {
    ScopedLock lock(&m_mutex);
    m_queues.erase(queue);
}

void DeliveryBudget::charge(std::size_t bytes) {
    // fetch_add returns the total before the addition: with a limit of 100, 90 charged and 20 more
    // make 110, which goes on to the lock.
    const std::size_t total = m_charged.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (total <= m_limit) return;
    ScopedLock lock(&m_mutex);
    // Another producer may have cut a queue off since: look again.
    if (charged() <= m_limit) return;
    MessageQueue* largest = nullptr;
    std::size_t largest_bytes = 0;
    for (MessageQueue* queue : m_queues) {
        const std::size_t pending = queue->pending_bytes();
        // Starting from 0, this never picks an empty queue.
        if (pending > largest_bytes) {
            largest = queue;
            largest_bytes = pending;
        }
    }
    // Registered queues stay alive while m_mutex is held: they leave under it.
    if (largest != nullptr) largest->cut_off_now();
}

void DeliveryBudget::release(std::size_t bytes) {
    m_charged.fetch_sub(bytes, std::memory_order_relaxed);
}
