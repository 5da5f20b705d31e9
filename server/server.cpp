#include "server.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "receiver_session.h"
#include "replies.h"
#include "sender_session.h"
#include "socket_io.h"
#include "user.h"

namespace {

// While accept keeps failing (a full descriptor table fails every call), one
// line a second says so without flooding standard error.
constexpr std::chrono::seconds ACCEPT_REPORT_INTERVAL{1};

// Pause after an accept failed for lack of descriptors or memory: retrying at
// once would spin on the same failure until some connection ends.
constexpr long RESOURCE_EXHAUSTED_PAUSE_NS = 100L * 1000 * 1000;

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

}  // namespace

Server::Server(int port) : m_port(port), m_listen_fd(-1), m_accept_error_reported(false) {}

Server::~Server() {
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
        WorkerArgs* args = new WorkerArgs{std::make_unique<Connection>(fd), &m_rooms};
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
    if (receive_request(connection, login) != Received::MESSAGE) return nullptr;
    if (!is_valid_login(login)) {
        connection->send(err_reply(INVALID_LOGIN));
        return nullptr;
    }
    const bool is_sender = login.tag == "slogin";
    // The name is the whole payload, a trailing colon included.
    const std::unique_ptr<User> user =
        std::make_unique<User>(login.payload, !is_sender, connection->descriptor());
    connection->send(ok_reply(LOGGED_IN_PREFIX + user->name));
    if (is_sender) {
        serve_sender(user.get(), connection, args->rooms);
    } else {
        serve_receiver(user.get(), connection, args->rooms);
    }
    return nullptr;
}
