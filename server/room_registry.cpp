#include "room_registry.h"

#include "scoped_lock.h"

RoomRegistry::RoomRegistry() { pthread_mutex_init(&m_mutex, nullptr); }

RoomRegistry::~RoomRegistry() { pthread_mutex_destroy(&m_mutex); }

Room* RoomRegistry::get_or_create_room(const std::string& name) {
    ScopedLock lock(&m_mutex);
    std::unique_ptr<Room>& room = m_rooms[name];
    if (!room) room = std::make_unique<Room>(name);
    return room.get();
}
