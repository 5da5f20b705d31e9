/*
 * Exercises open_listenfds and open_clientfd on loopback addresses, with real listeners and
 * connections. Most tests first let listen_on_free_port fill a Listeners, which holds the port as
 * text and closes its descriptors when it is destroyed. They then compare what describe_local
 * reports, connect to the port, or try to open it a second time. Failed calls are judged by their
 * result and by the text they add to the failures vector.
 */
#include "socket_openers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deadline.h"
#include "socket_calls.h"
#include "socket_stream.h"
#include "test_support.h"

namespace {

// Listeners of open_listenfds on a free port, tried again on another port
// when someone took the one picked before all were bound.
struct Listeners {
    std::string port;
    std::vector<int> fds;
    // Runs on a failed ASSERT too, so a test that stops early still gives its port back. The
    // struct must not be copied, or both copies would close the same descriptors.
    ~Listeners() {
        for (const int fd : fds) close(fd);
    }
};

void listen_on_free_port(const std::vector<std::string>& addresses, Listeners* listeners) {
    // The result of open_listenfds decides whether another port is tried, and the port is stored
    // anew on each attempt, so it matches the listeners that were finally opened.
    test_support::on_free_port([&](int port) {
        listeners->port = std::to_string(port);
        std::vector<std::string> failures;
        return open_listenfds(listeners->port.c_str(), addresses, &listeners->fds, &failures);
    });
}

std::vector<std::string> local_addresses(const std::vector<int>& fds) {
    std::vector<std::string> names;
    for (const int fd : fds) names.push_back(describe_local(fd));
    return names;
}

TEST(OpenListenfdsTest, SecondListenerOnTheSamePortFailsAndTheFirstsCloseFreesIt) {
    // Held by pointer so that reset() can close the first listener in the middle of the test.
    auto listeners = std::make_unique<Listeners>();
    listen_on_free_port({"127.0.0.1"}, listeners.get());
    ASSERT_EQ(listeners->fds.size(), 1u);
    // A copy, because the port is needed after reset() has destroyed the Listeners it came from.
    const std::string port = listeners->port;
    std::vector<int> fds;
    std::vector<std::string> failures;
    EXPECT_FALSE(open_listenfds(port.c_str(), {"127.0.0.1"}, &fds, &failures));
    EXPECT_TRUE(fds.empty());
    listeners.reset();
    // SO_REUSEADDR: the port is free again at once.
    failures.clear();
    // fds was still empty after the failed call, so the loop below closes just what this call
    // opened.
    EXPECT_TRUE(open_listenfds(port.c_str(), {"127.0.0.1"}, &fds, &failures))
        << testing::PrintToString(failures);
    for (const int fd : fds) close(fd);
}

TEST(OpenClientfdTest, ConnectsToAListenerAndTheLineArrives) {
    Listeners listeners;
    listen_on_free_port({"127.0.0.1"}, &listeners);
    ASSERT_EQ(listeners.fds.size(), 1u);
    const int client = open_clientfd("127.0.0.1", listeners.port.c_str());
    ASSERT_GE(client, 0);
    // The connection is already waiting in the listen queue, so this returns without a second
    // thread.
    const int accepted = accept(listeners.fds[0], nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    SocketStream to_server(client);
    ASSERT_TRUE(to_server.write_all("ping\n", 5));
    SocketStream from_client(accepted);
    char buffer[16];
    // The deadline bounds the wait: if the line does not arrive, the test fails after ten seconds
    // instead of hanging.
    EXPECT_EQ(from_client.read(buffer, sizeof(buffer), Deadline::after(std::chrono::seconds(10))),
              5);
    EXPECT_EQ(std::string(buffer, 5), "ping\n");
    // Both ends must agree on the client's address and on the port the kernel picked for it.
    EXPECT_EQ(from_client.peer_name(), to_server.local_name());
}

TEST(OpenListenfdsTest, WildcardListensOnIpv4AndIpv6) {
    Listeners listeners;
    listen_on_free_port({}, &listeners);
    const std::vector<std::string> names = local_addresses(listeners.fds);
    EXPECT_NE(std::find(names.begin(), names.end(), "0.0.0.0 port " + listeners.port), names.end())
        << testing::PrintToString(names);
    // The IPv6 half is checked only where the host has an IPv6 loopback, while the IPv4 half must
    // hold everywhere.
    if (test_support::has_ipv6_loopback()) {
        EXPECT_NE(std::find(names.begin(), names.end(), ":: port " + listeners.port), names.end())
            << testing::PrintToString(names);
        const int client = open_clientfd("::1", listeners.port.c_str());
        EXPECT_GE(client, 0);
        if (client >= 0) close(client);
    }
    const int client = open_clientfd("127.0.0.1", listeners.port.c_str());
    EXPECT_GE(client, 0);
    if (client >= 0) close(client);
}

TEST(OpenListenfdsTest, GivenAddressesOnly) {
    std::vector<std::string> addresses{"127.0.0.1"};
    if (test_support::has_ipv6_loopback()) addresses.push_back("::1");
    Listeners listeners;
    listen_on_free_port(addresses, &listeners);
    std::vector<std::string> expected;
    for (const std::string& address : addresses) {
        expected.push_back(address + " port " + listeners.port);
    }
    // Equal lists mean the same order and nothing beyond the given addresses, so a stray wildcard
    // listener would show up here.
    EXPECT_EQ(local_addresses(listeners.fds), expected);
}

// Every IPv6 listener takes IPv6 alone, so an IPv4-mapped address given to
// listen on is the IPv4 address it names; a client of either form reaches it.
TEST(OpenListenfdsTest, AnIpv4MappedAddressListensOnItsIpv4Address) {
    Listeners listeners;
    listen_on_free_port({"::ffff:127.0.0.1"}, &listeners);
    ASSERT_EQ(listeners.fds.size(), 1u);
    // The name must be in plain dotted form, without the ::ffff: prefix that was passed in.
    EXPECT_EQ(local_addresses(listeners.fds),
              std::vector<std::string>{"127.0.0.1 port " + listeners.port});
    for (const char* host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(host);
        // Nobody accepts these connections; being queued by the kernel is enough for the connect
        // to succeed.
        const int client = open_clientfd(host, listeners.port.c_str());
        EXPECT_GE(client, 0);
        if (client >= 0) close(client);
    }
}

TEST(OpenListenfdsTest, FailuresNameTheCallTheAddressAndTheReason) {
    Listeners taken;
    listen_on_free_port({"127.0.0.1"}, &taken);
    struct Case {
        std::vector<std::string> addresses;
        std::string port;
        std::string failure_start;
    };
    // The first two cases clash with the listener held in taken, once on its own address and once
    // through the wildcard. The last two fail in the lookup, before there is any address to bind.
    const Case cases[] = {
        {{"127.0.0.1"},
         taken.port,
         "bind to 127.0.0.1 port " + taken.port + ": " + std::strerror(EADDRINUSE)},
        {{}, taken.port, "bind to 0.0.0.0 port " + taken.port + ": " + std::strerror(EADDRINUSE)},
        {{"no.such.host.invalid"}, "4000", "getaddrinfo failed (no.such.host.invalid:4000): "},
        {{}, "notaport", "getaddrinfo failed (port notaport): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.addresses) + " " + c.port);
        std::vector<int> fds;
        std::vector<std::string> failures;
        EXPECT_FALSE(open_listenfds(c.port.c_str(), c.addresses, &fds, &failures));
        // A failed call must hand over no descriptors, since the caller would not expect to have
        // any to close.
        EXPECT_TRUE(fds.empty());
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].rfind(c.failure_start, 0), 0u) << failures[0];
    }
}

TEST(OpenClientfdTest, RefusedConnectIsNamedWithAddressPortAndReason) {
    std::string port;
    test_support::on_free_port([&](int free) {
        port = std::to_string(free);
        return true;  // nobody listens there: that is the point
    });
    std::vector<std::string> failures;
    // The port was only picked, not bound, so the loopback address refuses at once. With a single
    // address to try, there is exactly one failure to report.
    EXPECT_EQ(open_clientfd("127.0.0.1", port.c_str(), &failures), -1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0],
              "connect to 127.0.0.1 port " + port + ": " + std::strerror(ECONNREFUSED));
}

}  // namespace
