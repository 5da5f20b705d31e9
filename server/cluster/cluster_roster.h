// The names of each room's members on every server of the cluster, for
// "who": a thread of its own with a Redis connection of its own. Each server
// keeps its own names of each room in the room's hash (roster_entry.h) and
// writes them again whenever they change and every REFRESH_INTERVAL; a
// reader takes the entries of the other servers that are fresh, and deletes
// those that are not, so that a server that has gone away drops out of
// every room within a few seconds. The hash's expiry removes what nobody
// reads any more. It reconnects on its own, with back-off, and tells the
// link's health of each change.
//
// The thread writes and reads for many members and askers in one exchange:
// joins and leaves only mark their room, and the thread writes each marked
// room once. An asker waits a bounded time (WHO_WAIT) and answers without
// the other servers when none came, so a Redis that hangs holds no sender's
// thread for long.
//
// Thread safety: on_member_joined, on_member_left and other_servers_names
// are called from any thread, the rest as LinkWorker says. m_mutex guards
// m_local, m_changed and m_queries besides what LinkWorker names, and every
// Query's answered (its names and ok are written before it, see invariant
// 3). m_ready is signalled when a room changed, a query came, or the roster
// is to stop; m_up means connected, and queries are taken only then.
// m_mutex is never held during Redis I/O; it comes before the health's
// mutex (link_health.h).
//
// Invariants:
//  1. m_local holds, for every room with members here, the number of this
//     server's connections of each name in it, and no zero counts or empty
//     rooms.
//  2. Every room whose entry in Redis may differ from m_local is in
//     m_changed, or is written by the exchange under way (which puts it
//     back when the exchange fails).
//  3. A Query's names and ok are written by the roster thread before it
//     sets answered, under m_mutex; its asker reads them only after it has seen
//     answered set, and an asker that stopped waiting reads nothing: the
//     shared_ptr keeps the Query alive for the thread.
#pragma once

#include <pthread.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster_config.h"
#include "link_health.h"
#include "link_worker.h"
#include "monotonic_condition.h"

class ClusterRoster : public LinkWorker {
  public:
    // config and health are not owned: the link holds both and outlives
    // this roster. server_id names this server's field in every room's hash.
    ClusterRoster(const ClusterConfig& config, std::string server_id, LinkHealth* health);
    // Stops and joins the thread, when it runs.
    ~ClusterRoster() override;

    // A connection of this server named name entered or left room (a sender
    // or a receiver). Never waits for Redis. Thread safe.
    void on_member_joined(const std::string& room, const std::string& name);
    void on_member_left(const std::string& room, const std::string& name);

    // Appends to *names the names of room's members on the other servers,
    // as their fresh entries in Redis have them (each server's once, several
    // servers' possibly the same). False, with *names unchanged, when the
    // link is down or no answer came within WHO_WAIT. Thread safe.
    bool other_servers_names(const std::string& room, std::vector<std::string>* names);

  private:
    // One asker's question, shared by the asker and the thread (invariant 3).
    struct Query {
        std::string room;
        std::vector<std::string> names;
        bool answered = false;  // the thread is done with it
        bool ok = false;        // names hold the other servers' names
    };
    // A room's names as this server has them when an exchange begins; none
    // for a room it has no members of any more.
    using Snapshot = std::map<std::string, std::vector<std::string>>;

    void run() override;

    // One exchange with Redis: reads the time and the hashes asked for and
    // answers the queries, then writes the rooms of writes and deletes the
    // stale entries found. False with a reason when the connection failed.
    // Roster thread only.
    bool exchange(const std::vector<std::shared_ptr<Query>>& queries, const Snapshot& writes,
                  std::string* error);
    // Reads the other servers' fresh entries out of a reply to HGETALL into
    // *names and the fields of stale ones into *stale. Roster thread only.
    void read_entries(const std::vector<std::string>& fields_and_values, long long now_ms,
                      std::vector<std::string>* names, std::vector<std::string>* stale) const;

    // Sets m_up and tells the link's health. REQUIRES: m_mutex held.
    void set_up(bool up, const std::string& reason);
    // Answers every query still waiting with "no answer" (invariant 3).
    // REQUIRES: m_mutex held.
    void fail_queries();

    const std::string m_id;
    LinkHealth* const m_health;  // not owned: the link's

    // With m_mutex: queries were answered.
    MonotonicCondition m_answered;
    std::map<std::string, std::map<std::string, int>> m_local;  // invariant 1
    std::set<std::string> m_changed;                            // invariant 2
    std::vector<std::shared_ptr<Query>> m_queries;              // not yet taken by the thread
};
