#include "room_membership.h"

#include <cassert>

#include "rules.h"

RoomMembership::RoomMembership(User* user, RoomRegistry* rooms, ClusterLink* cluster)
    : m_user(user), m_rooms(rooms), m_cluster(cluster) {
    assert(user != nullptr && rooms != nullptr);
}

RoomMembership::~RoomMembership() { leave(); }

void RoomMembership::join(const std::string& name) {
    assert(is_valid_name(name));
    Room* entered = m_rooms->enter(name, !m_user->accepts_deliveries);
    leave();
    m_room = entered;
    m_room->add_user(m_user);
    // In a cluster a receiver's join returns once the room's lines from the
    // other servers come here too.
    if (m_cluster != nullptr) {
        m_cluster->on_member_joined(name, m_user->name, m_user->accepts_deliveries);
    }
}

void RoomMembership::leave() {
    if (m_room == nullptr) return;
    m_room->remove_user(m_user);
    if (m_cluster != nullptr) {
        m_cluster->on_member_left(m_room->name(), m_user->name, m_user->accepts_deliveries);
    }
    m_rooms->leave(m_room);  // last, since it may free the room
    m_room = nullptr;
}
