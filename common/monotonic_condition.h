// A POSIX condition variable whose timed waits run on CLOCK_MONOTONIC, so
// that a wait of the cluster link's threads, or of chathub-chat's, ends by a
// Deadline (deadline.h) however the wall clock is set meanwhile.
//
// Thread safety: as pthread_cond_t: signal and broadcast from any thread;
// wait_until with the mutex held through a ScopedLock.
#pragma once

#include <pthread.h>

#include "deadline.h"

class MonotonicCondition {
  public:
    MonotonicCondition();
    ~MonotonicCondition();

    MonotonicCondition(const MonotonicCondition&) = delete;
    MonotonicCondition& operator=(const MonotonicCondition&) = delete;
    MonotonicCondition(MonotonicCondition&&) = delete;
    MonotonicCondition& operator=(MonotonicCondition&&) = delete;

    // Waits for a signal, a broadcast or a spurious wake-up, at most until
    // deadline; false when it ended because the deadline had come.
    // REQUIRES: mutex held by this thread through a ScopedLock.
    bool wait_until(pthread_mutex_t* mutex, const Deadline& deadline);

    void signal() { pthread_cond_signal(&m_cond); }
    void broadcast() { pthread_cond_broadcast(&m_cond); }

  private:
    pthread_cond_t m_cond;
};
