// The chat server's front end: the listening sockets, the accept loop that
// gives every connection a detached worker thread of its own, and on that
// thread the stream, its handshake and the login exchange, after which the
// worker hands the connection to a sender or a receiver session
// (sender_session.h, receiver_session.h).
//
// Thread safety: start_listening and serve_forever are called by one thread
// (the main thread of the program, or any one thread of a test), and so is
// everything of the Server but the registry, the budget and the cluster
// link: the workers see only those, each thread safe as its class says.
// serve_forever starts the other accepting threads, which share with it
// the listening sockets (read only from then on), the limiter, the TLS
// context under its mutex and the report throttles under theirs.
//
// Ownership and lifetime: the Server owns the listening sockets, the room
// registry, the connection limiter and the delivery budget, and outlives
// every worker thread; each worker gets pointers to the registry, the
// budget and the cluster link, and its place in the limiter. A worker owns
// its WorkerArgs, and through it the accepted socket and its place, then
// the connection it makes over the socket and the user it creates after a
// good login.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cluster_link.h"
#include "connection_limiter.h"
#include "delivery_budget.h"
#include "listener.h"
#include "options.h"
#include "report_throttle.h"
#include "room_registry.h"
#include "system_calls.h"
#include "tls.h"
#include "worker.h"

class Server {
  public:
    // Listens at port on every address of listen_addresses (names or numeric
    // addresses), or, when it is empty, on every wildcard address the host
    // has: IPv4 and IPv6. Every other setting at its default.
    explicit Server(int port, std::vector<std::string> listen_addresses = {});
    // The settings of the command line; those left at 0 take their defaults,
    // read from the host now. The accept loop's calls are made through calls
    // (copied), which a test may give calls that fail.
    explicit Server(const ServerOptions& options, const SystemCalls& calls = SystemCalls::real());
    // Only for a server whose workers have all ended, or that never served.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;

    // Opens the listening sockets; true when every one is open. Otherwise
    // opens none and writes a line to standard error for each system call
    // that failed, naming the call, the address and port and the reason.
    bool start_listening();

    // The port whose listening sockets could not all be opened by the last
    // start_listening that failed: the plain, the TLS or the web port.
    int failed_port() const { return m_failed_port; }

    // Accepts connections for ever, one detached worker thread each, on
    // the calling thread and on the other accepting threads it starts (see
    // accept_threads_for_cores, or the options' accept_threads). A
    // connection past a cap (see ConnectionLimiter) is turned away at once
    // as its listener's kind allows (an "err" reply for the chat kind). A
    // worker that cannot be started (no thread, no memory for its record) is
    // reported, with its reason, at most once a second, and its connection
    // closed. Transient accept failures are reported at most once a second
    // and accepting goes on; any other failure (a listening socket that is
    // not open included) writes "Accept error: <reason>" and ends the
    // process with status 1.
    [[noreturn]] void serve_forever();

    // The registry the sessions use: for the cluster link's lines from
    // other servers. Thread safe as RoomRegistry says.
    RoomRegistry* rooms() { return &m_rooms; }
    const RoomRegistry& rooms_view() const { return m_rooms; }

    // The budget of the deliveries' memory, for the metrics. Thread safe
    // as DeliveryBudget says.
    const DeliveryBudget& delivery_budget() const { return m_delivery_budget; }

    // The connections served now, as the limiter counts them. Thread safe.
    std::size_t connection_count() const { return m_limiter.count(); }
    // The most connections it serves at once. Thread safe.
    std::size_t connection_cap() const { return m_limiter.max_total(); }

    // Joins the server to a cluster: from now on its receivers' rooms are
    // subscribed to and its senders' lines published through link (not
    // owned; it outlives every session). Without a call the server is a
    // single one. REQUIRES: before serve_forever.
    void attach_cluster(ClusterLink* link) { m_worker_context.cluster = link; }

    // The TLS context the connections of the TLS listener get from now on;
    // those already accepted keep the one they got. Needed before
    // start_listening when the options ask for a TLS port. The web port's
    // connections get it too: with a context set, it speaks HTTPS only.
    // Thread safe: a
    // reload calls it while the server serves.
    void set_tls(std::shared_ptr<const TlsServerContext> context);

    // True when a plain listener is bound to some address beyond loopback.
    // REQUIRES: after start_listening succeeded.
    bool plain_listener_beyond_loopback() const;

    // The accepting threads a server starts on a host with this many cores
    // (those the process may run on): one for every four, at least two and
    // at most MAX_ACCEPT_THREADS, and one alone on a single core. Creating
    // each connection's thread is most of an accept's cost; a second thread
    // accepts while the first waits on the kernel in that creation, even on
    // two cores.
    static constexpr int MAX_ACCEPT_THREADS = 4;
    static int accept_threads_for_cores(std::size_t cores);

  private:
    class ListenerWait;  // one accepting thread's wait for its sockets

    // The thread entry of an accepting thread beside the first (server).
    [[noreturn]] static void* accept_thread_main(void* server);
    // One accepting thread's loop: accepts for ever, as serve_forever says.
    [[noreturn]] void accept_loop();
    // The next connection on any listening socket, and in *listener the
    // index of the socket it came from (or failed on); -1 with errno set on
    // failure. The client's address goes to *peer. Where there are several
    // sockets, *next is the one the calling thread looks at first, and it
    // waits for them with wait.
    int accept_next(ListenerWait* wait, std::size_t* next, std::size_t* listener,
                    sockaddr_storage* peer);

    // Gives a connection accepted on listener a place and a worker, or
    // turns it away.
    void start_worker(int fd, const sockaddr_storage& peer, const Listener& listener,
                      const pthread_attr_t* attr);

    // Writes the "Couldn't create client thread?" line for error, unless
    // one was written less than a second ago.
    void report_worker_failure(int error);

    // Writes the "Accept error" lines for a transient failure, unless they
    // were written less than a second ago.
    void report_transient_accept_error(std::size_t listener, int error);
    // "accept on ADDRESS port P: reason", then "Accept error: reason".
    void report_accept_error(std::size_t listener, int error) const;

    const int m_port;
    const std::vector<std::string> m_listen_addresses;  // empty: every wildcard address
    const InheritedOptions m_inherited;                 // by every accepted connection
    const int m_tls_port;                               // 0: no TLS listener
    const std::vector<std::string> m_tls_listen_addresses;
    const int m_web_port;  // 0: no web listener
    const std::vector<std::string> m_web_listen_addresses;
    const WebSettings m_web;
    const std::chrono::milliseconds m_login_timeout;
    std::vector<Listener> m_listeners;  // empty until start_listening
    std::vector<int> m_listen_fds;      // their descriptors, for the accept loop's waits
    const int m_accept_threads;  // threads that accept, the caller of serve_forever's among them
    int m_failed_port = 0;
    RoomRegistry m_rooms;
    ConnectionLimiter m_limiter;
    DeliveryBudget m_delivery_budget;
    const SystemCalls m_calls;
    // What every worker shares; its cluster is set before serving.
    WorkerContext m_worker_context;
    mutable pthread_mutex_t m_tls_mutex;            // guards m_tls
    std::shared_ptr<const TlsServerContext> m_tls;  // null until set_tls

    // One line a second while accept or thread creation keeps failing (a
    // full descriptor table fails every call), whichever accepting thread
    // meets the failure; m_report_mutex guards both.
    mutable pthread_mutex_t m_report_mutex;
    ReportThrottle m_accept_reports;
    ReportThrottle m_thread_reports;
};
