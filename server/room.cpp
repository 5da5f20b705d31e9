#include "room.h"

#include "scoped_lock.h"
#include "socket_io.h"

Room::Room(const std::string& name) : m_name(name) { pthread_mutex_init(&m_mutex, nullptr); }

Room::~Room() { pthread_mutex_destroy(&m_mutex); }

void Room::add_user(User* user) {
    ScopedLock lock(&m_mutex);
    m_users.insert(user);
}

void Room::remove_user(User* user) {
    ScopedLock lock(&m_mutex);
    m_users.erase(user);
}

void Room::deliver(User* member, const std::string& sender_name, const std::string& text) {
    Message* delivery = new Message("delivery", m_name + ":" + sender_name + ":" + text);
    if (member->queue.enqueue(delivery) != EnqueueResult::CUT_OFF) return;
    // The member's handler may be blocked in a write to a client that has
    // stopped reading, and so never come back to see the cut. Shutting the
    // socket down makes that write fail now. The descriptor is still open:
    // the member is in m_users, and its worker closes the connection only
    // after remove_user, which waits for this mutex.
    if (member->descriptor >= 0) shutdown_socket(member->descriptor);
}

void Room::deliver_to_all(const std::string& sender_name, const std::string& text) {
    ScopedLock lock(&m_mutex);
    for (User* member : m_users) {
        if (!member->accepts_deliveries || member->name == sender_name) continue;
        deliver(member, sender_name, text);
    }
}

void Room::deliver_to_user(const std::string& sender_name, const std::string& recipient_name,
                           const std::string& text) {
    ScopedLock lock(&m_mutex);
    for (User* member : m_users) {
        if (!member->accepts_deliveries || member->name != recipient_name) continue;
        deliver(member, sender_name, text);
    }
}
