/*
 * Keeps the model of what was sent and who should have received it. register_send() records a
 * predicted send, and issue() later puts it into its room's list and charges it to the receivers
 * then present. room_lag() compares that charge with what receivers have read, and
 * check_receiver() goes through the room's list to find a delivery that never came. Sends, clients
 * and rooms refer to each other by index.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "message.h"
#include "message_queue.h"
#include "soak.h"

namespace soak {

// Ids are handed out in order of first use and index m_room_names, m_room_sends and
// m_room_receivers alike, so the three must grow together.
int Soak::room_index(const std::string& name) {
    const auto found = m_room_ids.find(name);
    if (found != m_room_ids.end()) return found->second;
    const int id = static_cast<int>(m_room_names.size());
    m_room_ids.emplace(name, id);
    m_room_names.push_back(name);
    m_room_sends.emplace_back();
    m_room_receivers.emplace_back();
    return id;
}

// Records a send the model predicts; its marker ties deliveries back to it.
int Soak::register_send(Client* c, const Outcome& outcome) {
    const std::size_t open = outcome.text.find('~');
    // When there is no first tilde the search is skipped, because npos + 1 wraps to 0 and would
    // search from the start. In "hi ~42~" the marker is 42.
    const std::size_t close = open == std::string::npos ? open : outcome.text.find('~', open + 1);
    if (open == std::string::npos || close == std::string::npos) {
        throw std::logic_error("soak generated a send without a marker: " + shown(outcome.text));
    }
    const uint64_t marker = std::strtoull(outcome.text.c_str() + open + 1, nullptr, 10);
    Send s;
    s.client = c->id;
    s.pos = static_cast<int>(c->sends.size());
    s.room = room_index(outcome.room);
    s.kind = outcome.send;
    s.server = c->server;
    s.tls = c->uses_tls;
    s.sender_name = c->model.name();
    s.target = outcome.target;
    s.text = outcome.text;
    // Length of the line as "delivery:room:name:text" plus its newline. Room "den", name "ann" and
    // text "hi ~7~" give 9+3+1+3+1+6+1 = 24 bytes.
    s.line_bytes = static_cast<uint32_t>(std::strlen("delivery:") + outcome.room.size() + 1 +
                                         s.sender_name.size() + 1 + s.text.size() + 1);
    s.held_bytes = static_cast<uint32_t>(MessageQueue::footprint(
        Message("delivery", join_payload({outcome.room, s.sender_name, s.text}))));
    const int id = static_cast<int>(m_sends.size());
    m_sends.push_back(std::move(s));
    m_by_marker[marker] = id;  // a line cut short takes its marker over
    c->sends.push_back(id);
    return id;
}

// Calls must come with times that do not go backwards, since check_receiver() searches the room's
// list as sorted by t_issue.
void Soak::issue(int send_id, uint64_t when) {
    Send& s = m_sends[static_cast<std::size_t>(send_id)];
    s.t_issue = when;
    Client* sender = m_clients[static_cast<std::size_t>(s.client)].get();
    sender->issued = static_cast<std::size_t>(s.pos) + 1;
    m_room_sends[static_cast<std::size_t>(s.room)].push_back(send_id);
    for (const int rid : m_room_receivers[static_cast<std::size_t>(s.room)]) {
        Client* r = m_clients[static_cast<std::size_t>(rid)].get();
        if (addressed(s, *r)) {
            r->owed_bytes += s.line_bytes;
            r->owed_held += s.held_bytes;
        }
    }
}

// Slow, non-reading and half-closed receivers are left out, as their lag says nothing of how well
// the others keep up. An empty room gives 0.
long Soak::room_lag(int room) const {
    long lag = 0;
    for (const int rid : m_room_receivers[static_cast<std::size_t>(room)]) {
        const Client* r = m_clients[static_cast<std::size_t>(rid)].get();
        if (r->reading == Reading::NORMAL && !r->write_shut) {
            lag = std::max(lag, r->owed_bytes - r->read_bytes);
        }
    }
    return lag;
}

void Soak::leave_room_list(Client* c) {
    // Makes a repeated call harmless and keeps c->room from being used as an index for a client in
    // no list.
    if (!c->joined) return;
    auto& list = m_room_receivers[static_cast<std::size_t>(c->room)];
    list.erase(std::remove(list.begin(), list.end(), c->id), list.end());
    c->joined = false;
}

// Every send addressed to r and bound for it, issued after its welcome,
// whose sweep is known to have ended before what r has read of its road (a
// delivery of that road issued after its reply), must have been read by r.
void Soak::check_receiver(Client* r, bool drained, const char* when) {
    if (!r->welcomed || r->failed) return;
    // Once drained, every finished sweep counts. Otherwise only sweeps that ended before the
    // horizon do: with a horizon of 500, one done at 480 is judged and one done at 500 is not.
    const uint64_t local_horizon = drained ? UINT64_MAX : r->horizon;
    const uint64_t remote_horizon = drained ? UINT64_MAX : r->remote_horizon;
    const auto& list = m_room_sends[static_cast<std::size_t>(r->room)];
    // Finds the first send issued strictly after the welcome: for issue times 10, 20, 30 and a
    // welcome at 20, it starts at 30.
    auto first = std::upper_bound(list.begin(), list.end(), r->t_welcome, [&](uint64_t t, int id) {
        return t < m_sends[static_cast<std::size_t>(id)].t_issue;
    });
    for (auto it = first; it != list.end(); ++it) {
        const Send& s = m_sends[static_cast<std::size_t>(*it)];
        const uint64_t horizon = s.server == r->server ? local_horizon : remote_horizon;
        if (s.t_done == 0 || s.t_done >= horizon || !addressed(s, *r) || !bound_for(s, *r)) {
            continue;
        }
        const auto seen = r->last_pos.find(s.client);
        // One position is kept per sender, so a last position of 7 accounts here for send 7 and
        // those before it, while send 8 counts as lost.
        if (seen == r->last_pos.end() || seen->second < s.pos) {
            ++m_stats.lost;
            fail(r, std::string("delivery lost (") + when + "): " +
                        shown(m_room_names[static_cast<std::size_t>(s.room)] + ":" + s.sender_name +
                              ":" + s.text) +
                        describe(*r, s));
            return;  // one report per receiver is enough
        }
    }
}

}  // namespace soak
