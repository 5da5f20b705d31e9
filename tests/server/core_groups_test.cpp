// CoreGroups splits the process's cores into small groups, every core in
// exactly one; the registry gives rooms the groups in turn and moves a
// session's thread onto its room's group when it enters.
#include "core_groups.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "room_registry.h"

namespace {

std::vector<int> numbered(int count, int first = 0) {
    std::vector<int> cores;
    for (int i = 0; i < count; ++i) cores.push_back(first + i);
    return cores;
}

std::vector<int> cores_of_calling_thread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
    }
    return cores;
}

struct SplitCase {
    int cores;
    std::size_t max_group_cores;
    std::vector<std::size_t> sizes;
};

const SplitCase SPLIT_CASES[] = {
    {0, 4, {0}},            // nothing known: one empty group, nothing moves
    {1, 4, {1}},            //
    {2, 4, {2}},            // a small machine is one group
    {4, 4, {4}},            //
    {5, 4, {3, 2}},         // as even as the count allows
    {8, 4, {4, 4}},         //
    {9, 4, {3, 3, 3}},      //
    {15, 4, {4, 4, 4, 3}},  //
    {16, 4, {4, 4, 4, 4}},  //
    {3, 1, {1, 1, 1}},      //
};

TEST(CoreGroupsTest, SplitsTheCoresIntoSmallGroupsEachCoreOnce) {
    for (const SplitCase& c : SPLIT_CASES) {
        const std::vector<int> cores = numbered(c.cores, 2);
        const CoreGroups groups(cores, c.max_group_cores);
        ASSERT_EQ(groups.count(), c.sizes.size()) << c.cores << " cores";
        std::vector<int> joined;
        for (std::size_t g = 0; g < groups.count(); ++g) {
            EXPECT_EQ(groups.group(g).size(), c.sizes[g]) << c.cores << " cores, group " << g;
            joined.insert(joined.end(), groups.group(g).begin(), groups.group(g).end());
        }
        EXPECT_EQ(joined, cores) << c.cores << " cores: consecutive, in order, none twice";
    }
}

TEST(CoreGroupsTest, ThisProcessesGroupsHoldTheCoresItMayRunOn) {
    const CoreGroups groups = CoreGroups::of_this_process();
    std::vector<int> joined;
    for (std::size_t g = 0; g < groups.count(); ++g) {
        EXPECT_LE(groups.group(g).size(), CoreGroups::MAX_GROUP_CORES);
        joined.insert(joined.end(), groups.group(g).begin(), groups.group(g).end());
    }
    EXPECT_EQ(joined, cores_of_calling_thread());
}

// A sender joining a room of more than LARGE_ROOM_MEMBERS_PER_CORE members
// for each core of its group runs on every core; a receiver, and a sender
// of a smaller room, on the room's group; with one group, nothing moves.
TEST(CoreGroupsTest, OnlyTheSendersOfALargeRoomRunOnEveryCore) {
    const CoreGroups groups(numbered(15), 4);  // groups of 4, 4, 4 and 3 cores
    const std::size_t per_core = CoreGroups::LARGE_ROOM_MEMBERS_PER_CORE;
    const CoreGroups one(numbered(4), 4);
    const struct {
        const CoreGroups* groups;
        std::size_t room_group;
        std::size_t members;
        bool sends;
        std::size_t placed;
    } cases[] = {
        {&groups, 1, 4 * per_core, true, 1},
        {&groups, 1, 4 * per_core + 1, true, CoreGroups::EVERY_GROUP},
        {&groups, 1, 100000, false, 1},
        {&groups, 3, 3 * per_core + 1, true, CoreGroups::EVERY_GROUP},  // a smaller group
        {&groups, 0, 2, true, 0},
        {&one, 0, 100000, true, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.groups->group_for_member(c.room_group, c.members, c.sends), c.placed)
            << c.members << " members on group " << c.room_group << (c.sends ? ", a sender" : "");
    }
}

// One core per group, over the cores this process may use: a machine with
// a single one has nothing to place a thread on.
class PlacementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_cores = cores_of_calling_thread();
        if (m_cores.size() < 2) GTEST_SKIP() << "needs two cores to move a thread between";
    }
    std::vector<int> m_cores;
};

