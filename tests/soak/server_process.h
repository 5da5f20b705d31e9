// The chathub under test, seen from outside: started on a free loopback port
// (or given by port and pid), with its standard error collected, and its
// descriptors, threads and resident memory read from /proc.
//
// Thread safety: none; used by the one thread of the soak program or a test.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace soak {

struct ProcStats {
    int descriptors = 0;    // entries of /proc/<pid>/fd
    int threads = 0;        // entries of /proc/<pid>/task
    long resident_kib = 0;  // VmRSS of /proc/<pid>/status
};

// Nothing when the process is gone or /proc cannot be read.
std::optional<ProcStats> read_proc_stats(pid_t pid);

class ServerProcess {
  public:
    // Starts program on a free 127.0.0.1 port, with extra variables in its
    // environment; throws std::runtime_error when it does not come up.
    static ServerProcess start(const std::string& program, const std::vector<std::string>& env);
    // A server someone else started; it is neither waited for nor stopped.
    static ServerProcess attach(int port, pid_t pid);

    ServerProcess(ServerProcess&& other) noexcept;
    ServerProcess& operator=(ServerProcess&&) = delete;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();  // SIGKILL and reap a server this handle started

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    // True while the process runs. For a started server, also reaps it and
    // keeps its status.
    bool alive();
    std::string exit_description() const;

    // The read end of the server's standard error (non-blocking), or -1.
    int stderr_fd() const { return m_stderr; }
    // Reads what is ready on standard error into the collected text.
    void pump_stderr();
    const std::string& stderr_text() const { return m_stderr_text; }

  private:
    ServerProcess() = default;

    int m_port = -1;
    pid_t m_pid = -1;
    bool m_owned = false;
    int m_stderr = -1;
    std::string m_stderr_text;
    int m_status = 0;
    bool m_reaped = false;
};

}  // namespace soak
