// How the consumer of one MessageQueue waits for its next message: the
// policy behind MessageQueue::dequeue_batch's wait.
//
// A sleep in the semaphore costs its consumer two context switches and its
// producer a futex wake-up (glibc's sem_post makes the system call only
// while a waiter is registered, so a post to a consumer that is awake costs
// an atomic add). Spinning instead costs the spinner its processor for as
// long as it spins. So a consumer spins, before it sleeps, only
//  - while its messages have been coming soon after it began to wait: it
//    keeps an average of how long its recent waits took (the arrival gap it
//    sees) and spins for about twice that, never more than MAX_SPIN;
//  - while spinning has paid off: when most recent spins ended in a
//    timeout and a sleep, it stops spinning and tries again only now and
//    then;
//  - while a core is free for it: at most a few consumers of the whole
//    process spin at once, a share of the cores the process may run on
//    (sched_getaffinity), none on three or fewer; a spinner that finds it lost
//    its processor meanwhile (the clock jumped between two looks) lowers
//    that share for everyone, and it grows back a step at a time while
//    spinners are not preempted.
// A consumer that may not spin yields the processor once before it sleeps,
// so that where the cores are all busy the producers run first and it comes
// back to several messages for one write; an idle one, whose last wait
// timed out, does not.
//
// A sleep's deadline lies on a grid of quarter seconds of the monotonic
// clock, the first grid point at or after the timeout (so a wait is never
// cut short, and at most a quarter second longer): idle consumers, which wake
// once per timeout to look after their connections, then wake in a crowd
// rather than one by one, and a processor that wakes many threads at once
// spends far less on each than one woken from idle for every thread (about
// 12 against 30 µs of CPU per wake-up on a 15-core virtual machine).
//
// Whatever the policy decides, a wait takes a message only through
// sem_trywait or sem_clockwait, so it changes when a consumer takes its
// messages, never which or in what order.
//
// Thread safety: a WaitPolicy belongs to its queue's one consumer thread;
// the process-wide share of spinners behind it is thread safe.
#pragma once

#include <semaphore.h>
#include <time.h>

#include <cstdint>

#include "deadline.h"

class WaitPolicy {
  public:
    // The longest spin of one wait.
    static constexpr std::int64_t MAX_SPIN_NS = 50 * 1000;

    WaitPolicy() = default;

    // One successful wait on pending (a counting semaphore) within
    // timeout_seconds of the monotonic clock: at once when a count is
    // there, else after a spin or a yield, else after sleeping. False when
    // none came in time or the wait failed.
    bool wait(sem_t* pending, int timeout_seconds);

    // The spacing of the grid the deadlines of sleeps lie on, and the
    // deadline of a sleep of timeout_seconds that begins at now: the first
    // grid point at or after now + timeout_seconds, so less than a spacing
    // after it.
    static constexpr long DEADLINE_GRID_NS = 250L * 1000 * 1000;
    static Deadline sleep_deadline(Deadline::Clock::time_point now, int timeout_seconds);

    // The spin the next wait would make, in nanoseconds (0: none). For tests
    // and diagnostics.
    std::int64_t spin_budget_ns() const;

    // How many consumers may spin at once in this process now, and at most:
    // spinners_for_cores of the cores the process may run on.
    static int spinners_allowed();
    static int max_spinners();
    // Half the cores, less one: the other half is left to the producers,
    // the network stack and whatever else runs on the machine; on three
    // cores or fewer nobody spins.
    static int spinners_for_cores(int cores);
    // True while no consumer may spin: the process has few cores, or its
    // spinners keep losing theirs. Producers then let consumers run first.
    static bool cores_are_scarce() { return spinners_allowed() == 0; }

    // The niceness the thread of a large room's consumer takes for its life
    // where cores are scarce: a woken consumer then lets the producers run
    // on before it takes its messages, and comes back to several for one
    // write. With every thread at the same weight, the thousands of
    // consumers of a large room, each woken for one line and runnable at
    // once, leave each producer a thousandth of a core, so every line costs
    // every consumer a wake-up and a write of its own; on two cores a room
    // of 10,000 delivered a sixth of what one thread writing every socket
    // does, and twice as much as that with its consumers at 10. 10 weighs a
    // consumer at a ninth of a producer: it still runs whenever no producer
    // is ready, and a flood of many senders into a room of few readers at
    // 10 delayed its lines by tens of milliseconds but did not starve them
    // into their bound (at 19, a ninth of that weight, it did). Not for
    // smaller rooms: there the consumers' backlogs it lets grow cost more
    // latency (a p99 of a second in 200 rooms of 10 on two cores) than the
    // batches save. Where consumers may spin, producers have cores to
    // themselves and nothing changes. The niceness is relative to the
    // process's other threads within its scheduling group (its control
    // group, or its session's autogroup), not to the host's other programs.
    static constexpr int SCARCE_CORES_CONSUMER_NICE = 10;
    static int consumer_nice_for_cores(int cores);

    // Gives the calling thread, alone, the niceness consumer_nice_for_cores
    // picks for the process's cores; once a thread has raised it, it cannot
    // lower it again. Does nothing where a thread has no niceness of its
    // own (other than Linux) or at 0; a failure leaves the thread as it was.
    static void settle_consumer_thread();

  private:
    // Learns from a wait that took gap_ns until a message was there (a
    // wait that timed out counts as a long one); spun tells whether it
    // spun, and paid whether the spin found the message.
    void learn(std::int64_t gap_ns, bool spun, bool paid);

    std::int64_t m_gap_ns = MAX_SPIN_NS * 4;  // running average; a new consumer starts out long
    int m_spins_paid = 0;  // recent spins that paid, less twice those that did not
    unsigned m_waits = 0;
    bool m_timed_out = false;  // the last wait ended without a message
};
