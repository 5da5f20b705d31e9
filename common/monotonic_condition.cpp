/*
 * Waits on a condition variable bound to the monotonic clock, the one Deadline's timespec is read
 * from.
 */
#include "monotonic_condition.h"

#include <cassert>
#include <cerrno>

#include "scoped_lock.h"

MonotonicCondition::MonotonicCondition() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must come before pthread_cond_init, which takes the clock from attr; the default is the wall
    // clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}

MonotonicCondition::~MonotonicCondition() { pthread_cond_destroy(&m_cond); }

bool MonotonicCondition::wait_until(pthread_mutex_t* mutex, const Deadline& deadline) {
    assert(ScopedLock::held_by_this_thread(mutex));
    if (deadline.is_never()) {
        pthread_cond_wait(&m_cond, mutex);
        return true;
    }
    const timespec until = deadline.monotonic_timespec();
    // Every result but ETIMEDOUT returns true, so true does not prove a signal came.
    return pthread_cond_timedwait(&m_cond, mutex, &until) != ETIMEDOUT;
}
