// A child process with pipes on its standard streams, stopped by its pid
// when its handle dies.
//
// Thread safety: none; a handle belongs to the thread that made it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A program started with pipes on its standard input, output and error.
// Output is collected as it arrives; every wait is bounded by a time-out.
class ChildProcess {
  public:
    struct Options {
        bool pipe_stdin = true;
        // Runs in the child between fork and exec (for limits and the like);
        // only async-signal-safe calls belong here.
        std::function<void()> before_exec;
        // Changes to the environment the child inherits: "NAME=VALUE" sets
        // NAME, a bare "NAME" removes it.
        std::vector<std::string> environment;
        // Sets JOURNAL_STREAM to the device and inode of the child's
        // standard error, as systemd does for a service whose standard
        // error is the journal's stream.
        bool journal_stream_is_stderr = false;
    };

    ChildProcess(const std::vector<std::string>& argv, Options options);
    explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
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

}  // namespace test_support
