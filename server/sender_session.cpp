#include "sender_session.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "replies.h"
#include "rules.h"

namespace {

// The reply to a chat line that reached this server's members, by what
// became of it on its way to the others.
Message reply_to(PublishOutcome outcome) {
    switch (outcome) {
        case PublishOutcome::PUBLISHED:
            break;
        case PublishOutcome::NOT_PUBLISHED:
            return err_reply(CLUSTER_DOWN);
        case PublishOutcome::UNKNOWN:
            return err_reply(CLUSTER_UNKNOWN);
    }
    return ok_reply(MESSAGE_SENT);
}

}  // namespace

SenderSession::SenderSession(User* user, Connection* connection, RoomRegistry* rooms,
                             ClusterLink* cluster)
    : m_user(user),
      m_connection(connection),
      m_cluster(cluster),
      m_membership(user, rooms, cluster) {
    assert(user != nullptr && connection != nullptr && rooms != nullptr);
    assert(connection->is_open());
}

void SenderSession::run() {
    Message request;
    for (;;) {
        const Received received = receive_request(m_connection, request);
        if (received == Received::MALFORMED) continue;
        if (received != Received::MESSAGE) break;
        Message reply;
        const bool quit = request.tag == "quit";
        if (request.tag == "join") {
            reply = join(request.payload);
        } else if (request.tag == "leave") {
            reply = leave();
        } else if (request.tag == "sendall") {
            reply = send_all(request.payload);
        } else if (request.tag == "senduser") {
            reply = send_user(request);
        } else if (request.tag == "who") {
            reply = who();
        } else if (quit) {
            reply = ok_reply(BYE);
        } else {
            reply = err_reply(INVALID_MESSAGE_TAG);
        }
        // A reply that cannot be written ends the session: the client has
        // gone, or has read nothing for the write timeout, and would
        // otherwise hold its socket's buffers and its thread for ever.
        if (!m_connection->send(reply) || quit) break;
    }
    m_membership.leave();
}

Message SenderSession::join(const std::string& room_name) {
    if (!is_valid_name(room_name)) return err_reply(INVALID_ROOM_NAME);
    m_membership.join(room_name);
    return ok_reply(JOINED_ROOM_PREFIX + room_name);
}

Message SenderSession::leave() {
    if (m_membership.room() == nullptr) return err_reply(NOT_IN_A_ROOM);
    const std::string left = m_membership.room()->name();
    m_membership.leave();
    return ok_reply(LEFT_ROOM_PREFIX + left);
}

Message SenderSession::send_all(const std::string& text) {
    Room* const room = m_membership.room();
    if (room == nullptr) return err_reply(NOT_IN_A_ROOM);
    room->deliver_to_all(m_user->name, text);
    if (m_cluster == nullptr) return ok_reply(MESSAGE_SENT);
    return reply_to(m_cluster->publish_all(room->name(), m_user->name, text));
}

Message SenderSession::send_user(const Message& request) {
    Room* const room = m_membership.room();
    if (room == nullptr) return err_reply(NOT_IN_A_ROOM);
    const std::vector<std::string> fields = request.split_payload();
    if (fields.size() != 2 || !is_valid_name(fields[0])) {
        return err_reply(INVALID_MESSAGE_FORMAT);
    }
    room->deliver_to_user(m_user->name, fields[0], fields[1]);
    if (m_cluster == nullptr) return ok_reply(MESSAGE_SENT);
    return reply_to(m_cluster->publish_user(room->name(), m_user->name, fields[0], fields[1]));
}

Message SenderSession::who() {
    Room* const room = m_membership.room();
    if (room == nullptr) return err_reply(NOT_IN_A_ROOM);
    // Sorted here, outside the room's lock, which is held only for the copy.
    std::vector<std::string> names = room->member_names();
    // In a cluster, with the other servers' members, unless the link is down.
    const bool local_only =
        m_cluster != nullptr && !m_cluster->other_servers_names(room->name(), &names);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return who_reply(room->name(), names, local_only);
}

void serve_sender(User* user, Connection* connection, RoomRegistry* rooms, ClusterLink* cluster) {
    SenderSession(user, connection, rooms, cluster).run();
}
