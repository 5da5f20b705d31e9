#include "room.h"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <vector>

#include "connection.h"
#include "scoped_lock.h"
#include "server_metrics.h"
#include "wait_policy.h"

namespace {

// Deliveries pending for a sweep's first recipient from which, where cores
// are scarce, the sender yields to the recipients after its sweep: 4, or one
// for every 16 recipients in a large room, whose sender already spends far
// longer on each sweep than any recipient on its write.
constexpr std::size_t BACKLOG_BEFORE_YIELD = 4;
constexpr std::size_t RECIPIENTS_PER_BACKLOG = 16;

// A sweep writes each delivery to its recipient's socket itself where it
// can (MessageQueue::post_or_write), rather than waking the recipient's
// thread for it, when a wake-up costs more than the write: in a room of at
// most this many recipients and senders, while cores are not scarce. The
// recipients of a larger room write in parallel on their cores what its
// sender would write one line at a time; those of a room of many senders
// come back to several lines for one write, and where cores are scarce the
// recipients' batches save more than their wake-ups cost (a busy core
// switches threads without the idle core's wake-up).
constexpr std::size_t MAX_DIRECT_WRITE_RECIPIENTS = 16;
constexpr std::size_t MAX_DIRECT_WRITE_SENDERS = 2;

}  // namespace

Room::Room(const std::string& name) : m_name(name) {
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_cond_init(&m_posts_done, nullptr);
}

Room::~Room() {
    pthread_cond_destroy(&m_posts_done);
    pthread_mutex_destroy(&m_mutex);
}

void Room::add_user(User* user) {
    ScopedLock lock(&m_mutex);
    if (!m_users.insert(user).second) return;
    if (user->accepts_deliveries) m_recipients.emplace(user->name, user);
}

void Room::remove_user(User* user) {
    ScopedLock lock(&m_mutex);
    if (m_users.erase(user) > 0 && user->accepts_deliveries) {
        const auto named = m_recipients.equal_range(user->name);
        for (auto it = named.first; it != named.second; ++it) {
            if (it->second != user) continue;
            m_recipients.erase(it);
            break;
        }
    }
    // A sweep that appended to user before the erase may still be about to
    // post to its queue; the caller may delete user as soon as this returns.
    // Raised before the count is read: a sweep lowers the count, then reads
    // this (both sequentially consistent), so either this call sees the
    // count at zero or that sweep sees a waiter and broadcasts.
    m_removers_waiting.fetch_add(1);
    while (user->posts_in_flight.load() > 0) pthread_cond_wait(&m_posts_done, &m_mutex);
    m_removers_waiting.fetch_sub(1);
}

bool Room::append(User* member, const SharedMessage& delivery, ChargeTally* tally,
                  const DeliveryClock::time_point* sampled_arrival) {
    assert(ScopedLock::held_by_this_thread(&m_mutex));
    assert(m_users.count(member) == 1);
    // A delivery that cuts the member's queue off also aborts its stream
    // (MessageQueue::cut_off_now), so that a session blocked in a write
    // to a client that has stopped reading ends at once.
    return member->queue.append(delivery, tally, sampled_arrival) == EnqueueResult::QUEUED;
}

template <typename ForEachRecipient>
void Room::sweep(const std::string& sender_name, const std::string& text,
                 ForEachRecipient for_each_recipient) {
    // Built once, outside the lock, and shared by every recipient's queue.
    const SharedMessage delivery =
        std::make_shared<const Message>("delivery", join_payload({m_name, sender_name, text}));
    std::vector<User*> owed;  // members owed a post, each raised in posts_in_flight
    ChargeTally charges;      // what the appends owe the delivery budget, paid at once
    std::size_t senders = 0;  // members that do not accept deliveries
    {
        ScopedLock lock(&m_mutex);
        senders = m_users.size() - m_recipients.size();
        // A timed line's arrival is read here, a moment after the sender's
        // session (or the cluster link) received it.
        DeliveryClock::time_point arrival;
        const bool sampled = m_lines_swept++ % DELIVERY_LATENCY_SAMPLE_EVERY == 0;
        if (sampled) arrival = DeliveryClock::now();
        const DeliveryClock::time_point* const sampled_arrival = sampled ? &arrival : nullptr;
        for_each_recipient(
            [&](User* member) {
                if (!append(member, delivery, &charges, sampled_arrival)) return;
                member->posts_in_flight.fetch_add(1, std::memory_order_relaxed);
                owed.push_back(member);
            },
            &owed);
    }
    charges.settle();
    if (owed.empty()) return;
    // Every member in owed is alive until its posts_in_flight is lowered:
    // remove_user does not return while it is raised. Lowering it is the
    // last touch of the member. The room's mutex is taken again only when a
    // remover waits: senders of a busy room would otherwise queue on it twice
    // per message.
    const bool scarce = WaitPolicy::cores_are_scarce();
    std::size_t backlog = 0;  // of the first recipient, when cores are scarce
    const bool direct = !scarce && owed.size() <= MAX_DIRECT_WRITE_RECIPIENTS &&
                        senders <= MAX_DIRECT_WRITE_SENDERS;
    std::string line;  // the delivery's bytes, for the direct writes
    if (direct) Connection::append_line(*delivery, &line);
    for (User* member : owed) {
        if (direct) {
            member->queue.post_or_write(*delivery, line);
        } else {
            member->queue.post();
        }
        if (scarce && member == owed.front()) backlog = member->queue.size();
        member->posts_in_flight.fetch_sub(1);
    }
    if (m_removers_waiting.load() > 0) {
        ScopedLock lock(&m_mutex);
        pthread_cond_broadcast(&m_posts_done);
    }
    // Where no core is free, the recipients woken wait for a processor while
    // this sender replies and takes its next line, so a busy room's
    // deliveries can fall ever further behind its replies. Once they are
    // BACKLOG_BEFORE_YIELD behind (more in a large room), the sender lets
    // them go first: below that, the backlog is what lets each recipient
    // write many deliveries in one call.
    if (backlog >= std::max(BACKLOG_BEFORE_YIELD, owed.size() / RECIPIENTS_PER_BACKLOG)) {
        sched_yield();
    }
}

void Room::cut_off_recipients(CutCause cause) {
    ScopedLock lock(&m_mutex);
    for (const auto& recipient : m_recipients) {
        if (recipient.second->queue.cut_off_now(cause) && cause == CutCause::ROOM_BEHIND) {
            ServerMetrics::instance().receiver_cut_off(CutOffReason::ROOM_BEHIND);
        }
    }
}

void Room::deliver_to_all(const std::string& sender_name, const std::string& text) {
    sweep(sender_name, text, [&](auto&& visit, std::vector<User*>* owed) {
        owed->reserve(m_recipients.size());
        for (const auto& [name, member] : m_recipients) {
            if (name != sender_name) visit(member);
        }
    });
}

void Room::deliver_to_user(const std::string& sender_name, const std::string& recipient_name,
                           const std::string& text) {
    sweep(sender_name, text, [&](auto&& visit, std::vector<User*>*) {
        const auto named = m_recipients.equal_range(recipient_name);
        for (auto it = named.first; it != named.second; ++it) visit(it->second);
    });
}

std::vector<std::string> Room::member_names() const {
    std::vector<std::string> names;
    ScopedLock lock(&m_mutex);
    names.reserve(m_users.size());
    for (const User* member : m_users) names.push_back(member->name);
    return names;
}
