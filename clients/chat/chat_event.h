// What chathub-chat's session tells the person, and the queue through which
// it does: the session's threads post events, and the one thread that owns
// the terminal (the screen's, or the plain lines') takes them and shows
// them. A pipe wakes that thread, so it can wait on the keyboard and the
// queue in one poll.
//
// Thread safety: post from any thread; wake_fd and take_all from the thread
// that shows the events only. The mutex guards m_events alone.
#pragma once

#include <pthread.h>

#include <deque>
#include <string>

#include "delivery.h"

// What the status line shows.
struct ChatStatus {
    std::string room;  // empty outside a room
    bool connected = false;
    std::string state;  // for the person: "connected", or what is wrong and what is done about it
    int here = -1;      // the number of names in the room at the last who; -1 when unknown
};

struct ChatEvent {
    enum Kind {
        DELIVERY,  // someone's line in the room: delivery
        OWN,       // the person's own line, as the server took it: delivery (to: of a /msg)
        INFO,      // what the person asked to see (who, help): text
        PROBLEM,   // a line refused, by the server or before sending: text
        NOTICE,    // a change of the connections: text
        STATUS,    // status
        ENDED,     // the session is over: exit_status, and text for standard error
    };
    Kind kind = INFO;
    Delivery delivery;
    std::string to;
    std::string text;
    ChatStatus status;
    int exit_status = 0;
};

class EventQueue {
  public:
    EventQueue();  // throws std::runtime_error when no pipe can be made
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    void post(ChatEvent event);

    // Readable while events wait.
    int wake_fd() const { return m_pipe[0]; }
    // Every event posted so far, oldest first.
    std::deque<ChatEvent> take_all();

  private:
    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    std::deque<ChatEvent> m_events;  // guarded by m_mutex
    int m_pipe[2] = {-1, -1};        // owned; a byte is written for every post
};
