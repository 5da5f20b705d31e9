// The chat server: the listening socket, the accept loop that gives every
// connection a detached worker thread of its own, the login exchange on that
// thread, the two connection handlers, and the room registry they share.
//
// Thread safety: start_listening and serve_forever are called by one thread
// (the main thread of the program, or any one thread of a test).
// get_or_create_room is thread safe: m_mutex guards m_rooms. m_port and
// m_listen_fd are written before any worker exists and only read after.
//
// Lock order: the registry's mutex is taken alone. It is held only inside
// get_or_create_room, never while a room's or a queue's mutex is held, and
// nothing else is locked while it is held.
//
// Lifetime: the Server outlives every worker thread; the workers get a
// pointer to it, and the rooms it owns live as long as it does.
#pragma once

#include <pthread.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "connection.h"
#include "room.h"
#include "user.h"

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

    // The room of that name, created on first use; never null. Names are
    // compared byte for byte. Thread safe.
    Room* get_or_create_room(const std::string& name);

  private:
    // Writes the "Accept error" line for a transient failure, unless one was
    // written less than ACCEPT_REPORT_INTERVAL ago. Accepting thread only.
    void report_transient_accept_error(int error);

    const int m_port;
    int m_listen_fd;  // -1 until start_listening
    std::map<std::string, std::unique_ptr<Room>> m_rooms;
    pthread_mutex_t m_mutex;  // guards m_rooms

    // Accepting thread only.
    bool m_accept_error_reported;
    std::chrono::steady_clock::time_point m_last_accept_report;
};

// Carries one accepted connection to its worker thread, which owns the
// record from its first statement.
struct WorkerArgs {
    std::unique_ptr<Connection> connection;
    Server* server;  // not owned: the server outlives every worker
};

// Thread entry for one accepted connection, run on a detached thread: takes
// the WorkerArgs (arg) over, reads the login and runs the sender or receiver
// handler; then deletes the user and closes the connection.
void* client_worker(void* arg);

// True when every byte of name is an ASCII letter or digit; true for "".
bool is_valid_name(const std::string& name);

// True for a "slogin" or "rlogin" message whose payload splits into exactly
// one field that is a valid name.
bool is_valid_login(const Message& login);

// Serves a sender connection: one reply per request until "quit" or until
// reading fails. Returns with user in no room.
void serve_sender(User* user, Connection* connection, Server* server);

// Serves a receiver connection: one "join", then deliveries until a write
// fails, the client has gone, or the user's queue is cut off. Returns with
// user in no room.
void serve_receiver(User* user, Connection* connection, Server* server);
