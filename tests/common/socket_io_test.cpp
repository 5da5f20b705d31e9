/*
 * Runs the socket helpers against real sockets on the loopback addresses and against pipes. The
 * listener tests get a port from test_support::on_free_port, whose callback does the opening, and
 * then examine the descriptors through describe_local or by connecting to them. Failures are
 * checked by the return value and then by standard error, errno or the failures vector, whichever
 * the call under test uses. Reading goes through a rio_t, which rio_readinitb must tie to a
 * descriptor before the first read.
 */
#include "socket_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A listener of open_listenfd on a free port, tried again on another port
// when someone took the one picked before it was bound.
struct Listener {
    std::string port;
    // Nothing in this struct closes the descriptor, so the test that receives it has to.
    int fd = -1;
};

Listener listen_on_free_port() {
    Listener listener;
    // The callback's result tells whether the port could be used. Each attempt overwrites both
    // members, so they end up describing the same, last attempt.
    test_support::on_free_port([&](int port) {
        listener.port = std::to_string(port);
        listener.fd = open_listenfd(listener.port.c_str());
        return listener.fd >= 0;
    });
    return listener;
}

TEST(OpenListenfdTest, SecondListenerOnTheSamePortFails) {
    const Listener listener = listen_on_free_port();
    const std::string& port = listener.port;
    const int first = listener.fd;
    // The first listener must still be open here, as it is what makes this call fail. A failed
    // lookup gives -2 instead, as the next test shows.
    EXPECT_EQ(open_listenfd(port.c_str()), -1);
    close(first);
    // SO_REUSEADDR: the port is free again at once.
    const int again = open_listenfd(port.c_str());
    EXPECT_GE(again, 0);
    close(again);
}

TEST(OpenListenfdTest, NonNumericPortFailsLookupWithItsLine) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_listenfd("notaport"), -2);
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the line begins with this text. The reason after it comes from the resolver and is not
    // compared.
    EXPECT_EQ(err.rfind("getaddrinfo failed (port notaport): ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST(OpenClientfdTest, ConnectsToAListenerAndAcceptGetsThePeer) {
    const Listener free = listen_on_free_port();
    const int listener = free.fd;
    // The kernel completes the connection in the listen queue, so connecting before Accept in the
    // same thread does not block.
    const int client = open_clientfd("127.0.0.1", free.port.c_str());
    ASSERT_GE(client, 0);
    const int accepted = Accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(rio_writen(client, "ping\n", 5), 5);
    rio_t reader;
    rio_readinitb(&reader, accepted);
    char line[16];
    EXPECT_EQ(rio_readlineb(&reader, line, sizeof(line)), 5);
    EXPECT_STREQ(line, "ping\n");
    close(client);
    close(accepted);
    close(listener);
}

// Listeners of open_listenfds on a free port, tried again on another port
// when someone took the one picked before all were bound.
struct Listeners {
    std::string port;
    std::vector<int> fds;
    // Closes the listeners however the test ends. A copy would close the same descriptors a second
    // time, which is why the struct is passed by pointer.
    ~Listeners() {
        for (const int fd : fds) close(fd);
    }
};

// An empty address list asks for the wildcard addresses. The failures of an attempt are dropped,
// since another port may still work.
void listen_on_free_port(const std::vector<std::string>& addresses, Listeners* listeners) {
    test_support::on_free_port([&](int port) {
        listeners->port = std::to_string(port);
        std::vector<std::string> failures;
        return open_listenfds(listeners->port.c_str(), addresses, &listeners->fds, &failures);
    });
}

// Keeps the order of fds, which GivenAddressesOnly relies on when it compares whole lists.
std::vector<std::string> local_addresses(const std::vector<int>& fds) {
    std::vector<std::string> names;
    for (const int fd : fds) names.push_back(describe_local(fd));
    return names;
}

TEST(OpenListenfdsTest, WildcardListensOnIpv4AndIpv6) {
    Listeners listeners;
    listen_on_free_port({}, &listeners);
    const std::vector<std::string> names = local_addresses(listeners.fds);
    // Looks for the entry instead of comparing the whole list, because the IPv6 listener is
    // expected only where the host has an IPv6 loopback.
    EXPECT_NE(std::find(names.begin(), names.end(), "0.0.0.0 port " + listeners.port), names.end())
        << testing::PrintToString(names);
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
    // Comparing the whole list also proves that no further listener was opened and that the order
    // given was kept.
    EXPECT_EQ(local_addresses(listeners.fds), expected);
}

TEST(OpenListenfdsTest, FailuresNameTheCallTheAddressAndTheReason) {
    Listeners taken;
    listen_on_free_port({"127.0.0.1"}, &taken);
    struct Case {
        std::vector<std::string> addresses;
        std::string port;
        std::string failure_start;
    };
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
        EXPECT_TRUE(fds.empty());
        // Has to stop this test on a mismatch, because the next line reads failures[0].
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
    EXPECT_EQ(open_clientfd("127.0.0.1", port.c_str(), &failures), -1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0],
              "connect to 127.0.0.1 port " + port + ": " + std::strerror(ECONNREFUSED));
}

TEST(AcceptTest, FailureIsReturnedWithErrnoAndNothingWritten) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testing::internal::CaptureStderr();
    // Cleared first so that the value checked below can only have been set after this point. A
    // pipe is not a socket, hence ENOTSOCK.
    errno = 0;
    EXPECT_EQ(Accept(fds[0], nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    close(fds[0]);
    close(fds[1]);
}

TEST(RioTest, WritenAndReadlinebWorkOnPipesToo) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(rio_writen(fds[1], "one\ntwo", 7), 7);
    // With the write end closed, the reader meets the end of the file after "two". Left open, the
    // second read would wait for a line feed that never comes.
    close(fds[1]);
    rio_t reader;
    rio_readinitb(&reader, fds[0]);
    char line[16];
    EXPECT_EQ(rio_readlineb(&reader, line, sizeof(line)), 4);
    EXPECT_STREQ(line, "one\n");
    EXPECT_EQ(rio_readlineb(&reader, line, sizeof(line)), 3);  // last line, no line feed
    EXPECT_STREQ(line, "two");
    EXPECT_EQ(rio_readlineb(&reader, line, sizeof(line)), 0);
    close(fds[0]);
}

TEST(RioTest, ReadlinebStopsAtMaxlenLessOne) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(rio_writen(fds[1], "abcdefgh\n", 9), 9);
    rio_t reader;
    rio_readinitb(&reader, fds[0]);
    char line[8];
    // A limit of 5 leaves room for four characters and the terminating null. The remaining
    // "efgh\n" is kept for the next call, where its five bytes and the null fit into 8.
    EXPECT_EQ(rio_readlineb(&reader, line, 5), 4);
    EXPECT_STREQ(line, "abcd");
    EXPECT_EQ(rio_readlineb(&reader, line, 8), 5);
    EXPECT_STREQ(line, "efgh\n");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
