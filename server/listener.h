// The listening sockets of the server, each with the kind of connection it
// serves. The kind decides how the accept loop turns a connection away and
// what stream the worker puts under its Connection; the accept loop itself
// only accepts and hands on.
//
// Thread safety: open_listeners and turn_away run on the accepting thread;
// open_stream on the worker thread of the connection (so that the stream's
// buffers and any handshake never cost the accepting thread).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "system_calls.h"
#include "tls.h"

// What a listening socket serves.
enum class ListenerKind {
    CHAT,  // the line protocol, its bytes as they are
    TLS,   // the line protocol inside TLS
    WEB,   // HTTP, then the line protocol over WebSocket; inside TLS where the server has TLS
};

struct Listener {
    int fd;  // owned by the Server
    ListenerKind kind;
    std::string name;  // "0.0.0.0 port 4000", for the accept failure lines
};

// How long a connection may be silent before TCP keepalive probes its peer,
// unless --tcp-keepalive says otherwise: a peer that vanished is found
// within KEEPALIVE_PROBES probes a quarter of that apart, two minutes in
// all. Probes cost a few bytes a minute per idle connection; a chat server
// holds idle connections for hours, and a vanished one holds a thread.
constexpr int DEFAULT_KEEPALIVE_SECONDS = 60;
constexpr int KEEPALIVE_PROBES = 4;

// How long a write to a connection may wait for its peer to read, unless
// --write-timeout says otherwise; then the connection is closed. A client
// that keeps up reads within milliseconds; one that has read nothing for a
// minute has stopped, and each such connection pins up to about 0.6 MiB of
// kernel memory (its unread requests and unsent replies) and a thread.
constexpr int DEFAULT_WRITE_TIMEOUT_SECONDS = 60;

// What the accepted connections of a listener inherit from it.
struct InheritedOptions {
    int keepalive_seconds;      // 0: no keepalive
    int write_timeout_seconds;  // 0: writes wait for ever
};

// Opens a listener of kind at port on every address of addresses, or on
// every wildcard address the host has when it is empty, and appends them to
// listeners; the connections accepted on them inherit options. False after
// writing a line to standard error for each system call that failed (then
// none is opened).
bool open_listeners(int port, const std::vector<std::string>& addresses, ListenerKind kind,
                    const InheritedOptions& options, std::vector<Listener>* listeners);

// Tells a connection of kind that was turned away why, as far as its kind
// allows without waiting, and closes fd. Never blocks.
void turn_away(ListenerKind kind, int fd, const char* reason, const SystemCalls& calls);

// The stream of an accepted connection of kind, which owns fd from here on;
// tls is the context of a TLS listener's connections, and of a web
// listener's when the server has TLS (null for the others).
// Allocates, so it may throw std::bad_alloc (and then fd is closed).
// REQUIRES: tls not null for ListenerKind::TLS.
std::unique_ptr<ByteStream> open_stream(ListenerKind kind, int fd, const TlsServerContext* tls);
