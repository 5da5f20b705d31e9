// The caps on connections: under a low descriptor limit, idle connections up
// to the cap and beyond must never lock other clients out. A client past the
// cap is told at once and closed; once places free, clients are served
// again; and accept never fails for lack of descriptors. One address, be it
// an IPv4 address, an IPv6 /64 or the host's loopback, cannot take more
// than its own share, by default too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection_limiter.h"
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

// A raw connection to destination:port (numeric addresses of one family)
// from the address source, or -1.
int connect_from(const char* source, int port, const char* destination = "127.0.0.1") {
    sockaddr_storage local{};
    sockaddr_storage server{};
    socklen_t length = 0;
    auto& local4 = reinterpret_cast<sockaddr_in&>(local);
    auto& server4 = reinterpret_cast<sockaddr_in&>(server);
    auto& local6 = reinterpret_cast<sockaddr_in6&>(local);
    auto& server6 = reinterpret_cast<sockaddr_in6&>(server);
    if (inet_pton(AF_INET, source, &local4.sin_addr) == 1 &&
        inet_pton(AF_INET, destination, &server4.sin_addr) == 1) {
        local4.sin_family = server4.sin_family = AF_INET;
        server4.sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, source, &local6.sin6_addr) == 1 &&
               inet_pton(AF_INET6, destination, &server6.sin6_addr) == 1) {
        local6.sin6_family = server6.sin6_family = AF_INET6;
        server6.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        ADD_FAILURE() << "not two addresses of one family: " << source << ", " << destination;
        return -1;
    }
    const int fd = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), length) != 0) {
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

// Opens count connections to destination:port from source into *held.
void hold_from(Connections* held, const char* source, int count, int port,
               const char* destination = "127.0.0.1") {
    for (int i = 0; i < count; ++i) {
        const int fd = connect_from(source, port, destination);
        ASSERT_GE(fd, 0) << source;
        held->fds.push_back(fd);
    }
}

void expect_turned_away(const char* source, int port, const char* destination = "127.0.0.1") {
    const int fd = connect_from(source, port, destination);
    ASSERT_GE(fd, 0) << source;
    EXPECT_EQ(chathub_test::read_until_closed(fd), "err:too many connections from your address\n")
        << source;
    close(fd);
}

void expect_served(const char* source, int port, const char* destination = "127.0.0.1") {
    const int fd = connect_from(source, port, destination);
    ASSERT_GE(fd, 0) << source;
    Connection connection(fd, CLIENT_LINE_LIMIT);
    test_support::set_receive_timeout(fd, test_support::RECEIVE_TIMEOUT);
    const auto reply = test_support::request(connection, Message("slogin", "bob"));
    ASSERT_TRUE(reply) << source;
    EXPECT_EQ(reply->payload, "logged in as bob") << source;
}

// A cap given on the command line covers the host's own connections, all of
// its loopback addresses together.
TEST_F(AddressCapTest, CapPerAddressCountsEveryLoopbackAddressAsOne) {
    Connections held;
    hold_from(&held, "127.0.0.1", PER_ADDRESS, port());
    expect_turned_away("127.0.0.1", port());
    expect_turned_away("127.0.0.2", port());
    if (test_support::has_ipv6_loopback()) expect_turned_away("::1", port(), "::1");
    for (const int fd : held.fds) EXPECT_TRUE(quiet_and_open(fd));

    // The host is served again once one of its places is free.
    close(held.fds.back());
    held.fds.pop_back();
    bool served = false;
    const auto deadline = test_support::Clock::now() + RELEASE_TIMEOUT;
    while (!served && test_support::Clock::now() < deadline) {
        const int fd = connect_from("127.0.0.2", port());
        ASSERT_GE(fd, 0);
        Connection connection(fd, CLIENT_LINE_LIMIT);
        test_support::set_receive_timeout(fd, test_support::RECEIVE_TIMEOUT);
        const auto reply = test_support::request(connection, Message("slogin", "carol"));
        served = reply && reply->payload == "logged in as carol";
    }
    EXPECT_TRUE(served);
}

// Addresses other than loopback, on loopback all the same: a network
// namespace of the test's own (root only), whose loopback device also
// carries documentation addresses, so that clients can come from addresses
// that are not the host's own without any traffic leaving it.
class PrivateNetworkTest : public FaultTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
        if (unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
        }
        for (const char* command :
             {"ip link set lo up", "ip addr add 192.0.2.1/32 dev lo",
              "ip addr add 192.0.2.2/32 dev lo", "ip -6 addr add 2001:db8:0:1::1/128 dev lo nodad",
              "ip -6 addr add 2001:db8:0:1::2/128 dev lo nodad",
              "ip -6 addr add 2001:db8:0:2::1/128 dev lo nodad"}) {
            const std::string quiet = std::string(command) + " 2>/dev/null";
            if (std::system(quiet.c_str()) != 0) GTEST_SKIP() << "could not run: " << command;
        }
        m_started = true;
        FaultTest::SetUp();
    }
    void TearDown() override {
        if (m_started) FaultTest::TearDown();
    }

  private:
    bool m_started = false;
};

// With no option given, one address can take only its default share.
TEST_F(PrivateNetworkTest, DefaultCapLocksNobodyElseOut) {
    Connections held;
    hold_from(&held, "192.0.2.1", DEFAULT_MAX_PER_ADDRESS, port());
    expect_turned_away("192.0.2.1", port());
    for (const int fd : held.fds) EXPECT_TRUE(quiet_and_open(fd));
    expect_served("192.0.2.2", port());
    // The host's own connections have no default cap: past the share of
    // any other address, it is still served.
    Connections local;
    hold_from(&local, "127.0.0.1", DEFAULT_MAX_PER_ADDRESS, port());
    expect_served("127.0.0.2", port());
    for (const int fd : local.fds) EXPECT_TRUE(quiet_and_open(fd));
}

class PrivateNetworkCapTest : public PrivateNetworkTest {
  protected:
    std::vector<std::string> server_options() override {
        return {"--max-connections-per-address", std::to_string(PER_ADDRESS)};
    }
};

// An IPv6 client is its /64: all of it shares one cap, and the next /64 has
// a cap of its own.
TEST_F(PrivateNetworkCapTest, OneIPv6NetworkIsOneAddress) {
    Connections held;
    hold_from(&held, "2001:db8:0:1::1", PER_ADDRESS - 1, port(), "::1");
    hold_from(&held, "2001:db8:0:1::2", 1, port(), "::1");
    expect_turned_away("2001:db8:0:1::2", port(), "::1");
    expect_turned_away("2001:db8:0:1::1", port(), "::1");
    for (const int fd : held.fds) EXPECT_TRUE(quiet_and_open(fd));
    expect_served("2001:db8:0:2::1", port(), "::1");
    expect_served("192.0.2.1", port());
}

}  // namespace
}  // namespace fault_test
