// WaitPolicy: a wait takes exactly one count, a consumer spins only while
// its messages come soon, and nobody spins where the process has three cores
// or fewer. That no way of waiting loses, repeats or reorders a message is
// MessageQueue's ProducersTest.
#include "wait_policy.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace {

class Semaphore {
  public:
    Semaphore() { sem_init(&m_sem, 0, 0); }
    ~Semaphore() { sem_destroy(&m_sem); }
    sem_t* get() { return &m_sem; }
    int value() {
        int value = 0;
        sem_getvalue(&m_sem, &value);
        return value;
    }

  private:
    sem_t m_sem;
};

TEST(WaitPolicyTest, EachSuccessfulWaitTakesExactlyOneCount) {
    Semaphore pending;
    WaitPolicy policy;
    for (int i = 0; i < 3; ++i) sem_post(pending.get());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(policy.wait(pending.get(), 0));
    EXPECT_EQ(pending.value(), 0);
    // Nothing there: the wait gives up at its deadline without a count.
    EXPECT_FALSE(policy.wait(pending.get(), 0));
    EXPECT_EQ(pending.value(), 0);
}

TEST(WaitPolicyTest, SpinsWhileMessagesAreReadyAndStopsOnceTheyStop) {
    Semaphore pending;
    WaitPolicy policy;
    EXPECT_EQ(policy.spin_budget_ns(), 0) << "a new consumer has seen no traffic yet";
    // Every wait finds its message there at once: they come faster than
    // they are taken.
    for (int i = 0; i < 32; ++i) {
        sem_post(pending.get());
        ASSERT_TRUE(policy.wait(pending.get(), 0));
    }
    EXPECT_GT(policy.spin_budget_ns(), 0);
    EXPECT_LE(policy.spin_budget_ns(), WaitPolicy::MAX_SPIN_NS);
    // Then nothing comes: a few waits that time out end the spinning.
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(policy.wait(pending.get(), 0));
    EXPECT_EQ(policy.spin_budget_ns(), 0);
}

struct CoresCase {
    int cores;
    int spinners;
};

// Nobody spins on one, two or three cores: the producers and the network
// stack need them all. Beyond, about half the cores may spin.
constexpr CoresCase CORES_CASES[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {8, 3}, {15, 6}, {64, 31}};

TEST(WaitPolicyTest, SpinnersAreAShareOfTheCores) {
    for (const CoresCase& c : CORES_CASES) {
        EXPECT_EQ(WaitPolicy::spinners_for_cores(c.cores), c.spinners) << c.cores << " cores";
        // A large room's consumers run below its producers exactly where
        // nobody spins.
        EXPECT_EQ(WaitPolicy::consumer_nice_for_cores(c.cores),
                  c.spinners == 0 ? WaitPolicy::SCARCE_CORES_CONSUMER_NICE : 0)
            << c.cores << " cores";
    }
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(getpid(), sizeof allowed, &allowed), 0);
    const int expected = WaitPolicy::spinners_for_cores(CPU_COUNT(&allowed));
    // Asked first, maybe, on a thread that a room has moved onto one core:
    // the share is still the whole process's.
    int seen_on_one_core = -1;
    std::thread confined([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        (void)sched_setaffinity(0, sizeof one, &one);
        seen_on_one_core = WaitPolicy::max_spinners();
    });
    confined.join();
    EXPECT_EQ(seen_on_one_core, expected) << "the share follows the cores this process may run on";
    EXPECT_EQ(WaitPolicy::max_spinners(), expected);
    EXPECT_LE(WaitPolicy::spinners_allowed(), WaitPolicy::max_spinners());
}

// A sleep ends on the first quarter-second grid point at or after its
// timeout, so never early and less than 250 ms late, and its deadline is a
// valid time whatever the rounding: a tv_nsec of a whole second would make
// sem_timedwait fail at once with EINVAL, and every idle wait a busy loop.
struct DeadlineCase {
    long now_ns;  // within a second
    int timeout_seconds;
    long seconds_later;  // the deadline's second, after now's
    long deadline_ns;
};

constexpr DeadlineCase DEADLINE_CASES[] = {
    {0, 1, 1, 0},
    {1, 1, 1, 250000000},
    {249999999, 1, 1, 250000000},
    {250000000, 1, 1, 250000000},
    {400000000, 1, 1, 500000000},
    {750000001, 1, 2, 0},  // rounded up into the next second
    {999999999, 1, 2, 0},
    {600000000, 0, 0, 750000000},
    {999999999, 3, 4, 0},
};

TEST(WaitPolicyTest, SleepDeadlinesLieOnAQuarterSecondGridJustAfterTheTimeout) {
    const time_t base = 1798000000;
    for (const DeadlineCase& c : DEADLINE_CASES) {
        const Deadline::Clock::time_point now(std::chrono::seconds(base) +
                                              std::chrono::nanoseconds(c.now_ns));
        const timespec deadline =
            WaitPolicy::sleep_deadline(now, c.timeout_seconds).monotonic_timespec();
        EXPECT_EQ(deadline.tv_sec, base + c.seconds_later)
            << c.now_ns << " ns, " << c.timeout_seconds << " s";
        EXPECT_EQ(deadline.tv_nsec, c.deadline_ns)
            << c.now_ns << " ns, " << c.timeout_seconds << " s";
    }
}

}  // namespace
