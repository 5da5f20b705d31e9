// Counts of latencies in logarithmic buckets, each power of two split into
// SUB_BUCKETS / 2 linear steps, so that any percentile is read back within
// about 1.6 % of the true value while the histogram stays a few pages long
// however many samples it holds. The largest sample is kept exactly.
// Not thread safe: each worker thread fills its own and they are merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class LatencyHistogram {
  public:
    LatencyHistogram();

    void record(std::uint64_t nanoseconds);
    void merge(const LatencyHistogram& other);

    std::uint64_t count() const { return m_count; }
    std::uint64_t max() const { return m_max; }

    // The value below which a fraction q (0 to 1) of the samples lie; 0 when
    // the histogram is empty.
    std::uint64_t percentile(double q) const;

  private:
    static constexpr int SUB_BITS = 7;
    static constexpr std::uint64_t SUB_BUCKETS = 1u << SUB_BITS;
    // SUB_BUCKETS exact buckets below SUB_BUCKETS, then half as many for each
    // power of two above, up to the largest 64-bit value.
    static constexpr std::size_t BUCKET_COUNT = SUB_BUCKETS + (64 - SUB_BITS) * (SUB_BUCKETS / 2);

    static std::size_t index_of(std::uint64_t value);
    static std::uint64_t midpoint_of(std::size_t index);

    std::vector<std::uint64_t> m_buckets;
    std::uint64_t m_count = 0;
    std::uint64_t m_max = 0;
};
