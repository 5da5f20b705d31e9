#include "deadline.h"

#include <algorithm>
#include <cassert>
#include <climits>

int Deadline::poll_timeout_ms() const {
    if (m_never) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_when - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

timespec Deadline::monotonic_timespec() const {
    assert(!m_never);
    // steady_clock is CLOCK_MONOTONIC in the C library's implementation, so
    // its count is the same clock's reading.
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_when.time_since_epoch()).count();
    timespec result;
    result.tv_sec = static_cast<time_t>(since_epoch / 1000000000);
    result.tv_nsec = static_cast<long>(since_epoch % 1000000000);
    return result;
}
