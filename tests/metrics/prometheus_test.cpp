// A real Prometheus scrapes the server and stores what it counted; the
// alert rules shipped for it load and fire where they should (promtool).
// Each test skips, saying why, where Debian's prometheus package is not
// installed.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "metrics_fixture.h"

namespace chathub_test {
namespace {

// Each line goes to each receiver, so the counter should end at 3 * 2 = 6, the number both the
// server and Prometheus are held to.
constexpr int LINES = 3;
constexpr int RECEIVERS = 2;
// Prometheus takes a few seconds to start and scrapes every second here.
constexpr milliseconds PROMETHEUS_WAIT = test_support::scaled(milliseconds(60000));
// The most times Prometheus is started before the test gives up, each time on a newly picked port.
constexpr int PORT_DRAWS = 5;

// A temporary folder, removed with everything in it at the end.
class TempFolder {
  public:
    // mkdtemp overwrites the six X characters in place, so pattern holds the real name only after
    // the call succeeds. On failure m_path stays empty, and a user of the folder must check path()
    // before building on it.
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "chathub-prom.XXXXXX");
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    // The error_code overload reports a failed removal through its argument instead of throwing,
    // which matters because an exception leaving a destructor ends the program.
    ~TempFolder() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would remove the same folder while the other object still used it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// The value of the first sample in a /api/v1/query answer, or "" when it
// has none.
std::string first_value(const std::string& answer) {
    // For "value":[1700000000.5,"6"] the search skips the unquoted timestamp, finds the ," before
    // the sample and returns the 6 between its quotes.
    const std::size_t value = answer.find("\"value\":[");
    if (value == std::string::npos) return "";
    const std::size_t open = answer.find(",\"", value);
    // A missing opening quote is passed on as npos, since npos + 2 would wrap round to 1 and
    // search from near the start.
    const std::size_t close = open == std::string::npos ? open : answer.find('"', open + 2);
    if (close == std::string::npos) return "";
    return answer.substr(open + 2, close - open - 2);
}

class PrometheusTest : public MetricsTest {};

TEST_F(PrometheusTest, ARealPrometheusStoresTheDeliveriesAsTheServerCountedThem) {
    const std::string prometheus = test_support::program_in_path("prometheus");
    if (prometheus.empty()) GTEST_SKIP() << "prometheus not found (Debian package prometheus)";
    auto talker = sender_in(server().port(), "s", "a");
    std::vector<std::unique_ptr<Connection>> readers;
    for (int i = 0; i < RECEIVERS; ++i) {
        readers.push_back(receiver_in(server().port(), "r" + std::to_string(i), "a"));
        ASSERT_TRUE(readers.back());
    }
    ASSERT_TRUE(talker);
    for (int n = 0; n < LINES; ++n) {
        EXPECT_EQ(ask(*talker, "sendall", "hello"), "ok:message sent");
        // Reading every copy before the next line is sent proves that all the deliveries took
        // place, whatever the counter says.
        for (auto& reader : readers) EXPECT_EQ(next(*reader), "delivery:a:s:hello");
    }
    // The counter is waited for, not read once, as it may trail the lines the readers already
    // have. No line is sent after this, so the value Prometheus scrapes later has to be the same.
    const double counted = server().wait_for("chathub_deliveries_total",
                                             LINES * RECEIVERS)["chathub_deliveries_total"];
    ASSERT_EQ(counted, LINES * RECEIVERS);

    // Declared before the process that writes into it: locals are destroyed in reverse order, so
    // the ChildProcess goes first and the folder after it.
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path config = folder.path() / "prometheus.yml";
    // The stream is a temporary, closed at the end of this statement, so the whole configuration
    // is on disk before Prometheus reads it.
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 1s\n"
                             "scrape_configs:\n"
                             "  - job_name: chathub\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << server().metrics_port() << "']\n";
    // Its port drawn again when another program took it first.
    std::unique_ptr<test_support::ChildProcess> process;
    int web_port = -1;
    for (int draw = 0; draw < PORT_DRAWS && !process; ++draw) {
        web_port = test_support::pick_free_port();
        auto started = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
            prometheus, "--config.file=" + config.string(),
            "--storage.tsdb.path=" + (folder.path() / "data").string(),
            "--web.listen-address=127.0.0.1:" + std::to_string(web_port), "--log.level=warn"});
        const auto deadline = test_support::Clock::now() + PROMETHEUS_WAIT;
        // An exit ends the wait at once, so a port already taken costs a short round and not the
        // full PROMETHEUS_WAIT.
        while (started->running() && http_request(web_port, "GET", "/-/ready").status != 200 &&
               test_support::Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(100));
        }
        // A process that has exited is dropped with this round and leaves process null, which
        // sends the loop on to another port.
        if (started->running()) process = std::move(started);
    }
    ASSERT_TRUE(process) << "prometheus did not start";

    // Stored once a scrape has gone by.
    std::string stored;
    const auto deadline = test_support::Clock::now() + PROMETHEUS_WAIT;
    while (stored.empty() && process->running() && test_support::Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(200));
        // An answer without samples gives "", so the loop goes on until the first scrape is
        // stored.
        stored = first_value(
            http_request(web_port, "GET", "/api/v1/query?query=chathub_deliveries_total").body);
    }
    EXPECT_EQ(stored, std::to_string(LINES * RECEIVERS)) << process->stderr_text();
    // And the scrape itself went well: the target is up.
    EXPECT_EQ(first_value(http_request(web_port, "GET", "/api/v1/query?query=up").body), "1");
}

TEST(PrometheusRulesTest, TheAlertRulesLoadAndFireOnTheirCauses) {
    const std::string promtool = test_support::program_in_path("promtool");
    if (promtool.empty()) GTEST_SKIP() << "promtool not found (Debian package prometheus)";
    const std::string rules =
        std::string(CHATHUB_SOURCE_DIR) + "/contrib/prometheus/chathub-alerts.yml";
    const std::string tests = std::string(CHATHUB_SOURCE_DIR) + "/tests/metrics/alerts_test.yml";
    // The first run checks that the rules file parses; the second runs the unit tests in
    // alerts_test.yml. promtool exits with 0 only on success, and its output is shown otherwise.
    for (const std::vector<std::string>& check :
         {std::vector<std::string>{promtool, "check", "rules", rules},
          std::vector<std::string>{promtool, "test", "rules", tests}}) {
        test_support::ChildProcess process(check);
        process.close_stdin();
        EXPECT_EQ(process.wait_exit(test_support::scaled(milliseconds(30000))), 0)
            << check[1] << " " << check[2] << ":\n"
            << process.stdout_text() << process.stderr_text();
    }
}

}  // namespace
}  // namespace chathub_test
