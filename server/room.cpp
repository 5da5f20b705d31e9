#include "room.h"

#include "scoped_lock.h"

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

void Room::deliver_to_all(const std::string& sender_name, const std::string& text) {
    ScopedLock lock(&m_mutex);
    for (User* member : m_users) {
        if (!member->accepts_deliveries || member->name == sender_name) continue;
        member->queue.enqueue(new Message("delivery", m_name + ":" + sender_name + ":" + text));
    }
}

void Room::deliver_to_user(const std::string& sender_name, const std::string& recipient_name,
                           const std::string& text) {
    ScopedLock lock(&m_mutex);
    for (User* member : m_users) {
        if (!member->accepts_deliveries || member->name != recipient_name) continue;
        member->queue.enqueue(new Message("delivery", m_name + ":" + sender_name + ":" + text));
    }
}
