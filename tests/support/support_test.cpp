// The support library's own contracts that a test relying on it cannot see
// fail: a fault report is caught whatever sanitizer wrote it, a lost port
// race is tried again, a bounded number of times, a count of what a server
// wrote misses no line and counts none twice, the waits on a process's
// descriptors and threads end when they should and not before, a
// delivery made to hold a number of bytes in a queue holds exactly that,
// and the test certificates are what OpenSSL's own tool takes them for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fault_report.h"
#include "free_port.h"
#include "held_delivery.h"
#include "proc_stats.h"
#include "test_certificates.h"
#include "test_support.h"
#include "text_count.h"
#include "timeouts.h"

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

using std::chrono::milliseconds;

// Longest any wait below may take; they end long before unless broken.
constexpr milliseconds WAIT_BOUND(10000);

// One more thread in this process, which ends by itself once released (or
// at once when the handle dies) and is joined then.
class ExtraThread {
  public:
    ExtraThread()
        : m_thread([this] {
              for (int i = 0; i < 10000 && !m_release.load(); ++i) {
                  std::this_thread::sleep_for(milliseconds(1));
              }
          }) {}
    ~ExtraThread() {
        m_release.store(true);
        m_thread.join();
    }
    void release() { m_release.store(true); }

  private:
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};

TEST(ProcStatsTest, WaitsEndOnceThreadsAreBackAtTheBaseline) {
    // ThreadSanitizer starts a thread of its own with the process's first
    // other thread, and keeps it: that one is made here, before the
    // baseline, so that the counts below see the test's thread alone.
    std::thread([] {}).join();
    const auto baseline = test_support::settled_proc_stats(getpid(), WAIT_BOUND);
    ASSERT_TRUE(baseline.has_value());
    EXPECT_EQ(baseline->threads, test_support::task_count(getpid()));
    EXPECT_EQ(baseline->descriptors, test_support::descriptor_count(getpid()));
    EXPECT_TRUE(test_support::wait_for_baseline(getpid(), *baseline, milliseconds(0)));

    ExtraThread extra;
    test_support::ProcStats seen;
    // One thread too many: the waits give up at their time-outs, showing it.
    EXPECT_FALSE(test_support::wait_for_baseline(getpid(), *baseline, milliseconds(100), &seen));
    EXPECT_EQ(seen.threads, baseline->threads + 1);
    EXPECT_FALSE(test_support::wait_for_counts_at_most(getpid(), baseline->threads,
                                                       baseline->descriptors, milliseconds(100)));
    // The thread has not joined, yet it is gone once it has ended.
    extra.release();
    EXPECT_TRUE(test_support::wait_for_baseline(getpid(), *baseline, WAIT_BOUND, &seen));
    EXPECT_EQ(seen.threads, baseline->threads);
    EXPECT_TRUE(test_support::wait_for_counts_at_most(getpid(), baseline->threads,
                                                      baseline->descriptors, WAIT_BOUND));
}

TEST(ProcStatsTest, AProcessThatCannotBeReadEndsEveryWaitAtOnce) {
    // No pid is 0: /proc/0 never exists.
    const auto start = std::chrono::steady_clock::now();
    test_support::ProcStats baseline;
    EXPECT_FALSE(test_support::read_proc_stats(0).has_value());
    EXPECT_FALSE(test_support::settled_proc_stats(0, WAIT_BOUND).has_value());
    EXPECT_FALSE(test_support::wait_for_baseline(0, baseline, WAIT_BOUND));
    EXPECT_FALSE(test_support::wait_for_counts_at_most(0, 1000, 1000, WAIT_BOUND));
    EXPECT_LT(std::chrono::steady_clock::now() - start, WAIT_BOUND);
    EXPECT_EQ(test_support::cpu_seconds(0), -1);
}

TEST(ProcStatsTest, CpuTimeIsReadFromTheStatLine) {
    EXPECT_GE(test_support::cpu_seconds(getpid()), 0);
}

TEST(HeldDeliveryTest, HoldsExactlyTheFootprintAskedFor) {
    for (std::size_t length = 0; length < 300; ++length) {
        const std::size_t size =
            MessageQueue::footprint(Message("delivery", std::string(length, 'x')));
        SCOPED_TRACE(size);
        const SharedMessage message = test_support::holding(size);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(MessageQueue::footprint(*message), size);
        EXPECT_EQ(message->tag, "delivery");
    }
    // The size the budget's tests hold their queues at.
    const SharedMessage kilobyte = test_support::holding(1024);
    ASSERT_NE(kilobyte, nullptr);
    EXPECT_EQ(MessageQueue::footprint(*kilobyte), 1024u);
}

