#include "cluster_roster.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include "link_reconnect.h"
#include "roster_entry.h"
#include "scoped_lock.h"

namespace {

// Every server writes its entries again this often, whether they changed or
// not, so that their times show it is alive.
constexpr std::chrono::milliseconds REFRESH_INTERVAL{2000};

// An entry older than this (by Redis's clock) is a server's that has gone
// away, or lost its link: three refreshes missed, more than one Redis
// time-out (link_reconnect.cpp) of a slow write. Readers skip and delete
// it, so a server's names drop out of "who" within this long of its end.
// An entry as far in the future is no server's either (Redis's clock was
// set back, or someone else wrote it), and goes the same way.
constexpr long long STALE_AFTER_MS = 6000;

// A room's hash expires this long after the last write of any server: what
// remains of servers that all went away without deleting their entries.
constexpr int KEY_EXPIRY_SECONDS = 30;

// How long an asker waits for the other servers' names before it answers
// with its own server's alone.
constexpr std::chrono::milliseconds WHO_WAIT{1000};

// Entries of one room's hash that are read: many more servers than a
// cluster has. Any client of Redis could add fields without end.
constexpr std::size_t MAX_ENTRIES_READ = 1024;

}  // namespace

ClusterRoster::ClusterRoster(const ClusterConfig& config, std::string server_id, LinkHealth* health)
    : LinkWorker(config), m_id(std::move(server_id)), m_health(health) {}

ClusterRoster::~ClusterRoster() {
    request_stop();
    join();
}

void ClusterRoster::on_member_joined(const std::string& room, const std::string& name) {
    ScopedLock lock(&m_mutex);
    if (++m_local[room][name] == 1) {
        m_changed.insert(room);
        m_ready.signal();
    }
}

void ClusterRoster::on_member_left(const std::string& room, const std::string& name) {
    ScopedLock lock(&m_mutex);
    const auto found_room = m_local.find(room);
    if (found_room == m_local.end()) return;
    const auto found_name = found_room->second.find(name);
    if (found_name == found_room->second.end()) return;
    if (--found_name->second > 0) return;
    // Invariant 1: no zero counts, no empty rooms.
    found_room->second.erase(found_name);
    if (found_room->second.empty()) m_local.erase(found_room);
    m_changed.insert(room);
    m_ready.signal();
}

bool ClusterRoster::other_servers_names(const std::string& room, std::vector<std::string>* names) {
    const auto query = std::make_shared<Query>();
    query->room = room;
    ScopedLock lock(&m_mutex);
    if (m_stopping || !m_up) return false;
    m_queries.push_back(query);
    m_ready.signal();
    const Deadline deadline = Deadline::after(WHO_WAIT);
    while (!query->answered) {
        if (!m_answered.wait_until(&m_mutex, deadline)) break;
    }
    // Invariant 3: the names are this asker's only once answered.
    if (!query->answered || !query->ok) return false;
    names->insert(names->end(), query->names.begin(), query->names.end());
    return true;
}

void ClusterRoster::check_now() {
    ScopedLock lock(&m_mutex);
    m_check = true;
    m_ready.signal();
}

void ClusterRoster::run() {
    ReconnectBackoff backoff = link_reconnect_backoff();
    Deadline next_refresh = Deadline::after(std::chrono::milliseconds(0));
    for (;;) {
        if (!m_connection.is_open()) {
            {
                ScopedLock lock(&m_mutex);
                if (m_stopping) break;
            }
            std::string error;
            const bool open = open_link_connection(&m_connection, m_config, &error);
            ScopedLock lock(&m_mutex);
            set_up(open, error);
            if (open) {
                // Entries written before the loss may be stale by now.
                next_refresh = Deadline::after(std::chrono::milliseconds(0));
            } else {
                fail_queries();
                wait_to_retry(&backoff);
            }
            continue;
        }
        std::vector<std::shared_ptr<Query>> queries;
        Snapshot writes;
        {
            ScopedLock lock(&m_mutex);
            if (m_stopping) break;
            // A check refreshes at once: an exchange on a connection that
            // Redis has closed finds it so, while Redis is still away,
            // rather than at the next refresh, when it may be back.
            const bool refresh = next_refresh.passed() || m_check;
            m_check = false;
            if (m_queries.empty() && m_changed.empty() && !refresh) {
                m_ready.wait_until(&m_mutex, next_refresh);
                continue;
            }
            queries.swap(m_queries);
            if (refresh) {
                for (const auto& room : m_local) m_changed.insert(room.first);
                next_refresh = Deadline::after(REFRESH_INTERVAL);
            }
            for (const std::string& room : m_changed) {
                std::vector<std::string>& names = writes[room];
                const auto found = m_local.find(room);
                if (found == m_local.end()) continue;  // none here any more: deleted
                names.reserve(found->second.size());
                for (const auto& name : found->second) names.push_back(name.first);
            }
            m_changed.clear();
        }
        std::string error;
        const bool ok = exchange(queries, writes, &error);
        ScopedLock lock(&m_mutex);
        // The queries answered in the exchange were told so there; the rest
        // get no answer.
        for (const std::shared_ptr<Query>& query : queries) query->answered = true;
        m_answered.broadcast();
        if (ok) {
            backoff.reset();
            continue;
        }
        m_connection.close();
        // Invariant 2: what was not written is written after reconnecting.
        for (const auto& room : writes) m_changed.insert(room.first);
        set_up(false, error);
        fail_queries();
        // Not at once: a Redis that takes the connection and then refuses
        // the exchange (an ACL without TIME) would have it made and lost
        // again without a pause, and said so each time.
        wait_to_retry(&backoff);
    }
    {
        ScopedLock lock(&m_mutex);
        fail_queries();
    }
    if (m_connection.is_open()) m_connection.close();
}

