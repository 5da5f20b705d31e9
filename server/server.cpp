#include "server.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core_groups.h"
#include "log.h"
#include "replies.h"
#include "resource_limits.h"
#include "rules.h"
#include "scoped_lock.h"
#include "server_metrics.h"
#include "socket_calls.h"
#include "worker.h"

namespace {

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

// The accepting threads' own stacks: their calls are shallow too.
constexpr std::size_t ACCEPT_THREAD_STACK_BYTES = 256 * 1024;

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

// Each accepting thread waits for a connection on any of the listening
// sockets in an epoll set of its own, where each socket is registered
// exclusive: a connection wakes one waiting thread, not all of them. Where
// no set can be made, it polls the sockets instead, and a connection may
// wake every thread, of which one takes it.
class Server::ListenerWait {
  public:
    explicit ListenerWait(const std::vector<int>& fds) : m_fds(fds) {
        if (fds.size() < 2) return;  // the one socket's accept waits itself
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; m_epoll >= 0 && i < fds.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLEXCLUSIVE;
            event.data.u64 = i;
            if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fds[i], &event) != 0) {
                (void)close(m_epoll);
                m_epoll = -1;
            }
        }
    }
    ~ListenerWait() {
        if (m_epoll >= 0) (void)close(m_epoll);
    }
    ListenerWait(const ListenerWait&) = delete;
    ListenerWait& operator=(const ListenerWait&) = delete;

    // Until some socket may have a connection waiting; false, with errno
    // set, when waiting failed.
    bool wait() {
        if (m_epoll < 0) return wait_readable(m_fds);
        for (;;) {
            epoll_event events[8];
            const int ready = epoll_wait(m_epoll, events, 8, -1);
            if (ready >= 0) return true;
            if (errno != EINTR) return false;
        }
    }

  private:
    const std::vector<int>& m_fds;
    int m_epoll = -1;
};

Server::Server(int port, std::vector<std::string> listen_addresses)
    : Server(options_for(port, std::move(listen_addresses))) {}

Server::Server(const ServerOptions& options, const SystemCalls& calls)
    : m_port(options.port),
      m_listen_addresses(options.listen_addresses),
      m_inherited{options.tcp_keepalive_seconds >= 0 ? options.tcp_keepalive_seconds
                                                     : DEFAULT_KEEPALIVE_SECONDS,
                  options.write_timeout_seconds >= 0 ? options.write_timeout_seconds
                                                     : DEFAULT_WRITE_TIMEOUT_SECONDS},
      m_tls_port(options.tls_port),
      m_tls_listen_addresses(options.tls_listen_addresses),
      m_web_port(options.web_port),
      m_web_listen_addresses(options.web_listen_addresses),
      m_web{options.web_origins},
      m_login_timeout(options.login_timeout.count() > 0
                          ? options.login_timeout
                          : std::chrono::milliseconds(LOGIN_DEADLINE)),
      m_accept_threads(options.accept_threads > 0
                           ? options.accept_threads
                           : accept_threads_for_cores(CoreGroups::usable_core_count())),
      m_limiter(options.max_connections > 0 ? options.max_connections : default_max_connections(),
                options.max_connections_per_address.value_or(DEFAULT_MAX_PER_ADDRESS),
                options.max_connections_per_address.value_or(0)),
      m_delivery_budget(options.delivery_memory > 0 ? options.delivery_memory
                                                    : default_delivery_memory()),
      m_calls(calls),
      m_worker_context{&m_rooms, &m_delivery_budget, nullptr, m_login_timeout, &m_web} {
    pthread_mutex_init(&m_tls_mutex, nullptr);
    pthread_mutex_init(&m_report_mutex, nullptr);
}

Server::~Server() {
    for (const Listener& listener : m_listeners) close(listener.fd);
    pthread_mutex_destroy(&m_report_mutex);
    pthread_mutex_destroy(&m_tls_mutex);
}

int Server::accept_threads_for_cores(std::size_t cores) {
    if (cores <= 1) return 1;
    return static_cast<int>(std::clamp<std::size_t>(cores / 4, 2, MAX_ACCEPT_THREADS));
}

void Server::set_tls(std::shared_ptr<const TlsServerContext> context) {
    ScopedLock lock(&m_tls_mutex);
    m_tls = std::move(context);
}

bool Server::plain_listener_beyond_loopback() const {
    for (const Listener& listener : m_listeners) {
        if (listener.kind == ListenerKind::CHAT && !is_loopback(listener.fd)) return true;
    }
    return false;
}

bool Server::start_listening() {
    if (!open_listeners(m_port, m_listen_addresses, ListenerKind::CHAT, m_inherited,
                        &m_listeners)) {
        m_failed_port = m_port;
        return false;
    }
    assert(m_tls_port == 0 || m_tls != nullptr);
    const struct {
        int port;
        const std::vector<std::string>& addresses;
        ListenerKind kind;
    } others[] = {{m_tls_port, m_tls_listen_addresses, ListenerKind::TLS},
                  {m_web_port, m_web_listen_addresses, ListenerKind::WEB}};
    for (const auto& other : others) {
        if (other.port == 0) continue;
        if (!open_listeners(other.port, other.addresses, other.kind, m_inherited, &m_listeners)) {
            for (const Listener& listener : m_listeners) close(listener.fd);
            m_listeners.clear();
            m_failed_port = other.port;
            return false;
        }
    }
    // With several sockets the loop waits in poll and then takes what is
    // there; a connection that went away in between must not leave it
    // blocked in accept on one socket while another has clients waiting.
    for (const Listener& listener : m_listeners) {
        if (m_listeners.size() > 1) (void)set_nonblocking(listener.fd);
        m_listen_fds.push_back(listener.fd);
    }
    return true;
}

