// The server's rooms by name: the one place a room is found or made, so that
// every session that names a room reaches the same Room object, and the one
// place a room ends. A room lives while some session holds it: it comes into
// being when its first member enters it and is freed when its last member has
// left, so a name names a new, empty room on its next use, exactly as on its
// first. Clients see nothing of it but the name.
//
// Thread safety: enter, leave and room_count are thread safe; m_mutex guards
// m_rooms and every entry's holder count.
//
// Lock order: the registry's mutex is taken alone. It is held only inside
// enter, leave and room_count, never while a room's or a queue's mutex is
// held, and nothing else is locked while it is held.
//
// Invariants:
//  1. Every room in m_rooms has holders >= 1: one for each session that has
//     entered it and not yet left it. A session holds at most one room.
//  2. A session calls leave only once its user is no longer a member, so
//     when the count reaches 0 no thread is inside the room (a sweep runs on
//     the thread of a sender that holds the room, and a removal has
//     returned): freeing it then is safe.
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

#include "room.h"

class RoomRegistry {
  public:
    RoomRegistry();
    // Only for a registry that no session uses any more.
    ~RoomRegistry();

    RoomRegistry(const RoomRegistry&) = delete;
    RoomRegistry& operator=(const RoomRegistry&) = delete;
    RoomRegistry(RoomRegistry&&) = delete;
    RoomRegistry& operator=(RoomRegistry&&) = delete;

    // Takes a hold on the room of that name for the caller's user, who is
    // to become a member: the room is created if nobody holds it (its first
    // member joins). Never null. Names are compared byte for byte; any name
    // is accepted (sessions check theirs with is_valid_name first). Thread
    // safe.
    Room* enter(const std::string& name);

    // Gives back the hold that enter took on room; the room is freed when
    // this was the last (its last member has left). REQUIRES: the caller
    // entered room and has not left it since, and its user is no longer a
    // member of it. Thread safe.
    void leave(Room* room);

    // The rooms that exist now. Thread safe.
    std::size_t room_count() const;

  private:
    struct Entry {
        std::unique_ptr<Room> room;
        std::size_t holders = 0;
    };

    std::map<std::string, Entry> m_rooms;
    mutable pthread_mutex_t m_mutex;  // guards m_rooms
};
