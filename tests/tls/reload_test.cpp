// SIGHUP under load: with about a thousand TLS connections logged in, the
// certificate files are replaced and the server told to reload. Not one of
// the open connections is dropped, a new one is served the new
// certificate, and a reload that fails writes its one line and keeps the
// certificate in use.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tls_fixture.h"

namespace tls_tests {
namespace {

using std::chrono::milliseconds;

// The open connections during the reload; fewer in the sanitizer builds,
// whose handshakes are several times slower.
constexpr int OPEN_CONNECTIONS = 1000 / test_support::TIMEOUT_SCALE;
// Descriptors beyond the connections: the test's own files, pipes and tools.
constexpr rlim_t SPARE_DESCRIPTORS = 64;
// Bounds the wait for the reload to show: so many new connections at most.
constexpr int RELOAD_PROBES = 100;
constexpr milliseconds TOOL_TIMEOUT = test_support::scaled(milliseconds(20000));

// What the Python client printed first: the common name of the certificate
// a new connection is served, or what went wrong.
std::string served_common_name(const std::string& python, const std::string& ca, int port) {
    test_support::ChildProcess::Options options;
    options.pipe_stdin = false;
    test_support::ChildProcess client(
        {python, TLS_CHAT_SCRIPT, ca, "127.0.0.1", std::to_string(port)}, options);
    if (!client.wait_exit(TOOL_TIMEOUT)) return "<python did not end>";
    const std::string& out = client.stdout_text();
    const std::string prefix = "common name: ";
    if (out.rfind(prefix, 0) != 0) return "<" + out + client.stderr_text() + ">";
    return out.substr(prefix.size(), out.find('\n') - prefix.size());
}

// Puts from's files in place of to's, each in one rename, so that the
// server never reads half a file; the key stays its owner's alone.
void replace_files(const TestCertificates::Pair& from, const TestCertificates::Pair& to) {
    for (const auto& [source, target] :
         {std::pair{from.certificate, to.certificate}, std::pair{from.key, to.key}}) {
        const std::string staged = target + ".new";
        std::filesystem::copy_file(source, staged,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chmod(staged.c_str(), 0600), 0);
        ASSERT_EQ(std::rename(staged.c_str(), target.c_str()), 0);
    }
}

class ReloadTest : public TlsTest {};

TEST_F(ReloadTest, OpenConnectionsLiveThroughAReloadAndNewOnesGetTheNewCertificate) {
    const std::string python = test_support::program_in_path("python3");
    if (python.empty()) GTEST_SKIP() << "no python3 on PATH to read the served certificate";
    const rlim_t needed = OPEN_CONNECTIONS + SPARE_DESCRIPTORS;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < needed) {
        if (files.rlim_max < needed) {
            GTEST_SKIP() << "the open-file limit (" << files.rlim_max << ") is below " << needed;
        }
        files.rlim_cur = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    const TestCertificates::Pair live{certificates().folder() + "/live.pem",
                                      certificates().folder() + "/live.key"};
    replace_files(certificates().server(), live);
    const TestCertificates::Pair reloaded = certificates().another_server("reloaded");
    const TestCertificates::Pair unmatched = certificates().client("unmatched");
    ASSERT_TRUE(certificates().ok()) << certificates().why();
    ChathubProcess& server = start_server({}, &live);
    const long server_limit = test_support::soft_open_file_limit(server.process().pid());
    if (server_limit >= 0 && server_limit < static_cast<long>(needed)) {
        GTEST_SKIP() << "the server may open " << server_limit << " files, fewer than " << needed;
    }
    const pid_t pid = server.process().pid();
    auto context = client_context(certificates().ca());
    ASSERT_TRUE(context);
    std::vector<std::unique_ptr<Connection>> open;
    for (int i = 0; i < OPEN_CONNECTIONS; ++i) {
        open.push_back(
            tls_logged_in(server.tls_port(), *context, "slogin", "u" + std::to_string(i)));
        ASSERT_TRUE(open.back()) << "connection " << i;
    }
    ASSERT_EQ(served_common_name(python, certificates().ca(), server.tls_port()), "localhost");

    replace_files(reloaded, live);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    std::string seen;
    for (int probe = 0; probe < RELOAD_PROBES && seen != "reloaded"; ++probe) {
        seen = served_common_name(python, certificates().ca(), server.tls_port());
    }
    EXPECT_EQ(seen, "reloaded");
    // Every request first, then every reply: all at once in flight.
    for (const auto& connection : open) ASSERT_TRUE(connection->send(Message("join", "after")));
    int answered = 0;
    for (const auto& connection : open)
        answered += next_line(*connection) == "ok:joined room after";
    EXPECT_EQ(answered, OPEN_CONNECTIONS);

    // A key that is not the certificate's: the reload fails and says so once.
    replace_files(TestCertificates::Pair{reloaded.certificate, unmatched.key}, live);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    const std::string failed = "TLS reload failed, the certificate in use is kept: TLS key file " +
                               live.key + " does not match the certificate in " + live.certificate +
                               "\n";
    ASSERT_TRUE(server.process().wait_for_stderr(failed, TOOL_TIMEOUT))
        << server.process().stderr_text();
    EXPECT_EQ(served_common_name(python, certificates().ca(), server.tls_port()), "reloaded");
    answered = 0;
    for (const auto& connection : open) {
        answered += ask_line(*connection, "sendall", "still here") == "ok:message sent";
    }
    EXPECT_EQ(answered, OPEN_CONNECTIONS);
    EXPECT_EQ(server.process().stderr_text(), failed);
}

}  // namespace
}  // namespace tls_tests
