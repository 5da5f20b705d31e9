#include "room_membership.h"

#include <cassert>

#include "rules.h"

RoomMembership::RoomMembership(User* user, RoomRegistry* rooms, ClusterLink* subscriptions)
    : m_user(user), m_rooms(rooms), m_subscriptions(subscriptions) {
    assert(user != nullptr && rooms != nullptr);
}

RoomMembership::~RoomMembership() { leave(); }

void RoomMembership::join(const std::string& name) {
    assert(is_valid_name(name));
    Room* entered = m_rooms->enter(name);
    leave();
    m_room = entered;
    m_room->add_user(m_user);
    // In a cluster a receiver's join returns once the room's lines from the
    // other servers come here too.
    if (m_subscriptions != nullptr) m_subscriptions->on_member_joined(name);
}

void RoomMembership::leave() {
    if (m_room == nullptr) return;
    m_room->remove_user(m_user);
    if (m_subscriptions != nullptr) m_subscriptions->on_member_left(m_room->name());
    m_rooms->leave(m_room);  // last, since it may free the room
    m_room = nullptr;
}
