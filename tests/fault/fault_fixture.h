// A real chathub for the fault tests, with a look into it through /proc:
// its descriptors and threads once it has settled, and a bounded wait for
// them to come back there after a storm of connections.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"
#include "connection.h"
#include "test_support.h"

namespace fault_test {

using test_support::milliseconds;

using test_support::TIMEOUT_SCALE;

// How long the server may take to end the threads and close the descriptors
// of connections that have all gone: a receiver's handler notices a closed
// client at its next one-second idle check, or at its next failed write.
constexpr milliseconds RELEASE_TIMEOUT = test_support::scaled(milliseconds(15000));

class FaultTest : public testing::Test {
  protected:
    void SetUp() override;
    // What the server is started with: limits set in the child before it
    // starts, and command-line options before the port.
    virtual test_support::ChildProcess::Options child_options() { return {}; }
    virtual std::vector<std::string> server_options() { return {}; }
    test_support::ChildProcess& process() { return m_server->process(); }
    // The server must still be running and must not have reported a
    // sanitizer error.
    void TearDown() override;

    int port() const { return m_server->port(); }
    pid_t pid() { return m_server->process().pid(); }

    // Descriptors and threads of the idle server, taken in SetUp after one
    // connection has come and gone.
    const test_support::ProcStats& baseline() const { return m_baseline; }

    // True once descriptors and threads are back at the baseline within
    // RELEASE_TIMEOUT; otherwise false, with what was seen last in *seen.
    bool back_to_baseline(test_support::ProcStats* seen);

    // A sender, receiver or stalled receiver of this test's server that has
    // joined room (see chathub_fixture.h); null after a failed assertion.
    std::unique_ptr<Connection> sender_in(const std::string& name, const std::string& room) {
        return chathub_test::sender_in(port(), name, room);
    }
    std::unique_ptr<Connection> receiver_in(const std::string& name, const std::string& room) {
        return chathub_test::receiver_in(port(), name, room);
    }
    std::unique_ptr<Connection> stalled_receiver_in(const std::string& name,
                                                    const std::string& room) {
        return chathub_test::stalled_receiver_in(port(), name, room);
    }

  private:
    std::unique_ptr<test_support::ChathubProcess> m_server;
    test_support::ProcStats m_baseline;
};

// The next message on connection as "tag:payload", or "<none>".
std::string next_line(Connection& connection);

// Sets SO_LINGER to zero, so that closing the socket resets the connection.
void reset_on_close(int fd);

// Joins a thread that works on sockets when the test leaves its scope, also
// by a failed assertion: sets *stop (if given), shuts the sockets down so
// that the thread's blocked calls return, and joins it. A thread already
// joined is left alone.
class ThreadStopper {
  public:
    ThreadStopper(std::thread* thread, std::vector<int> fds, std::atomic<bool>* stop = nullptr)
        : m_thread(thread), m_fds(std::move(fds)), m_stop(stop) {}
    ~ThreadStopper();
    ThreadStopper(const ThreadStopper&) = delete;
    ThreadStopper& operator=(const ThreadStopper&) = delete;

  private:
    std::thread* m_thread;  // not owned
    std::vector<int> m_fds;
    std::atomic<bool>* m_stop;  // not owned; may be null
};

}  // namespace fault_test
