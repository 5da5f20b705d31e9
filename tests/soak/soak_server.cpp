#include "soak_server.h"

#include <signal.h>

#include <cerrno>

namespace soak {

SoakServer SoakServer::start(const std::string& program,
                             const std::vector<std::string>& arguments) {
    auto started = std::make_unique<test_support::ChathubProcess>(
        test_support::ChildProcess::Options{}, program, arguments);
    const int port = started->port();
    const pid_t pid = started->process().pid();
    return SoakServer(port, pid, std::move(started));
}

SoakServer SoakServer::attach(int port, pid_t pid) { return SoakServer(port, pid, nullptr); }

bool SoakServer::alive() {
    if (m_started) return m_started->process().running();
    return kill(m_pid, 0) == 0 || errno == EPERM;
}

std::string SoakServer::exit_description() {
    if (alive()) return "running";
    if (!m_started) return "ended";
    const std::optional<int> status = m_started->process().wait_exit(test_support::milliseconds(0));
    if (!status) return "ended";
    if (*status < 0) return "killed by signal " + std::to_string(-*status);
    return "exited with status " + std::to_string(*status);
}

const std::string& SoakServer::stderr_text() {
    return m_started ? m_started->process().stderr_text() : m_no_text;
}

}  // namespace soak
