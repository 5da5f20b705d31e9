#include "soak_server.h"

#include <signal.h>

#include <cerrno>
#include <stdexcept>

#include "free_port.h"

namespace soak {

namespace {

// Times a server is started again on another TLS port, when the one picked
// was taken before the server could bind it. ChathubProcess cannot tell
// that loss from the loss of the plain port (the server names the plain
// port in its last line either way), so it tries plain ports until it
// gives up, passing the TLS port as given.
constexpr int TLS_PORT_ATTEMPTS = 5;

}  // namespace

SoakServer SoakServer::start(const std::string& program, const std::vector<std::string>& arguments,
                             const TlsFiles* tls) {
    for (int attempt = 1;; ++attempt) {
        std::vector<std::string> argv = arguments;
        int tls_port = -1;
        if (tls != nullptr) {
            tls_port = test_support::pick_free_port();
            if (tls_port < 0) throw std::runtime_error("no free port for the TLS listener");
            argv.insert(argv.end(), {"--tls-port", std::to_string(tls_port), "--tls-cert",
                                     tls->certificate, "--tls-key", tls->key});
        }
        try {
            auto started = std::make_unique<test_support::ChathubProcess>(
                test_support::ChildProcess::Options{}, program, argv);
            const int port = started->port();
            const pid_t pid = started->process().pid();
            return SoakServer(port, tls_port, pid, std::move(started));
        } catch (const std::runtime_error& e) {
            // A bind of the TLS port that failed names it ("port 4000:").
            const std::string why = e.what();
            const bool lost =
                why.find("port " + std::to_string(tls_port) + ":") != std::string::npos ||
                why.find("no free port held") != std::string::npos;
            if (tls == nullptr || attempt == TLS_PORT_ATTEMPTS || !lost) throw;
        }
    }
}

SoakServer SoakServer::attach(int port, pid_t pid) { return SoakServer(port, -1, pid, nullptr); }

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
