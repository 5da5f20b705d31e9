// A named chat room: a set of member users and the two ways of delivering a
// chat line to them, by queuing one "delivery" message per recipient.
//
// Thread safety: every method is thread safe. m_mutex guards m_users and is
// held for each membership change and for a whole delivery sweep, including
// every MessageQueue::enqueue; so once remove_user has returned, no delivery
// from this room can reach that user any more.
//
// A member whose queue is cut off by a delivery (MessageQueue's bound) has
// its socket shut down in that sweep, so that a handler blocked in a write to
// a client that stopped reading ends at once.
//
// Lock order: a room's mutex, then a member's queue mutex. No other lock is
// taken while m_mutex is held, and m_mutex is never taken while the
// registry's mutex is held.
//
// Lifetime: rooms are created by Server::get_or_create_room and live as long
// as the server, so a Room pointer once handed out stays valid.
#pragma once

#include <pthread.h>

#include <set>
#include <string>

#include "user.h"

class Room {
  public:
    explicit Room(const std::string& name);
    ~Room();

    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    Room(Room&&) = delete;
    Room& operator=(Room&&) = delete;

    // Takes no lock: the name never changes.
    std::string name() const { return m_name; }

    // Membership is by user object; adding a member twice or removing a
    // non-member changes nothing.
    void add_user(User* user);
    void remove_user(User* user);

    // Queues "delivery" / "<room>:<sender_name>:<text>" for every member
    // that accepts deliveries and whose name differs from sender_name.
    void deliver_to_all(const std::string& sender_name, const std::string& text);

    // Queues the same delivery for every member that accepts deliveries and
    // whose name equals recipient_name (the sender's own name included).
    void deliver_to_user(const std::string& sender_name, const std::string& recipient_name,
                         const std::string& text);

  private:
    // Queues the delivery for member; cuts its connection off when that
    // passes the bound of its queue. REQUIRES: m_mutex held, member in
    // m_users.
    void deliver(User* member, const std::string& sender_name, const std::string& text);

    const std::string m_name;
    pthread_mutex_t m_mutex;
    std::set<User*> m_users;  // not owned: each handler removes its user before it is deleted
};
