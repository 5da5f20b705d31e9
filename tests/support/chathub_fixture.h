// The GoogleTest layer over the test-support library, for the suites that
// talk to a real chathub: raw protocol clients that check each reply as they
// go, and a fixture that fails a test whose server reported a fault.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "connection.h"
#include "test_support.h"

namespace chathub_test {

using test_support::ChathubProcess;
using test_support::milliseconds;

// The next line exactly as the server wrote it, without its line feed, or
// "<no line>" when none came within the receive time-out. Replies are checked
// byte for byte this way, trailing blanks included, which
// Connection::receive would strip. It reads byte by byte and so never takes
// more than its line: a Connection::receive after it goes on from there (the
// other way round, the bytes receive has buffered would be skipped).
std::string next(Connection& connection);

// Sends one message (or raw bytes) and returns the next line as next() does.
std::string ask(Connection& connection, const std::string& tag, const std::string& payload);
std::string ask_raw(Connection& connection, const std::string& bytes);

// Sends "who:" on a sender's connection until the reply is expected or
// timeout has passed, a short pause between the tries; the last reply. For a
// change that the server learns of by itself, such as a member's connection
// closed or another server's join.
std::string who_until(Connection& connection, const std::string& expected,
                      milliseconds timeout = test_support::RECEIVE_TIMEOUT);

// Everything the peer sends on fd until it closes the connection; "<open>"
// after it when the connection is still open once no byte has come for
// timeout.
std::string read_until_closed(int fd, milliseconds timeout = test_support::RECEIVE_TIMEOUT);

// True when the peer has closed (or reset) the connection with nothing more
// to read; false when a byte came, or nothing came within the receive
// time-out.
bool closed_by_peer(Connection& connection);

// A connection logged in with tag and name, or null after a failed test
// assertion.
std::unique_ptr<Connection> logged_in(int port, const std::string& tag, const std::string& name);

// A sender logged in as name that has joined room.
std::unique_ptr<Connection> sender_in(int port, const std::string& name, const std::string& room);

// A receiver logged in as name that has joined room and read its welcome.
std::unique_ptr<Connection> receiver_in(int port, const std::string& name, const std::string& room);

// A receiver as receiver_in, whose socket was given receive_buffer before it
// connected, for a test in which it then stops reading: what the server
// writes to it stays in the server. Null after a failed assertion.
std::unique_ptr<Connection> stalled_receiver_in(
    int port, const std::string& name, const std::string& room,
    int receive_buffer = test_support::STALLED_RECEIVE_BUFFER);

// The /proc reader and its waits, under the names the suites use.
using test_support::descriptor_count;
using test_support::proc_status_value;
using test_support::settled_thread_count;
using test_support::task_count;
using test_support::wait_for_counts_at_most;
using test_support::wait_for_status_value;

// A test with its own chathub. At the end the server must not have reported
// a fault (fault_report.h), so the sanitizer builds check the server under
// every test that talks to it.
class ChathubTest : public testing::Test {
  protected:
    void TearDown() override;
    int port() const { return m_server.port(); }
    ChathubProcess& server() { return m_server; }

  private:
    ChathubProcess m_server;
};

}  // namespace chathub_test
