/*
 * Starts chathub processes and drives them from outside, through a Python WebSocket client in its
 * own process or through a raw socket carrying an HTTP request. A test first passes the skip
 * checks in SetUp, and the first call for the server or its URL starts it. Each started server
 * stays in m_servers until the fixture goes, so TearDown can read what they all wrote to stderr.
 * The string helpers take apart the raw response that http_exchange returns.
 */
#include "web_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "fault_report.h"
#include "web_front.h"

namespace web_tests {

namespace {

using std::chrono::milliseconds;

// Debian's Python, which sees Debian's websockets module.
const char* const PYTHON = "/usr/bin/python3";

constexpr milliseconds CLIENT_TIMEOUT = test_support::scaled(milliseconds(30000));

// Why the Python client cannot run here, or "" when it can; asked once.
const std::string& python_missing() {
    // The static's initializer runs on the first call only, so the cost of starting an interpreter
    // is paid once per test process, not once per test.
    static const std::string why = [] {
        if (access(PYTHON, X_OK) != 0) return std::string("no ") + PYTHON;
        test_support::ChildProcess probe({PYTHON, "-c", "import websockets"});
        probe.close_stdin();
        const std::optional<int> status = probe.wait_exit(CLIENT_TIMEOUT);
        // A probe that hangs past the timeout counts like one whose import fails.
        if (!status || *status != 0) return std::string("python3-websockets is not installed");
        return std::string();
    }();
    return why;
}

}  // namespace

std::vector<std::string> run_client(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{PYTHON, WEB_CLIENT_SCRIPT};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    test_support::ChildProcess client(argv);
    client.close_stdin();
    const std::optional<int> status = client.wait_exit(CLIENT_TIMEOUT);
    std::vector<std::string> lines;
    std::istringstream out(client.stdout_text());
    // A final newline adds no empty entry: "a\nb\n" becomes {"a", "b"}, while a blank line in the
    // middle is kept.
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    if (!status || *status != 0) {
        // The extra entry, such as "exit 1" or "exit timeout", also breaks a caller's comparison
        // with the expected lines; the client's stderr goes into the separate failure.
        lines.push_back("exit " + (status ? std::to_string(*status) : std::string("timeout")));
        ADD_FAILURE() << client.stderr_text();
    }
    return lines;
}

std::string http_exchange(int port, const std::string& request) {
    const int fd = test_support::connect_raw(port);
    if (fd < 0) return "<no connection>";
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string response = chathub_test::read_until_closed(fd);
    close(fd);
    return response;
}

std::string status_line(const std::string& response) {
    // Without a line break find gives npos and the whole text comes back, so "<no connection>"
    // shows up unchanged in a failed comparison.
    return response.substr(0, response.find("\r\n"));
}

std::string header_value(const std::string& response, const std::string& name) {
    // The leading line break ties the name to the start of a line: "Type" does not match inside
    // "Content-Type: ". The match is case-sensitive and expects one space after the colon.
    const std::string key = "\r\n" + name + ": ";
    const std::string::size_type at = response.find(key);
    const std::string::size_type head_end = response.find("\r\n\r\n");
    // A match beyond the blank line lies in the body and is no header.
    if (at == std::string::npos || at > head_end) return "";
    const std::string::size_type start = at + key.size();
    return response.substr(start, response.find("\r\n", start) - start);
}

void WebTest::SetUp() {
    // The skip returns from SetUp, so a build without the web port never starts the Python probe.
    if (!web_built_in()) GTEST_SKIP() << "this build has no web port (built without libboost-dev)";
    if (!python_missing().empty()) GTEST_SKIP() << python_missing();
}

void WebTest::TearDown() {
    for (const auto& server : m_servers) {
        EXPECT_EQ(test_support::fault_report(server->process().stderr_text()), "");
    }
}

ChathubProcess& WebTest::start_server(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = arguments;
    argv.insert(argv.end(), {"--login-timeout", std::to_string(LOGIN_TIMEOUT_SECONDS),
                             "--web-origin", FRIEND_ORIGIN});
    // Held by pointer, a server keeps its address when the vector grows, so references returned
    // earlier stay valid.
    m_servers.push_back(std::make_unique<ChathubProcess>(test_support::ChildProcess::Options{}, "",
                                                         argv, ChathubProcess::TlsPort::NONE,
                                                         ChathubProcess::WebPort::FREE));
    return *m_servers.back();
}

ChathubProcess& WebTest::server() {
    // If a test calls start_server first, that server is the front one, and ws_url points to it
    // too.
    if (m_servers.empty()) start_server({});
    return *m_servers.front();
}

std::string WebTest::ws_url() {
    return "ws://127.0.0.1:" + std::to_string(server().web_port()) + "/ws";
}

}  // namespace web_tests
