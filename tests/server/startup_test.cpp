// Start-up of chathub: its command line, the port, the listening socket, and
// the accept loop under a full descriptor table.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"

namespace chathub_test {
namespace {

using test_support::ChildProcess;
using test_support::count_of;

constexpr milliseconds EXIT_TIMEOUT = test_support::scaled(milliseconds(10000));
constexpr milliseconds START_TIMEOUT = test_support::scaled(milliseconds(10000));

std::unique_ptr<ChildProcess> start_chathub(const std::vector<std::string>& args,
                                            ChildProcess::Options options = {}) {
    std::vector<std::string> argv{test_support::chathub_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    options.pipe_stdin = false;
    return std::make_unique<ChildProcess>(argv, options);
}

// The port argument with the port number put in for "%d".
std::string port_argument(const std::string& format, int port) {
    const std::string::size_type at = format.find("%d");
    return format.substr(0, at) + std::to_string(port) + format.substr(at + 2);
}

const std::string USAGE = "Usage: chathub <port>\n";

// A command line on which chathub ends at once, and how: its exit status,
// all of its standard error, and what its standard output starts with (on a
// refusal, all of it: nothing).
struct EndingCommandLine {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out_start;
};

void PrintTo(const EndingCommandLine& c, std::ostream* out) {
    *out << c.name << " " << testing::PrintToString(c.args);
}

std::vector<EndingCommandLine> ending_command_lines() {
    return {
        // Anything but one argument besides the options, which may stand
        // before or after it, gets the usage; an option not understood is
        // named, wherever it stands.
        {"NoArguments", {}, 1, USAGE, ""},
        {"TwoPorts", {"4000", "4001"}, 1, USAGE, ""},
        {"TwoPortsAroundAnOption", {"4000", "--listen", "127.0.0.1", "4001"}, 1, USAGE, ""},
        {"UnknownLongOption", {"--bogus", "4000"}, 1, "Unknown option: --bogus\n", ""},
        {"UnknownLongOptionWithValue", {"4000", "--bogus=1"}, 1, "Unknown option: --bogus=1\n", ""},
        {"UnknownShortOption", {"-x", "4000"}, 1, "Unknown option: -x\n", ""},
        {"UnknownOptionAfterPort",
         {"4000", "--listne", "::1"},
         1,
         "Unknown option: --listne\n",
         ""},
        {"OptionWithoutValue", {"--max-connections"}, 1, USAGE, ""},
        {"OptionWithoutValueAfterPort", {"4000", "--max-connections"}, 1, USAGE, ""},
        {"OptionWithoutPort", {"--max-connections", "10"}, 1, USAGE, ""},
        {"ListenWithoutAddress", {"--listen"}, 1, USAGE, ""},
        {"ListenWithoutPort", {"--listen", "127.0.0.1"}, 1, USAGE, ""},
        // After "--" nothing is an option.
        {"OptionAfterDoubleDash", {"--", "4000", "--listen"}, 1, USAGE, ""},
        {"NegativePortAfterOption", {"--listen", "127.0.0.1", "-1"}, 1, "Invalid port: -1\n", ""},
        {"BadValueAfterPort",
         {"4000", "--delivery-memory", "64x"},
         1,
         "Invalid value for --delivery-memory: 64x\n",
         ""},
        // Each option wants a positive value of its kind, and says which.
        {"ZeroConnections",
         {"--max-connections", "0", "4000"},
         1,
         "Invalid value for --max-connections: 0\n",
         ""},
        {"NegativeConnections",
         {"--max-connections", "-5", "4000"},
         1,
         "Invalid value for --max-connections: -5\n",
         ""},
        {"ConnectionsWithSuffix",
         {"--max-connections=10k", "4000"},
         1,
         "Invalid value for --max-connections: 10k\n",
         ""},
        {"EmptyPerAddress",
         {"--max-connections-per-address", "", "4000"},
         1,
         "Invalid value for --max-connections-per-address: \n",
         ""},
        {"MemoryWithUnknownUnit",
         {"--delivery-memory", "64X", "4000"},
         1,
         "Invalid value for --delivery-memory: 64X\n",
         ""},
        {"MemoryUnitWithoutNumber",
         {"--delivery-memory", "M", "4000"},
         1,
         "Invalid value for --delivery-memory: M\n",
         ""},
        {"MemoryOverflowing",
         {"--delivery-memory", "99999999999G", "4000"},
         1,
         "Invalid value for --delivery-memory: 99999999999G\n",
         ""},
        {"LoginTimeoutZero",
         {"--login-timeout", "0", "4000"},
         1,
         "Invalid value for --login-timeout: 0\n",
         ""},
        {"LoginTimeoutBeyondADay",
         {"--login-timeout", "86401", "4000"},
         1,
         "Invalid value for --login-timeout: 86401\n",
         ""},
        {"KeepaliveNegative",
         {"--tcp-keepalive", "-1", "4000"},
         1,
         "Invalid value for --tcp-keepalive: -1\n",
         ""},
        {"KeepaliveBeyondTheKernels",
         {"--tcp-keepalive", "32768", "4000"},
         1,
         "Invalid value for --tcp-keepalive: 32768\n",
         ""},
        {"TlsPortNotAPort",
         {"--tls-port", "70000", "4000"},
         1,
         "Invalid value for --tls-port: 70000\n",
         ""},
        {"PortAfterOptionNotANumber", {"--max-connections", "10", "x"}, 1, "Invalid port: x\n", ""},
        // A port without a number in front, or out of range, is named as read.
        {"PortEmpty", {""}, 1, "Invalid port: \n", ""},
        {"PortBlank", {" "}, 1, "Invalid port:  \n", ""},
        {"PortLetters", {"abc"}, 1, "Invalid port: abc\n", ""},
        {"PortPlusAlone", {"+"}, 1, "Invalid port: +\n", ""},
        {"PortMinusAlone", {"-"}, 1, "Invalid port: -\n", ""},
        {"PortSignThenLetter", {" +x4000"}, 1, "Invalid port:  +x4000\n", ""},
        {"PortZero", {"0"}, 1, "Invalid port: 0\n", ""},
        {"PortMinusOne", {"-1"}, 1, "Invalid port: -1\n", ""},
        {"PortNegative", {"-4000"}, 1, "Invalid port: -4000\n", ""},
        {"PortOneTooHigh", {"65536"}, 1, "Invalid port: 65536\n", ""},
        {"PortTooHigh", {"70000"}, 1, "Invalid port: 70000\n", ""},
        {"PortOverflowing",
         {"99999999999999999999"},
         1,
         "Invalid port: 99999999999999999999\n",
         ""},
        {"PortInHex", {"0x1F90"}, 1, "Invalid port: 0x1F90\n", ""},
        // 192.0.2.1 is a documentation address that no host of ours has, so
        // the bind fails without anything being sent anywhere. The last line
        // is the fixed text; the line before it names the call, the address
        // and port, and the reason.
        {"ListenAddressNotOfThisHost",
         {"--listen", "192.0.2.1", "4000"},
         1,
         std::string("bind to 192.0.2.1 port 4000: ") + std::strerror(EADDRNOTAVAIL) +
             "\nCould not listen on port 4000\n",
         ""},
        // Help and version go to standard output, wherever they stand.
        {"LongHelp", {"--help"}, 0, "", USAGE},
        {"ShortHelp", {"-h"}, 0, "", USAGE},
        {"HelpAmongOptions", {"--listen", "127.0.0.1", "--help", "4000"}, 0, "", USAGE},
        {"Version", {"--version"}, 0, "", std::string("chathub ") + CHATHUB_VERSION + "\n"},
    };
}

class EndingCommandLineTest : public testing::TestWithParam<EndingCommandLine> {};

TEST_P(EndingCommandLineTest, EndsAtOnceWithItsStatusAndText) {
    const EndingCommandLine& c = GetParam();
    auto chathub = start_chathub(c.args);
    EXPECT_EQ(chathub->wait_exit(EXIT_TIMEOUT), c.status);
    EXPECT_EQ(chathub->stderr_text(), c.err);
    EXPECT_EQ(chathub->stdout_text().rfind(c.out_start, 0), 0u) << chathub->stdout_text();
    if (c.status != 0) {
        EXPECT_EQ(chathub->stdout_text(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(StartupTest, EndingCommandLineTest,
                         testing::ValuesIn(ending_command_lines()),
                         [](const testing::TestParamInfo<EndingCommandLine>& info) {
                             return std::string(info.param.name);
                         });

TEST(StartupTest, ServerWithEveryOptionSetServes) {
    ChathubProcess chathub({}, "",
                           {"--max-connections", "50", "--max-connections-per-address=20",
                            "--delivery-memory", "64M", "--"});
    auto alice = sender_in(chathub.port(), "alice", "lobby");
    EXPECT_TRUE(alice);
}

// A chathub started with args, where "%d" stands for a free port, once it
// accepts on 127.0.0.1; *port is that port.
std::unique_ptr<ChildProcess> serving_chathub(const std::vector<std::string>& args, int* port) {
    std::unique_ptr<ChildProcess> chathub;
    test_support::on_free_port([&](int free) {
        *port = free;
        std::vector<std::string> argv;
        for (const std::string& arg : args)
            argv.push_back(arg == "%d" ? port_argument(arg, free) : arg);
        chathub = start_chathub(argv);
        const auto deadline = test_support::Clock::now() + START_TIMEOUT;
        while (chathub->running() && test_support::Clock::now() < deadline) {
            const int fd = test_support::connect_raw(free);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        // Lost the port to someone else between the check and the bind.
        chathub->wait_exit(EXIT_TIMEOUT);
        return chathub->stderr_text().find("Could not listen") == std::string::npos;
    });
    return chathub;
}

// Options take effect wherever they stand, and sizes take their unit in
// either case: a cap of one connection given after the port turns the
// second away.
TEST(StartupTest, OptionsAfterThePortTakeEffect) {
    const std::vector<std::vector<std::string>> command_lines = {
        {"%d", "--max-connections", "1"},
        {"--delivery-memory", "512m", "%d", "--max-connections=1", "--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1", "%d", "--delivery-memory", "1g", "--max-connections", "1"},
    };
    for (const std::vector<std::string>& args : command_lines) {
        SCOPED_TRACE(testing::PrintToString(args));
        int port = 0;
        auto chathub = serving_chathub(args, &port);
        ASSERT_TRUE(chathub->running()) << chathub->stderr_text();
        // The probe that saw the port open holds the one place until its
        // worker has seen it go.
        std::unique_ptr<Connection> alice;
        for (int attempt = 0; attempt < 1000 && !alice; ++attempt) {
            alice = test_support::connect_to(port);
            const std::optional<Message> reply =
                alice ? test_support::request(*alice, Message("slogin", "alice")) : std::nullopt;
            if (!reply || reply->tag != "ok") alice.reset();
            if (!alice) std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_TRUE(alice);
        auto bob = test_support::connect_to(port);
        ASSERT_TRUE(bob);
        Message reply;
        ASSERT_TRUE(bob->receive(reply));
        EXPECT_EQ(reply.tag, "err");
        EXPECT_EQ(reply.payload, "too many connections");
        EXPECT_EQ(chathub->stderr_text(), "");
    }
}

TEST(StartupTest, PortIsTheNumberInFrontOfTheArgument) {
    for (const std::string format : {"%d", " %d", "\t+%d", "%dabc", " +%dabc", "0%d"}) {
        SCOPED_TRACE("'" + format + "'");
        bool served = false;
        test_support::on_free_port([&](int port) {
            auto chathub = start_chathub({port_argument(format, port)});
            const auto deadline = test_support::Clock::now() + START_TIMEOUT;
            while (chathub->running() && test_support::Clock::now() < deadline) {
                const int fd = test_support::connect_raw(port);
                if (fd >= 0) {
                    close(fd);
                    auto connection = logged_in(port, "slogin", "alice");
                    served = connection != nullptr;
                    return true;
                }
                std::this_thread::sleep_for(milliseconds(10));
            }
            // Lost the port to someone else between the check and the bind.
            chathub->wait_exit(EXIT_TIMEOUT);
            return chathub->stderr_text().find("Could not listen") == std::string::npos;
        });
        EXPECT_TRUE(served);
    }
}

// The last line is the fixed text with the number read; the line before it
// names the call that failed, the address and port, and the reason.
TEST(StartupTest, PortInUseIsReportedWithTheNumberRead) {
    ChathubProcess first;
    const std::string port = std::to_string(first.port());
    auto second = start_chathub({" +" + port + "xyz"});
    EXPECT_EQ(second->wait_exit(EXIT_TIMEOUT), 1);
    EXPECT_EQ(second->stderr_text(), "bind to 0.0.0.0 port " + port + ": " +
                                         std::strerror(EADDRINUSE) + "\nCould not listen on port " +
                                         port + "\n");
    EXPECT_TRUE(first.process().running());
}

// A client that logs in over host (127.0.0.1 or ::1) and is answered.
bool served_over(const std::string& host, int port) {
    Connection connection;
    connection.connect(host, port);
    if (!connection.is_open()) return false;
    test_support::set_receive_timeout(connection.descriptor(), milliseconds(10000));
    const std::optional<Message> reply =
        test_support::request(connection, Message("slogin", "alice"));
    return reply && reply->tag == "ok";
}

// Which loopback addresses a server started with these arguments serves:
// every address by default, only the ones given with --listen otherwise.
TEST(StartupTest, ListensOnEveryAddressOrOnlyOnThoseGiven) {
    const bool ipv6 = test_support::has_ipv6_loopback();
    struct Case {
        std::vector<std::string> listen;
        bool over_ipv4;
        bool over_ipv6;
    };
    std::vector<Case> cases{{{}, true, ipv6}, {{"127.0.0.1"}, true, false}};
    if (ipv6) {
        cases.push_back({{"::1"}, false, true});
        cases.push_back({{"::1", "127.0.0.1"}, true, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.listen));
        std::vector<std::string> args;
        for (const std::string& address : c.listen) {
            args.push_back("--listen");
            args.push_back(address);
        }
        int port = 0;
        std::unique_ptr<ChildProcess> chathub;
        test_support::on_free_port([&](int free) {
            port = free;
            std::vector<std::string> argv = args;
            argv.push_back(std::to_string(port));
            chathub = start_chathub(argv);
            // Up once the port is bound: a refused connect on a served
            // address means it is not listening yet.
            const std::string probe = c.over_ipv4 ? "127.0.0.1" : "::1";
            const auto deadline = test_support::Clock::now() + START_TIMEOUT;
            while (chathub->running() && test_support::Clock::now() < deadline) {
                Connection connection;
                connection.connect(probe, port);
                if (connection.is_open()) return true;
                std::this_thread::sleep_for(milliseconds(10));
            }
            chathub->wait_exit(EXIT_TIMEOUT);
            return chathub->stderr_text().find("Could not listen") == std::string::npos;
        });
        ASSERT_TRUE(chathub->running()) << chathub->stderr_text();
        EXPECT_EQ(served_over("127.0.0.1", port), c.over_ipv4);
        if (ipv6) {
            EXPECT_EQ(served_over("::1", port), c.over_ipv6);
        }
        EXPECT_EQ(chathub->stderr_text(), "");
    }
    if (!ipv6) GTEST_SKIP() << "no IPv6 loopback on this host: only 127.0.0.1 was tried";
}

TEST(StartupTest, OpenFileLimitIsRaisedToTheHardLimit) {
    rlimit current;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
    const rlim_t hard = std::min<rlim_t>(current.rlim_max, 512);
    if (hard <= 64) GTEST_SKIP() << "hard open-file limit is only " << hard;
    ChildProcess::Options options;
    options.before_exec = [hard] {
        const rlimit lowered{64, hard};
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) _exit(99);
    };
    ChathubProcess chathub(options);
    EXPECT_EQ(test_support::soft_open_file_limit(chathub.process().pid()), static_cast<long>(hard));
}

// Modelled on the classic descriptor-exhaustion test: connections that never
// log in fill the server's descriptor table, so accepting fails for as long
// as they stay. That takes a cap on connections set above what the limit
// allows (the default cap keeps accept clear of it). The server must say so
// now and then, keep its other connections, and serve again once they are
// gone.
TEST(StartupTest, ServerLivesThroughDescriptorExhaustion) {
    constexpr rlim_t LIMIT = 48;  // soft and hard, so that the server cannot raise it
    constexpr int HELD = LIMIT + 16;
    ChildProcess::Options options;
    options.before_exec = [] {
        const rlimit lowered{LIMIT, LIMIT};
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) _exit(99);
    };
    ChathubProcess chathub(options, "", {"--max-connections", std::to_string(HELD * 2)});
    ChildProcess& process = chathub.process();
    auto early = sender_in(chathub.port(), "early", "lobby");
    ASSERT_TRUE(early);

    std::vector<int> held;
    for (int i = 0; i < HELD; ++i) {
        const int fd = test_support::connect_raw(chathub.port());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    ASSERT_TRUE(process.wait_for_stderr("Accept error: Too many open files\n", milliseconds(10000)))
        << process.stderr_text();
    // Each report names the listening socket (IPv4 or IPv6) before today's
    // line.
    const std::string named = " port " + std::to_string(chathub.port()) +
                              ": Too many open files\nAccept error: Too many open files\n";
    EXPECT_EQ(process.stderr_text().rfind("accept on ", 0), 0u) << process.stderr_text();
    EXPECT_NE(process.stderr_text().find(named), std::string::npos) << process.stderr_text();
    const auto exhausted_since = test_support::Clock::now();
    std::this_thread::sleep_for(milliseconds(2500));
    ASSERT_TRUE(process.running());
    const std::string report = process.stderr_text();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             test_support::Clock::now() - exhausted_since)
                             .count();
    // About one line a second while it lasts, not one per failed call.
    EXPECT_LE(count_of(report, "Accept error: "), static_cast<std::size_t>(seconds + 2)) << report;
    EXPECT_EQ(count_of(report, "Accept error: "), count_of(report, "accept on ")) << report;
    EXPECT_EQ(2 * count_of(report, "Accept error: "), count_of(report, "\n")) << report;
    // A connection served before keeps being served.
    EXPECT_EQ(ask(*early, "sendall", "still here"), "ok:message sent");

    for (const int fd : held) close(fd);
    auto late = sender_in(chathub.port(), "late", "lobby");
    EXPECT_TRUE(late);
    EXPECT_TRUE(process.running());
    EXPECT_EQ(process.stdout_text(), "");
    EXPECT_EQ(test_support::fault_report(process.stderr_text()), "");
}

}  // namespace
}  // namespace chathub_test
