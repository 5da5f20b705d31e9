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
};

struct Listener {
    int fd;  // owned by the Server
    ListenerKind kind;
    std::string name;  // "0.0.0.0 port 4000", for the accept failure lines
};

// Opens a listener of kind at port on every address of addresses, or on
// every wildcard address the host has when it is empty, and appends them to
// listeners. False after writing a line to standard error for each system
// call that failed (then none is opened).
bool open_listeners(int port, const std::vector<std::string>& addresses, ListenerKind kind,
                    std::vector<Listener>* listeners);

// Tells a connection of kind that was turned away why, as far as its kind
// allows without waiting, and closes fd. Never blocks.
void turn_away(ListenerKind kind, int fd, const char* reason, const SystemCalls& calls);

// The stream of an accepted connection of kind, which owns fd from here on;
// tls is the context of a TLS listener's connections (null for the others).
// Allocates, so it may throw std::bad_alloc (and then fd is closed).
// REQUIRES: tls not null for ListenerKind::TLS.
std::unique_ptr<ByteStream> open_stream(ListenerKind kind, int fd, const TlsServerContext* tls);