TEST_F(PlacementTest, PlacingMovesOnlyTheCallingThreadOntoItsGroup) {
    const CoreGroups groups(m_cores, 1);
    std::vector<int> placed;
    std::thread session([&] {
        groups.place_calling_thread(1);
        placed = cores_of_calling_thread();
    });
    session.join();
    EXPECT_EQ(placed, std::vector<int>{m_cores[1]});
    EXPECT_EQ(cores_of_calling_thread(), m_cores) << "other threads stay where they were";

    const CoreGroups one(m_cores);  // at most four cores per group: maybe one group
    if (one.count() == 1) {
        std::thread unmoved([&] {
            one.place_calling_thread(0);
            placed = cores_of_calling_thread();
        });
        unmoved.join();
        EXPECT_EQ(placed, m_cores) << "with one group nothing moves";
    }
}

// A session's first room takes the next group in turn; a room it makes
// after that takes the group it is on, so that going from new room to new
// room never moves it; a session that enters a room made elsewhere moves to
// that room's group. Sessions of different first rooms spread over the
// groups.
TEST_F(PlacementTest, RoomsTakeTheirFirstMembersGroupAndNewcomersMoveThere) {
    RoomRegistry rooms{CoreGroups(m_cores, 1)};
    const CoreGroups& groups = rooms.cores();
    const std::size_t count = m_cores.size();
    Room* first = nullptr;
    std::thread creator([&] {
        EXPECT_EQ(groups.group_of_calling_thread(), -1);
        first = rooms.enter("first");
        EXPECT_EQ(rooms.core_group(first), 0u);
        EXPECT_EQ(cores_of_calling_thread(), std::vector<int>{m_cores[0]});
        EXPECT_EQ(groups.group_of_calling_thread(), 0);
        // New rooms one after another: all on the creator's group.
        for (int i = 0; i < 3; ++i) {
            Room* next = rooms.enter("next" + std::to_string(i));
            EXPECT_EQ(rooms.core_group(next), 0u) << i;
            EXPECT_EQ(cores_of_calling_thread(), std::vector<int>{m_cores[0]}) << i;
            rooms.leave(next);
        }
    });
    creator.join();

    Room* second = nullptr;
    std::thread other([&] {
        // A session with no group yet makes its room on the next group in
        // turn, then moves to the first room, made elsewhere.
        second = rooms.enter("second");
        EXPECT_EQ(rooms.core_group(second), 1 % count);
        EXPECT_EQ(cores_of_calling_thread(), std::vector<int>{m_cores[1 % count]});
        Room* joined = rooms.enter("first");
        EXPECT_EQ(joined, first);
        EXPECT_EQ(cores_of_calling_thread(), std::vector<int>{m_cores[0]});
        rooms.leave(joined);
    });
    other.join();
    rooms.leave(second);
    rooms.leave(first);
    EXPECT_EQ(rooms.room_count(), 0u);
    EXPECT_EQ(cores_of_calling_thread(), m_cores) << "the test's own thread never moved";
}

// A sender of a large room runs on every core and belongs to no group: a
// room it makes next takes the next group in turn, and a smaller room's
// group takes it back.
TEST_F(PlacementTest, ALargeRoomsSenderRunsOnEveryCoreUntilItEntersASmallerRoom) {
    RoomRegistry rooms{CoreGroups(m_cores, 1)};
    const CoreGroups& groups = rooms.cores();
    const std::size_t count = m_cores.size();
    std::vector<Room*> held;
    std::thread receivers([&] {
        for (std::size_t i = 0; i < CoreGroups::LARGE_ROOM_MEMBERS_PER_CORE; ++i) {
            held.push_back(rooms.enter("large"));
        }
        EXPECT_EQ(cores_of_calling_thread(), std::vector<int>{m_cores[0]});
    });
    receivers.join();
    std::thread sender([&] {
        Room* large = rooms.enter("large", true);
        EXPECT_EQ(cores_of_calling_thread(), m_cores);
        EXPECT_EQ(groups.group_of_calling_thread(), -1);
        Room* made = rooms.enter("made", true);
        EXPECT_EQ(rooms.core_group(made), 1 % count);
        EXPECT_EQ(cores_of_calling_thread(), std::vector<int>{m_cores[1 % count]});
        rooms.leave(made);
        rooms.leave(large);
    });
    sender.join();
    for (Room* room : held) rooms.leave(room);
    EXPECT_EQ(rooms.room_count(), 0u);
}

}  // namespace
