#include "chat_session.h"

#include <cassert>
#include <utility>

#include "scoped_lock.h"
#include "who_count.h"

namespace {

// How often an idle session asks who is here: keeps the count on the status
// line current, and finds a server that has gone silent (a stopped process,
// a cut cable) within this plus REPLY_TIMEOUT even when nobody types.
constexpr std::chrono::seconds PROBE_INTERVAL{5};

// Reconnecting starts a quarter of a second after a loss (a restarted
// server is usually back within a second) and backs off to one try every
// eight seconds, so a server that stays away costs little and one that
// comes back is found soon.
constexpr std::chrono::milliseconds RECONNECT_FIRST{250};
constexpr std::chrono::milliseconds RECONNECT_MOST{8000};

}  // namespace

ChatSession::ChatSession(ServerAddress address, std::string name, std::string room,
                         EventQueue* events, bool reconnect)
    : m_address(std::move(address)),
      m_name(std::move(name)),
      m_events(events),
      m_reconnect(reconnect),
      m_room(std::move(room)),
      m_backoff(RECONNECT_FIRST, RECONNECT_MOST) {}

ChatSession::~ChatSession() { stop(); }

bool ChatSession::open(std::string* why) {
    assert(!m_thread.joinable());
    LinkFailure failure;
    if (!connect_all(&failure)) {
        *why = failure.text;
        return false;
    }
    m_up = true;
    return true;
}

void ChatSession::start() {
    assert(m_up && !m_thread.joinable());
    m_thread = std::thread(&ChatSession::run, this);
}

void ChatSession::submit(const std::string& line) { queue(Item{Item::LINE, line}); }

void ChatSession::end_of_input() { queue(Item{Item::END, ""}); }

void ChatSession::stop() {
    {
        ScopedLock lock(&m_mutex);
        m_stopping = true;
        m_changed.signal();
    }
    if (m_thread.joinable()) m_thread.join();
    close_all();
}

void ChatSession::queue(Item item) {
    ScopedLock lock(&m_mutex);
    m_items.push_back(std::move(item));
    m_changed.signal();
}

void ChatSession::run() {
    post(ChatEvent::NOTICE,
         "Connected as " + m_name + (m_room.empty() ? std::string() : ", in room " + m_room));
    probe();
    while (!m_ended) {
        Item item{Item::END, ""};
        bool have_item = false;
        {
            ScopedLock lock(&m_mutex);
            const Deadline wake = m_up ? m_next_probe : m_next_attempt;
            while (m_items.empty() && !m_stopping) {
                if (!m_changed.wait_until(&m_mutex, wake)) break;
            }
            if (m_stopping) break;
            if (!m_items.empty()) {
                item = std::move(m_items.front());
                m_items.pop_front();
                have_item = true;
            }
        }
        if (!have_item) {
            if (m_up) {
                probe();
            } else {
                attempt_reconnect();
            }
            continue;
        }
        switch (item.kind) {
            case Item::LINE:
                handle_line(item.text);
                break;
            case Item::RECEIVER_ENDED:
                // A link closed since it ended has been dealt with already.
                if (m_up && m_receiver && item.generation == m_receiver->generation()) {
                    receiver_ended(item.text);
                }
                break;
            case Item::END:
                close_all();
                end(0, "");
                break;
        }
    }
    close_all();
}

void ChatSession::handle_line(const std::string& line) {
    const TypedCommand command = parse_typed_command(line);
    switch (command.kind) {
        case TypedCommand::REFUSED:
            post(ChatEvent::PROBLEM, command.refusal);
            return;
        case TypedCommand::HELP:
            post(ChatEvent::INFO, TYPED_COMMANDS_HELP);
            return;
        default:
            break;
    }
    if (!m_up) {
        post(ChatEvent::PROBLEM, "Not sent: " + m_down_reason);
        return;
    }
    if (command.kind == TypedCommand::JOIN) {
        switch_room(command);
        return;
    }
    Message reply;
    // A line whose reply never came may or may not have reached the room;
    // the person is told which one, rather than left to guess.
    const bool chat_line =
        command.kind == TypedCommand::SEND || command.kind == TypedCommand::MESSAGE;
    if (!request(command.request, &reply, chat_line ? command.text : std::string())) return;
    if (command.kind == TypedCommand::QUIT) {
        if (reply.tag == "err") post(ChatEvent::PROBLEM, reply.payload);
        close_all();
        end(0, "");
        return;
    }
    if (reply.tag == "err") {
        post(ChatEvent::PROBLEM, reply.payload);
        if (command.kind == TypedCommand::WHO) set_here(reply);
        return;
    }
    switch (command.kind) {
        case TypedCommand::SEND:
        case TypedCommand::MESSAGE: {
            ChatEvent event;
            event.kind = ChatEvent::OWN;
            event.delivery = Delivery{m_room, m_name, command.text};
            event.to = command.to;
            m_events->post(std::move(event));
            break;
        }
        case TypedCommand::WHO:
            post(ChatEvent::INFO, reply.payload);
            set_here(reply);
            break;
        case TypedCommand::LEAVE:
            m_receiver.reset();
            m_room.clear();
            m_here = -1;
            post(ChatEvent::NOTICE, reply.payload);
            post_status();
            break;
        default:
            break;
    }
}

