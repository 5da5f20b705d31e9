// The families of the optional parts: with --cluster the link's state and
// its lines, counted on both ends of a line that crosses it, a forged line
// and the loss of Redis; with a TLS port its failed handshakes. Each test
// skips, saying why, where the build or the host lacks what it needs.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cluster_link.h"
#include "metrics_fixture.h"
#include "redis_process.h"
#include "test_certificates.h"

namespace chathub_test {
namespace {

TEST(MetricsClusterTest, TheLinkAndItsLinesAreCountedOnBothEnds) {
    if (!CHATHUB_HAVE_BOOST_BEAST) GTEST_SKIP() << "the metrics endpoint is not built in";
    if (!ClusterLink::built_in()) GTEST_SKIP() << "this chathub is built without hiredis";
    if (test_support::redis_server_path().empty()) GTEST_SKIP() << "no redis-server on PATH";
    test_support::RedisProcess redis;
    const std::vector<std::string> cluster{"--cluster",
                                           "127.0.0.1:" + std::to_string(redis.port())};
    MetricsChathub sending(cluster);
    MetricsChathub receiving(cluster);
    EXPECT_EQ(sending.wait_for("chathub_cluster_link_up", 1)["chathub_cluster_link_up"], 1);
    auto reader = receiver_in(receiving.port(), "r", "a");  // welcomed once subscribed
    auto talker = sender_in(sending.port(), "s", "a");
    ASSERT_TRUE(reader && talker);
    EXPECT_EQ(ask(*talker, "sendall", "hello"), "ok:message sent");
    EXPECT_EQ(next(*reader), "delivery:a:s:hello");
    // Anyone may publish on a room's channel; what no chathub could have
    // sent is dropped, and counted.
    EXPECT_EQ(test_support::redis_command(redis.port(), {"PUBLISH", "chathub:a", "forged"}).text,
              "1");

    const Series sent = sending.wait_for("chathub_cluster_published_lines_total", 1);
    EXPECT_EQ(sent.at("chathub_cluster_published_lines_total"), 1);
    EXPECT_EQ(sent.at("chathub_cluster_received_lines_total"), 0);
    const Series received = receiving.wait_for("chathub_cluster_dropped_lines_total", 1);
    EXPECT_EQ(received.at("chathub_cluster_dropped_lines_total"), 1);
    EXPECT_EQ(received.at("chathub_cluster_received_lines_total"), 1);
    EXPECT_EQ(received.at("chathub_cluster_published_lines_total"), 0);
    EXPECT_EQ(received.at("chathub_deliveries_total"), 1);
    EXPECT_EQ(received.at("chathub_cluster_link_losses_total"), 0);

    redis.stop();
    const Series lost = sending.wait_for("chathub_cluster_link_up", 0);
    EXPECT_EQ(lost.at("chathub_cluster_link_up"), 0);
    EXPECT_EQ(lost.at("chathub_cluster_link_losses_total"), 1);
    for (MetricsChathub* server : {&sending, &receiving}) {
        EXPECT_EQ(test_support::fault_report(server->server().process().stderr_text()), "");
    }
}

TEST(MetricsTlsTest, FailedHandshakesAreCounted) {
    if (!CHATHUB_HAVE_BOOST_BEAST) GTEST_SKIP() << "the metrics endpoint is not built in";
    test_support::TestCertificates certificates;
    if (!certificates.ok()) GTEST_SKIP() << certificates.why();
    MetricsChathub server(
        {"--tls-cert", certificates.server().certificate, "--tls-key", certificates.server().key},
        ChathubProcess::TlsPort::FREE);
    EXPECT_EQ(server.series().at("chathub_tls_handshake_failures_total"), 0);
    // Plain text where a TLS client hello belongs.
    const int fd = test_support::connect_raw(server.server().tls_port());
    ASSERT_GE(fd, 0);
    const std::string line = "slogin:alice\n";
    ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    read_until_closed(fd);
    close(fd);
    // Counted as the worker gives up, which then leaves the gauge.
    EXPECT_EQ(server.wait_for("chathub_tls_handshake_failures_total",
                              1)["chathub_tls_handshake_failures_total"],
              1);
    const Series series = server.wait_for("chathub_connections{state=\"logging_in\"}", 0);
    EXPECT_EQ(series.at("chathub_connections{state=\"logging_in\"}"), 0);
    EXPECT_EQ(series.at("chathub_tls_handshake_failures_total"), 1);
    EXPECT_EQ(series.at("chathub_certificate_login_refusals_total"), 0);
    EXPECT_EQ(test_support::fault_report(server.server().process().stderr_text()), "");
}

}  // namespace
}  // namespace chathub_test
