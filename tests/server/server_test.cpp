// Server in-process: the room registry, the accept loop when worker threads
// cannot be started, and its end when accepting fails for good.
#include "server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "chathub_fixture.h"
#include "room_registry.h"
#include "test_support.h"

namespace {

TEST(RoomRegistryTest, EachNameHasOneRoomAndNamesAreCaseSensitive) {
    RoomRegistry rooms;
    Room* lobby = rooms.get_or_create_room("lobby");
    EXPECT_EQ(lobby->name(), "lobby");
    EXPECT_EQ(rooms.get_or_create_room("lobby"), lobby);
    Room* capital = rooms.get_or_create_room("Lobby");
    EXPECT_NE(capital, lobby);
    EXPECT_EQ(capital->name(), "Lobby");
    Room* unnamed = rooms.get_or_create_room("");
    EXPECT_EQ(unnamed->name(), "");
    EXPECT_EQ(rooms.get_or_create_room(""), unnamed);
}

TEST(RoomRegistryTest, RoomOutlivesItsMembers) {
    RoomRegistry rooms;
    Room* lobby = rooms.get_or_create_room("lobby");
    User bob("bob", true);
    lobby->add_user(&bob);
    lobby->remove_user(&bob);
    EXPECT_EQ(rooms.get_or_create_room("lobby"), lobby);
}

TEST(RoomRegistryTest, ThreadsAskingForANewNameAtOnceGetOneRoom) {
    constexpr int THREADS = 8;
    RoomRegistry rooms;
    std::vector<Room*> got(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                Room* room = rooms.get_or_create_room("r" + std::to_string(n));
                if (n == 199) got[i] = room;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::set<Room*>(got.begin(), got.end()).size(), 1u);
}

// A seam in place of pthread_create: fails with EAGAIN, as a process at its
// thread limit sees, while g_refuse_threads is set.
std::atomic<bool> g_refuse_threads{true};
std::atomic<int> g_refused_threads{0};

int start_or_refuse(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
    if (g_refuse_threads) {
        ++g_refused_threads;
        return EAGAIN;
    }
    return pthread_create(thread, attr, run, arg);
}

// What the server sends on fd until it closes it; "<open>" when it is still
// open after the receive time-out.
std::string read_to_end(int fd) {
    test_support::set_receive_timeout(fd, test_support::RECEIVE_TIMEOUT);
    std::string text;
    char buf[256];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0) return text;
        if (n < 0) return text + "<open>";
        text.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(ServeForeverTest, ThreadsThatCannotStartAreReportedOnceASecondWithTheirReason) {
    constexpr int CONNECTIONS = 200;
    testing::internal::CaptureStderr();
    int port = -1;
    for (int attempt = 0; attempt < 20 && port < 0; ++attempt) {
        ServerOptions options;
        options.port = test_support::pick_free_port();
        Server* server = new Server(options, start_or_refuse);  // lives as long as the process
        if (!server->start_listening()) {
            delete server;
            continue;
        }
        port = options.port;
        std::thread([server] { server->serve_forever(); }).detach();
    }
    ASSERT_GE(port, 0);
    const auto start = test_support::Clock::now();
    for (int i = 0; i < CONNECTIONS; ++i) {
        const int fd = test_support::connect_raw(port);
        ASSERT_GE(fd, 0);
        // Closed as it was before, with nothing written.
        EXPECT_EQ(read_to_end(fd), "") << "connection " << i;
        close(fd);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(test_support::Clock::now() - start)
            .count();
    EXPECT_EQ(g_refused_threads, CONNECTIONS);

    // Once threads can be started again, the server serves.
    g_refuse_threads = false;
    EXPECT_TRUE(chathub_test::sender_in(port, "alice", "lobby"));

    const std::string report = testing::internal::GetCapturedStderr();
    const std::string line = "Couldn't create client thread? (Resource temporarily unavailable)\n";
    std::size_t lines = 0;
    for (std::size_t at = 0; report.compare(at, line.size(), line) == 0; at += line.size()) ++lines;
    EXPECT_EQ(report.size(), lines * line.size()) << report;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<std::size_t>(seconds + 1)) << report;
}

TEST(ServeForeverDeathTest, LastingAcceptFailureEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Never listening: every accept fails with EBADF, which no retry mends.
    Server server(test_support::pick_free_port());
    EXPECT_EXIT(server.serve_forever(), testing::ExitedWithCode(1),
                "^Accept error: Bad file descriptor\n$");
}

}  // namespace