// The receiver joins the new room before the sender leaves the old one, and
// the old receiver is closed last, so that no line sent to the person's
// rooms in between is missed.
void ChatSession::switch_room(const TypedCommand& command) {
    LinkFailure failure;
    std::unique_ptr<ReceiverLink> next = open_receiver(command.room, &failure);
    if (!next) {
        if (failure.refused) {
            post(ChatEvent::PROBLEM, failure.text);
        } else {
            lose(failure.text);
        }
        return;
    }
    Message reply;
    if (!request(command.request, &reply)) return;
    if (reply.tag == "err") {
        post(ChatEvent::PROBLEM, reply.payload);
        return;
    }
    m_receiver = std::move(next);
    m_room = command.room;
    post(ChatEvent::NOTICE, reply.payload);
    probe();
}

bool ChatSession::request(const Message& message, Message* reply, const std::string& unsure) {
    LinkFailure failure;
    if (exchange(m_sender, message, reply, &failure)) return true;
    // In plain lines the session ends here, with the failure lines that
    // sender writes.
    if (m_reconnect && !unsure.empty()) {
        post(ChatEvent::PROBLEM, "Perhaps not sent, the connection failed: " + unsure);
    }
    lose(failure.text);
    return false;
}

void ChatSession::probe() {
    m_next_probe = Deadline::after(PROBE_INTERVAL);
    Message reply;
    if (!request(Message("who", ""), &reply)) return;
    set_here(reply);
}

void ChatSession::set_here(const Message& who_reply) {
    m_here = who_reply.tag == "ok" ? who_count(who_reply.payload) : -1;
    post_status();
}

// Told apart from a server gone by asking the sender connection: a server
// that answers there has cut off the receiver connection alone (it was too
// slow to read, or the server drops idle ones), and only that one is opened
// again.
void ChatSession::receiver_ended(const std::string& why) {
    Message reply;
    LinkFailure failure;
    if (!exchange(m_sender, Message("who", ""), &reply, &failure)) {
        lose(failure.text);
        return;
    }
    const std::string cut_off = "The server closed the receiving connection" +
                                (why.empty() ? std::string() : " (" + one_line(why) + ")");
    if (!m_reconnect) {
        end(1, cut_off + "\nCould not receive message");
        return;
    }
    post(ChatEvent::NOTICE, cut_off + "; opening it again");
    m_receiver.reset();
    std::unique_ptr<ReceiverLink> again = open_receiver(m_room, &failure);
    if (!again) {
        lose(failure.text);
        return;
    }
    m_receiver = std::move(again);
    post(ChatEvent::NOTICE, "Receiving again in room " + m_room);
    set_here(reply);
}

void ChatSession::lose(const std::string& why) {
    close_all();
    if (!m_reconnect) {
        end(1, why);
        return;
    }
    const bool was_up = m_up;
    m_up = false;
    m_down_reason = "no connection to the server (" + one_line(why) + "); reconnecting";
    if (was_up) {
        post(ChatEvent::NOTICE, "Lost the server: " + one_line(why) + "; reconnecting");
        m_backoff.reset();
    }
    m_next_attempt = Deadline::after(m_backoff.next_wait());
    post_status();
}

void ChatSession::attempt_reconnect() {
    LinkFailure failure;
    if (!connect_all(&failure)) {
        lose(failure.text);
        return;
    }
    m_up = true;
    m_backoff.reset();
    post(ChatEvent::NOTICE,
         m_room.empty() ? "Connected again" : "Connected again, in room " + m_room);
    probe();
}

bool ChatSession::connect_all(LinkFailure* failure) {
    if (!open_logged_in(m_sender, m_address, Message("slogin", m_name), failure)) return false;
    if (m_room.empty()) return true;
    std::unique_ptr<ReceiverLink> receiver = open_receiver(m_room, failure);
    Message reply;
    if (receiver && exchange(m_sender, Message("join", m_room), &reply, failure)) {
        if (reply.tag != "err") {
            m_receiver = std::move(receiver);
            return true;
        }
        failure->refused = true;
        failure->text = reply.payload;
    }
    m_sender.close();
    return false;
}

std::unique_ptr<ReceiverLink> ChatSession::open_receiver(const std::string& room,
                                                         LinkFailure* failure) {
    return ReceiverLink::open(
        m_address, m_name, room, ++m_generation, m_events,
        [this](unsigned generation, const std::string& why) {
            queue(Item{Item::RECEIVER_ENDED, why, generation});
        },
        failure);
}

void ChatSession::close_all() {
    m_receiver.reset();
    m_sender.close();
}

void ChatSession::post(ChatEvent::Kind kind, const std::string& text) {
    ChatEvent event;
    event.kind = kind;
    event.text = text;
    m_events->post(std::move(event));
}

void ChatSession::post_status() {
    ChatEvent event;
    event.kind = ChatEvent::STATUS;
    event.status.room = m_room;
    event.status.connected = m_up;
    event.status.state = m_up ? "connected" : m_down_reason;
    event.status.here = m_up ? m_here : -1;
    m_events->post(std::move(event));
}

void ChatSession::end(int status, const std::string& text) {
    m_ended = true;
    ChatEvent event;
    event.kind = ChatEvent::ENDED;
    event.exit_status = status;
    event.text = text;
    m_events->post(std::move(event));
}
