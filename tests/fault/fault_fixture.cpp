/*
 * Starts a server for each test and records its idle descriptor and thread counts, against which a
 * test can later check that its connections were released. The free helpers read replies as text
 * and end threads and connections.
 */
#include "fault_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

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
    const auto settled = test_support::settled_proc_stats(pid(), RELEASE_TIMEOUT);
    ASSERT_TRUE(settled.has_value()) << "the server never settled";
    m_baseline = *settled;
}

void FaultTest::TearDown() {
    ASSERT_TRUE(m_server->process().running()) << m_server->process().stderr_text();
    EXPECT_EQ(test_support::fault_report(m_server->process().stderr_text()), "");
}

bool FaultTest::back_to_baseline(test_support::ProcStats* seen) {
    return test_support::wait_for_baseline(pid(), m_baseline, RELEASE_TIMEOUT, seen);
}

std::string next_line(Connection& connection) {
    Message message;
    // A receive timeout and a closed stream look the same here.
    if (!connection.receive(message)) return "<none>";
    return message.tag + ":" + message.payload;
}

ThreadStopper::~ThreadStopper() {
    // Joining twice would throw, and a throw from a destructor ends the program.
    if (!m_thread->joinable()) return;
    // Set before the shutdown, so that a thread woken by it already sees the stop.
    if (m_stop != nullptr) m_stop->store(true);
    // Not closed: the descriptors still belong to their connections.
    for (const int fd : m_fds) shutdown(fd, SHUT_RDWR);
    m_thread->join();
}

void reset_on_close(int fd) {
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

}  // namespace fault_test
