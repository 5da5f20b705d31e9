// TCP keepalive on every accepted connection, so that a peer that vanished
// without a word (a crashed host, a cut cable) does not hold its place and
// its thread for ever: the accepted sockets of an in-process server, found
// by their peer's address, carry the options --tcp-keepalive asks for.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "chathub_fixture.h"
#include "listener.h"
#include "server.h"
#include "test_support.h"

namespace {

struct KeepaliveCase {
    const char* name;
    int option;    // ServerOptions::tcp_keepalive_seconds (-1: the default)
    int idle;      // expected TCP_KEEPIDLE; 0: keepalive off
    int interval;  // expected TCP_KEEPINTVL
};

const KeepaliveCase KEEPALIVE_CASES[] = {
    {"Default", -1, DEFAULT_KEEPALIVE_SECONDS, DEFAULT_KEEPALIVE_SECONDS / 4},
    {"Given", 20, 20, 5},
    {"Short", 2, 2, 1},
    {"Off", 0, 0, 0},
};

void PrintTo(const KeepaliveCase& c, std::ostream* out) { *out << c.name; }

// The descriptor of this process whose peer is the socket client, or -1.
int server_side_of(int client) {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int found = -1;
    while (dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == client) continue;
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) continue;
        if (peer_length == length && std::memcmp(&peer, &local, length) == 0) {
            found = fd;
            break;
        }
    }
    closedir(fds);
    return found;
}

int option_of(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof(value);
    if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
    return value;
}

class KeepaliveTest : public testing::TestWithParam<KeepaliveCase> {};

TEST_P(KeepaliveTest, AcceptedConnectionsCarryTheKeepaliveAskedFor) {
    const KeepaliveCase& c = GetParam();
    ServerOptions options;
    options.listen_addresses = {"127.0.0.1"};
    options.tcp_keepalive_seconds = c.option;
    Server* server = nullptr;
    const int port = test_support::on_free_port([&](int free) {
        options.port = free;
        server = new Server(options);  // lives as long as the process
        if (server->start_listening()) return true;
        delete server;
        return false;
    });
    ASSERT_GT(port, 0);
    std::thread([server] { server->serve_forever(); }).detach();

    // Logged in, so that the server has accepted it and its worker runs.
    auto client = chathub_test::sender_in(port, "alice", "lobby");
    ASSERT_TRUE(client);
    const int accepted = server_side_of(client->descriptor());
    ASSERT_GE(accepted, 0) << "the server's side of the connection was not found";
    EXPECT_EQ(option_of(accepted, SOL_SOCKET, SO_KEEPALIVE), c.idle > 0 ? 1 : 0);
    if (c.idle > 0) {
        EXPECT_EQ(option_of(accepted, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
        EXPECT_EQ(option_of(accepted, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
        EXPECT_EQ(option_of(accepted, IPPROTO_TCP, TCP_KEEPCNT), KEEPALIVE_PROBES);
    }
}

INSTANTIATE_TEST_SUITE_P(Keepalive, KeepaliveTest, testing::ValuesIn(KEEPALIVE_CASES),
                         [](const testing::TestParamInfo<KeepaliveCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
