// A histogram of durations, kept as Prometheus shows one: a count per
// bucket of fixed upper bounds, the count of all observations and their sum
// in seconds. Striped (striped_counters.h), so that the receivers of a busy
// room observe at once without sharing a cache line.
//
// Thread safety: observe and snapshot may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "striped_counters.h"

class SecondsHistogram {
  public:
    // The upper bounds of the buckets, in seconds, ascending; a last bucket
    // without bound (+Inf) follows. From 10 µs, a delivery to a reader that
    // is awake on loopback, to 2.5 s, a room whose readers fall far behind.
    static constexpr std::array<double, 16> BOUNDS = {
        0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
        0.005,   0.01,     0.025,   0.05,   0.1,     0.25,   0.5,   2.5};

    struct Snapshot {
        // Observations at or below each bound, cumulative as Prometheus
        // shows them; the last is the count of all.
        std::array<std::uint64_t, BOUNDS.size() + 1> cumulative{};
        double sum_seconds = 0;
    };

    SecondsHistogram() = default;
    SecondsHistogram(const SecondsHistogram&) = delete;
    SecondsHistogram& operator=(const SecondsHistogram&) = delete;

    // Counts one duration; a negative one (clocks of two threads, a moment
    // apart) counts as zero.
    void observe(std::chrono::nanoseconds duration);

    Snapshot snapshot() const;

  private:
    // A count per bucket (the last without bound), then the sum in
    // nanoseconds.
    static constexpr std::size_t SUM = BOUNDS.size() + 1;
    StripedCounters<SUM + 1> m_counts;
};
