// At most one line of one kind of diagnostic a second, so that a failure
// that repeats with every connection or every line (a full descriptor
// table, a flood of forged lines) does not flood standard error.
//
// Thread safety: none; a throttle belongs to the one thread that reports
// through it (the accepting thread, the cluster's subscriber).
#pragma once

#include <chrono>

class ReportThrottle {
  public:
    // One line a second says that a failure goes on.
    static constexpr std::chrono::seconds INTERVAL{1};

    // True when no line was written less than INTERVAL ago; counts this one
    // as written.
    bool allow() {
        const auto now = std::chrono::steady_clock::now();
        if (m_reported && now - m_last < INTERVAL) return false;
        m_reported = true;
        m_last = now;
        return true;
    }

  private:
    bool m_reported = false;
    std::chrono::steady_clock::time_point m_last;
};
