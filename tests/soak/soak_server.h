// The chathub under soak: one this program started (test_support's
// ChathubProcess, stopped by its pid at the end), with a TLS port beside
// its plain one when given a certificate, or one someone else started and
// named by port and pid, which is neither waited for nor stopped.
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
    // The certificate and key a started server's TLS port serves.
    struct TlsFiles {
        std::string certificate;
        std::string key;
    };

    // Starts program with arguments before the port, and with a TLS port
    // on a free port of its own where tls is given. Throws
    // std::runtime_error when the server does not come up.
    static SoakServer start(const std::string& program,
                            const std::vector<std::string>& arguments = {},
                            const TlsFiles* tls = nullptr);
    static SoakServer attach(int port, pid_t pid);

    int port() const { return m_port; }
    // -1 when the server has no TLS port.
    int tls_port() const { return m_tls_port; }
    pid_t pid() const { return m_pid; }

    // True while the process runs.
    bool alive();
    // How a started server ended ("exited with status 1"), or "running".
    std::string exit_description();
    // What the server has written to standard error so far; empty for an
    // attached server.
    const std::string& stderr_text();

  private:
    SoakServer(int port, int tls_port, pid_t pid,
               std::unique_ptr<test_support::ChathubProcess> started)
        : m_port(port), m_tls_port(tls_port), m_pid(pid), m_started(std::move(started)) {}

    int m_port;
    int m_tls_port;
    pid_t m_pid;
    std::unique_ptr<test_support::ChathubProcess> m_started;  // null when attached
    std::string m_no_text;
};

}  // namespace soak
