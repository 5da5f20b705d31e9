/*
 * Looks rooms up in one map under the registry's mutex. Local callers get a room made on demand; a
 * cluster line is checked first and then goes only to a room that already exists.
 */
#include "room_registry.h"

#include "scoped_lock.h"
#include "server.h"

RoomRegistry::RoomRegistry() { pthread_mutex_init(&m_mutex, nullptr); }

RoomRegistry::~RoomRegistry() { pthread_mutex_destroy(&m_mutex); }

Room* RoomRegistry::get_or_create_room(const std::string& name) {
    ScopedLock lock(&m_mutex);
    // A new name gets a null entry here, filled before the lock is released.
    std::unique_ptr<Room>& room = m_rooms[name];
    if (!room) room = std::make_unique<Room>(name);
    return room.get();
}

void RoomRegistry::deliver_from_cluster(const ClusterLine& line) {
    // The sender is a valid login name (which may end in one colon), the
    // text fits a request line.
    std::string sender = line.sender;
    // Only this copy loses the colon: "bob:" is checked as "bob" but delivered as "bob:".
    if (!sender.empty() && sender.back() == ':') sender.pop_back();
    if (!is_valid_name(line.room) || !is_valid_name(sender) ||
        (line.to_user && !is_valid_name(line.recipient)) || line.text.size() > SERVER_LINE_LIMIT ||
        line.text.find('\0') != std::string::npos) {
        return;
    }
    Room* room = nullptr;
    {
        // Released before delivery, which locks the room's mutex.
        ScopedLock lock(&m_mutex);
        const auto found = m_rooms.find(line.room);
        if (found == m_rooms.end()) return;
        room = found->second.get();
    }
    if (line.to_user) {
        room->deliver_to_user(line.sender, line.recipient, line.text);
    } else {
        room->deliver_to_all(line.sender, line.text);
    }
}
