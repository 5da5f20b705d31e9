// A session's user in at most one room: what a sender and a receiver session
// share of being in a room. Joining takes a hold on the room in the registry
// and makes the user a member; leaving (or the end of the object) undoes
// both, in that order, so that the room may be freed only once the user is
// no member of it. In a cluster the link is told of each join and leave,
// which it keeps for "who"; a receiver's join also waits there for the
// room's subscription.
//
// Thread safety: none. A membership belongs to the session that made it and
// is used on that session's thread only.
//
// Invariant: m_room is null, or the one room the user is a member of, held
// in the registry by this object. After leave() and after destruction the
// user is in no room and no room is held, so its owner may delete it.
//
// Ownership: borrows everything it points to. The user outlives the
// membership (the worker deletes it after the session has returned); the
// registry, its rooms and the cluster link outlive every session.
#pragma once

#include <string>

#include "cluster_link.h"
#include "room.h"
#include "room_registry.h"
#include "user.h"

class RoomMembership {
  public:
    // cluster: the link to tell of joins and leaves, or null for a single
    // server. REQUIRES: user and rooms not null.
    RoomMembership(User* user, RoomRegistry* rooms, ClusterLink* cluster);
    ~RoomMembership();  // leaves

    RoomMembership(const RoomMembership&) = delete;
    RoomMembership& operator=(const RoomMembership&) = delete;
    RoomMembership(RoomMembership&&) = delete;
    RoomMembership& operator=(RoomMembership&&) = delete;

    // Makes the user a member of the room of that name, leaving the room it
    // was in. Re-joining the current room leaves and enters it again, like
    // any join; the new hold is taken first, so the room is not freed
    // between the two. REQUIRES: is_valid_name(name).
    void join(const std::string& name);

    // Takes the user out of its room; harmless in none.
    void leave();

    // The user's room, or null.
    Room* room() const { return m_room; }

  private:
    User* const m_user;            // not owned: outlives the membership
    RoomRegistry* const m_rooms;   // not owned: outlives every session
    ClusterLink* const m_cluster;  // not owned; null for a single server
    Room* m_room = nullptr;        // not owned: held (RoomRegistry::enter) while not null
};
