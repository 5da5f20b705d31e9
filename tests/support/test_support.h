// The test-support library, shared by the suites, the soak and the fuzz
// targets, and free of GoogleTest: free ports checked the way the server
// binds them, child processes with pipes, a real chathub and a real
// redis-server on a free port, a look into a process through /proc, the
// check for fault reports, counting in a program's output, the time-out
// scale of sanitizer builds, and raw protocol clients. This header brings
// them all in; each has its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "chathub_process.h"
#include "child_process.h"
#include "connection.h"
#include "fault_report.h"
#include "free_port.h"
#include "proc_stats.h"
#include "redis_process.h"
#include "socket_calls.h"
#include "text_count.h"
#include "timeouts.h"

namespace test_support {

// How long a test client waits for a line before it counts as missing.
constexpr milliseconds RECEIVE_TIMEOUT = scaled(milliseconds(10000));

// Paths of the programs under test, from the build.
std::string chathub_path();
std::string sender_path();
std::string receiver_path();

// The program name found on PATH (an executable file of one of its
// folders, in order), or "" when there is none: for the tools a test needs
// from the host (redis-server, openssl, python3), which it skips without.
std::string program_in_path(const std::string& name);

// The receive buffer (SO_RCVBUF) of a receiver that is to stop reading: so
// small that its kernel holds little of what the server writes, and the
// backlog stays in the server, where the tests look for it.
constexpr int STALLED_RECEIVE_BUFFER = 4096;

// A Connection to 127.0.0.1:port, or null if it could not connect. Reads
// lines with the client's limit; a receive gives up after RECEIVE_TIMEOUT so
// that a missing line fails the test instead of hanging it. A receive buffer
// above 0 is set as connect_raw does.
std::unique_ptr<Connection> connect_to(int port, int receive_buffer = 0);

// A raw TCP socket to 127.0.0.1:port (close-on-exec), or -1, also when a
// buffer size could not be set. Buffer sizes above 0 are set before
// connecting (SO_RCVBUF, SO_SNDBUF), for a client whose kernel is to hold
// little of what flows either way.
int connect_raw(int port, int receive_buffer = 0, int send_buffer = 0);

// True when this host has an IPv6 loopback (::1) to listen and connect on;
// the tests of IPv6 skip, saying so, where it has none.
using ::has_ipv6_loopback;

// Sends one line and reads one reply; the reply, or nothing on failure.
std::optional<Message> request(Connection& connection, const Message& message);

// Logs in with tag ("slogin" or "rlogin") and name, expecting "ok"; null on
// any failure.
std::unique_ptr<Connection> login(int port, const std::string& tag, const std::string& name);

// A receiver logged in as name that has joined room, through a socket given
// receive_buffer before it connected, for a caller that then stops reading
// from it; null on any failure.
std::unique_ptr<Connection> stalled_receiver(int port, const std::string& name,
                                             const std::string& room,
                                             int receive_buffer = STALLED_RECEIVE_BUFFER);

// Writes "sendall:<n>" lines for n = 0, 1, ... on fd (a logged-in sender
// that has joined a room) without reading a reply, until the socket has
// taken no byte for stall_wait: the server has stopped reading it, held up
// by the replies nobody reads. True when that happened within limit and
// max_lines; fd is non-blocking afterwards.
bool flood_until_stalled(int fd, milliseconds stall_wait, milliseconds limit, long max_lines);

// Sets a receive time-out on the connection's socket so that a test waiting
// for a line that never comes fails instead of hanging.
void set_receive_timeout(int fd, milliseconds timeout);

}  // namespace test_support
