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
// Thread safety: on_member_joined, on_member_left, other_servers_names and
// request_stop are called from any thread; open_first, start_thread and
// join by the link's owner (open_first before start_thread, join once after
// request_stop). m_mutex guards m_local, m_changed, m_queries, m_stopping
// and m_up, and every Query's answered and ok; m_connection is the roster
// thread's alone once it runs (open_first's before). m_mutex is never held
// during Redis I/O; it comes before the health's mutex (link_health.h).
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
#include "link_thread.h"
#include "monotonic_condition.h"
#include "redis_connection.h"

class ClusterRoster {
  public:
    // config and health are not owned: the link holds both and outlives
    // this roster. server_id names this server's field in every room's hash.
    ClusterRoster(const ClusterConfig& config, std::string server_id, LinkHealth* health);
    // Stops and joins the thread, when it runs.
    ~ClusterRoster();

    ClusterRoster(const ClusterRoster&) = delete;
    ClusterRoster& operator=(const ClusterRoster&) = delete;
    ClusterRoster(ClusterRoster&&) = delete;
    ClusterRoster& operator=(ClusterRoster&&) = delete;

    // Connects once, before the thread runs, and takes the outcome as this
    // part's state without reporting it (the link reports the first outcome
    // of all its parts as one). False with a reason in *error.
    bool open_first(std::string* error);
    // Starts the thread; 0, or pthread_create's error.
    int start_thread();
    // Makes the thread end soon; any thread, any number of times.
    void request_stop();
    // Waits for the thread to end. REQUIRES: request_stop called.
    void join();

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

    static void* thread_main(void* self);
    void run();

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

    const ClusterConfig& m_config;
    const std::string m_id;
    LinkHealth* const m_health;  // not owned: the link's

    RedisConnection m_connection;  // roster thread only (open_first's before it)

    LinkThread m_thread;

    pthread_mutex_t m_mutex;
    // With m_mutex: a room changed, a query came, or stopping.
    MonotonicCondition m_ready;
    // With m_mutex: queries were answered.
    MonotonicCondition m_answered;
    std::map<std::string, std::map<std::string, int>> m_local;  // invariant 1
    std::set<std::string> m_changed;                            // invariant 2
    std::vector<std::shared_ptr<Query>> m_queries;              // not yet taken by the thread
    bool m_stopping = false;
    bool m_up = false;  // connected; queries are taken only then
};
