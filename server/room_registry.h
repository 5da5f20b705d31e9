// The server's rooms by name: the one place a room is found or made, so that
// every session that names a room reaches the same Room object.
//
// In a cluster (chathub --cluster) the registry also carries the link to the
// other servers, so that every session reaches it as it reaches its rooms,
// and takes their lines in for its rooms.
//
// Thread safety: every method is thread safe; m_mutex guards m_rooms.
// attach_cluster is called once, before the server accepts connections.
//
// Lock order: the registry's mutex is taken alone. It is held only inside
// its lookups of a room, never while a room's or a queue's mutex is held,
// and nothing else is locked while it is held.
//
// Ownership and lifetime: the registry owns its rooms and frees them only
// when it is destroyed; no room is ever removed. A Room pointer once handed
// out therefore stays valid as long as the registry, which the server keeps
// alive longer than every session.
#pragma once

#include <pthread.h>

#include <map>
#include <memory>
#include <string>

#include "cluster_link.h"
#include "room.h"

class RoomRegistry {
  public:
    RoomRegistry();
    // Only for a registry that no session uses any more.
    ~RoomRegistry();

    RoomRegistry(const RoomRegistry&) = delete;
    RoomRegistry& operator=(const RoomRegistry&) = delete;
    RoomRegistry(RoomRegistry&&) = delete;
    RoomRegistry& operator=(RoomRegistry&&) = delete;

    // The room of that name, created on first use; never null. Names are
    // compared byte for byte; any name is accepted (sessions check theirs
    // with is_valid_name first). Thread safe.
    Room* get_or_create_room(const std::string& name);

    // Joins the server to a cluster: from now on its receivers' rooms are
    // subscribed to and its senders' lines published through link. Without
    // a call the server is a single one. REQUIRES: before any session runs.
    void attach_cluster(ClusterLink* link) { m_cluster = link; }
    // The cluster link, or null for a single server.
    ClusterLink* cluster() const { return m_cluster; }

    // Queues a line of another server for the members of its room here, as
    // a local sendall or senduser would; drops a line no local sender could
    // have sent, and one for a room nobody here has joined. Never waits for
    // a receiver.
    void deliver_from_cluster(const ClusterLine& line);

  private:
    std::map<std::string, std::unique_ptr<Room>> m_rooms;
    pthread_mutex_t m_mutex;           // guards m_rooms
    ClusterLink* m_cluster = nullptr;  // not owned: the link outlives every session
};
