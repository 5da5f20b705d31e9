// The accept loop in-process, with calls that fail where real failures are
// rare: accepts that fail for a while or for good, workers that cannot be
// started for want of a thread or of memory, and a turn-away reply that
// cannot be written. The server lives through each passing failure, says so
// at most once a second, and ends with status 1 on a lasting one.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"
#include "connection.h"
#include "deadline.h"
#include "server.h"
#include "test_support.h"

namespace {

// What the calls below make fail, set by each test before its server
// accepts (and read on the accepting thread).
std::atomic<int> g_accept_errno{0};     // 0: accept as ever
std::atomic<int> g_accept_failures{0};  // accepts left to fail (-1: all)
std::atomic<bool> g_refuse_threads{false};
std::atomic<bool> g_refuse_memory{false};
std::atomic<bool> g_refuse_sends{false};
std::atomic<int> g_refused{0};  // thread starts or allocations refused

int faulty_accept(int fd, sockaddr* address, socklen_t* length) {
    const int error = g_accept_errno;
    if (error != 0) {
        // Several accepting threads may call at once: each failure is
        // counted once.
        int left = g_accept_failures;
        while (left > 0 && !g_accept_failures.compare_exchange_weak(left, left - 1)) {
        }
        if (left != 0) {
            errno = error;
            return -1;
        }
    }
    return SystemCalls::real().accept(fd, address, length);
}

ssize_t faulty_send(int fd, const void* data, std::size_t size, int flags) {
    if (g_refuse_sends) {
        errno = ENOBUFS;
        return -1;
    }
    return SystemCalls::real().send(fd, data, size, flags);
}

int faulty_start_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*),
                        void* arg) {
    if (g_refuse_threads) {
        ++g_refused;
        return EAGAIN;
    }
    return SystemCalls::real().start_thread(thread, attr, run, arg);
}

void* faulty_allocate(std::size_t bytes) {
    if (g_refuse_memory) {
        ++g_refused;
        return nullptr;
    }
    return SystemCalls::real().allocate(bytes);
}

const SystemCalls FAULTY{faulty_accept, faulty_send, faulty_start_thread, faulty_allocate};

// A server with the faulty calls, accepting on threads of its own for the
// rest of the process, on 127.0.0.1 unless the options name addresses; its
// port.
int start_faulty_server(ServerOptions options = ServerOptions()) {
    if (options.listen_addresses.empty()) options.listen_addresses = {"127.0.0.1"};
    for (int attempt = 0; attempt < 20; ++attempt) {
        options.port = test_support::pick_free_port();
        Server* server = new Server(options, FAULTY);  // lives as long as the process
        if (!server->start_listening()) {
            delete server;
            continue;
        }
        std::thread([server] { server->serve_forever(); }).detach();
        return options.port;
    }
    return -1;
}

// How many times line is repeated in report, which holds nothing else.
std::size_t repeats(const std::string& report, const std::string& line) {
    std::size_t count = 0;
    std::size_t at = 0;
    for (; report.compare(at, line.size(), line) == 0; at += line.size()) ++count;
    return at == report.size() ? count : 0;
}

struct WorkerFault {
    const char* name;
    std::atomic<bool>* refuse;
    const char* reason;  // what the report says
};

const WorkerFault WORKER_FAULTS[] = {
    {"NoThread", &g_refuse_threads, "Resource temporarily unavailable"},
    {"NoMemoryForTheRecord", &g_refuse_memory, "Cannot allocate memory"},
};

void PrintTo(const WorkerFault& fault, std::ostream* out) { *out << fault.name; }

class WorkerFaultTest : public testing::TestWithParam<WorkerFault> {};

