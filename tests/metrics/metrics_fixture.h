// What the metrics suite shares: a real chathub with a metrics port beside
// its chat port, a small HTTP client for loopback, and the page read into
// its series.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chathub_fixture.h"
#include "metrics_reader.h"

namespace chathub_test {

// A chathub started with --metrics-port on a free port of its own and
// arguments (options before the chat port), up once both ports listen.
class MetricsChathub {
  public:
    // With tls FREE, a TLS port too (the arguments then name its files).
    explicit MetricsChathub(const std::vector<std::string>& arguments = {},
                            ChathubProcess::TlsPort tls = ChathubProcess::TlsPort::NONE);

    int port() const { return m_server->port(); }
    int metrics_port() const { return m_server->metrics_port(); }
    // Connections accepted before the test's own: the one through which
    // the harness saw the server listen (see ChathubProcess), ended by now.
    double accepted_at_start() const { return m_accepted_at_start; }
    ChathubProcess& server() { return *m_server; }

    // The page GET /metrics answers with now; fails the test (and returns
    // an empty page) on any other answer.
    std::string page();
    Series series() { return parse_page(page()); }

    // Reads the page until the series named has value, within a bounded
    // time; the series of the last read. For counts that the server makes
    // a moment after a client saw their event.
    Series wait_for(const std::string& name, double value);

  private:
    std::unique_ptr<ChathubProcess> m_server;
    double m_accepted_at_start = 0;
};

// A test with its own MetricsChathub, skipped in a build without the
// endpoint. At the end the server must not have reported a fault.
class MetricsTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The server's options, before its chat port.
    virtual std::vector<std::string> arguments() const { return {}; }
    MetricsChathub& server() { return *m_server; }

  private:
    std::unique_ptr<MetricsChathub> m_server;
};

}  // namespace chathub_test
