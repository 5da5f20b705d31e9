#include "server.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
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

Server::Server(int port, std::vector<std::string> listen_addresses)
    : m_port(port),
      m_listen_addresses(std::move(listen_addresses)),
      m_next_listener(0),
      m_accept_error_reported(false) {}

Server::~Server() {
    for (const int fd : m_listen_fds) close(fd);
}

bool Server::start_listening() {
    const std::string port_text = std::to_string(m_port);
    std::vector<std::string> failures;
    if (!open_listenfds(port_text.c_str(), m_listen_addresses, &m_listen_fds, &failures)) {
        for (const std::string& line : failures) std::fprintf(stderr, "%s\n", line.c_str());
        return false;
    }
    for (const int fd : m_listen_fds) {
        m_listen_names.push_back(describe_local(fd));
        // With several sockets the loop waits in poll and then takes what is
        // there; a connection that went away in between must not leave it
        // blocked in accept on one socket while another has clients waiting.
        if (m_listen_fds.size() > 1) (void)set_nonblocking(fd);
        // Replies and deliveries are short lines that the peer waits for:
        // each is sent at once, not held back until the peer has
        // acknowledged the one before. Accepted sockets inherit the option
        // from the listening one, so no connection pays a system call of its
        // own for it.
        (void)set_tcp_nodelay(fd);
    }
    return true;
}

int Server::accept_next(std::size_t* listener) {
    if (m_listen_fds.size() == 1) {
        *listener = 0;
        return Accept(m_listen_fds[0], nullptr, nullptr);
    }
    for (;;) {
        // Take from the sockets in turn, so a flood on one cannot starve
        // the other.
        for (std::size_t tried = 0; tried < m_listen_fds.size(); ++tried) {
            const std::size_t i = (m_next_listener + tried) % m_listen_fds.size();
            const int fd = Accept(m_listen_fds[i], nullptr, nullptr);
            if (fd >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                m_next_listener = (i + 1) % m_listen_fds.size();
                *listener = i;
                return fd;
            }
        }
        if (!wait_readable(m_listen_fds)) {
            *listener = 0;
            return -1;
        }
    }
}

void Server::serve_forever() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONNECTION_THREAD_STACK_BYTES);
    // Nobody joins a worker; created detached, it needs no call of its own.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (m_listen_fds.empty()) {
        std::fprintf(stderr, "Accept error: %s\n", std::strerror(EBADF));
        std::exit(EXIT_FAILURE);
    }
    for (;;) {
        std::size_t listener = 0;
        const int fd = accept_next(&listener);
        if (fd < 0) {
            const int error = errno;
            if (!is_transient_accept_error(error)) {
                report_accept_error(listener, error);
                std::exit(EXIT_FAILURE);
            }
            report_transient_accept_error(listener, error);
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

void Server::report_transient_accept_error(std::size_t listener, int error) {
    const auto now = std::chrono::steady_clock::now();
    if (m_accept_error_reported && now - m_last_accept_report < ACCEPT_REPORT_INTERVAL) return;
    m_accept_error_reported = true;
    m_last_accept_report = now;
    report_accept_error(listener, error);
}

void Server::report_accept_error(std::size_t listener, int error) const {
    std::fprintf(stderr, "accept on %s: %s\nAccept error: %s\n", m_listen_names[listener].c_str(),
                 std::strerror(error), std::strerror(error));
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
