// The cores the threads of a room run on.
//
// A delivery to a receiver whose thread sleeps costs a futex wake-up and two
// context switches; where a free core is there for every woken thread, the
// scheduler wakes each on an idle core, every delivery pulls a processor out
// of idle, and every receiver writes its deliveries one by one. Confined to a
// few cores, the same threads find those cores busy: the woken ones wait
// their turn behind the sender's sweep and come back to several deliveries
// for one write. On a 15-core virtual machine the server confined to four
// cores delivered 12 times as many lines a second to a room of 100 with one
// sender as on all 15, at a ninth of the CPU per delivery, and as many or
// more in the other fan-outs measured, at less CPU; confined to six or more
// cores it lost nearly all of that gain.
//
// So the cores the process may run on are split into groups of at most
// MAX_GROUP_CORES, each room is given one group when it comes into being,
// and a session that joins a room moves its thread onto that group's cores.
// A room made by a thread that has a group already takes that one, so that
// a thread that goes from new room to new room never moves; one made by a
// thread that has none yet (a session's first room) takes the next group in
// turn, so that busy rooms spread over all the groups. A thread is moved
// only when it is not on its room's group already: a move is a system call
// and costs the thread its warm caches. Where the process has
// MAX_GROUP_CORES cores or fewer there is one group and nothing moves.
// Placing changes only where a thread runs, never what it does.
//
// But for a large room. Each of its lines wakes thousands of receivers, more
// than a group's cores can run before the next line comes, and the senders
// confined with them wait behind them for a core to sweep on: a room of
// 10,000 receivers and 10 senders delivered a sixth as many lines a second
// with its senders on its group's four cores as with them on all 15, and
// rooms of 3,000 and 5,000 receivers a half to two thirds, while rooms of up
// to 1,000 did better with the senders on the group. So a sender that joins
// a room of more than LARGE_ROOM_MEMBERS_PER_CORE members for each core of
// the room's group runs on every group's cores; the receivers stay on the
// group.
//
// Thread safety: a CoreGroups is immutable once made; place and group_of
// may be called from any thread and concern only the calling one (each
// thread remembers, for itself, the group it was placed on).
#pragma once

#include <cstddef>
#include <vector>

class CoreGroups {
  public:
    static constexpr std::size_t MAX_GROUP_CORES = 4;
    // The index that place_calling_thread takes for the cores of every group.
    static constexpr std::size_t EVERY_GROUP = static_cast<std::size_t>(-1);
    // Members of a room for each core of its group beyond which its senders
    // run on every group's cores.
    static constexpr std::size_t LARGE_ROOM_MEMBERS_PER_CORE = 512;

    // Groups of consecutive cores of cores (CPU numbers, in ascending
    // order), as even in size as the count allows and none larger than
    // max_group_cores. An empty list makes one empty group, in which
    // nothing is ever moved. REQUIRES: max_group_cores >= 1.
    explicit CoreGroups(std::vector<int> cores, std::size_t max_group_cores = MAX_GROUP_CORES);

    // Groups of the cores the process may run on now (its main thread's
    // affinity).
    static CoreGroups of_this_process();

    // How many cores the process may run on now (its main thread's
    // affinity), at least one.
    static std::size_t usable_core_count();

    std::size_t count() const { return m_groups.size(); }
    const std::vector<int>& group(std::size_t index) const { return m_groups.at(index); }

    // Moves the calling thread onto the cores of group index, or of every
    // group for EVERY_GROUP. Nothing where there is one group; a refusal of
    // the system (a core taken away since) leaves the thread where it was.
    // REQUIRES: index < count() or index == EVERY_GROUP.
    void place_calling_thread(std::size_t index) const;

    // Where a member joining a room on group room_group, which has members
    // members with it, is to run: room_group, or EVERY_GROUP for a sender
    // (sends) of a room larger than LARGE_ROOM_MEMBERS_PER_CORE members for
    // each of the group's cores. REQUIRES: room_group < count().
    std::size_t group_for_member(std::size_t room_group, std::size_t members, bool sends) const;

    // True for a room on group room_group with members members: more than
    // LARGE_ROOM_MEMBERS_PER_CORE for each of the group's cores.
    // REQUIRES: room_group < count().
    bool is_large_room(std::size_t room_group, std::size_t members) const;

    // The group this CoreGroups placed the calling thread on, or -1 when it
    // placed it on none or on every group (or there is one group only).
    long group_of_calling_thread() const;

  private:
    std::vector<std::vector<int>> m_groups;
};
