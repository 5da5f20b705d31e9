// A point in time by which a wait must end, on the monotonic clock, so that
// a step of the wall clock (a person or NTP setting it) can neither stretch
// nor cut a wait short; or never, for a wait without an end. The one form
// in which the programs hold a deadline: a socket read's, a timed wait on a
// semaphore or a condition variable (set to CLOCK_MONOTONIC), a poll.
//
// Thread safety: a value type; copies may be used on any thread.
#pragma once

#include <time.h>

#include <chrono>

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

    // A wait without an end; also what a default Deadline is.
    Deadline() : m_never(true) {}
    static Deadline never() { return Deadline(); }
    // The deadline after a wait of duration from now.
    template <typename Rep, typename Period>
    static Deadline after(std::chrono::duration<Rep, Period> duration) {
        return Deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(duration));
    }
    static Deadline at(Clock::time_point when) { return Deadline(when); }

    bool is_never() const { return m_never; }
    // True once the deadline has come; never for never().
    bool passed() const { return !m_never && Clock::now() >= m_when; }
    // REQUIRES: !is_never().
    Clock::time_point when() const { return m_when; }

    // What poll(2) takes: -1 for never, 0 once passed, else the milliseconds
    // left, rounded up so that a wait never ends before the deadline.
    int poll_timeout_ms() const;

    // The deadline as CLOCK_MONOTONIC's timespec, for sem_clockwait and
    // pthread_cond_timedwait on a monotonic condition variable.
    // REQUIRES: !is_never().
    timespec monotonic_timespec() const;

  private:
    explicit Deadline(Clock::time_point when) : m_never(false), m_when(when) {}

    bool m_never;
    Clock::time_point m_when;
};
