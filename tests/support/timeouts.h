// One scale for every wait of the tests, the soak and the fuzz targets: the
// sanitizer builds run the server several times slower (ThreadSanitizer
// about four times, AddressSanitizer about two), so their waits grow by this
// factor and their heaviest loads shrink by it. The build sets
// CHATHUB_TIMEOUT_SCALE.
#pragma once

#include <chrono>

namespace test_support {

#if defined(CHATHUB_TIMEOUT_SCALE)
constexpr int TIMEOUT_SCALE = CHATHUB_TIMEOUT_SCALE;
#else
constexpr int TIMEOUT_SCALE = 1;
#endif

// A wait measured in a release build, made fit for this build.
constexpr std::chrono::milliseconds scaled(std::chrono::milliseconds wait) {
    return wait * TIMEOUT_SCALE;
}

}  // namespace test_support
