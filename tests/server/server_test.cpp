// Server in-process: the room registry, and the end of the accept loop when
// accepting fails for good.
#include "server.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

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

TEST(ServeForeverDeathTest, LastingAcceptFailureEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Never listening: every accept fails with EBADF, which no retry mends.
    Server server(test_support::pick_free_port());
    EXPECT_EXIT(server.serve_forever(), testing::ExitedWithCode(1),
                "^Accept error: Bad file descriptor\n$");
}

}  // namespace
