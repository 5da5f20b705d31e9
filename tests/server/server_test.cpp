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

// Cores in one group: entering a room moves no thread. These tests enter
// rooms on the test's main thread, whose cores stand for the process's.
CoreGroups one_group() { return CoreGroups(std::vector<int>{}); }

TEST(RoomRegistryTest, EachNameHasOneRoomAndNamesAreCaseSensitive) {
    RoomRegistry rooms{one_group()};
    Room* lobby = rooms.enter("lobby");
    EXPECT_EQ(lobby->name(), "lobby");
    EXPECT_EQ(rooms.enter("lobby"), lobby);
    Room* capital = rooms.enter("Lobby");
    EXPECT_NE(capital, lobby);
    EXPECT_EQ(capital->name(), "Lobby");
    Room* unnamed = rooms.enter("");
    EXPECT_EQ(unnamed->name(), "");
    EXPECT_EQ(rooms.enter(""), unnamed);
    EXPECT_EQ(rooms.room_count(), 3u);
    for (Room* room : {lobby, lobby, capital, unnamed, unnamed}) rooms.leave(room);
    EXPECT_EQ(rooms.room_count(), 0u);
}

// A room lives while someone holds it: the last to leave frees it, and the
// next to enter that name finds a new room with no members.
TEST(RoomRegistryTest, RoomIsFreedWhenItsLastMemberLeaves) {
    RoomRegistry rooms{one_group()};
    User bob("bob", true);
    User carol("carol", true);
    Room* lobby = rooms.enter("lobby");
    lobby->add_user(&bob);
    EXPECT_EQ(rooms.enter("lobby"), lobby);
    lobby->add_user(&carol);

    lobby->remove_user(&bob);
    rooms.leave(lobby);
    EXPECT_EQ(rooms.room_count(), 1u);  // carol is still in it
    lobby->deliver_to_all("alice", "still here");
    EXPECT_EQ(carol.queue.size(), 1u);

    lobby->remove_user(&carol);
    rooms.leave(lobby);
    EXPECT_EQ(rooms.room_count(), 0u);

    Room* again = rooms.enter("lobby");
    EXPECT_EQ(again->name(), "lobby");
    again->deliver_to_all("alice", "anyone?");
    EXPECT_EQ(bob.queue.size(), 0u);
    EXPECT_EQ(carol.queue.size(), 1u);
    rooms.leave(again);
}

TEST(RoomRegistryTest, ThreadsEnteringANewNameAtOnceGetOneRoom) {
    constexpr int THREADS = 8;
    constexpr int NAMES = 200;
    RoomRegistry rooms{one_group()};
    std::vector<std::vector<Room*>> got(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < NAMES; ++n) got[i].push_back(rooms.enter("r" + std::to_string(n)));
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(rooms.room_count(), static_cast<std::size_t>(NAMES));
    for (int n = 0; n < NAMES; ++n) {
        std::set<Room*> distinct;
        for (int i = 0; i < THREADS; ++i) distinct.insert(got[i][n]);
        EXPECT_EQ(distinct.size(), 1u) << "r" << n;
    }
    for (int i = 0; i < THREADS; ++i) {
        for (Room* room : got[i]) rooms.leave(room);
    }
    EXPECT_EQ(rooms.room_count(), 0u);
}

// Members come and go on a few names at once, so that a room is freed by its
// last member while others enter the same name: every member reaches a live
// room (the sanitizer builds see any touch of a freed one), and at the end no
// room is left.
TEST(RoomRegistryTest, RoomsComingAndGoingUnderChurnLeaveNone) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 3000;
    RoomRegistry rooms{one_group()};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&rooms, i] {
            User member("u" + std::to_string(i), true);
            for (int n = 0; n < ROUNDS; ++n) {
                Room* room = rooms.enter("r" + std::to_string((i + n) % 3));
                room->add_user(&member);
                room->deliver_to_all(member.name, "hi");
                room->remove_user(&member);
                rooms.leave(room);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(rooms.room_count(), 0u);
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
        EXPECT_EQ(chathub_test::read_until_closed(fd), "") << "connection " << i;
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
    // Never listening: every accept fails with EBADF, which no retry can cure.
    Server server(test_support::pick_free_port());
    EXPECT_EXIT(server.serve_forever(), testing::ExitedWithCode(1),
                "^Accept error: Bad file descriptor\n$");
}

}  // namespace
