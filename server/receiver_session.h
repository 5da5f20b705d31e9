// The server's side of one receiver connection: it reads one "join", puts the
// user into that room, and from then on only writes, taking the deliveries
// the room queues for the user out of its queue and sending them to the
// client, until a write fails, the client has gone, or the queue is cut off.
//
// Thread safety: none. A session lives and runs on the worker thread of its
// connection, which is the one consumer of the user's queue; it takes no lock
// of its own, and none is held while it writes the socket.
//
// States, each entered once: awaiting the join (in no room), for at most
// the join timeout; delivering (from the "welcome" reply on, the user a member
// of its membership's room and of no other, nothing the client sends acted
// on); ended (the user in no room, no room held).
// The user joins before "welcome" is written, and deliveries are written only
// after it, so the client reads the welcome first. In a cluster the join is
// told to the link, which the welcome then waits for; the leave likewise.
// run() returns only once the user is in no room, so that the worker may
// delete it.
//
// Ownership: the session borrows everything it points to. The worker owns the
// user and the connection and deletes them after run() has returned; the
// registry, its rooms and the cluster link outlive every session. A delivery
// taken out of the queue belongs to the session until it has been written
// (or failed to be).
#pragma once

#include <chrono>

#include "cluster_link.h"
#include "connection.h"
#include "room_membership.h"
#include "room_registry.h"
#include "user.h"

class ReceiverSession {
  public:
    // cluster: the link that subscribes to the rooms of this server's
    // receivers, or null for a single server; join_timeout: how long the
    // join may take to come. REQUIRES: user, connection and rooms not null;
    // connection open; user accepts deliveries.
    ReceiverSession(User* user, Connection* connection, RoomRegistry* rooms, ClusterLink* cluster,
                    std::chrono::milliseconds join_timeout);

    ReceiverSession(const ReceiverSession&) = delete;
    ReceiverSession& operator=(const ReceiverSession&) = delete;

    // Serves the connection: the join, then deliveries. Called once.
    void run();

  private:
    // Reads and judges the one join, answering it; a join that has not come
    // within the join timeout is answered with "err" and refused. True when
    // the user is in its room and has been welcomed; false, with the user in
    // no room, when the join could not be read or was refused.
    bool join();

    // Writes deliveries until a write fails, the client has gone or the
    // queue is cut off.
    void deliver();

    User* const m_user;              // not owned: the worker deletes it after run()
    Connection* const m_connection;  // not owned: the worker closes it after run()
    const std::chrono::milliseconds m_join_timeout;
    RoomMembership m_membership;
};

// Serves a receiver connection: one "join", then deliveries until a write
// fails, the client has gone, or the user's queue is cut off. Returns with
// user in no room.
void serve_receiver(User* user, Connection* connection, RoomRegistry* rooms, ClusterLink* cluster,
                    std::chrono::milliseconds join_timeout);
