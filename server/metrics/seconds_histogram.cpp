/*
 * Sorts durations into buckets by integer nanosecond bounds computed at compile time, and turns
 * the per-bucket counts into running totals when a snapshot is taken.
 */
#include "seconds_histogram.h"

#include <algorithm>

namespace {

// The bounds in nanoseconds, so that an observation is placed without
// floating point.
constexpr std::array<std::int64_t, SecondsHistogram::BOUNDS.size()> nanosecond_bounds() {
    std::array<std::int64_t, SecondsHistogram::BOUNDS.size()> bounds{};
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // Adding 0.5 rounds to the nearest; the bare cast would lose a nanosecond from a product
        // just under a whole number.
        bounds[i] = static_cast<std::int64_t>(SecondsHistogram::BOUNDS[i] * 1e9 + 0.5);
    }
    return bounds;
}

constexpr std::array<std::int64_t, SecondsHistogram::BOUNDS.size()> NANOSECOND_BOUNDS =
    nanosecond_bounds();

}  // namespace

void SecondsHistogram::observe(std::chrono::nanoseconds duration) {
    const std::int64_t nanoseconds = std::max<std::int64_t>(0, duration.count());
    // lower_bound finds the first bound not below the duration, so a bound belongs to its own
    // bucket: 10000 ns gives index 0, 10001 ns index 1, and anything over 2.5 s index 16, the
    // unbounded one.
    const std::size_t bucket = static_cast<std::size_t>(
        std::lower_bound(NANOSECOND_BOUNDS.begin(), NANOSECOND_BOUNDS.end(), nanoseconds) -
        NANOSECOND_BOUNDS.begin());
    m_counts.add(bucket);
    m_counts.add(SUM, static_cast<std::uint64_t>(nanoseconds));
}

SecondsHistogram::Snapshot SecondsHistogram::snapshot() const {
    Snapshot snapshot;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
        total += m_counts.value(i);
        snapshot.cumulative[i] = total;
    }
    // The sum is read after the buckets, so an observation made meanwhile may be in it yet not in
    // the counts.
    snapshot.sum_seconds = static_cast<double>(m_counts.value(SUM)) / 1e9;
    return snapshot;
}