bool ClusterRoster::exchange(const std::vector<std::shared_ptr<Query>>& queries,
                             const Snapshot& writes, std::string* error) {
    // The time and every room asked for, in one round trip.
    std::map<std::string, std::vector<Query*>> asked;
    for (const std::shared_ptr<Query>& query : queries) asked[query->room].push_back(query.get());
    m_connection.append({"TIME"});
    for (const auto& room : asked) m_connection.append({"HGETALL", roster_key(room.first)});
    RedisReply reply;
    if (!m_connection.read_reply(&reply, error)) return false;
    long long now_ms = 0;
    if (reply.is_error || !redis_time_ms(reply.elements, &now_ms)) {
        *error = reply.is_error ? reply.text : "unexpected reply to TIME";
        return false;
    }
    std::vector<std::pair<std::string, std::string>> stale;  // room, field
    for (const auto& room : asked) {
        if (!m_connection.read_reply(&reply, error)) return false;
        // A key of another type (WRONGTYPE) is no roster: no answer.
        if (reply.is_error || !reply.is_array) continue;
        std::vector<std::string> names;
        std::vector<std::string> stale_fields;
        read_entries(reply.elements, now_ms, &names, &stale_fields);
        for (std::string& field : stale_fields) stale.emplace_back(room.first, std::move(field));
        for (Query* query : room.second) {
            query->names = names;
            query->ok = true;
        }
    }
    {
        // The askers go on while the writes are made.
        ScopedLock lock(&m_mutex);
        for (const std::shared_ptr<Query>& query : queries) query->answered = true;
        m_answered.broadcast();
    }
    std::size_t replies = 0;
    for (const auto& [room, names] : writes) {
        const std::string key = roster_key(room);
        if (names.empty()) {
            m_connection.append({"HDEL", key, m_id});
            ++replies;
            continue;
        }
        RosterEntry entry;
        entry.written_ms = now_ms;
        entry.names = names;
        m_connection.append({"HSET", key, m_id, encode_roster_entry(entry)});
        m_connection.append({"EXPIRE", key, std::to_string(KEY_EXPIRY_SECONDS)});
        replies += 2;
    }
    for (const auto& [room, field] : stale) {
        m_connection.append({"HDEL", roster_key(room), field});
        ++replies;
    }
    // A refusal (a key of another type) concerns one room and no other; only
    // a failed connection ends the exchange.
    for (std::size_t i = 0; i < replies; ++i) {
        if (!m_connection.read_reply(&reply, error)) return false;
    }
    return true;
}

void ClusterRoster::read_entries(const std::vector<std::string>& fields_and_values,
                                 long long now_ms, std::vector<std::string>* names,
                                 std::vector<std::string>* stale) const {
    const std::size_t pairs = std::min(fields_and_values.size() / 2, MAX_ENTRIES_READ);
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::string& field = fields_and_values[2 * i];
        const std::string& value = fields_and_values[2 * i + 1];
        // This server's own names are the asker's to add, as they are now.
        if (field == m_id) continue;
        RosterEntry entry;
        // Not of a server's form: skipped, and left to whoever wrote it.
        if (!decode_roster_entry(value, &entry)) continue;
        if (entry.written_ms < now_ms - STALE_AFTER_MS ||
            entry.written_ms > now_ms + STALE_AFTER_MS) {
            stale->push_back(field);
            continue;
        }
        for (std::string& name : entry.names) names->push_back(std::move(name));
    }
}

void ClusterRoster::wait_to_retry(ReconnectBackoff* backoff) {
    assert(ScopedLock::held_by_this_thread(&m_mutex));
    const Deadline retry = Deadline::after(backoff->next_wait());
    while (!m_stopping && m_ready.wait_until(&m_mutex, retry)) {
    }
}

void ClusterRoster::set_up(bool up, const std::string& reason) {
    assert(ScopedLock::held_by_this_thread(&m_mutex));
    m_up = up;
    m_health->set_roster_up(up, reason);
}

void ClusterRoster::fail_queries() {
    assert(ScopedLock::held_by_this_thread(&m_mutex));
    for (const std::shared_ptr<Query>& query : m_queries) query->answered = true;
    m_queries.clear();
    m_answered.broadcast();
}
