// The chat server's front end: the listening socket, the accept loop that
// gives every connection a detached worker thread of its own, and on that
// thread the login exchange, after which the worker hands the connection to
// a sender or a receiver session (sender_session.h, receiver_session.h).
//
// Thread safety: start_listening and serve_forever are called by one thread
// (the main thread of the program, or any one thread of a test), and so is
// everything of the Server but the registry: the workers see only that. The
// registry is thread safe as RoomRegistry says.
//
// Ownership and lifetime: the Server owns the room registry, the connection
// limiter and the delivery budget, and outlives every worker thread; each
// worker gets pointers to the registry and the budget, and its place in the
// limiter. A worker owns its WorkerArgs, and through it the connection and
// its place, and the user it creates after a good login.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cluster_link.h"
#include "connection.h"
#include "connection_limiter.h"
#include "delivery_budget.h"
#include "message.h"
#include "options.h"
#include "room_registry.h"

// Starts a thread as pthread_create does, returning 0 or an error number: the
// accept loop's way of starting workers, which a test may replace by one that
// fails.
using ThreadStarter = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// At most one line of one kind of diagnostic a second, so that a failure
// that repeats with every connection does not flood standard error.
// Accepting thread only.
class ReportThrottle {
  public:
    // True when no line was written less than a second ago; counts this one
    // as written.
    bool allow();

  private:
    bool m_reported = false;
    std::chrono::steady_clock::time_point m_last;
};

class Server {
  public:
    // Listens at port on every address of listen_addresses (names or numeric
    // addresses), or, when it is empty, on every wildcard address the host
    // has: IPv4 and IPv6. Every other setting at its default.
    explicit Server(int port, std::vector<std::string> listen_addresses = {});
    // The settings of the command line; those left at 0 take their defaults,
    // read from the host now.
    explicit Server(const ServerOptions& options, ThreadStarter start_thread = pthread_create);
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

    // Accepts connections for ever, one detached worker thread each. A
    // connection past a cap (see ConnectionLimiter) gets one "err" reply
    // and is closed at once. A worker that cannot be started is reported,
    // with its reason, at most once a second, and its connection closed.
    // Transient accept failures are reported at most once a second and
    // accepting goes on; any other failure (a listening socket that is not
    // open included) writes "Accept error: <reason>" and ends the process
    // with status 1.
    [[noreturn]] void serve_forever();

    // The registry the sessions use: for the cluster link's lines from
    // other servers. Thread safe as RoomRegistry says.
    RoomRegistry* rooms() { return &m_rooms; }

    // Joins the server to a cluster: from now on its receivers' rooms are
    // subscribed to and its senders' lines published through link (not
    // owned; it outlives every session). Without a call the server is a
    // single one. REQUIRES: before serve_forever.
    void attach_cluster(ClusterLink* link) { m_cluster = link; }

  private:
    // The next connection on any listening socket, and in *listener the
    // index of the socket it came from (or failed on); -1 with errno set on
    // failure, as Accept.
    // The client's address goes to *peer.
    int accept_next(std::size_t* listener, sockaddr_storage* peer);

    // Gives an accepted connection a place and a worker, or turns it away.
    void start_worker(int fd, const sockaddr_storage& peer, const pthread_attr_t* attr);

    // Writes the "Accept error" lines for a transient failure, unless they
    // were written less than a second ago.
    void report_transient_accept_error(std::size_t listener, int error);
    // "accept on ADDRESS port P: reason", then "Accept error: reason".
    void report_accept_error(std::size_t listener, int error) const;

    const int m_port;
    const std::vector<std::string> m_listen_addresses;  // empty: every wildcard address
    std::vector<int> m_listen_fds;                      // empty until start_listening
    std::vector<std::string> m_listen_names;            // "0.0.0.0 port 4000", one per socket
    std::size_t m_next_listener;                        // where accept_next looks first
    RoomRegistry m_rooms;
    ConnectionLimiter m_limiter;
    DeliveryBudget m_delivery_budget;
    ClusterLink* m_cluster = nullptr;  // not owned; null for a single server
    const ThreadStarter m_start_thread;

    // Accepting thread only.
    ReportThrottle m_accept_reports;
    ReportThrottle m_thread_reports;
};

// Carries one accepted connection to its worker thread, which owns the
// record from its first statement. The slot comes first, so that the
// connection's place is given back only after its socket is closed.
struct WorkerArgs {
    ConnectionSlot slot;
    std::unique_ptr<Connection> connection;
    RoomRegistry* rooms;     // not owned: the server's registry outlives every worker
    DeliveryBudget* budget;  // not owned: the server's, which outlives every worker
    ClusterLink* cluster;    // not owned; null for a single server
};

// Thread entry for one accepted connection, run on a detached thread: takes
// the WorkerArgs (arg) over, reads the login and runs the sender or receiver
// session; then deletes the user and closes the connection.
void* client_worker(void* arg);
