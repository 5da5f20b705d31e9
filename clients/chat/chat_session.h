// The two connections a person holds, under one name: a sender connection
// for what the person types and a receiver connection (a ReceiverLink) for
// the room's lines, kept by one link thread. The link thread takes the typed
// lines in order, makes each request and waits for its reply within
// REPLY_TIMEOUT, asks the server who is here now and then (which also finds
// a server that has stopped answering), and, where the session reconnects,
// opens both connections again with a back-off after a loss, rejoining the
// room. Everything it has to say goes to the event queue.
//
// Thread safety: open and start from main's thread, before anything else;
// submit, end_of_input and stop from any thread. m_mutex guards m_items and
// m_stopping; every other member belongs to the link thread once it runs
// (and to open's caller before).
#pragma once

#include <pthread.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "chat_event.h"
#include "connection.h"
#include "deadline.h"
#include "monotonic_condition.h"
#include "receiver_link.h"
#include "reconnect_backoff.h"
#include "server_link.h"
#include "typed_command.h"

class ChatSession {
  public:
    // reconnect: after a loss, connect again (the screen) rather than end
    // the session with status 1 (the plain lines, as sender and receiver
    // end).
    ChatSession(ServerAddress address, std::string name, std::string room, EventQueue* events,
                bool reconnect);
    ~ChatSession();  // stop()
    ChatSession(const ChatSession&) = delete;
    ChatSession& operator=(const ChatSession&) = delete;

    // Connects and logs in both connections and joins the room given, on
    // the calling thread. False with *why set (the lines for standard error)
    // when any of it fails. REQUIRES: not started.
    bool open(std::string* why);
    // Starts the link thread. REQUIRES: open() returned true.
    void start();

    // Queues one trimmed, non-empty typed line.
    void submit(const std::string& line);
    // The lines queued so far are handled, then the session ends (ENDED with
    // status 0) without sending anything more, as sender does at the end of
    // its input.
    void end_of_input();
    // Ends the link thread as soon as its current exchange is over, and
    // joins it; harmless when it has ended or never started.
    void stop();

  private:
    struct Item {
        enum Kind { LINE, RECEIVER_ENDED, END } kind;
        std::string text;         // LINE: the line; RECEIVER_ENDED: why
        unsigned generation = 0;  // RECEIVER_ENDED: of the link that ended
    };

    void queue(Item item);
    void run();
    void handle_line(const std::string& line);
    void switch_room(const TypedCommand& command);
    // One request on the sender connection; false after a loss (lose() has
    // been called, after saying that the chat text unsure, if any, may not
    // have gone out).
    bool request(const Message& message, Message* reply, const std::string& unsure = "");
    void probe();
    void receiver_ended(const std::string& why);
    void lose(const std::string& why);
    void attempt_reconnect();
    bool connect_all(LinkFailure* failure);
    std::unique_ptr<ReceiverLink> open_receiver(const std::string& room, LinkFailure* failure);
    void close_all();
    void set_here(const Message& who_reply);

    void post(ChatEvent::Kind kind, const std::string& text);
    void post_status();
    void end(int status, const std::string& text);

    const ServerAddress m_address;
    const std::string m_name;
    EventQueue* const m_events;  // not owned: outlives the session
    const bool m_reconnect;

    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    MonotonicCondition m_changed;  // signalled when an item is queued or stopping is set
    std::deque<Item> m_items;
    bool m_stopping = false;

    // The link thread's.
    Connection m_sender;
    std::unique_ptr<ReceiverLink> m_receiver;  // null outside a room and while down
    std::string m_room;                        // the room the person is in, kept while down
    unsigned m_generation = 0;                 // of the newest receiver link
    bool m_up = false;                         // both connections open
    bool m_ended = false;                      // ENDED posted
    std::string m_down_reason;
    int m_here = -1;
    Deadline m_next_probe;
    Deadline m_next_attempt;
    ReconnectBackoff m_backoff;
    std::thread m_thread;
};
