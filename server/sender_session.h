// The server's side of one sender connection: a request loop that answers
// every request with exactly one "ok" or "err" reply, and moves the user
// between rooms and hands its chat lines to the current room, which queues
// them for the room's receivers; in a cluster it also publishes them to the
// other servers, and replies once they have both. "who" lists the names of
// the room's members, on every server of a cluster.
//
// Thread safety: none. A session lives and runs on the worker thread of its
// connection; it takes no lock of its own (the registry and the rooms lock
// inside their calls), and none is held while it reads or writes the socket.
//
// The user's room is its membership's (room_membership.h); run() returns only
// once the user is in no room and the session holds none, so that the worker
// may delete it.
//
// Ownership: the session borrows everything it points to. The worker owns the
// user and the connection and deletes them after run() has returned; the
// registry, its rooms and the cluster link outlive every session.
#pragma once

#include <string>

#include "cluster_link.h"
#include "connection.h"
#include "message.h"
#include "room_membership.h"
#include "room_registry.h"
#include "user.h"

class SenderSession {
  public:
    // cluster: the link its lines are published through and its joins told
    // to, or null for a single server. REQUIRES: user, connection and rooms not null;
    // connection open.
    SenderSession(User* user, Connection* connection, RoomRegistry* rooms, ClusterLink* cluster);

    SenderSession(const SenderSession&) = delete;
    SenderSession& operator=(const SenderSession&) = delete;

    // Serves requests until "quit" or until reading fails, then takes the
    // user out of its room. Called once.
    void run();

  private:
    // The requests. Each returns the one reply to it.
    Message join(const std::string& room_name);
    Message leave();
    Message send_all(const std::string& text);
    Message send_user(const Message& request);
    Message who();

    User* const m_user;              // not owned: the worker deletes it after run()
    Connection* const m_connection;  // not owned: the worker closes it after run()
    ClusterLink* const m_cluster;    // not owned; null for a single server
    RoomMembership m_membership;
};

// Serves a sender connection: one reply per request until "quit" or until
// reading fails. Returns with user in no room.
void serve_sender(User* user, Connection* connection, RoomRegistry* rooms, ClusterLink* cluster);
