#include "fault_report.h"

namespace test_support {

namespace {

// Enough of a report to show the fault and the first frames of its stack.
constexpr std::size_t REPORT_EXCERPT = 4000;

const char* const REPORT_MARKERS[] = {
    "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "UndefinedBehaviorSanitizer",
    "runtime error:",   "Assertion",     "terminate called"};

}  // namespace

std::string fault_report(const std::string& stderr_text) {
    std::size_t first = std::string::npos;
    for (const char* marker : REPORT_MARKERS) {
        first = std::min(first, stderr_text.find(marker));
    }
    if (first == std::string::npos) return "";
    const std::size_t line_start = stderr_text.rfind('\n', first);
    const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
    return stderr_text.substr(from, REPORT_EXCERPT);
}

}  // namespace test_support