TEST(HeldDeliveryTest, NoDeliveryHoldsLessThanAnEmptyOne) {
    const std::size_t empty = MessageQueue::footprint(Message("delivery", ""));
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, empty - 1}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(test_support::holding(size), nullptr);
    }
}

using test_support::TestCertificates;

// How long the openssl tool may take for one look at a certificate.
constexpr std::chrono::milliseconds TOOL_TIMEOUT = test_support::scaled(std::chrono::seconds(10));

// What the openssl tool at openssl printed for arguments, with its exit
// status, or nothing when it did not end in time.
std::optional<int> run_tool(const std::vector<std::string>& argv, std::string* out) {
    test_support::ChildProcess::Options options;
    options.pipe_stdin = false;
    test_support::ChildProcess tool(argv, options);
    const std::optional<int> status = tool.wait_exit(TOOL_TIMEOUT);
    *out = tool.stdout_text() + tool.stderr_text();
    return status;
}

struct CertificateCase {
    std::string what;
    TestCertificates::Pair pair;
    std::string common_name;
    std::vector<std::string> checks;  // more of openssl verify's options
    bool verifies;                    // against ca()
};

TEST(TestCertificatesTest, OpensslTakesEachForWhatItIsMadeToBe) {
    const std::string openssl = test_support::program_in_path("openssl");
    if (openssl.empty()) GTEST_SKIP() << "no openssl tool on PATH";
    TestCertificates certificates;
    if (!certificates.ok()) GTEST_SKIP() << certificates.why();
    using Variant = TestCertificates::Variant;
    const std::vector<std::string> for_address{"-verify_ip", "127.0.0.1"};
    const std::vector<std::string> for_name{"-verify_hostname", "localhost"};
    const std::vector<CertificateCase> cases{
        {"the server's, for its address", certificates.server(), "localhost", for_address, true},
        {"the server's, for its name", certificates.server(), "localhost", for_name, true},
        {"a client's", certificates.client("alice"), "alice", {}, true},
        {"a client's of the other CA", certificates.client("alice", true), "alice", {}, false},
        {"an expired client's", certificates.client("alice", false, true), "alice", {}, false},
        {"another server's", certificates.another_server("reloaded"), "reloaded", for_address,
         true},
        {"an expired server's", certificates.another_server("late", Variant::EXPIRED), "late",
         for_address, false},
        {"another host's, for this address",
         certificates.another_server("far", Variant::FOR_ANOTHER_HOST), "far", for_address, false},
        {"another host's, for its own name",
         certificates.another_server("far", Variant::FOR_ANOTHER_HOST),
         "far",
         {"-verify_hostname", "elsewhere.test"},
         true},
    };
    ASSERT_TRUE(certificates.ok()) << certificates.why();
    for (const CertificateCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> verify{openssl, "verify", "-CAfile", certificates.ca()};
        verify.insert(verify.end(), c.checks.begin(), c.checks.end());
        verify.push_back(c.pair.certificate);
        std::string said;
        const std::optional<int> status = run_tool(verify, &said);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status == 0, c.verifies) << said;
        ASSERT_EQ(run_tool({openssl, "x509", "-noout", "-subject", "-nameopt", "RFC2253", "-in",
                            c.pair.certificate},
                           &said),
                  0);
        EXPECT_EQ(said, "subject=CN=" + c.common_name + "\n");
        // Only its owner may read a key.
        struct stat key {};
        ASSERT_EQ(stat(c.pair.key.c_str(), &key), 0);
        EXPECT_EQ(key.st_mode & 077, 0u);
    }
    // The other CA verifies its own certificate and none of the first CA's.
    std::string said;
    EXPECT_EQ(run_tool({openssl, "verify", "-CAfile", certificates.other_ca(),
                        certificates.client("alice", true).certificate},
                       &said),
              0)
        << said;
    EXPECT_NE(run_tool({openssl, "verify", "-CAfile", certificates.other_ca(),
                        certificates.server().certificate},
                       &said),
              0)
        << said;
}

}  // namespace
