// The server's rooms by name: the one place a room is found or made, so that
// every session that names a room reaches the same Room object, and the one
// place a room ends. A room lives while some session holds it: it comes into
// being when its first member enters it and is freed when its last member has
// left, so a name names a new, empty room on its next use, exactly as on its
// first. Clients see nothing of it but the name.
//
// In a cluster (chathub --cluster) the registry also takes the lines of the
// other servers in for its rooms.
//
// Thread safety: every method is thread safe; m_mutex guards m_rooms and
// every entry's holder count.
//
// Lock order: the registry's mutex is taken alone. It is held only inside
// its lookups, holds and releases of a room, never while a room's or a
// queue's mutex is held, and nothing else is locked while it is held.
//
// Invariants:
//  1. Every room in m_rooms has holders >= 1: one for each session that has
//     entered it and not yet left it (a session holds at most one room), and
//     one while a line from another server is delivered to it.
//  2. A session calls leave only once its user is no longer a member, so
//     when the count reaches 0 no thread is inside the room (a sweep runs on
//     the thread of a sender that holds the room, or on the cluster link's
//     while deliver_remote holds it, and a removal has returned):
//     freeing it then is safe.
//
// Each room is given a group of cores when it comes into being (its first
// member's, or the next in turn for a member that has none), and enter
// moves the calling session's thread onto its room's cores where it is not
// there already (see core_groups.h): the threads of one room share a few
// cores, but for the senders of a large room, which run on all of them.
//
// Ownership and lifetime: the registry owns its rooms. A Room pointer handed
// out by enter stays valid until the same holder gives it back with leave;
// the server keeps the registry alive longer than every session.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "core_groups.h"
#include "room.h"

class RoomRegistry {
  public:
    // Rooms spread over the groups of the cores the process may run on.
    RoomRegistry();
    explicit RoomRegistry(CoreGroups cores);
    // Only for a registry that no session uses any more.
    ~RoomRegistry();

    RoomRegistry(const RoomRegistry&) = delete;
    RoomRegistry& operator=(const RoomRegistry&) = delete;
    RoomRegistry(RoomRegistry&&) = delete;
    RoomRegistry& operator=(RoomRegistry&&) = delete;

    // Takes a hold on the room of that name for the caller's user, who is
    // to become a member: the room is created if nobody holds it (its first
    // member joins). Never null. Names are compared byte for byte; any name
    // is accepted (sessions check theirs with is_valid_name first). Moves
    // the calling thread onto the room's cores, or onto every core for a
    // sender's (sends) in a large room (CoreGroups::group_for_member), and
    // marks the room once the caller makes it large (Room::mark_large).
    // Thread safe.
    Room* enter(const std::string& name, bool sends = false);

    // Gives back the hold that enter took on room; the room is freed when
    // this was the last (its last member has left). REQUIRES: the caller
    // entered room and has not left it since, and its user is no longer a
    // member of it. Thread safe.
    void leave(Room* room);

    // The rooms that exist now. Thread safe.
    std::size_t room_count() const;

    // The index of the group of cores of room, which the caller holds.
    // Thread safe.
    std::size_t core_group(const Room* room) const;
    const CoreGroups& cores() const { return m_cores; }

    // Queues a line that a sender of another server sent, for the members
    // of its room here, as a local sendall (recipient null) or senduser
    // would; drops it for a room nobody here has joined, which is not made
    // for it. The line was judged by whoever decoded it. Never waits for a
    // receiver. Thread safe.
    void deliver_remote(const std::string& room, const std::string& sender,
                        const std::string* recipient, const std::string& text);

    // Cuts off the members here of room that accept deliveries: the room
    // fell behind the lines of other servers for good. Nothing for a room
    // nobody here has joined. Thread safe.
    void cut_off_remote_room(const std::string& room);

  private:
    // Holds the room of that name, as leave gives back, or null when there
    // is none: it is not made.
    Room* hold_existing(const std::string& room_name);

    struct Entry {
        std::unique_ptr<Room> room;
        std::size_t holders = 0;
        std::size_t core_group = 0;
    };

    const CoreGroups m_cores;
    std::map<std::string, Entry> m_rooms;
    std::size_t m_next_core_group = 0;  // of the next room made
    mutable pthread_mutex_t m_mutex;    // guards m_rooms and m_next_core_group
};
