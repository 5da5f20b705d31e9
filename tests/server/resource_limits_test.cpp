// The futex hash the server asks for: a bucket for each of its threads, a
// power of two, within the kernel's smallest and our largest.
#include "resource_limits.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstddef>

namespace {

// The slots of this process's futex hash, or -1 where the kernel gives
// a process no hash of its own.
int futex_hash_slots() {
    constexpr int FUTEX_HASH_REQUEST = 78;  // PR_FUTEX_HASH
    constexpr int GET_SLOTS = 2;            // PR_FUTEX_HASH_GET_SLOTS
    return prctl(FUTEX_HASH_REQUEST, GET_SLOTS, 0UL, 0UL, 0UL);
}

struct HashCase {
    std::size_t threads;
    int slots;
};

constexpr HashCase HASH_CASES[] = {
    {1, 16},          {16, 16},         {17, 32},
    {10'016, 16'384}, {65'536, 65'536}, {1'000'000, static_cast<int>(MAX_FUTEX_HASH_SLOTS)},
};

TEST(ResourceLimitsTest, TheFutexHashHasABucketForEachThread) {
    if (futex_hash_slots() < 0)
        GTEST_SKIP() << "this kernel gives a process no futex hash of its own";
    for (const HashCase& c : HASH_CASES) {
        size_futex_hash(c.threads);
        EXPECT_EQ(futex_hash_slots(), c.slots) << c.threads << " threads";
    }
}

}  // namespace
