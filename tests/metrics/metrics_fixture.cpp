#include "metrics_fixture.h"

#include <thread>

#include "test_support.h"

namespace chathub_test {
namespace {

// How long a count that a client has seen may take to show on the page.
constexpr milliseconds COUNT_WAIT = test_support::scaled(milliseconds(10000));

}  // namespace

MetricsChathub::MetricsChathub(const std::vector<std::string>& arguments,
                               ChathubProcess::TlsPort tls)
    : m_server(std::make_unique<ChathubProcess>(test_support::ChildProcess::Options{}, "",
                                                arguments, tls, ChathubProcess::WebPort::NONE,
                                                ChathubProcess::MetricsPort::FREE)) {
    // The harness saw the server up through one connection, which the
    // server may accept a moment later, and then ends.
    wait_for("chathub_connections_accepted_total", 1);
    const Series settled = wait_for("chathub_connections{state=\"logging_in\"}", 0);
    m_accepted_at_start = settled.at("chathub_connections_accepted_total");
}

std::string MetricsChathub::page() {
    const HttpResponse response = http_request(metrics_port(), "GET", "/metrics");
    EXPECT_EQ(response.status, 200) << response.head;
    return response.status == 200 ? response.body : std::string();
}

Series MetricsChathub::wait_for(const std::string& name, double value) {
    const auto deadline = test_support::Clock::now() + COUNT_WAIT;
    Series now = series();
    while (now[name] != value && test_support::Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
        now = series();
    }
    return now;
}

void MetricsTest::SetUp() {
    if (!CHATHUB_HAVE_BOOST_BEAST) GTEST_SKIP() << "the metrics endpoint is not built in";
    m_server = std::make_unique<MetricsChathub>(arguments());
}

void MetricsTest::TearDown() {
    if (!m_server) return;
    EXPECT_EQ(test_support::fault_report(m_server->server().process().stderr_text()), "");
}

}  // namespace chathub_test
