/*
 * Hands out waits that double up to a bound until reset.
 */
#include "reconnect_backoff.h"

#include <algorithm>
#include <cassert>

ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds most)
    : m_first(first), m_most(most), m_wait(first) {
    assert(first.count() > 0 && first <= most);
}

std::chrono::milliseconds ReconnectBackoff::next_wait() {
    const std::chrono::milliseconds wait = m_wait;
    // With 100 ms and 350 ms, successive calls return 100, 200, 350, 350.
    m_wait = std::min(2 * m_wait, m_most);
    return wait;
}

void ReconnectBackoff::reset() { m_wait = m_first; }
