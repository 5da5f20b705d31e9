#include "server.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scoped_lock.h"
#include "socket_io.h"

namespace {

// While accept keeps failing (a full descriptor table fails every call), one
// line a second says so without flooding standard error.
constexpr std::chrono::seconds ACCEPT_REPORT_INTERVAL{1};

// Pause after an accept failed for lack of descriptors or memory: retrying at
// once would spin on the same failure until some connection ends.
constexpr long RESOURCE_EXHAUSTED_PAUSE_NS = 100L * 1000 * 1000;

// A receiver's handler writes the deliveries that are ready together in one
// call of at most this many bytes: a busy room costs its readers one system
// call per burst rather than one per line, while one write stays short
// enough that its buffer is soon freed.
constexpr std::size_t MAX_DELIVERY_WRITE_BYTES = 64 * 1024;
// ...and of at most this many lines, so that the handler's list of them stays
// small (a few KiB) however short the lines are.
constexpr std::size_t MAX_DELIVERY_WRITE_MESSAGES = 256;
// The write buffer a receiver's handler keeps between writes: enough for the
// usual few lines; a larger one, left by a burst, is freed after the write.
constexpr std::size_t RETAINED_WRITE_BUFFER_BYTES = 4 * 1024;

// A connection's thread needs a few KiB of stack: its buffers are on the
// heap and its calls are shallow. Stacks far smaller than the default 8 MiB
// are cheaper to create, and many more of them fit the C library's cache of
// the stacks of ended threads, so a busy stream of short connections reuses
// stacks instead of mapping new ones. Generous still for sanitizer builds,
// whose frames are larger.
constexpr std::size_t CONNECTION_THREAD_STACK_BYTES = 256 * 1024;

bool is_resource_exhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Failures of one accept call that leave the listening socket usable: an
// interrupted call, a connection that failed before it was taken, or a lack
// of descriptors or memory that ends when some connection does.
bool is_transient_accept_error(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO ||
           is_resource_exhaustion(error);
}

// Sender requests. Each returns the one reply to the request and updates the
// handler's current room; *room is null or the room the user is in alone.

Message join(User* user, Server* server, Room** room, const std::string& room_name) {
    if (!is_valid_name(room_name)) return Message("err", "invalid room name");
    // Re-joining the current room leaves and enters it again, like any join.
    if (*room != nullptr) (*room)->remove_user(user);
    *room = server->get_or_create_room(room_name);
    (*room)->add_user(user);
    return Message("ok", "joined room " + room_name);
}

Message leave(User* user, Room** room) {
    if (*room == nullptr) return Message("err", "not in a room");
    (*room)->remove_user(user);
    const std::string left = (*room)->name();
    *room = nullptr;
    return Message("ok", "left room " + left);
}

Message send_all(User* user, Room* room, const std::string& text) {
    if (room == nullptr) return Message("err", "not in a room");
    room->deliver_to_all(user->name, text);
    return Message("ok", "message sent");
}

Message send_user(User* user, Room* room, const Message& request) {
    if (room == nullptr) return Message("err", "not in a room");
    const std::vector<std::string> fields = request.split_payload();
    if (fields.size() != 2 || !is_valid_name(fields[0])) {
        return Message("err", "invalid message format");
    }
    room->deliver_to_user(user->name, fields[0], fields[1]);
    return Message("ok", "message sent");
}

}  // namespace

Server::Server(int port) : m_port(port), m_listen_fd(-1), m_accept_error_reported(false) {
    pthread_mutex_init(&m_mutex, nullptr);
}

Server::~Server() {
    pthread_mutex_destroy(&m_mutex);
    if (m_listen_fd >= 0) close(m_listen_fd);
}

bool Server::start_listening() {
    const std::string port_text = std::to_string(m_port);
    m_listen_fd = open_listenfd(port_text.c_str());
    if (m_listen_fd < 0) return false;
    // Replies and deliveries are short lines that the peer waits for: each
    // is sent at once, not held back until the peer has acknowledged the one
    // before. Accepted sockets inherit the option from the listening one, so
    // no connection pays a system call of its own for it.
    (void)set_tcp_nodelay(m_listen_fd);
    return true;
}

void Server::serve_forever() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONNECTION_THREAD_STACK_BYTES);
    // Nobody joins a worker; created detached, it needs no call of its own.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;) {
        const int fd = Accept(m_listen_fd, nullptr, nullptr);
        if (fd < 0) {
            const int error = errno;
            if (!is_transient_accept_error(error)) {
                std::fprintf(stderr, "Accept error: %s\n", std::strerror(error));
                std::exit(EXIT_FAILURE);
            }
            report_transient_accept_error(error);
            if (is_resource_exhaustion(error)) {
                const timespec pause{0, RESOURCE_EXHAUSTED_PAUSE_NS};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        WorkerArgs* args = new WorkerArgs{std::make_unique<Connection>(fd), this};
        pthread_t thread;
        if (pthread_create(&thread, &attr, client_worker, args) != 0) {
            std::fputs("Couldn't create client thread?", stderr);
            delete args;  // closes the accepted socket
        }
    }
}

