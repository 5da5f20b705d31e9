#include "fault_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace fault_test {

void FaultTest::SetUp() {
    m_server =
        std::make_unique<test_support::ChathubProcess>(child_options(), "", server_options());
    // Whatever the server sets up for its first connection belongs to the
    // baseline: log in once, quit, and wait until the counts stay put.
    auto probe = test_support::login(port(), "slogin", "probe");
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(test_support::request(*probe, Message("quit", "bye"))->payload, "bye!");
    probe.reset();
    test_support::ProcStats previous{};
    const auto deadline = test_support::Clock::now() + RELEASE_TIMEOUT;
    for (;;) {
        const auto stats = test_support::read_proc_stats(pid());
        ASSERT_TRUE(stats.has_value());
        if (stats->descriptors == previous.descriptors && stats->threads == previous.threads) {
            m_baseline = *stats;
            return;
        }
        ASSERT_LT(test_support::Clock::now(), deadline) << "the server never settled";
        previous = *stats;
        std::this_thread::sleep_for(milliseconds(300));
    }
}

void FaultTest::TearDown() {
    ASSERT_TRUE(m_server->process().running()) << m_server->process().stderr_text();
    EXPECT_EQ(test_support::fault_report(m_server->process().stderr_text()), "");
}

bool FaultTest::back_to_baseline(test_support::ProcStats* seen) {
    const auto deadline = test_support::Clock::now() + RELEASE_TIMEOUT;
    for (;;) {
        const auto stats = test_support::read_proc_stats(pid());
        if (stats) *seen = *stats;
        if (stats && stats->descriptors == m_baseline.descriptors &&
            stats->threads == m_baseline.threads) {
            return true;
        }
        if (test_support::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
}

std::string next_line(Connection& connection) {
    Message message;
    if (!connection.receive(message)) return "<none>";
    return message.tag + ":" + message.payload;
}

ThreadStopper::~ThreadStopper() {
    if (!m_thread->joinable()) return;
    if (m_stop != nullptr) m_stop->store(true);
    for (const int fd : m_fds) shutdown(fd, SHUT_RDWR);
    m_thread->join();
}

void reset_on_close(int fd) {
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

}  // namespace fault_test
