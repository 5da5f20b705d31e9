// The receiving half of chathub-chat: one receiver connection, logged in and
// joined to one room, and the thread that reads its deliveries and posts
// them as events. A room switch opens a second link for the new room before
// the first is closed, so a line sent to either room in between reaches the
// person through one of them.
//
// Thread safety: open, the destructor and generation are for the session's
// link thread. The reading thread touches only the connection (after open
// handed it over) and the event queue; the destructor aborts the stream
// (the one call another thread may make on it) and joins the thread before
// the connection dies.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "chat_event.h"
#include "connection.h"
#include "server_link.h"

class ReceiverLink {
  public:
    // Called on the reading thread when the server ended the connection or
    // reading failed, with why, unless the link was being closed.
    using OnEnd = std::function<void(unsigned generation, const std::string& why)>;

    // Logs in as name, joins room and starts reading; null with *failure set
    // when that fails (refused: the server's "err" to the login or join).
    static std::unique_ptr<ReceiverLink> open(const ServerAddress& address, const std::string& name,
                                              const std::string& room, unsigned generation,
                                              EventQueue* events, OnEnd on_end,
                                              LinkFailure* failure);
    ~ReceiverLink();  // stops reading, joins the thread, closes the connection
    ReceiverLink(const ReceiverLink&) = delete;
    ReceiverLink& operator=(const ReceiverLink&) = delete;

    unsigned generation() const { return m_generation; }

  private:
    ReceiverLink(unsigned generation, EventQueue* events, OnEnd on_end);
    void read_deliveries();

    Connection m_connection;  // used by the reading thread once it runs
    const unsigned m_generation;
    EventQueue* const m_events;  // not owned: the session's queue outlives every link
    const OnEnd m_on_end;
    std::atomic<bool> m_closing{false};
    std::thread m_reader;
};
