// The worker of one accepted chat connection, on a detached thread of its
// own: it makes the connection's stream as its listener's kind says, runs
// the stream's handshake (and, for the web port, the HTTP requests up to
// the WebSocket upgrade) and reads the login, all within the login
// deadline, then serves the connection as a sender or a receiver.
//
// Ownership: the accepting thread makes a WorkerArgs for each connection it
// admits and hands it to the worker, which owns it from its first
// statement; until then the accepting thread does (and destroys it when no
// worker can be started). The record owns the accepted socket and the
// connection's place in the limiter; the socket is closed before the place
// is given back (members end in reverse order).
#pragma once

#include <chrono>
#include <memory>

#include "cluster_link.h"
#include "connection_limiter.h"
#include "delivery_budget.h"
#include "listener.h"
#include "room_registry.h"
#include "server_metrics.h"
#include "tls.h"
#include "web_front.h"

// What every worker of one server shares, owned by the Server, which
// outlives every worker.
struct WorkerContext {
    RoomRegistry* rooms;     // not owned: the server's registry
    DeliveryBudget* budget;  // not owned: the server's
    ClusterLink* cluster;    // not owned; null for a single server
    // How long a connection may take to log in, and a receiver to join.
    std::chrono::milliseconds login_timeout;
    const WebSettings* web;  // not owned: the server's
};

// One per connection, for as long as it is served: kept small, since a
// server holds one for each of thousands of idle receivers.
struct WorkerArgs {
    // Owns fd until the worker takes it over for the stream (then -1).
    WorkerArgs(ConnectionSlot slot, int fd, ListenerKind kind,
               std::shared_ptr<const TlsServerContext> tls, const WorkerContext* context);
    ~WorkerArgs();  // closes fd unless taken over

    WorkerArgs(const WorkerArgs&) = delete;
    WorkerArgs& operator=(const WorkerArgs&) = delete;

    // The connection's place in chathub_connections, logging in from its
    // admission on. First, so that it ends last: once the connection has
    // left the gauge, its place in the limiter is free again.
    ConnectionStateHold state;
    ConnectionSlot slot;
    int fd;
    const ListenerKind kind;
    // The TLS context in force when the connection was accepted, for a TLS
    // listener's connection and a web one's where the server has TLS (null
    // for the others): a reload meanwhile leaves it this one.
    const std::shared_ptr<const TlsServerContext> tls;
    const WorkerContext* const context;  // not owned: the server's
};

// A WorkerArgs in memory from SystemCalls::allocate, destroyed and released
// by its deleter.
struct WorkerArgsDeleter {
    void operator()(WorkerArgs* args) const;
};
using WorkerArgsPtr = std::unique_ptr<WorkerArgs, WorkerArgsDeleter>;

// Thread entry for one accepted chat connection, run on a detached thread:
// takes the WorkerArgs (arg, released from a WorkerArgsPtr) over, makes the
// stream, handshakes and reads the login, and runs the sender or receiver
// session; then deletes the user and closes the connection. A connection
// for which memory runs out before its session starts is closed; the
// server goes on.
void* chat_worker(void* arg);
