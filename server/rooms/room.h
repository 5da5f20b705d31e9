// A named chat room: a set of member users and the two ways of delivering a
// chat line to them, by queuing one "delivery" message per recipient.
//
// Thread safety: every method is thread safe. m_mutex guards m_users,
// m_recipients and m_lines_swept; it is held for each membership change and while a sweep
// appends its deliveries. The posts_in_flight of every member and
// m_removers_waiting are atomic: raised under m_mutex, lowered by a sweep
// without it.
//
// A sweep appends every delivery under m_mutex, in member order, but wakes
// the recipients' sessions (MessageQueue::post, a system call each) after
// releasing it, so that other senders and joins of the room do not wait
// behind a chain of wake-ups. A sweep of a few recipients writes each
// delivery to its recipient's socket itself where the queue lets it
// (MessageQueue::post_or_write), in place of the wake-up; the post it owes
// is then that write. Invariant, on which deleting a user rests:
// once remove_user has returned, no thread touches that user's queue. It
// holds because
//  1. a sweep appends only to members, and for every post it then owes
//     raises the member's posts_in_flight, both under m_mutex;
//  2. after a post (or the write in its place, on the member's stream,
//     which the worker destroys only after the user) the sweep touches
//     nothing of that member but the count,
//     which it lowers, then signals m_posts_done (under m_mutex) if a
//     remover is waiting;
//  3. remove_user erases the user under m_mutex, so no later sweep reaches
//     it, and before returning waits on m_posts_done until its
//     posts_in_flight is zero, having announced itself in
//     m_removers_waiting before it first reads the count.
// Since a user is in one room at a time and leaves it only through
// remove_user, the count is zero whenever it passes to another room.
//
// A member whose queue is cut off by a delivery (MessageQueue's bound, or
// the server's delivery budget) has its stream aborted by its queue in
// that sweep, so that a session blocked in a write to a client that stopped
// reading ends at once.
//
// Lock order: a room's mutex, then the delivery budget's, then a member's
// queue mutex. No other lock is taken while m_mutex is held, and m_mutex is
// never taken while the registry's mutex is held.
//
// Lifetime: rooms are created by RoomRegistry::enter for their first member
// and freed by RoomRegistry::leave once their last member has left; a Room
// pointer stays valid while its holder holds the room.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

    // Cuts off every member that accepts deliveries, for cause: the room as
    // a whole cannot be kept up. Thread safe.
    void cut_off_recipients(CutCause cause);

    // The names of all members, senders and receivers, one per member, in
    // no order: copied under m_mutex and nothing more, so that a room of
    // thousands holds its deliveries up only for the copy; the caller sorts.
    std::vector<std::string> member_names() const;

    // Whether the room has ever been large (CoreGroups::is_large_room):
    // its registry marks it so at the join that makes it large, and the
    // mark stays. Thread safe; takes no lock.
    void mark_large() { m_has_been_large.store(true, std::memory_order_relaxed); }
    bool has_been_large() const { return m_has_been_large.load(std::memory_order_relaxed); }

  private:
    // Delivers to every member that for_each_recipient(visit, owed) hands to
    // visit; it runs with m_mutex held, visits members of m_recipients only,
    // and may reserve room in owed for the members it will hand over.
    template <typename ForEachRecipient>
    void sweep(const std::string& sender_name, const std::string& text,
               ForEachRecipient for_each_recipient);

    // Appends delivery for member; true when it queued, and a post is
    // owed. The member's queue cuts its connection off when the delivery
    // passes its bound. Its charge to the delivery budget goes to tally;
    // sampled_arrival is its line's arrival when the line is timed (else
    // null). REQUIRES: m_mutex held, member in m_users.
    bool append(User* member, const SharedMessage& delivery, ChargeTally* tally,
                const DeliveryClock::time_point* sampled_arrival);

    const std::string m_name;
    mutable pthread_mutex_t m_mutex;
    pthread_cond_t m_posts_done;  // with m_mutex: some member's posts_in_flight was lowered
    std::atomic<int> m_removers_waiting{0};  // remove_user calls waiting on m_posts_done
    std::atomic<bool> m_has_been_large{false};
    // Lines swept so far, for the choice of those whose deliveries are
    // timed (DELIVERY_LATENCY_SAMPLE_EVERY); guarded by m_mutex.
    unsigned m_lines_swept = 0;
    std::set<User*> m_users;  // not owned: each session removes its user before it is deleted
    // The members that accept deliveries, the only ones a sweep visits, by
    // name: in a room of many senders and few receivers, the sweep holds
    // m_mutex for its recipients alone, and a senduser visits only the
    // members of its recipient's name, whatever the room's size. A key
    // views its user's name, which lives as long as the user.
    std::multimap<std::string_view, User*> m_recipients;
};
