#include "wait_policy.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core_groups.h"

namespace {

// A gap longer than this counts as this long: a consumer back from an idle
// second starts spinning again after a few short waits, not after hundreds.
constexpr std::int64_t LONG_GAP_NS = WaitPolicy::MAX_SPIN_NS * 4;

// The shortest spin worth starting: a few looks at the semaphore.
constexpr std::int64_t MIN_SPIN_NS = 2 * 1000;

// A spin looks at the semaphore and the clock after this many pause
// instructions (well under a microsecond)...
constexpr int PAUSES_PER_LOOK = 16;
// ...so two looks further apart than this mean the spinner was not running
// in between: no core was free for it.
constexpr std::int64_t PREEMPTED_NS = 30 * 1000;

// Score of recent spins: +1 for one that paid, -2 for one that ended in a
// sleep anyway (it cost up to MAX_SPIN_NS of a core on top of the sleep).
// Below zero a consumer stops spinning, but every PROBE_EVERY-th wait spins
// all the same, so that a consumer whose traffic has changed finds out.
constexpr int PAID_MAX = 8;
constexpr int PAID_MIN = -8;
constexpr unsigned PROBE_EVERY = 16;

// After a spinner was preempted, the share of spinners stays lowered at
// least this long before it grows back by one.
constexpr std::int64_t REGROW_NS = 100L * 1000 * 1000;

std::int64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 * 1000 * 1000 + now.tv_nsec;
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

// The process-wide count of consumers spinning now, and how many may.
class SpinShare {
  public:
    static SpinShare& instance() {
        static SpinShare share;
        return share;
    }

    int max() const { return m_max; }
    int allowed() const { return m_allowed.load(std::memory_order_relaxed); }

