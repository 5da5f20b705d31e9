#include "chathub_process.h"

#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "free_port.h"
#include "proc_stats.h"
#include "test_support.h"
#include "timeouts.h"

namespace test_support {

namespace {

// How long a freshly started server may take to accept its first connection
// in a release build on a loaded machine.
constexpr milliseconds START_TIMEOUT{10000};

// What the server writes when its port was taken between our check and its
// bind.
constexpr const char* LOST_PORT = "Could not listen on port";

}  // namespace

ChathubProcess::ChathubProcess(ChildProcess::Options options, const std::string& program,
                               const std::vector<std::string>& arguments, TlsPort tls, WebPort web,
                               MetricsPort metrics) {
    options.pipe_stdin = false;
    const std::string path = program.empty() ? chathub_path() : program;
    m_port = on_free_port([&](int port) {
        std::vector<std::string> argv{path};
        // A TLS port lost to someone else makes the server say the same as
        // a lost plain port, so both are drawn anew on every try.
        int tls_port = -1;
        int web_port = -1;
        if (tls == TlsPort::FREE) {
            // The plain port is free as well, so the draw may give it back:
            // that counts as a lost race too.
            tls_port = pick_free_port();
            if (tls_port < 0 || tls_port == port) return false;
        }
        if (web == WebPort::FREE) {
            web_port = pick_free_port();
            if (web_port < 0 || web_port == port || web_port == tls_port) return false;
        }
        if (tls_port > 0) argv.insert(argv.end(), {"--tls-port", std::to_string(tls_port)});
        if (web_port > 0) argv.insert(argv.end(), {"--web-port", std::to_string(web_port)});
        // Likewise the metrics port, which a lost race names as well.
        int metrics_port = -1;
        if (metrics == MetricsPort::FREE) {
            metrics_port = pick_free_port();
            if (metrics_port < 0 || metrics_port == port || metrics_port == tls_port ||
                metrics_port == web_port)
                return false;
            argv.insert(argv.end(), {"--metrics-port", std::to_string(metrics_port)});
        }
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back(std::to_string(port));
        auto process = std::make_unique<ChildProcess>(argv, options);
        const auto deadline = Clock::now() + scaled(START_TIMEOUT);
        while (Clock::now() < deadline && process->running()) {
            // The server's own sockets, not another program's that took a
            // port before the server could bind it.
            if (listens_on(process->pid(), port) &&
                (tls_port < 0 || listens_on(process->pid(), tls_port)) &&
                (web_port < 0 || listens_on(process->pid(), web_port)) &&
                (metrics_port < 0 || listens_on(process->pid(), metrics_port))) {
                const int fd = connect_raw(port);
                if (fd >= 0) {
                    close(fd);
                    m_process = std::move(process);
                    m_tls_port = tls_port;
                    m_web_port = web_port;
                    m_metrics_port = metrics_port;
                    return true;
                }
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        process->wait_exit(scaled(START_TIMEOUT));
        const std::string& errors = process->stderr_text();
        if (errors.find(LOST_PORT) != std::string::npos) return false;
        throw std::runtime_error(path + " did not start on port " + std::to_string(port) + ": " +
                                 errors);
    });
}

}  // namespace test_support
