// The cap on connections: under a low descriptor limit, idle connections up
// to the cap and beyond must never lock other clients out. A client past the
// cap is told at once and closed; once places free, clients are served
// again; and accept never fails for lack of descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault_fixture.h"
#include "resource_limits.h"

namespace fault_test {
namespace {

using test_support::ChildProcess;

// Soft and hard, so that the server cannot raise it.
constexpr rlim_t DESCRIPTOR_LIMIT = 64;
constexpr std::size_t DEFAULT_CAP = DESCRIPTOR_LIMIT - RESOURCE_RESERVE;

class ConnectionCapTest : public FaultTest {
  protected:
    ChildProcess::Options child_options() override {
        ChildProcess::Options options;
        options.before_exec = [] {
            const rlimit lowered{DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT};
            if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) _exit(99);
        };
        return options;
    }
};

constexpr int PER_ADDRESS = 3;

class AddressCapTest : public FaultTest {
  protected:
    std::vector<std::string> server_options() override {
        return {"--max-connections-per-address", std::to_string(PER_ADDRESS)};
    }
};

// A raw connection to port from the loopback address source (such as
// "127.0.0.2"), or -1.
int connect_from(const char* source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the server has neither written to nor closed fd.
bool quiet_and_open(int fd) {
    pollfd polled{fd, POLLIN, 0};
    return poll(&polled, 1, 0) == 0;
}

class Connections {
  public:
    ~Connections() {
        for (const int fd : fds) close(fd);
    }
    std::vector<int> fds;
};

TEST_F(ConnectionCapTest, IdleConnectionsPastTheCapLockNobodyOut) {
    // Beyond the cap and beyond the server's descriptor limit.
    constexpr std::size_t OPENED = DESCRIPTOR_LIMIT + 16;
    Connections idle;
    for (std::size_t i = 0; i < OPENED; ++i) {
        const int fd = test_support::connect_raw(port());
        ASSERT_GE(fd, 0);
        idle.fds.push_back(fd);
    }
    // Those past the cap are told, and closed...
    for (std::size_t i = DEFAULT_CAP; i < OPENED; ++i) {
        EXPECT_EQ(chathub_test::read_until_closed(idle.fds[i]), "err:too many connections\n")
            << "connection " << i;
    }
    // ...and those within it admitted (accepted in order, so before the
    // refusals): the server has written nothing to them.
    for (std::size_t i = 0; i < DEFAULT_CAP; ++i) EXPECT_TRUE(quiet_and_open(idle.fds[i])) << i;
    while (idle.fds.size() > DEFAULT_CAP) {
        close(idle.fds.back());
        idle.fds.pop_back();
    }

    // A client that logs in meanwhile is told at once, never left hanging.
    for (int i = 0; i < 5; ++i) {
        const int fd = test_support::connect_raw(port());
        ASSERT_GE(fd, 0);
        const std::string login = "slogin:late\n";
        send(fd, login.data(), login.size(), MSG_NOSIGNAL);
        EXPECT_EQ(chathub_test::read_until_closed(fd), "err:too many connections\n")
            << "client " << i;
        close(fd);
    }

    // Places freed are taken again.
    for (int i = 0; i < 5; ++i) {
        close(idle.fds.back());
        idle.fds.pop_back();
    }
    std::unique_ptr<Connection> served;
    const auto deadline = test_support::Clock::now() + RELEASE_TIMEOUT;
    while (!served && test_support::Clock::now() < deadline) {
        auto connection = test_support::connect_to(port());
        ASSERT_TRUE(connection);
        const auto reply = test_support::request(*connection, Message("slogin", "alice"));
        ASSERT_TRUE(reply);
        if (reply->tag == "ok") served = std::move(connection);
    }
    ASSERT_TRUE(served) << "no place came free";
    EXPECT_EQ(test_support::request(*served, Message("join", "lobby"))->payload,
              "joined room lobby");

    EXPECT_EQ(process().stderr_text().find("Accept error"), std::string::npos)
        << process().stderr_text();
}

TEST_F(AddressCapTest, CapPerAddressTurnsAwayOnlyThatAddress) {
    Connections held;
    for (int i = 0; i < PER_ADDRESS; ++i) {
        const int fd = connect_from("127.0.0.1", port());
        ASSERT_GE(fd, 0);
        held.fds.push_back(fd);
    }
    const int refused = connect_from("127.0.0.1", port());
    ASSERT_GE(refused, 0);
    EXPECT_EQ(chathub_test::read_until_closed(refused),
              "err:too many connections from your address\n");
    close(refused);
    for (const int fd : held.fds) EXPECT_TRUE(quiet_and_open(fd));

    // Another address is served meanwhile...
    const int other = connect_from("127.0.0.2", port());
    ASSERT_GE(other, 0);
    Connection from_other(other, CLIENT_LINE_LIMIT);
    test_support::set_receive_timeout(other, test_support::RECEIVE_TIMEOUT);
    EXPECT_EQ(test_support::request(from_other, Message("slogin", "bob"))->payload,
              "logged in as bob");

    // ...and the first one again once one of its places is free.
    close(held.fds.back());
    held.fds.pop_back();
    bool served = false;
    const auto deadline = test_support::Clock::now() + RELEASE_TIMEOUT;
    while (!served && test_support::Clock::now() < deadline) {
        const int fd = connect_from("127.0.0.1", port());
        ASSERT_GE(fd, 0);
        Connection connection(fd, CLIENT_LINE_LIMIT);
        test_support::set_receive_timeout(fd, test_support::RECEIVE_TIMEOUT);
        const auto reply = test_support::request(connection, Message("slogin", "carol"));
        served = reply && reply->payload == "logged in as carol";
    }
    EXPECT_TRUE(served);
}

}  // namespace
}  // namespace fault_test
