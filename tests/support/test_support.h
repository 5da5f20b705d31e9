// Fixtures shared by the tests: free loopback ports, child processes with
// pipes on their standard streams, a real chathub on a free port, and raw
// protocol clients. Every child is stopped by its pid when its handle dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"

namespace test_support {

constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{10000};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Paths of the programs under test, from the build.
std::string chathub_path();
std::string sender_path();
std::string receiver_path();

// A TCP port that nothing used on any local address a moment ago, so that
// the server (which binds the wildcard address) and 127.0.0.1 can take it.
int pick_free_port();

// A program started with pipes on its standard input, output and error.
// Output is collected as it arrives; every wait is bounded by a time-out.
class ChildProcess {
public:
    struct Options {
        bool pipe_stdin = true;
        // Runs in the child between fork and exec (for limits and the like);
        // only async-signal-safe calls belong here.
        std::function<void()> before_exec;
    };

    ChildProcess(const std::vector<std::string>& argv, Options options);
    explicit ChildProcess(const std::vector<std::string>& argv)
        : ChildProcess(argv, Options{}) {}
    ~ChildProcess();  // SIGKILL and reap, if still running

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    void write_stdin(const std::string& bytes);
    void close_stdin();

    // Waits until standard output (or error) holds text, or the time-out
    // passes. True when found.
    bool wait_for_stdout(const std::string& text, milliseconds timeout);
    bool wait_for_stderr(const std::string& text, milliseconds timeout);

    // Waits for the process to end; its exit status, or -(signal number) if a
    // signal ended it, or nothing if it was still running at the time-out.
    std::optional<int> wait_exit(milliseconds timeout);

    // True while the process has not ended.
    bool running();

    void kill_now(int signal_number);

    // Everything read so far (reading what is ready first).
    const std::string& stdout_text();
    const std::string& stderr_text();

private:
    void pump(milliseconds timeout);  // one poll of the output pipes
    bool wait_for(const std::string& text, bool from_stderr, milliseconds timeout);

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::string m_out;
    std::string m_err;
    std::optional<int> m_status;
};

// A real chathub listening on a free loopback port, stopped by its pid when
// this handle dies.
class ChathubProcess {
public:
    explicit ChathubProcess(ChildProcess::Options options = {});
    int port() const { return m_port; }
    ChildProcess& process() { return *m_process; }

private:
    int m_port = -1;
    std::unique_ptr<ChildProcess> m_process;
};

// A Connection to 127.0.0.1:port, or null if it could not connect. Reads
// lines with the client's limit; a receive gives up after RECEIVE_TIMEOUT so
// that a missing line fails the test instead of hanging it.
std::unique_ptr<Connection> connect_to(int port);

// A raw TCP socket to 127.0.0.1:port (close-on-exec), or -1. Buffer sizes
// above 0 are set before connecting (SO_RCVBUF, SO_SNDBUF), for a client
// whose kernel is to hold little of what flows either way.
int connect_raw(int port, int receive_buffer = 0, int send_buffer = 0);

// Sends one line and reads one reply; the reply, or nothing on failure.
std::optional<Message> request(Connection& connection, const Message& message);

// Logs in with tag ("slogin" or "rlogin") and name, expecting "ok"; null on
// any failure.
std::unique_ptr<Connection> login(int port, const std::string& tag, const std::string& name);

// Sets a receive time-out on the connection's socket so that a test waiting
// for a line that never comes fails instead of hanging.
void set_receive_timeout(int fd, milliseconds timeout);

}  // namespace test_support
