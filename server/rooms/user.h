// The server's record of one logged-in connection: the name it logged in
// with and its queue of pending deliveries.
//
// Ownership: the worker thread of the connection creates the user after a
// good login and deletes it after the connection's session has returned.
// Rooms point to users without owning them; the session takes its user out
// of its room before it returns, so no delivery reaches a deleted user.
//
// Thread safety: name, accepts_deliveries and stream never change after
// construction and may be read from any thread; queue is thread safe as
// MessageQueue says; posts_in_flight belongs to the user's room (see there).
#pragma once

#include <atomic>
#include <string>

#include "message_queue.h"

struct User {
    // The login payload exactly as received; not unique.
    const std::string name;
    // True for a user served by a receiver session, the only consumer of a
    // queue. Rooms queue nothing for the others, whose queues nobody reads.
    const bool accepts_deliveries;
    // The stream of the user's connection, or null for a user without one.
    // Not owned: the worker destroys it only after it has deleted the user,
    // so the user's queue may abort it (its one thread-safe call, never
    // anything else) for as long as it lives.
    ByteStream* const stream;
    MessageQueue queue;
    // Posts to queue that a sweep of the user's room owes and has not made
    // yet. Belongs to that room: raised by a sweep under its mutex, lowered
    // after the post without it, and zero whenever the user is in no room
    // (Room::remove_user waits for it), which is what makes deleting the
    // user safe.
    std::atomic<int> posts_in_flight{0};

    // A user that accepts deliveries charges its queue to budget (not owned;
    // may be null; REQUIRES: outlives the user).
    User(const std::string& name, bool accepts_deliveries, ByteStream* stream = nullptr,
         DeliveryBudget* budget = nullptr);

    User(const User&) = delete;
    User& operator=(const User&) = delete;
};
