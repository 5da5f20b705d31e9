// Counters that many threads add to at once without sharing a cache line:
// each thread adds to one of STRIPES copies (its stripe, picked once per
// thread, in turn), and a reader sums the copies. An add is one relaxed
// atomic add on a line that few other threads write; a read walks every
// stripe, which only a scrape does.
//
// Thread safety: add and value may be called from any thread. A value read
// while others add is some value the counter had or is about to have: the
// stripes are read one after the other, each exactly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Stripes per set of counters: a few times the cores of a large host, so
// that threads on different cores seldom share one. Each is a cache line or
// two, so a set of counters costs a few KiB.
constexpr std::size_t COUNTER_STRIPES = 32;

// The size of a cache line on the hosts the server runs on.
constexpr std::size_t CACHE_LINE_BYTES = 64;

// The calling thread's stripe, in [0, COUNTER_STRIPES).
std::size_t this_thread_stripe();

// N counters that are added to together (a histogram's buckets, the
// requests of each tag), striped as one.
template <std::size_t N>
class StripedCounters {
  public:
    StripedCounters() = default;
    StripedCounters(const StripedCounters&) = delete;
    StripedCounters& operator=(const StripedCounters&) = delete;

    // REQUIRES: index < N.
    void add(std::size_t index, std::uint64_t amount = 1) {
        m_stripes[this_thread_stripe()].counts[index].fetch_add(amount, std::memory_order_relaxed);
    }

    // REQUIRES: index < N.
    std::uint64_t value(std::size_t index) const {
        std::uint64_t total = 0;
        for (const Stripe& stripe : m_stripes) {
            total += stripe.counts[index].load(std::memory_order_relaxed);
        }
        return total;
    }

  private:
    struct alignas(CACHE_LINE_BYTES) Stripe {
        std::atomic<std::uint64_t> counts[N] = {};
    };
    Stripe m_stripes[COUNTER_STRIPES];
};
