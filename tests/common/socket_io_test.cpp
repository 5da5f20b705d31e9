#include "socket_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "test_support.h"

namespace {

// A listener of open_listenfd on a free port, tried again on another port
// when someone took the one picked before it was bound.
struct Listener {
    std::string port;
    int fd = -1;
};

Listener listen_on_free_port() {
    Listener listener;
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
    EXPECT_EQ(err.rfind("getaddrinfo failed (port notaport): ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST(OpenClientfdTest, ConnectsToAListenerAndAcceptGetsThePeer) {
    const Listener free = listen_on_free_port();
    const int listener = free.fd;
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

TEST(AcceptTest, FailureIsReturnedWithErrnoAndNothingWritten) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testing::internal::CaptureStderr();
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
    EXPECT_EQ(rio_readlineb(&reader, line, 5), 4);
    EXPECT_STREQ(line, "abcd");
    EXPECT_EQ(rio_readlineb(&reader, line, 8), 5);
    EXPECT_STREQ(line, "efgh\n");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
