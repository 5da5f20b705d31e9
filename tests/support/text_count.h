// Counting in the text a program wrote, for the tests that judge how often
// a server said something (a report a second, one line per loss).
//
// Thread safety: a pure function; any thread may call it.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// How many times part stands in text, overlapping ones counted too.
// REQUIRES: part is not empty.
std::size_t count_of(const std::string& text, const std::string& part);

}  // namespace test_support
