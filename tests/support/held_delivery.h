// Deliveries made to hold a given number of bytes in a receiver's queue,
// for the unit tests of the queue and of the server-wide budget, which count
// what a delivery holds (MessageQueue::footprint) rather than its line's
// length. Apart from the test-support library, as it links the server's
// rooms and delivery.
//
// Thread safety: a pure function; any thread may call it.
#pragma once

#include <cstddef>

#include "message_queue.h"

namespace test_support {

// A delivery whose footprint in a queue is exactly size bytes, or null when
// no payload length gives that.
SharedMessage holding(std::size_t size);

}  // namespace test_support
