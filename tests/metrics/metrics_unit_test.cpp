// The counters themselves, in this process: a histogram places a duration
// in the first bucket whose bound it does not pass, and shows its buckets
// cumulative; striped counters lose no add of many threads at once; every
// tag a client may send has its own label.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "seconds_histogram.h"
#include "server_metrics.h"
#include "striped_counters.h"

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// The index of the first bucket that holds an observation.
std::size_t bucket_of(nanoseconds duration) {
    SecondsHistogram histogram;
    histogram.observe(duration);
    const SecondsHistogram::Snapshot snapshot = histogram.snapshot();
    // The histogram is fresh and holds one observation, so the cumulative counts are 0 before its
    // bucket and 1 from there on. The last entry counts every observation, which ends the loop.
    std::size_t bucket = 0;
    while (snapshot.cumulative[bucket] == 0) ++bucket;
    return bucket;
}

TEST(SecondsHistogramTest, ADurationGoesToTheFirstBoundItDoesNotPass) {
    struct Case {
        nanoseconds duration;
        std::size_t bucket;
    };
    // Index of the bucket after the final bound, which takes whatever passes all the bounds.
    const std::size_t last = SecondsHistogram::BOUNDS.size();
    // Pairs sit on either side of a bound: 10000 ns still fits the first bucket, 10001 ns does
    // not. A negative duration counts in the first bucket.
    const Case cases[] = {
        {nanoseconds(-5), 0},
        {nanoseconds(0), 0},
        {microseconds(10), 0},
        {nanoseconds(10001), 1},
        {microseconds(25), 1},
        {microseconds(26), 2},
        {std::chrono::seconds(2), last - 1},
        {nanoseconds(2500000000), last - 1},
        {nanoseconds(2500000001), last},
        {std::chrono::hours(1), last},
    };
    for (const Case& c : cases) EXPECT_EQ(bucket_of(c.duration), c.bucket) << c.duration.count();
}

TEST(SecondsHistogramTest, BucketsAreCumulativeAndTheSumIsInSeconds) {
    SecondsHistogram histogram;
    histogram.observe(microseconds(5));
    histogram.observe(microseconds(300));
    histogram.observe(std::chrono::milliseconds(3));
    histogram.observe(std::chrono::seconds(10));
    const SecondsHistogram::Snapshot snapshot = histogram.snapshot();
    EXPECT_EQ(snapshot.cumulative.back(), 4u);
    for (std::size_t i = 0; i < SecondsHistogram::BOUNDS.size(); ++i) {
        const double bound = SecondsHistogram::BOUNDS[i];
        // Each comparison adds 1 for an observation within the bound. At the 2.5 s bound the sum
        // is 3, as the 10 s one shows only in the last entry.
        const std::uint64_t at_most =
            (bound >= 5e-6) + (bound >= 300e-6) + (bound >= 3e-3) + (bound >= 10.0);
        EXPECT_EQ(snapshot.cumulative[i], at_most) << "le " << bound;
    }
    // 0.000005 + 0.0003 + 0.003 + 10 seconds.
    EXPECT_DOUBLE_EQ(snapshot.sum_seconds, 10.003305);
}

TEST(StripedCountersTest, ThreadsAddingAtOnceLoseNothing) {
    constexpr int THREADS = 8;
    constexpr int ADDS = 100000;
    StripedCounters<2> counters;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value, since the loop changes it while the thread runs.
        threads.emplace_back([&counters, t] {
            // Four threads share each counter, so adds to the same one compete.
            for (int i = 0; i < ADDS; ++i) counters.add(t % 2, 3);
        });
    }
    // The totals are exact only once every thread has ended.
    for (std::thread& thread : threads) thread.join();
    // 4 threads of 100000 adds of 3 make 1200000.
    EXPECT_EQ(counters.value(0), 3u * ADDS * THREADS / 2);
    EXPECT_EQ(counters.value(1), 3u * ADDS * THREADS / 2);
}

TEST(RequestKindTest, EveryTagOfARequestHasItsOwnLabel) {
    const std::string tags[] = {"slogin", "rlogin", "join", "leave", "sendall", "senduser", "quit"};
    // Two tags sharing a kind would fail here, as one label cannot equal both.
    for (const std::string& tag : tags) EXPECT_EQ(label_value(request_kind(tag)), tag);
    // Matching is exact in case and length, and a client sending a label such as malformed as its
    // tag still counts as unknown.
    for (const char* other : {"", "delivery", "ok", "JOIN", "joinx", "unknown", "malformed"}) {
        EXPECT_EQ(request_kind(other), RequestKind::UNKNOWN) << other;
    }
}

}  // namespace