    // True when the caller may spin now; it then owes one leave().
    bool try_enter(std::int64_t now) {
        int allowed = m_allowed.load(std::memory_order_relaxed);
        if (allowed < m_max) {
            std::int64_t changed = m_changed_ns.load(std::memory_order_relaxed);
            if (now - changed >= REGROW_NS &&
                m_changed_ns.compare_exchange_strong(changed, now, std::memory_order_relaxed)) {
                while (allowed < m_max && !m_allowed.compare_exchange_weak(
                                              allowed, allowed + 1, std::memory_order_relaxed)) {
                }
            }
        }
        allowed = m_allowed.load(std::memory_order_relaxed);
        int spinning = m_spinning.load(std::memory_order_relaxed);
        while (spinning < allowed) {
            if (m_spinning.compare_exchange_weak(spinning, spinning + 1,
                                                 std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    // Ends a spin; preempted: the spinner lost its processor during it.
    void leave(bool preempted, std::int64_t now) {
        m_spinning.fetch_sub(1, std::memory_order_relaxed);
        if (!preempted) return;
        int allowed = m_allowed.load(std::memory_order_relaxed);
        while (allowed > 0 &&
               !m_allowed.compare_exchange_weak(allowed, allowed - 1, std::memory_order_relaxed)) {
        }
        m_changed_ns.store(now, std::memory_order_relaxed);
    }

  private:
    // The cores of the main thread, which no room moves (a session's thread
    // runs on its room's few cores, core_groups.h).
    SpinShare()
        : m_max(WaitPolicy::spinners_for_cores(static_cast<int>(CoreGroups::usable_core_count()))),
          m_allowed(m_max) {}

    const int m_max;
    std::atomic<int> m_allowed;
    std::atomic<int> m_spinning{0};
    std::atomic<std::int64_t> m_changed_ns{0};
};

}  // namespace

Deadline WaitPolicy::sleep_deadline(Deadline::Clock::time_point now, int timeout_seconds) {
    using std::chrono::nanoseconds;
    const nanoseconds grid(DEADLINE_GRID_NS);
    static_assert(1000L * 1000 * 1000 % DEADLINE_GRID_NS == 0, "the grid divides a second");
    const nanoseconds at = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()) +
                           std::chrono::seconds(timeout_seconds);
    const nanoseconds on_grid = (at + grid - nanoseconds(1)) / grid * grid;
    return Deadline::at(Deadline::Clock::time_point(
        std::chrono::duration_cast<Deadline::Clock::duration>(on_grid)));
}

int WaitPolicy::spinners_for_cores(int cores) { return cores >= 4 ? cores / 2 - 1 : 0; }

int WaitPolicy::consumer_nice_for_cores(int cores) {
    return spinners_for_cores(cores) == 0 ? SCARCE_CORES_CONSUMER_NICE : 0;
}

void WaitPolicy::settle_consumer_thread() {
    static const int nice =
        consumer_nice_for_cores(static_cast<int>(CoreGroups::usable_core_count()));
    if (nice == 0) return;
#if defined(__linux__)
    // On Linux a thread's niceness is its own, set through its thread id;
    // elsewhere the same call would renice the whole process.
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, thread, nice);
#endif
}

int WaitPolicy::spinners_allowed() { return SpinShare::instance().allowed(); }

int WaitPolicy::max_spinners() { return SpinShare::instance().max(); }

std::int64_t WaitPolicy::spin_budget_ns() const {
    if (m_gap_ns > MAX_SPIN_NS) return 0;
    if (m_spins_paid < 0 && m_waits % PROBE_EVERY != 0) return 0;
    return std::clamp(2 * m_gap_ns, MIN_SPIN_NS, MAX_SPIN_NS);
}

void WaitPolicy::learn(std::int64_t gap_ns, bool spun, bool paid) {
    ++m_waits;
    m_timed_out = false;
    m_gap_ns += (std::min(gap_ns, LONG_GAP_NS) - m_gap_ns) / 4;
    if (spun) m_spins_paid = std::clamp(m_spins_paid + (paid ? 1 : -2), PAID_MIN, PAID_MAX);
}

bool WaitPolicy::wait(sem_t* pending, int timeout_seconds) {
    if (sem_trywait(pending) == 0) {
        learn(0, false, false);  // messages come faster than they are taken
        return true;
    }
    const std::int64_t start = now_ns();
    const std::int64_t budget = spin_budget_ns();
    SpinShare& share = SpinShare::instance();
    const bool spun = budget > 0 && share.try_enter(start);
    if (spun) {
        bool paid = false;
        bool preempted = false;
        std::int64_t last = start;
        for (;;) {
            for (int i = 0; i < PAUSES_PER_LOOK; ++i) cpu_relax();
            // A plain read first: a try that fails would take the
            // semaphore's cache line from the producer for nothing.
            int value = 0;
            if (sem_getvalue(pending, &value) == 0 && value > 0 && sem_trywait(pending) == 0) {
                paid = true;
                break;
            }
            const std::int64_t now = now_ns();
            preempted = now - last > PREEMPTED_NS;
            last = now;
            if (preempted || now - start >= budget) break;
        }
        share.leave(preempted, last);
        if (paid) {
            learn(now_ns() - start, true, true);
            return true;
        }
    } else if (!m_timed_out) {
        // Let the threads that are ready to run on this core go first, once:
        // where no core is free they are the producers, so this consumer
        // comes back to several messages, for one write, instead of being
        // woken for each. A consumer whose last wait found nothing in its
        // whole second is idle and goes straight back to sleep.
        sched_yield();
        if (sem_trywait(pending) == 0) {
            learn(now_ns() - start, false, false);
            return true;
        }
    }
    // On the monotonic clock, so that a step of the wall clock can neither
    // stretch the wait nor end it early.
    const timespec deadline =
        sleep_deadline(Deadline::Clock::now(), timeout_seconds).monotonic_timespec();
    const bool taken = sem_clockwait(pending, CLOCK_MONOTONIC, &deadline) == 0;
    learn(taken ? now_ns() - start : LONG_GAP_NS, spun, false);
    m_timed_out = !taken;
    return taken;
}
