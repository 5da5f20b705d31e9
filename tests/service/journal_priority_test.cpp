// The priority of the server's lines: when JOURNAL_STREAM names its standard
// error, as systemd sets it for a service whose output goes to the journal,
// every line starts with its syslog priority; when it names some other file,
// or is not set, the lines are exactly as at a terminal. Each test provokes
// lines of one kind under the three streams.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "chathub_fixture.h"
#include "cluster_link.h"
#include "test_certificates.h"

namespace service_test {
namespace {

using test_support::ChathubProcess;
using test_support::ChildProcess;
using test_support::milliseconds;

constexpr milliseconds WAIT = test_support::scaled(milliseconds(10000));

// A line the server is to write: its priority, and how it starts.
struct ExpectedLine {
    int priority;
    std::string start;
};

// What JOURNAL_STREAM says of the server's standard error.
struct Stream {
    const char* name;
    bool prefixed;  // whether the lines are to carry their priority
    std::vector<std::string> environment;
    bool journal_stream_is_stderr;
};

std::string device_and_inode(const char* path) {
    struct stat status {};
    if (stat(path, &status) != 0) return "0:0";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

std::vector<Stream> streams() {
    return {
        {"the journal's stream", true, {}, true},
        {"another file", false, {"JOURNAL_STREAM=" + device_and_inode("/dev/null")}, false},
        {"unset", false, {"JOURNAL_STREAM"}, false},
    };
}

ChildProcess::Options options_for(const Stream& stream) {
    ChildProcess::Options options;
    options.pipe_stdin = false;
    options.environment = stream.environment;
    options.journal_stream_is_stderr = stream.journal_stream_is_stderr;
    return options;
}

// Every line of err as expected, in order and nothing else: "<N>" first
// when prefixed.
void expect_lines(const std::string& err, const std::vector<ExpectedLine>& expected,
                  bool prefixed) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), expected.size()) << err;
    EXPECT_EQ(err.back(), '\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string start =
            (prefixed ? "<" + std::to_string(expected[i].priority) + ">" : "") + expected[i].start;
        EXPECT_EQ(lines[i].rfind(start, 0), 0u) << "line " << i << ": " << lines[i];
    }
}

std::unique_ptr<ChildProcess> start_chathub(const std::vector<std::string>& args,
                                            const Stream& stream) {
    std::vector<std::string> argv{test_support::chathub_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, options_for(stream));
}

TEST(JournalPriorityTest, RefusedCommandLinesAreErrors) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--max-connections", "0", "4000"}, "Invalid value for --max-connections: 0"},
        {{"4000", "--bogus"}, "Unknown option: --bogus"},
        {{}, "Usage: chathub <port>"},
    };
    for (const Stream& stream : streams()) {
        for (const auto& [args, line] : cases) {
            SCOPED_TRACE(std::string(stream.name) + ": " + line);
            auto chathub = start_chathub(args, stream);
            EXPECT_EQ(chathub->wait_exit(WAIT), 1);
            expect_lines(chathub->stderr_text(), {{3, line}}, stream.prefixed);
            // The whole line, not only its start.
            EXPECT_EQ(chathub->stderr_text().size(), line.size() + 1 + (stream.prefixed ? 3 : 0));
        }
    }
}

TEST(JournalPriorityTest, APortThatCannotBeBoundIsAnError) {
    ChathubProcess holder;
    const std::string port = std::to_string(holder.port());
    for (const Stream& stream : streams()) {
        SCOPED_TRACE(stream.name);
        auto chathub = start_chathub({port}, stream);
        EXPECT_EQ(chathub->wait_exit(WAIT), 1);
        expect_lines(
            chathub->stderr_text(),
            {{3, "bind to 0.0.0.0 port " + port + ": "}, {3, "Could not listen on port " + port}},
            stream.prefixed);
    }
}

TEST(JournalPriorityTest, AKeyOthersMayReadIsAWarning) {
    test_support::TestCertificates certificates;
    if (!certificates.ok()) GTEST_SKIP() << certificates.why();
    const std::string key = certificates.folder() + "/readable-key.pem";
    std::filesystem::copy_file(certificates.server().key, key);
    ASSERT_EQ(chmod(key.c_str(), 0640), 0);
    for (const Stream& stream : streams()) {
        SCOPED_TRACE(stream.name);
        ChathubProcess chathub(options_for(stream), "",
                               {"--tls-cert", certificates.server().certificate, "--tls-key", key},
                               ChathubProcess::TlsPort::FREE);
        expect_lines(chathub.process().stderr_text(),
                     {{4, "Warning: TLS key file " + key +
                              " may be read by its group or by "
                              "others (mode 640)"}},
                     stream.prefixed);
    }
}

// A link lost is an error; the link restored is news, no more.
TEST(JournalPriorityTest, TheClusterLinkLostIsAnErrorAndRestoredIsInformation) {
    if (!ClusterLink::built_in()) GTEST_SKIP() << "built without hiredis (libhiredis-dev)";
    if (test_support::redis_server_path().empty()) {
        GTEST_SKIP() << "no redis-server on PATH (Debian package redis-server)";
    }
    test_support::RedisProcess redis;
    const std::string address = "127.0.0.1:" + std::to_string(redis.port());
    for (const Stream& stream : streams()) {
        SCOPED_TRACE(stream.name);
        redis.stop();
        ChathubProcess chathub(options_for(stream), "", {"--cluster", address});
        EXPECT_TRUE(chathub.process().wait_for_stderr(" lost: ", WAIT));
        ASSERT_TRUE(redis.restart());
        EXPECT_TRUE(chathub.process().wait_for_stderr(" restored\n", WAIT));
        expect_lines(chathub.process().stderr_text(),
                     {{3, "Cluster link to " + address + " lost: "},
                      {6, "Cluster link to " + address + " restored"}},
                     stream.prefixed);
    }
}

}  // namespace
}  // namespace service_test
