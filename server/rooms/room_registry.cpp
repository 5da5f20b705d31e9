#include "room_registry.h"

#include <cassert>
#include <utility>

#include "scoped_lock.h"

RoomRegistry::RoomRegistry() : RoomRegistry(CoreGroups::of_this_process()) {}

RoomRegistry::RoomRegistry(CoreGroups cores) : m_cores(std::move(cores)) {
    pthread_mutex_init(&m_mutex, nullptr);
}

RoomRegistry::~RoomRegistry() { pthread_mutex_destroy(&m_mutex); }

Room* RoomRegistry::enter(const std::string& name, bool sends) {
    Room* room = nullptr;
    std::size_t core_group = 0;
    {
        ScopedLock lock(&m_mutex);
        Entry& entry = m_rooms[name];
        if (entry.holders == 0) {
            // The room's first member joins: the room comes into being, on
            // the cores that member runs on, or the next group in turn for
            // a member that has none yet.
            entry.room = std::make_unique<Room>(name);
            const long placed = m_cores.group_of_calling_thread();
            if (placed >= 0) {
                entry.core_group = static_cast<std::size_t>(placed);
            } else {
                entry.core_group = m_next_core_group;
                m_next_core_group = (m_next_core_group + 1) % m_cores.count();
            }
        }
        ++entry.holders;
        room = entry.room.get();
        core_group = m_cores.group_for_member(entry.core_group, entry.holders, sends);
        if (m_cores.is_large_room(entry.core_group, entry.holders)) room->mark_large();
    }
    m_cores.place_calling_thread(core_group);
    return room;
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

std::size_t RoomRegistry::core_group(const Room* room) const {
    assert(room != nullptr);
    ScopedLock lock(&m_mutex);
    const auto found = m_rooms.find(room->name());
    assert(found != m_rooms.end() && found->second.room.get() == room);
    return found->second.core_group;
}

std::size_t RoomRegistry::room_count() const {
    ScopedLock lock(&m_mutex);
    return m_rooms.size();
}

Room* RoomRegistry::hold_existing(const std::string& room_name) {
    // Held so that its last member cannot free it meanwhile; a room nobody
    // here is in is not made for a line of another server.
    ScopedLock lock(&m_mutex);
    const auto found = m_rooms.find(room_name);
    if (found == m_rooms.end()) return nullptr;
    ++found->second.holders;
    return found->second.room.get();
}

void RoomRegistry::deliver_remote(const std::string& room_name, const std::string& sender,
                                  const std::string* recipient, const std::string& text) {
    Room* room = hold_existing(room_name);
    if (room == nullptr) return;
    if (recipient != nullptr) {
        room->deliver_to_user(sender, *recipient, text);
    } else {
        room->deliver_to_all(sender, text);
    }
    leave(room);
}

void RoomRegistry::cut_off_remote_room(const std::string& room_name) {
    Room* room = hold_existing(room_name);
    if (room == nullptr) return;
    room->cut_off_recipients(CutCause::ROOM_BEHIND);
    leave(room);
}
