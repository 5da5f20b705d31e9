#include "striped_counters.h"

namespace {

std::atomic<std::size_t> g_next_stripe{0};

}  // namespace

std::size_t this_thread_stripe() {
    // Threads take the stripes in turn as they first count: a connection's
    // thread counts for as long as it lives, so its neighbours in time,
    // which run beside it, get other stripes.
    thread_local const std::size_t stripe =
        g_next_stripe.fetch_add(1, std::memory_order_relaxed) % COUNTER_STRIPES;
    return stripe;
}
