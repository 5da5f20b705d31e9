// The page after a scripted sequence of connections, requests and
// deliveries shows exactly what that sequence must count: the connections
// of each kind and state, the one refused at the cap, the one that timed
// out, the requests by tag, the deliveries and their bytes, the timed
// deliveries of a room's first line, and a stalled receiver cut off at the
// budget. promtool (Debian's prometheus package) judges the page valid.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "metrics_fixture.h"

namespace chathub_test {
namespace {

// The sequence's connections: two senders and three receivers, one silent
// connection, and so the seventh past the cap.
constexpr int MAX_CONNECTIONS = 6;
constexpr int LINES = 5;  // fewer than one sampling period: only the first is timed
// Small, so that a stalled receiver passes it after a few hundred KiB, once
// the kernel's buffers of its socket are full.
constexpr int BUDGET_BYTES = 64 * 1024;
// Lines the flooding sender sends before the test gives up on the cut.
constexpr int MAX_FLOOD_LINES = 20000;
constexpr int FLOOD_BATCH = 100;

std::string line_text(int n) { return "line" + std::to_string(n); }

class MetricsCountsTest : public MetricsTest {
  protected:
    std::vector<std::string> arguments() const override {
        return {"--max-connections", std::to_string(MAX_CONNECTIONS),
                "--login-timeout",   std::to_string(test_support::TIMEOUT_SCALE * 2),
                "--delivery-memory", std::to_string(BUDGET_BYTES)};
    }
};

TEST_F(MetricsCountsTest, APageShowsExactlyWhatASequenceCounted) {
    const int port = server().port();
    auto first = receiver_in(port, "r1", "a");
    auto second = receiver_in(port, "r2", "a");
    auto talker = sender_in(port, "s1", "a");
    auto stalled = stalled_receiver_in(port, "x", "b");
    auto flooder = sender_in(port, "s2", "b");
    ASSERT_TRUE(first && second && talker && stalled && flooder);
    // Holds the last place and never logs in.
    const int silent = test_support::connect_raw(port);
    ASSERT_GE(silent, 0);
    // One more is turned away at the cap.
    const int refused = test_support::connect_raw(port);
    ASSERT_GE(refused, 0);
    EXPECT_EQ(read_until_closed(refused), "err:too many connections\n");
    close(refused);
    EXPECT_EQ(read_until_closed(silent), "err:login timed out\n");
    close(silent);

    EXPECT_EQ(ask_raw(*talker, "JOIN a\n"), "err:invalid message format");
    EXPECT_EQ(ask(*talker, "bogus", "x"), "err:invalid message tag");
    std::size_t bytes = 0;
    for (int n = 0; n < LINES; ++n) {
        EXPECT_EQ(ask(*talker, "sendall", line_text(n)), "ok:message sent");
        const std::string delivery = "delivery:a:s1:" + line_text(n);
        EXPECT_EQ(next(*first), delivery);
        EXPECT_EQ(next(*second), delivery);
        bytes += 2 * (delivery.size() + 1);
    }

    Series series = server().wait_for("chathub_deliveries_total", 2 * LINES);
    const Series expected = {
        {"chathub_connections{state=\"logging_in\"}", 0},
        {"chathub_connections{state=\"sender\"}", 2},
        {"chathub_connections{state=\"receiver\"}", 3},
        {"chathub_connections_accepted_total", server().accepted_at_start() + MAX_CONNECTIONS + 1},
        {"chathub_connections_refused_total{reason=\"max_connections\"}", 1},
        {"chathub_connections_refused_total{reason=\"max_connections_per_address\"}", 0},
        {"chathub_connections_refused_total{reason=\"thread_creation\"}", 0},
        {"chathub_login_timeouts_total", 1},
        {"chathub_rooms", 2},
        {"chathub_requests_total{tag=\"slogin\"}", 2},
        {"chathub_requests_total{tag=\"rlogin\"}", 3},
        {"chathub_requests_total{tag=\"join\"}", 5},
        {"chathub_requests_total{tag=\"leave\"}", 0},
        {"chathub_requests_total{tag=\"sendall\"}", LINES},
        {"chathub_requests_total{tag=\"senduser\"}", 0},
        {"chathub_requests_total{tag=\"quit\"}", 0},
        {"chathub_requests_total{tag=\"unknown\"}", 1},
        {"chathub_requests_total{tag=\"malformed\"}", 1},
        {"chathub_deliveries_total", 2 * LINES},
        {"chathub_delivery_bytes_total", static_cast<double>(bytes)},
        {"chathub_receivers_cut_off_total{reason=\"own_bound\"}", 0},
        {"chathub_receivers_cut_off_total{reason=\"budget\"}", 0},
        {"chathub_delivery_memory_bytes", 0},
        {"chathub_delivery_memory_limit_bytes", BUDGET_BYTES},
        // The room's first line, timed at each of its two receivers.
        {"chathub_delivery_latency_seconds_count", 2},
        {"chathub_delivery_latency_seconds_bucket{le=\"+Inf\"}", 2},
        {"chathub_build_info{version=\"" CHATHUB_VERSION "\"}", 1},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(series[name], value) << name;
    EXPECT_GT(series["chathub_delivery_latency_seconds_sum"], 0);
    // Without --cluster or a TLS port their families are left out.
    EXPECT_EQ(series.count("chathub_cluster_link_up"), 0u);
    EXPECT_EQ(series.count("chathub_tls_handshake_failures_total"), 0u);
    // The process's own, from /proc: its threads include one per
    // connection, and it started a moment ago.
    EXPECT_GE(series["process_threads"], 5);
    EXPECT_GE(series["process_open_fds"], 5);
    EXPECT_GT(series["process_resident_memory_bytes"], 0);
    EXPECT_GT(series["process_start_time_seconds"], static_cast<double>(time(nullptr) - 3600));
    EXPECT_LE(series["process_start_time_seconds"], static_cast<double>(time(nullptr)));

    // The receiver that reads nothing is cut off once its backlog passes
    // the budget, and the page says so, with its reason.
    std::string batch;
    for (int n = 0; n < FLOOD_BATCH; ++n) batch += "sendall:" + std::string(200, 'f') + "\n";
    for (int sent = 0; sent < MAX_FLOOD_LINES; sent += FLOOD_BATCH) {
        ASSERT_TRUE(flooder->send_raw(batch));
        for (int n = 0; n < FLOOD_BATCH; ++n) ASSERT_EQ(next(*flooder), "ok:message sent");
        if (server().series()["chathub_receivers_cut_off_total{reason=\"budget\"}"] > 0) break;
    }
    series = server().wait_for("chathub_connections{state=\"receiver\"}", 2);
    EXPECT_EQ(series["chathub_receivers_cut_off_total{reason=\"budget\"}"], 1);
    EXPECT_EQ(series["chathub_receivers_cut_off_total{reason=\"own_bound\"}"], 0);
    EXPECT_EQ(series["chathub_connections{state=\"receiver\"}"], 2);
    EXPECT_LE(series["chathub_delivery_memory_bytes"], BUDGET_BYTES);
    EXPECT_GT(series["chathub_deliveries_total"], 2 * LINES);
}

TEST_F(MetricsCountsTest, PromtoolJudgesThePageValid) {
    const std::string promtool = test_support::program_in_path("promtool");
    if (promtool.empty()) GTEST_SKIP() << "promtool not found (Debian package prometheus)";
    // Every family with something counted in it.
    auto reader = receiver_in(server().port(), "r", "a");
    auto talker = sender_in(server().port(), "s", "a");
    ASSERT_TRUE(reader && talker);
    EXPECT_EQ(ask(*talker, "sendall", "hello"), "ok:message sent");
    EXPECT_EQ(next(*reader), "delivery:a:s:hello");
    EXPECT_EQ(server().wait_for("chathub_deliveries_total", 1)["chathub_deliveries_total"], 1);
    const std::string page = server().page();
    ASSERT_FALSE(page.empty());
    test_support::ChildProcess check({promtool, "check", "metrics"});
    check.write_stdin(page);
    check.close_stdin();
    EXPECT_EQ(check.wait_exit(test_support::scaled(milliseconds(30000))), 0)
        << check.stdout_text() << check.stderr_text();
    // promtool's linter says nothing about the page.
    EXPECT_EQ(check.stdout_text() + check.stderr_text(), "");
}

}  // namespace
}  // namespace chathub_test
