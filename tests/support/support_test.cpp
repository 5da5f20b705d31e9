// The support library's own contracts that a test relying on it cannot see
// fail: a fault report is caught whatever sanitizer wrote it, a lost port
// race is tried again, a bounded number of times, and a count of what a
// server wrote misses no line and counts none twice.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "fault_report.h"
#include "free_port.h"
#include "text_count.h"

namespace {

struct ReportCase {
    const char* name;
    const char* stderr_text;
    const char* report;  // what fault_report gives back; "" for none
};

const ReportCase REPORT_CASES[] = {
    {"Clean", "Accept error: Too many open files\n", ""},
    {"Empty", "", ""},
    {"AddressSanitizer", "x\n==1==ERROR: AddressSanitizer: heap-use-after-free\n#0 f\n",
     "==1==ERROR: AddressSanitizer: heap-use-after-free\n#0 f\n"},
    {"LeakSanitizer", "==1==ERROR: LeakSanitizer: detected memory leaks\n",
     "==1==ERROR: LeakSanitizer: detected memory leaks\n"},
    {"ThreadSanitizer", "WARNING: ThreadSanitizer: data race (pid=1)\n",
     "WARNING: ThreadSanitizer: data race (pid=1)\n"},
    {"UndefinedBehaviour", "room.cpp:12:5: runtime error: signed integer overflow\n",
     "room.cpp:12:5: runtime error: signed integer overflow\n"},
    {"Assertion", "chathub: room.cpp:40: Assertion `m' failed.\n",
     "chathub: room.cpp:40: Assertion `m' failed.\n"},
    {"UncaughtException", "terminate called after throwing an instance of 'x'\n",
     "terminate called after throwing an instance of 'x'\n"},
    {"FirstOfTwo", "a\nWARNING: ThreadSanitizer: race\nb: runtime error: x\n",
     "WARNING: ThreadSanitizer: race\nb: runtime error: x\n"},
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class FaultReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(FaultReportTest, FindsTheReportFromItsLine) {
    EXPECT_EQ(test_support::fault_report(GetParam().stderr_text), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Texts, FaultReportTest, testing::ValuesIn(REPORT_CASES),
                         [](const testing::TestParamInfo<ReportCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(FreePortTest, LostRacesAreTriedAgainOnOtherPorts) {
    std::set<int> tried;
    const int port = test_support::on_free_port([&](int candidate) {
        tried.insert(candidate);
        return tried.size() == 3;
    });
    EXPECT_EQ(tried.size(), 3u);
    EXPECT_EQ(tried.count(port), 1u);
    for (const int p : tried) {
        EXPECT_GT(p, 0);
        EXPECT_LE(p, 65535);
    }
}

TEST(FreePortTest, RacesLostForeverEndInAnError) {
    int calls = 0;
    EXPECT_THROW(test_support::on_free_port([&](int) {
                     ++calls;
                     return false;
                 }),
                 std::runtime_error);
    EXPECT_GT(calls, 1);
    EXPECT_LT(calls, 1000);
}

struct CountCase {
    const char* text;
    const char* part;
    std::size_t count;
};

const CountCase COUNT_CASES[] = {
    {"", "x", 0},
    {"abc", "x", 0},
    {"x", "x", 1},
    {"Accept error: a\nAccept error: b\n", "Accept error: ", 2},
    {"a\nb\nc\n", "\n", 3},
    {"aaaa", "aa", 3},  // overlapping ones count
    {"cut off\ncut of", "cut off", 1},
    {"ab", "abc", 0},
};

TEST(CountOfTest, CountsEveryPlaceThePartStands) {
    for (const CountCase& c : COUNT_CASES) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " " + c.part);
        EXPECT_EQ(test_support::count_of(c.text, c.part), c.count);
    }
}

}  // namespace
