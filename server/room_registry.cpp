#include "room_registry.h"

#include <cassert>

#include "scoped_lock.h"

RoomRegistry::RoomRegistry() { pthread_mutex_init(&m_mutex, nullptr); }

RoomRegistry::~RoomRegistry() { pthread_mutex_destroy(&m_mutex); }

Room* RoomRegistry::enter(const std::string& name) {
    ScopedLock lock(&m_mutex);
    Entry& entry = m_rooms[name];
    if (entry.holders == 0) {
        // The room's first member joins: the room comes into being.
        entry.room = std::make_unique<Room>(name);
    }
    ++entry.holders;
    return entry.room.get();
}

void RoomRegistry::leave(Room* room) {
    assert(room != nullptr);
    ScopedLock lock(&m_mutex);
    // The name never changes, so it finds the room's entry.
    const auto found = m_rooms.find(room->name());
    assert(found != m_rooms.end() && found->second.room.get() == room);
    assert(found->second.holders > 0);
    if (--found->second.holders > 0) return;
    // The room's last member has left: the room ends, and its name is free.
    m_rooms.erase(found);
}

std::size_t RoomRegistry::room_count() const {
    ScopedLock lock(&m_mutex);
    return m_rooms.size();
}
