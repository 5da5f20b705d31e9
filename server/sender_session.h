// The server's side of one sender connection: a request loop that answers
// every request with exactly one "ok" or "err" reply, and moves the user
// between rooms and hands its chat lines to the current room, which queues
// them for the room's receivers; in a cluster it also publishes them to the
// other servers, and replies once they have both.
//
// Thread safety: none. A session lives and runs on the worker thread of its
// connection; it takes no lock of its own (the registry and the rooms lock
// inside their calls), and none is held while it reads or writes the socket.
//
// Invariant: m_room is null or the one room the user is a member of, which
// the session holds in the registry. run() returns only once the user is in
// no room and the session holds none, so that the worker may delete it.
//
// Ownership: the session borrows everything it points to. The worker owns the
// user and the connection and deletes them after run() has returned; the
// registry and its rooms outlive every session.
#pragma once

#include <string>

#include "connection.h"
#include "message.h"
#include "room.h"
#include "room_registry.h"
#include "user.h"

class SenderSession {
  public:
    // REQUIRES: user, connection and rooms not null; connection open.
    SenderSession(User* user, Connection* connection, RoomRegistry* rooms);

    SenderSession(const SenderSession&) = delete;
    SenderSession& operator=(const SenderSession&) = delete;

    // Serves requests until "quit" or until reading fails, then takes the
    // user out of its room. Called once.
    void run();

  private:
    // The requests. Each returns the one reply to it and keeps m_room the
    // user's only room, or null.
    Message join(const std::string& room_name);
    Message leave();
    Message send_all(const std::string& text);
    Message send_user(const Message& request);

    // Takes the user out of m_room, gives the room back to the registry and
    // sets m_room null. REQUIRES: m_room not null.
    void leave_room();

    User* const m_user;              // not owned: the worker deletes it after run()
    Connection* const m_connection;  // not owned: the worker closes it after run()
    RoomRegistry* const m_rooms;     // not owned: outlives every session
    Room* m_room;                    // not owned: held (RoomRegistry::enter) while not null
};

// Serves a sender connection: one reply per request until "quit" or until
// reading fails. Returns with user in no room.
void serve_sender(User* user, Connection* connection, RoomRegistry* rooms);
