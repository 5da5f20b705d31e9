#include "fault_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace fault_test {

void FaultTest::SetUp() {
    m_server = std::make_unique<test_support::ChathubProcess>(child_options(), server_options());
    // Whatever the server sets up for its first connection belongs to the
    // baseline: log in once, quit, and wait until the counts stay put.
    auto probe = test_support::login(port(), "slogin", "probe");
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(test_support::request(*probe, Message("quit", "bye"))->payload, "bye!");
    probe.reset();
    soak::ProcStats previous{};
    const auto deadline = test_support::Clock::now() + RELEASE_TIMEOUT;
    for (;;) {
        const auto stats = soak::read_proc_stats(pid());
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
    const std::string& errors = m_server->process().stderr_text();
    for (const char* report :
         {"AddressSanitizer", "ThreadSanitizer", "LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
    }
}

bool FaultTest::back_to_baseline(soak::ProcStats* seen) {
    const auto deadline = test_support::Clock::now() + RELEASE_TIMEOUT;
    for (;;) {
        const auto stats = soak::read_proc_stats(pid());
        if (stats) *seen = *stats;
        if (stats && stats->descriptors == m_baseline.descriptors &&
            stats->threads == m_baseline.threads) {
            return true;
        }
        if (test_support::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
}

std::unique_ptr<Connection> FaultTest::sender_in(const std::string& name, const std::string& room) {
    auto connection = test_support::login(port(), "slogin", name);
    EXPECT_NE(connection, nullptr);
    if (!connection) return nullptr;
    const auto reply = test_support::request(*connection, Message("join", room));
    EXPECT_TRUE(reply && reply->tag == "ok" && reply->payload == "joined room " + room);
    return connection;
}

std::unique_ptr<Connection> FaultTest::receiver_in(const std::string& name,
                                                   const std::string& room) {
    auto connection = test_support::login(port(), "rlogin", name);
    EXPECT_NE(connection, nullptr);
    if (!connection) return nullptr;
    const auto reply = test_support::request(*connection, Message("join", room));
    EXPECT_TRUE(reply && reply->tag == "ok" && reply->payload == "welcome");
    return connection;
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
