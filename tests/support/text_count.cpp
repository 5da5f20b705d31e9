/*
 * Counts by repeated find, each search starting one past the last match: "aa" stands twice in
 * "aaa".
 */
#include "text_count.h"

#include <cassert>

namespace test_support {

std::size_t count_of(const std::string& text, const std::string& part) {
    assert(!part.empty());
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace test_support