int Server::accept_next(ListenerWait* wait, std::size_t* next, std::size_t* listener,
                        sockaddr_storage* peer) {
    socklen_t peer_size = sizeof(*peer);
    sockaddr* const peer_address = reinterpret_cast<sockaddr*>(peer);
    if (m_listeners.size() == 1) {
        *listener = 0;
        return m_calls.accept(m_listeners[0].fd, peer_address, &peer_size);
    }
    for (;;) {
        // Take from the sockets in turn, so a flood on one cannot starve
        // the other.
        for (std::size_t tried = 0; tried < m_listeners.size(); ++tried) {
            const std::size_t i = (*next + tried) % m_listeners.size();
            peer_size = sizeof(*peer);
            const int fd = m_calls.accept(m_listeners[i].fd, peer_address, &peer_size);
            if (fd >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                *next = (i + 1) % m_listeners.size();
                *listener = i;
                return fd;
            }
        }
        if (!wait->wait()) {
            *listener = 0;
            return -1;
        }
    }
}

void Server::serve_forever() {
    if (m_listeners.empty()) {
        log_line(LogPriority::ERROR, "Accept error: %s", std::strerror(EBADF));
        std::exit(EXIT_FAILURE);
    }
    // The others accept beside this thread for the rest of the process. One
    // that cannot be started leaves the rest to do its share.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ACCEPT_THREAD_STACK_BYTES);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (int i = 1; i < m_accept_threads; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, accept_thread_main, this) != 0) break;
    }
    pthread_attr_destroy(&attr);
    accept_loop();
}

void* Server::accept_thread_main(void* server) { static_cast<Server*>(server)->accept_loop(); }

void Server::accept_loop() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONNECTION_THREAD_STACK_BYTES);
    // Nobody joins a worker; created detached, it needs no call of its own.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ListenerWait wait(m_listen_fds);
    std::size_t next_listener = 0;  // where this thread looks first
    for (;;) {
        std::size_t listener = 0;
        sockaddr_storage peer{};
        const int fd = accept_next(&wait, &next_listener, &listener, &peer);
        if (fd >= 0) {
            start_worker(fd, peer, m_listeners[listener], &attr);
            continue;
        }
        const int error = errno;
        if (!is_transient_accept_error(error)) {
            // Every accepting thread meets a lasting failure: the first to
            // take the lock says it and ends the process; the others wait.
            pthread_mutex_lock(&m_report_mutex);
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

void Server::start_worker(int fd, const sockaddr_storage& peer, const Listener& listener,
                          const pthread_attr_t* attr) {
    ServerMetrics& metrics = ServerMetrics::instance();
    metrics.connection_accepted();
    WorkerArgsPtr args;
    try {
        std::string address = ConnectionLimiter::address_key(peer);
        switch (m_limiter.admit(address)) {
            case Admission::ADMITTED:
                break;
            case Admission::TOO_MANY:
                metrics.connection_refused(Refusal::MAX_CONNECTIONS);
                turn_away(listener.kind, fd, TOO_MANY_CONNECTIONS, m_calls);
                return;
            case Admission::TOO_MANY_FROM_ADDRESS:
                metrics.connection_refused(Refusal::MAX_CONNECTIONS_PER_ADDRESS);
                turn_away(listener.kind, fd, TOO_MANY_FROM_ADDRESS, m_calls);
                return;
        }
        // Made at once, so that every way out gives the place back.
        ConnectionSlot slot(&m_limiter, std::move(address));
        std::shared_ptr<const TlsServerContext> tls;
        if (listener.kind == ListenerKind::TLS || listener.kind == ListenerKind::WEB) {
            ScopedLock lock(&m_tls_mutex);
            tls = m_tls;
        }
        void* const memory = m_calls.allocate(sizeof(WorkerArgs));
        if (memory == nullptr) throw std::bad_alloc();
        args.reset(new (memory) WorkerArgs(std::move(slot), fd, listener.kind, std::move(tls),
                                           &m_worker_context));
    } catch (const std::bad_alloc&) {
        // The same as a thread that cannot start: this connection is
        // closed, and the server goes on.
        (void)close(fd);
        metrics.connection_refused(Refusal::THREAD_CREATION);
        report_worker_failure(ENOMEM);
        return;
    }
    pthread_t thread;
    const int error = m_calls.start_thread(&thread, attr, chat_worker, args.get());
    if (error != 0) {
        metrics.connection_refused(Refusal::THREAD_CREATION);
        report_worker_failure(error);
        return;  // args closes the accepted socket and gives its place back
    }
    (void)args.release();  // the worker's from its first statement
}

void Server::report_worker_failure(int error) {
    bool allowed;
    {
        ScopedLock lock(&m_report_mutex);
        allowed = m_thread_reports.allow();
    }
    if (allowed) {
        log_line(LogPriority::ERROR, "Couldn't create client thread? (%s)", std::strerror(error));
    }
}

void Server::report_transient_accept_error(std::size_t listener, int error) {
    bool allowed;
    {
        ScopedLock lock(&m_report_mutex);
        allowed = m_accept_reports.allow();
    }
    if (allowed) report_accept_error(listener, error);
}

void Server::report_accept_error(std::size_t listener, int error) const {
    log_line(LogPriority::ERROR, "accept on %s: %s", m_listeners[listener].name.c_str(),
             std::strerror(error));
    log_line(LogPriority::ERROR, "Accept error: %s", std::strerror(error));
}
