/*
 * Keeps a running total of queued bytes and, once it passes the limit, cuts off the queues with
 * the largest backlogs until it no longer does. A sweep gathers its charges in a ChargeTally;
 * settling adds them to the total in one step and calls enforce if that went over. The total is
 * atomic, while the set of queues has its own mutex.
 */
#include "delivery_budget.h"

#include <cassert>

#include "message_queue.h"
#include "scoped_lock.h"
#include "server_metrics.h"

DeliveryBudget::DeliveryBudget(std::size_t limit)
    : m_limit(static_cast<long long>(limit)), m_charged(0) {
    assert(limit > 0);
    pthread_mutex_init(&m_mutex, nullptr);
}

DeliveryBudget::~DeliveryBudget() { pthread_mutex_destroy(&m_mutex); }

std::size_t DeliveryBudget::charged() const {
    const long long total = m_charged.load(std::memory_order_relaxed);
    return total > 0 ? static_cast<std::size_t>(total) : 0;
}

bool DeliveryBudget::over_limit() const {
    return m_charged.load(std::memory_order_relaxed) > m_limit;
}

void DeliveryBudget::add_queue(MessageQueue* queue) {
    ScopedLock lock(&m_mutex);
    m_queues.insert(queue);
}

void DeliveryBudget::remove_queue(MessageQueue* queue) {
    ScopedLock lock(&m_mutex);
    m_queues.erase(queue);
}

bool DeliveryBudget::add(std::size_t bytes) {
    const long long added = static_cast<long long>(bytes);
    // fetch_add returns the total before the addition, so the sum is this call's own result: with
    // a limit of 100, 90 plus 10 gives false, 90 plus 11 true.
    return m_charged.fetch_add(added, std::memory_order_relaxed) + added > m_limit;
}

void DeliveryBudget::enforce() {
    ScopedLock lock(&m_mutex);
    // Another producer may have cut a queue off since: look again each time.
    while (over_limit()) {
        MessageQueue* largest = nullptr;
        // Starting at zero with a strict comparison means an empty queue is never picked.
        std::size_t largest_bytes = 0;
        for (MessageQueue* queue : m_queues) {
            const std::size_t pending = queue->pending_bytes();
            if (pending > largest_bytes) {
                largest = queue;
                largest_bytes = pending;
            }
        }
        // Nothing left to cut: what passes the limit is on its way out.
        if (largest == nullptr) return;
        // Registered queues stay alive while m_mutex is held: they leave
        // under it.
        if (largest->cut_off_now(CutCause::BUDGET)) {
            ServerMetrics::instance().receiver_cut_off(CutOffReason::BUDGET);
        }
    }
}

void DeliveryBudget::release(std::size_t bytes) {
    m_charged.fetch_sub(static_cast<long long>(bytes), std::memory_order_relaxed);
}

void ChargeTally::owe(DeliveryBudget* budget, std::size_t bytes) {
    assert(budget != nullptr);
    // One tally holds one budget's debt, so the old one is paid before switching.
    if (m_budget != budget) settle();
    m_budget = budget;
    m_bytes += bytes;
}

void ChargeTally::settle() {
    if (m_budget == nullptr) return;
    DeliveryBudget* const budget = m_budget;
    const std::size_t bytes = m_bytes;
    // Cleared before paying, so a second settle, such as the destructor's, charges nothing twice.
    m_budget = nullptr;
    m_bytes = 0;
    if (budget->add(bytes)) budget->enforce();
}
