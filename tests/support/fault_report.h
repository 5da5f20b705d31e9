// The one check of a server's standard error for a report of a fault that
// the server would otherwise survive unnoticed or die of silently: any
// sanitizer's report (AddressSanitizer, LeakSanitizer, ThreadSanitizer,
// UndefinedBehaviorSanitizer's "runtime error:"), a failed assertion, or an
// exception that ended the process.
#pragma once

#include <string>

namespace test_support {

// The report from the line it starts on (at most a few kilobytes), or empty
// when the text holds none.
std::string fault_report(const std::string& stderr_text);

}  // namespace test_support
