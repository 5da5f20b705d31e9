// The server's rooms by name: the one place a room is found or made, so that
// every session that names a room reaches the same Room object.
//
// Thread safety: get_or_create_room is thread safe; m_mutex guards m_rooms.
//
// Lock order: the registry's mutex is taken alone. It is held only inside
// get_or_create_room, never while a room's or a queue's mutex is held, and
// nothing else is locked while it is held.
//
// Ownership and lifetime: the registry owns its rooms and frees them only
// when it is destroyed; no room is ever removed. A Room pointer once handed
// out therefore stays valid as long as the registry, which the server keeps
// alive longer than every session.
#pragma once

#include <pthread.h>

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

    // The room of that name, created on first use; never null. Names are
    // compared byte for byte; any name is accepted (sessions check theirs
    // with is_valid_name first). Thread safe.
    Room* get_or_create_room(const std::string& name);

  private:
    std::map<std::string, std::unique_ptr<Room>> m_rooms;
    pthread_mutex_t m_mutex;  // guards m_rooms
};
