/*
 * Files each latency in a bucket whose width doubles with every power of two, and finds
 * percentiles by adding up the counts. index_of and midpoint_of mirror each other and must change
 * together.
 */
#include "latency_histogram.h"

#include <algorithm>
#include <cmath>

LatencyHistogram::LatencyHistogram() : m_buckets(BUCKET_COUNT, 0) {}

std::size_t LatencyHistogram::index_of(std::uint64_t value) {
    if (value < SUB_BUCKETS) return static_cast<std::size_t>(value);
    const int exponent = 63 - __builtin_clzll(value);
    // Leaves value >> shift in 64 to 127. For 1000 the exponent is 9, the shift 3 and 1000 >> 3 is
    // 125, so the index is 128 + 2 * 64 + 61 = 317.
    const int shift = exponent - (SUB_BITS - 1);
    return SUB_BUCKETS + static_cast<std::size_t>(shift - 1) * (SUB_BUCKETS / 2) +
           static_cast<std::size_t>((value >> shift) - SUB_BUCKETS / 2);
}

std::uint64_t LatencyHistogram::midpoint_of(std::size_t index) {
    if (index < SUB_BUCKETS) return index;
    const std::size_t above = index - SUB_BUCKETS;
    const int shift = static_cast<int>(above / (SUB_BUCKETS / 2)) + 1;
    // Index 317 gives back step 125 and shift 3, hence 1000 + 4 = 1004.
    const std::uint64_t step = above % (SUB_BUCKETS / 2) + SUB_BUCKETS / 2;
    return (step << shift) + ((std::uint64_t{1} << shift) >> 1);
}

void LatencyHistogram::record(std::uint64_t nanoseconds) {
    ++m_buckets[index_of(nanoseconds)];
    ++m_count;
    m_max = std::max(m_max, nanoseconds);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < m_buckets.size(); ++i) m_buckets[i] += other.m_buckets[i];
    m_count += other.m_count;
    m_max = std::max(m_max, other.m_max);
}

std::uint64_t LatencyHistogram::percentile(double q) const {
    if (m_count == 0) return 0;
    const auto rank =
        static_cast<std::uint64_t>(std::max(1.0, std::ceil(q * static_cast<double>(m_count))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < m_buckets.size(); ++i) {
        seen += m_buckets[i];
        // The cap makes a lone sample of 1000 read back as 1000, not 1004.
        if (seen >= rank) return std::min(midpoint_of(i), m_max);
    }
    return m_max;
}
