// The metrics port answers GET and HEAD /metrics and nothing else, holds
// nothing of the chat (no place under its caps, no answer on its port),
// and a scraper that sends nothing holds it for no longer than a request's
// deadline.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "metrics_fixture.h"

namespace chathub_test {
namespace {

class MetricsEndpointTest : public MetricsTest {
  protected:
    // One chat connection at most, so that a scraper counted under the cap
    // would be turned away, or turn the chat away.
    std::vector<std::string> arguments() const override { return {"--max-connections", "1"}; }
};

TEST_F(MetricsEndpointTest, OnlyMetricsIsServed) {
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"GET", "/metrics", 200},   {"GET", "/metrics?x=1", 200}, {"HEAD", "/metrics", 200},
        {"POST", "/metrics", 405},  {"DELETE", "/metrics", 405},  {"GET", "/", 404},
        {"GET", "/metrics/x", 404}, {"GET", "/metricsx", 404},    {"GET", "/favicon.ico", 404},
        {"POST", "/anything", 404},
    };
    for (const Case& c : cases) {
        const HttpResponse response = http_request(server().metrics_port(), c.method, c.path);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.path << "\n" << response.head;
        const bool page = c.status == 200 && std::string(c.method) == "GET";
        EXPECT_EQ(
            response.body.find("# TYPE chathub_deliveries_total counter") != std::string::npos,
            page)
            << c.method << " " << c.path;
    }
    const HttpResponse page = http_request(server().metrics_port(), "GET", "/metrics");
    EXPECT_NE(page.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos)
        << page.head;
    const HttpResponse head = http_request(server().metrics_port(), "HEAD", "/metrics");
    EXPECT_EQ(head.body, "");
    EXPECT_NE(head.head.find("Content-Length: "), std::string::npos) << head.head;
    EXPECT_NE(http_request(server().metrics_port(), "POST", "/metrics").head.find("Allow: GET"),
              std::string::npos);
}

TEST_F(MetricsEndpointTest, BytesThatAreNoRequestGetABadRequest) {
    const std::string requests[] = {
        "GARBAGE\r\n\r\n",
        "GET /metrics HTTP/1.1\r\nContent-Length: x\r\n\r\n",
        "GET /metrics HTTP/1.1\r\nX: " + std::string(2 * 8192, 'a') + "\r\n\r\n",
    };
    for (const std::string& request : requests) {
        EXPECT_EQ(http_exchange(server().metrics_port(), request).status, 400)
            << request.substr(0, 60);
    }
    // The endpoint goes on.
    EXPECT_EQ(http_request(server().metrics_port(), "GET", "/metrics").status, 200);
}

TEST_F(MetricsEndpointTest, ScrapersHoldNoPlaceOfTheChat) {
    // The one place is a chat connection's: the scrapes are answered all
    // the same, and counted nowhere among the chat's connections.
    auto talker = sender_in(server().port(), "s", "a");
    ASSERT_TRUE(talker);
    for (int scrape = 0; scrape < 3; ++scrape) {
        const Series series = server().series();
        EXPECT_EQ(series.at("chathub_connections_accepted_total"),
                  server().accepted_at_start() + 1);
        EXPECT_EQ(series.at("chathub_connections{state=\"sender\"}"), 1);
        EXPECT_EQ(series.at("chathub_connections_refused_total{reason=\"max_connections\"}"), 0);
    }
    EXPECT_EQ(ask(*talker, "join", "b"), "ok:joined room b");
}

TEST_F(MetricsEndpointTest, AChatPortNeverServesTheMetrics) {
    const int fd = test_support::connect_raw(server().port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The chat answers lines that are no login with its own refusal, and
    // nothing of HTTP or of the page.
    const std::string reply = read_until_closed(fd, milliseconds(2000));
    close(fd);
    EXPECT_EQ(reply.rfind("err:invalid message format\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("chathub_"), std::string::npos) << reply;
}

TEST_F(MetricsEndpointTest, ASilentScraperHoldsTheEndpointOnlyUntilItsDeadline) {
    // Connected and silent: the endpoint waits for its request, then gives
    // it up and answers the next scraper.
    const int silent = test_support::connect_raw(server().metrics_port());
    ASSERT_GE(silent, 0);
    EXPECT_EQ(http_request(server().metrics_port(), "GET", "/metrics").status, 200);
    // The silent one was closed without an answer.
    EXPECT_EQ(read_until_closed(silent), "");
    close(silent);
}

// True when a connection to ::1 at port is accepted.
bool accepts_on_ipv6_loopback(int port) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

TEST_F(MetricsEndpointTest, ByDefaultBothLoopbacksAreServed) {
    if (!test_support::has_ipv6_loopback()) GTEST_SKIP() << "this host has no ::1";
    EXPECT_TRUE(accepts_on_ipv6_loopback(server().metrics_port()));
}

class MetricsListenTest : public MetricsTest {
  protected:
    std::vector<std::string> arguments() const override {
        return {"--metrics-listen", "127.0.0.1"};
    }
};

TEST_F(MetricsListenTest, OnlyTheAddressesGivenAreServed) {
    EXPECT_EQ(http_request(server().metrics_port(), "GET", "/metrics").status, 200);
    if (!test_support::has_ipv6_loopback()) GTEST_SKIP() << "this host has no ::1";
    EXPECT_FALSE(accepts_on_ipv6_loopback(server().metrics_port()));
}

TEST(MetricsOptionsTest, BadMetricsOptionsAreRefused) {
    if (!CHATHUB_HAVE_BOOST_BEAST) GTEST_SKIP() << "the metrics endpoint is not built in";
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const Case cases[] = {
        {{"--metrics-port", "4000", "4000"},
         "--metrics-port 4000 is a chat port; give it a port of its own\n"},
        {{"--metrics-port", "0", "4000"}, "Invalid value for --metrics-port: 0\n"},
        {{"--metrics-port", "x", "4000"}, "Invalid value for --metrics-port: x\n"},
        {{"--metrics-listen", "127.0.0.1", "4000"}, "--metrics-listen needs --metrics-port\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{test_support::chathub_path()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        test_support::ChildProcess process(argv);
        EXPECT_EQ(process.wait_exit(test_support::scaled(milliseconds(10000))), 1);
        EXPECT_EQ(process.stderr_text(), c.error);
    }
}

TEST(MetricsNotBuiltInTest, TheOptionSaysSoAndEnds) {
    if (CHATHUB_HAVE_BOOST_BEAST) GTEST_SKIP() << "this build has the metrics endpoint";
    test_support::ChildProcess process(
        {test_support::chathub_path(), "--metrics-port", "9464", "4000"});
    EXPECT_EQ(process.wait_exit(test_support::scaled(milliseconds(10000))), 1);
    EXPECT_EQ(process.stderr_text(),
              "--metrics-port: this chathub was built without the metrics endpoint "
              "(Boost.Beast)\n");
}

}  // namespace
}  // namespace chathub_test
