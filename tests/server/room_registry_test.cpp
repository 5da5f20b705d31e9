// The room registry in-process: one room per name, rooms freed with their
// last member, and rooms coming and going under churn.
#include "room_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "chathub_fixture.h"
#include "server.h"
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

// A room that fell behind the lines of other servers loses its receivers
// here, and only those: its senders stay, other rooms are untouched, and a
// room nobody here is in is not made for the cut.
TEST(RoomRegistryTest, RemoteRoomCutOffTakesOnlyItsReceivers) {
    RoomRegistry rooms{one_group()};
    User bob("bob", true);
    User carol("carol", true);
    User alice("alice", false);
    User dave("dave", true);
    Room* lobby = rooms.enter("lobby");
    lobby->add_user(&bob);
    rooms.enter("lobby")->add_user(&carol);
    rooms.enter("lobby")->add_user(&alice);
    Room* kitchen = rooms.enter("kitchen");
    kitchen->add_user(&dave);

    rooms.cut_off_remote_room("nowhere");
    EXPECT_EQ(rooms.room_count(), 2u);
    rooms.cut_off_remote_room("lobby");
    EXPECT_EQ(bob.queue.cut_cause(), CutCause::ROOM_BEHIND);
    EXPECT_EQ(carol.queue.cut_cause(), CutCause::ROOM_BEHIND);
    EXPECT_FALSE(alice.queue.cut_off());
    EXPECT_FALSE(dave.queue.cut_off());
    rooms.deliver_remote("kitchen", "erin", nullptr, "still served");
    EXPECT_EQ(dave.queue.size(), 1u);

    for (User* member : {&bob, &carol, &alice}) {
        lobby->remove_user(member);
        rooms.leave(lobby);
    }
    kitchen->remove_user(&dave);
    rooms.leave(kitchen);
    EXPECT_EQ(rooms.room_count(), 0u);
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

}  // namespace