void Server::report_transient_accept_error(int error) {
    const auto now = std::chrono::steady_clock::now();
    if (m_accept_error_reported && now - m_last_accept_report < ACCEPT_REPORT_INTERVAL) return;
    m_accept_error_reported = true;
    m_last_accept_report = now;
    std::fprintf(stderr, "Accept error: %s\n", std::strerror(error));
}

Room* Server::get_or_create_room(const std::string& name) {
    ScopedLock lock(&m_mutex);
    std::unique_ptr<Room>& room = m_rooms[name];
    if (!room) room = std::make_unique<Room>(name);
    return room.get();
}

bool is_valid_name(const std::string& name) {
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) return false;
    }
    return true;
}

bool is_valid_login(const Message& login) {
    if (login.tag != "rlogin" && login.tag != "slogin") return false;
    const std::vector<std::string> fields = login.split_payload();
    return fields.size() == 1 && is_valid_name(fields[0]);
}

void* client_worker(void* arg) {
    const std::unique_ptr<WorkerArgs> args(static_cast<WorkerArgs*>(arg));
    Connection* connection = args->connection.get();

    Message login;
    if (!connection->receive(login)) {
        if (connection->last_result() == Connection::RESULT_INVALID_FORMAT) {
            connection->send(Message("err", "invalid message format"));
        }
        return nullptr;
    }
    if (!is_valid_login(login)) {
        connection->send(Message("err", "did not receive valid login message"));
        return nullptr;
    }
    const bool is_sender = login.tag == "slogin";
    // The name is the whole payload, a trailing colon included.
    const std::unique_ptr<User> user =
        std::make_unique<User>(login.payload, !is_sender, connection->descriptor());
    connection->send(Message("ok", "logged in as " + user->name));
    if (is_sender) {
        serve_sender(user.get(), connection, args->server);
    } else {
        serve_receiver(user.get(), connection, args->server);
    }
    return nullptr;
}

void serve_sender(User* user, Connection* connection, Server* server) {
    Room* room = nullptr;  // the current room: user is a member of it and of no other
    Message request;
    for (;;) {
        if (!connection->receive(request)) {
            if (connection->last_result() != Connection::RESULT_INVALID_FORMAT) break;
            connection->send(Message("err", "invalid message format"));
            continue;
        }
        // Reply writes are not checked: a client that has gone shows at the
        // next receive.
        if (request.tag == "join") {
            connection->send(join(user, server, &room, request.payload));
        } else if (request.tag == "leave") {
            connection->send(leave(user, &room));
        } else if (request.tag == "sendall") {
            connection->send(send_all(user, room, request.payload));
        } else if (request.tag == "senduser") {
            connection->send(send_user(user, room, request));
        } else if (request.tag == "quit") {
            connection->send(Message("ok", "bye!"));
            break;
        } else {
            connection->send(Message("err", "invalid message tag"));
        }
    }
    if (room != nullptr) room->remove_user(user);
}

void serve_receiver(User* user, Connection* connection, Server* server) {
    Message join_request;
    if (!connection->receive(join_request)) {
        if (connection->last_result() == Connection::RESULT_INVALID_FORMAT) {
            connection->send(Message("err", "invalid message format"));
        }
        return;
    }
    if (join_request.tag != "join") {
        connection->send(Message("err", "expected join message, received " + join_request.tag));
        return;
    }
    if (!is_valid_name(join_request.payload)) {
        connection->send(Message("err", "invalid room name"));
        return;
    }
    Room* room = server->get_or_create_room(join_request.payload);
    // Added before the welcome is written, and deliveries are written only
    // after it, so the client reads the welcome first.
    room->add_user(user);
    connection->send(Message("ok", "welcome"));  // a failed write shows at the next one

    // The delivery loop. The client's socket is only drained from here on:
    // nothing it sends is acted on. Deliveries that are ready together go
    // out in one write, the same bytes as one per line; the handler drops
    // what it took out after the write, whether the write went out or not.
    // A cut-off queue ends the loop at its next turn; a write blocked at the
    // cut fails, because the room shuts the socket down then.
    std::vector<SharedMessage> batch;
    std::string bytes;
    while (!user->queue.cut_off()) {
        if (user->queue.dequeue_batch(&batch, MAX_DELIVERY_WRITE_MESSAGES,
                                      MAX_DELIVERY_WRITE_BYTES) == 0) {
            if (!connection->discard_input()) break;  // the client has gone, or the socket failed
            continue;
        }
        bytes.clear();
        for (const SharedMessage& delivery : batch) {
            Connection::append_line(*delivery, &bytes);
        }
        batch.clear();
        if (!connection->send_raw(bytes)) break;
        // A burst leaves a large buffer behind; an idle reader keeps none.
        if (bytes.capacity() > RETAINED_WRITE_BUFFER_BYTES) std::string().swap(bytes);
    }
    if (user->queue.cut_off()) {
        std::fprintf(stderr, "Receiver %s cut off: more than %zu bytes of deliveries pending\n",
                     user->name.c_str(), MAX_PENDING_DELIVERY_BYTES);
    }
    room->remove_user(user);
}