// Every connection whose worker cannot be started is closed as it came,
// with nothing written; the reason is told at most once a second, and once
// workers can be started again the server serves.
TEST_P(WorkerFaultTest, IsReportedOnceASecondAndTheServerGoesOn) {
    constexpr int CONNECTIONS = 200;
    const WorkerFault& fault = GetParam();
    g_refused = 0;
    *fault.refuse = true;
    testing::internal::CaptureStderr();
    const int port = start_faulty_server();
    ASSERT_GE(port, 0);
    const auto start = test_support::Clock::now();
    for (int i = 0; i < CONNECTIONS; ++i) {
        const int fd = test_support::connect_raw(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(chathub_test::read_until_closed(fd), "") << "connection " << i;
        close(fd);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(test_support::Clock::now() - start)
            .count();
    EXPECT_EQ(g_refused, CONNECTIONS);

    *fault.refuse = false;
    EXPECT_TRUE(chathub_test::sender_in(port, "alice", "lobby"));

    const std::string report = testing::internal::GetCapturedStderr();
    const std::size_t lines =
        repeats(report, std::string("Couldn't create client thread? (") + fault.reason + ")\n");
    EXPECT_GE(lines, 1u) << report;
    EXPECT_LE(lines, static_cast<std::size_t>(seconds + 1)) << report;
}

INSTANTIATE_TEST_SUITE_P(Faults, WorkerFaultTest, testing::ValuesIn(WORKER_FAULTS),
                         [](const testing::TestParamInfo<WorkerFault>& info) {
                             return std::string(info.param.name);
                         });

// An accept that fails for lack of descriptors is reported, once for a
// burst, and accepting goes on: the client waiting meanwhile is served.
TEST(AcceptLoopTest, PassingAcceptFailuresAreReportedAndTheClientWaitingIsServed) {
    testing::internal::CaptureStderr();
    g_accept_failures = 3;
    g_accept_errno = EMFILE;
    const int port = start_faulty_server();
    ASSERT_GE(port, 0);
    EXPECT_TRUE(chathub_test::sender_in(port, "alice", "lobby"));
    EXPECT_EQ(g_accept_failures, 0);
    g_accept_errno = 0;
    const std::string reason = std::strerror(EMFILE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "accept on 127.0.0.1 port " +
                                                          std::to_string(port) + ": " + reason +
                                                          "\nAccept error: " + reason + "\n");
}

// One accepting thread for a single core, two from two cores on, and one
// more for every four cores past eight, up to the most there may be.
TEST(AcceptLoopTest, AcceptingThreadsGrowWithTheCores) {
    const struct {
        std::size_t cores;
        int threads;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {4, 2}, {8, 2}, {12, 3}, {15, 3}, {16, 4}, {64, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(Server::accept_threads_for_cores(c.cores), c.threads) << c.cores << " cores";
    }
}

// Logs in as name at host:port; true on the server's "ok" within a few
// seconds.
// Empty when name logged in at host; else what went wrong.
std::string login_failure_at(const std::string& host, int port, const std::string& name) {
    Connection connection;
    connection.connect(host, port);
    if (!connection.is_open()) return "connect to " + host + ": " + connection.failure_text();
    connection.set_receive_deadline(Deadline::after(std::chrono::seconds(10)));
    if (!connection.send(Message("slogin", name))) return "login: " + connection.failure_text();
    Message reply;
    if (!connection.receive(reply)) return "reply: " + connection.failure_text();
    if (reply.tag != "ok" || reply.payload != "logged in as " + name) {
        return "reply " + reply.tag + ":" + reply.payload;
    }
    return "";
}

// Several accepting threads waiting on the same sockets at once, each of
// two listening sockets where the host has IPv6: every one of a burst of
// clients at a time on each is served, none lost between the threads.
TEST(AcceptLoopTest, SeveralAcceptingThreadsServeEveryClientOfEverySocket) {
    std::vector<std::string> hosts = {"127.0.0.1"};
    if (test_support::has_ipv6_loopback()) hosts.push_back("::1");
    ServerOptions options;
    options.listen_addresses = hosts;
    options.accept_threads = 3;
    const int port = start_faulty_server(options);
    ASSERT_GE(port, 0);
    constexpr int CLIENTS = 8;
    constexpr int LOGINS_EACH = 40;
    std::atomic<int> served{0};
    std::vector<std::string> failures(CLIENTS);  // each client's first
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < LOGINS_EACH; ++i) {
                const std::string& host = hosts[(c + i) % hosts.size()];
                const std::string failure =
                    login_failure_at(host, port, "u" + std::to_string(c) + "x" + std::to_string(i));
                if (failure.empty()) {
                    ++served;
                } else if (failures[c].empty()) {
                    failures[c] = failure;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(served, CLIENTS * LOGINS_EACH) << testing::PrintToString(failures);
}

// A failure that no retry can cure, on a socket that is listening, ends the
// process with status 1 after naming the socket and the reason.
TEST(AcceptLoopDeathTest, LastingAcceptFailureEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int error : {EINVAL, EBADF, ENOTSOCK}) {
        SCOPED_TRACE(std::strerror(error));
        ServerOptions options;
        options.listen_addresses = {"127.0.0.1"};
        std::unique_ptr<Server> server;
        test_support::on_free_port([&](int port) {
            options.port = port;
            server = std::make_unique<Server>(options, FAULTY);
            return server->start_listening();
        });
        ASSERT_NE(server, nullptr);
        g_accept_failures = -1;
        g_accept_errno = error;
        const std::string reason = std::strerror(error);
        EXPECT_EXIT(server->serve_forever(), testing::ExitedWithCode(1),
                    // The child picks a port of its own (it runs the test again).
                    "^accept on 127\\.0\\.0\\.1 port [0-9]+: " + reason +
                        "\nAccept error: " + reason + "\n$");
        g_accept_errno = 0;
    }
}

TEST(AcceptLoopDeathTest, AServerThatNeverListenedEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Server server(test_support::pick_free_port());
    EXPECT_EXIT(server.serve_forever(), testing::ExitedWithCode(1),
                "^Accept error: Bad file descriptor\n$");
}

// A connection past the cap whose turn-away reply cannot be written is
// closed all the same, its place was never taken, and the server serves.
TEST(AcceptLoopTest, ATurnAwayThatCannotBeWrittenStillClosesTheConnection) {
    ServerOptions options;
    options.max_connections = 1;
    const int port = start_faulty_server(options);
    ASSERT_GE(port, 0);
    auto held = chathub_test::sender_in(port, "alice", "lobby");
    ASSERT_TRUE(held);
    g_refuse_sends = true;
    const int fd = test_support::connect_raw(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(chathub_test::read_until_closed(fd), "");
    close(fd);
    g_refuse_sends = false;
    const int told = test_support::connect_raw(port);
    ASSERT_GE(told, 0);
    EXPECT_EQ(chathub_test::read_until_closed(told), "err:too many connections\n");
    close(told);
    held.reset();
    // The place of the one that was served comes back once it has gone.
    std::string answer;
    for (int i = 0; i < 100; ++i) {
        const int next = test_support::connect_raw(port);
        ASSERT_GE(next, 0);
        const std::string lines = "slogin:bob\nquit:\n";
        ASSERT_EQ(send(next, lines.data(), lines.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(lines.size()));
        answer = chathub_test::read_until_closed(next);
        close(next);
        if (answer != "err:too many connections\n") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(answer, "ok:logged in as bob\nok:bye!\n");
}

}  // namespace
