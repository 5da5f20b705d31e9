// The chathub under soak: one this program started (test_support's
// ChathubProcess, stopped by its pid at the end), or one someone else
// started and named by port and pid, which is neither waited for nor
// stopped.
//
// Thread safety: none; used by the one thread of the soak program.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "chathub_process.h"

namespace soak {

class SoakServer {
  public:
    // Starts program with arguments before the port. Throws
    // std::runtime_error when the server does not come up.
    static SoakServer start(const std::string& program,
                            const std::vector<std::string>& arguments = {});
    static SoakServer attach(int port, pid_t pid);

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    // True while the process runs.
    bool alive();
    // How a started server ended ("exited with status 1"), or "running".
    std::string exit_description();
    // What the server has written to standard error so far; empty for an
    // attached server.
    const std::string& stderr_text();

  private:
    SoakServer(int port, pid_t pid, std::unique_ptr<test_support::ChathubProcess> started)
        : m_port(port), m_pid(pid), m_started(std::move(started)) {}

    int m_port;
    pid_t m_pid;
    std::unique_ptr<test_support::ChathubProcess> m_started;  // null when attached
    std::string m_no_text;
};

}  // namespace soak
