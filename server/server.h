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
// Ownership and lifetime: the Server owns the room registry and outlives
// every worker thread; each worker gets a pointer to the registry, whose
// rooms live as long as it does. A worker owns its WorkerArgs, and through
// it the connection, and the user it creates after a good login.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "message.h"
#include "room_registry.h"

class Server {
  public:
    // Listens at port on every address of listen_addresses (names or numeric
    // addresses), or, when it is empty, on every wildcard address the host
    // has: IPv4 and IPv6.
    explicit Server(int port, std::vector<std::string> listen_addresses = {});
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

    // Accepts connections for ever, one detached worker thread each.
    // Transient accept failures are reported at most once a second and
    // accepting goes on; any other failure (a listening socket that is not
    // open included) writes "Accept error: <reason>" and ends the process
    // with status 1.
    [[noreturn]] void serve_forever();

    // The registry the sessions use: for attaching a cluster link, and for
    // the link's lines from other servers. Thread safe as RoomRegistry says.
    RoomRegistry* rooms() { return &m_rooms; }

  private:
    // The next connection on any listening socket, and in *listener the
    // index of the socket it came from (or failed on); -1 with errno set on
    // failure, as Accept.
    int accept_next(std::size_t* listener);

    // Writes the "Accept error" lines for a transient failure, unless they
    // were written less than ACCEPT_REPORT_INTERVAL ago.
    void report_transient_accept_error(std::size_t listener, int error);
    // "accept on ADDRESS port P: reason", then "Accept error: reason".
    void report_accept_error(std::size_t listener, int error) const;

    const int m_port;
    const std::vector<std::string> m_listen_addresses;  // empty: every wildcard address
    std::vector<int> m_listen_fds;                      // empty until start_listening
    std::vector<std::string> m_listen_names;            // "0.0.0.0 port 4000", one per socket
    std::size_t m_next_listener;                        // where accept_next looks first
    RoomRegistry m_rooms;

    // Accepting thread only.
    bool m_accept_error_reported;
    std::chrono::steady_clock::time_point m_last_accept_report;
};

// Carries one accepted connection to its worker thread, which owns the
// record from its first statement.
struct WorkerArgs {
    std::unique_ptr<Connection> connection;
    RoomRegistry* rooms;  // not owned: the server's registry outlives every worker
};

// Thread entry for one accepted connection, run on a detached thread: takes
// the WorkerArgs (arg) over, reads the login and runs the sender or receiver
// session; then deletes the user and closes the connection.
void* client_worker(void* arg);

// True when every byte of name is an ASCII letter or digit; true for "".
// Judges room names and the name in a login.
bool is_valid_name(const std::string& name);

// True for a "slogin" or "rlogin" message whose payload splits into exactly
// one field that is a valid name.
bool is_valid_login(const Message& login);
