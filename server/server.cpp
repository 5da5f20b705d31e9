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
#include "resource_limits.h"
#include "rules.h"
#include "sender_session.h"
#include "socket_io.h"
#include "user.h"

namespace {

// While accept or thread creation keeps failing (a full descriptor table
// fails every call), one line a second says so without flooding standard
// error.
constexpr std::chrono::seconds REPORT_INTERVAL{1};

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

// The kernel's send buffer of each connection. Left to itself the kernel
// grows it to 4 MiB for a client that stops reading, on top of the 8 MiB its
// queue may hold: 3.7 MiB of kernel memory per stalled receiver, measured.
// At 256 KiB (512 KiB as the kernel counts it) a stalled receiver holds
// about 0.6 MiB there, and readers that keep up lost nothing measurable on
// loopback fan-outs of 100 to 10,000 receivers. It still holds several of a
// receiver's largest writes; on a long, fast path it caps one connection at
// 512 KiB per round trip, far more than chat lines need.
constexpr int CONNECTION_SEND_BUFFER_BYTES = 256 * 1024;

// Tells a connection turned away why, and closes it, without ever blocking
// the accepting thread.
void turn_away(int fd, const char* reason) {
    std::string reply;
    Connection::append_line(err_reply(reason), &reply);
    reply_and_close(fd, reply);
}

ServerOptions options_for(int port, std::vector<std::string> listen_addresses) {
    ServerOptions options;
    options.port = port;
    options.listen_addresses = std::move(listen_addresses);
    return options;
}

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

bool ReportThrottle::allow() {
    const auto now = std::chrono::steady_clock::now();
    if (m_reported && now - m_last < REPORT_INTERVAL) return false;
    m_reported = true;
    m_last = now;
    return true;
}

Server::Server(int port, std::vector<std::string> listen_addresses)
    : Server(options_for(port, std::move(listen_addresses))) {}

Server::Server(const ServerOptions& options, ThreadStarter start_thread)
    : m_port(options.port),
      m_listen_addresses(options.listen_addresses),
      m_next_listener(0),
      m_limiter(options.max_connections > 0 ? options.max_connections : default_max_connections(),
                options.max_connections_per_address),
      m_delivery_budget(options.delivery_memory > 0 ? options.delivery_memory
                                                    : default_delivery_memory()),
      m_start_thread(start_thread) {}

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
        // Inherited the same way (see CONNECTION_SEND_BUFFER_BYTES).
        (void)set_send_buffer(fd, CONNECTION_SEND_BUFFER_BYTES);
    }
    return true;
}

int Server::accept_next(std::size_t* listener, sockaddr_storage* peer) {
    socklen_t peer_size = sizeof(*peer);
    sockaddr* const peer_address = reinterpret_cast<sockaddr*>(peer);
    if (m_listen_fds.size() == 1) {
        *listener = 0;
        return Accept(m_listen_fds[0], peer_address, &peer_size);
    }
    for (;;) {
        // Take from the sockets in turn, so a flood on one cannot starve
        // the other.
        for (std::size_t tried = 0; tried < m_listen_fds.size(); ++tried) {
            const std::size_t i = (m_next_listener + tried) % m_listen_fds.size();
            peer_size = sizeof(*peer);
            const int fd = Accept(m_listen_fds[i], peer_address, &peer_size);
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
        sockaddr_storage peer{};
        const int fd = accept_next(&listener, &peer);
        if (fd >= 0) {
            start_worker(fd, peer, &attr);
            continue;
        }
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
    }
}

void Server::start_worker(int fd, const sockaddr_storage& peer, const pthread_attr_t* attr) {
    std::string address = ConnectionLimiter::address_key(peer);
    switch (m_limiter.admit(address)) {
        case Admission::ADMITTED:
            break;
        case Admission::TOO_MANY:
            turn_away(fd, TOO_MANY_CONNECTIONS);
            return;
        case Admission::TOO_MANY_FROM_ADDRESS:
            turn_away(fd, TOO_MANY_FROM_ADDRESS);
            return;
    }
    WorkerArgs* args =
        new WorkerArgs{ConnectionSlot(&m_limiter, std::move(address)),
                       std::make_unique<Connection>(fd), &m_rooms, &m_delivery_budget, m_cluster};
    pthread_t thread;
    const int error = m_start_thread(&thread, attr, client_worker, args);
    if (error != 0) {
        if (m_thread_reports.allow()) {
            std::fprintf(stderr, "Couldn't create client thread? (%s)\n", std::strerror(error));
        }
        delete args;  // closes the accepted socket and gives its place back
    }
}

void Server::report_transient_accept_error(std::size_t listener, int error) {
    if (m_accept_reports.allow()) report_accept_error(listener, error);
}

void Server::report_accept_error(std::size_t listener, int error) const {
    std::fprintf(stderr, "accept on %s: %s\nAccept error: %s\n", m_listen_names[listener].c_str(),
                 std::strerror(error), std::strerror(error));
}

void* client_worker(void* arg) {
    const std::unique_ptr<WorkerArgs> args(static_cast<WorkerArgs*>(arg));
    Connection* connection = args->connection.get();

    // Counted from the start of the worker, a moment after the accept.
    connection->set_receive_deadline(std::chrono::steady_clock::now() + LOGIN_DEADLINE);
    Message login;
    const Received received = receive_request(connection, login);
    if (received == Received::TIMED_OUT) connection->send(err_reply(LOGIN_TIMED_OUT));
    if (received != Received::MESSAGE) return nullptr;
    if (!is_valid_login(login)) {
        connection->send(err_reply(INVALID_LOGIN));
        return nullptr;
    }
    const bool is_sender = login.tag == "slogin";
    // The name is the whole payload, a trailing colon included.
    const std::unique_ptr<User> user =
        std::make_unique<User>(login.payload, !is_sender, connection->descriptor(), args->budget);
    connection->set_receive_deadline(std::nullopt);
    connection->send(ok_reply(LOGGED_IN_PREFIX + user->name));
    if (is_sender) {
        serve_sender(user.get(), connection, args->rooms, args->cluster);
    } else {
        serve_receiver(user.get(), connection, args->rooms, args->cluster);
    }
    return nullptr;
}
