// The chat server's front end: the listening socket, the accept loop that
// gives every connection a detached worker thread of its own, and on that
// thread the login exchange, after which the worker hands the connection to
// a sender or a receiver session (sender_session.h, receiver_session.h).
//
// Thread safety: start_listening and serve_forever are called by one thread
// (the main thread of the program, or any one thread of a test). m_port and
// m_listen_fd are written before any worker exists and only read after. The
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

#include "connection.h"
#include "message.h"
#include "room_registry.h"

class Server {
  public:
    explicit Server(int port);
    // Only for a server whose workers have all ended, or that never served.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;

    // Opens the listening socket on the port; true when it is open.
    bool start_listening();

    // Accepts connections for ever, one detached worker thread each.
    // Transient accept failures are reported at most once a second and
    // accepting goes on; any other failure (a listening socket that is not
    // open included) writes "Accept error: <reason>" and ends the process
    // with status 1.
    [[noreturn]] void serve_forever();

  private:
    // Writes the "Accept error" line for a transient failure, unless one was
    // written less than ACCEPT_REPORT_INTERVAL ago. Accepting thread only.
    void report_transient_accept_error(int error);

    const int m_port;
    int m_listen_fd;  // -1 until start_listening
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
