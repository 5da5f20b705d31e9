// The one way the tests, the soak and the benchmarks' checks start a real
// chathub: on a free port (free_port.h), tried again on another port when
// the server lost the port to someone else before it could bind it, and
// stopped by its pid when the handle dies.
//
// Thread safety: none; a handle belongs to the thread that made it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace test_support {

class ChathubProcess {
  public:
    // Whether the server also gets a TLS listener: "--tls-port P" on a
    // free port of its own, before the arguments (which then name the TLS
    // files).
    enum class TlsPort { NONE, FREE };
    // The same for the web port: "--web-port P" on a free port of its own.
    enum class WebPort { NONE, FREE };
    // Whether the server also serves its metrics: "--metrics-port P" on a
    // free port of its own, before the arguments.
    enum class MetricsPort { NONE, FREE };

    // Starts program (the chathub of this build unless given) with
    // arguments before the port (options such as --cluster), and returns
    // once it listens on the port (and on the TLS port) itself and accepts
    // a connection on 127.0.0.1. Its standard input is /dev/null. Throws
    // std::runtime_error when it ends for any reason but a lost port, or
    // does not come up within its start time-out.
    explicit ChathubProcess(ChildProcess::Options options = {}, const std::string& program = "",
                            const std::vector<std::string>& arguments = {},
                            TlsPort tls = TlsPort::NONE, WebPort web = WebPort::NONE,
                            MetricsPort metrics = MetricsPort::NONE);

    int port() const { return m_port; }
    int tls_port() const { return m_tls_port; }          // -1 without TLS
    int web_port() const { return m_web_port; }          // -1 without a web port
    int metrics_port() const { return m_metrics_port; }  // -1 without metrics
    ChildProcess& process() { return *m_process; }

  private:
    int m_port = -1;
    int m_tls_port = -1;
    int m_web_port = -1;
    int m_metrics_port = -1;
    std::unique_ptr<ChildProcess> m_process;
};

}  // namespace test_support
