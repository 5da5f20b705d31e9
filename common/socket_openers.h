// The openers of sockets: a client's connected socket and a server's
// listening ones. Every descriptor made here is close-on-exec, so that a
// program that starts other programs never leaks its connections into them.
//
// Thread safety: the functions keep no state of their own.
#pragma once

#include <string>
#include <vector>

// Backlog of pending connections on a listening socket: large enough that a
// crowd connecting at once is queued by the kernel rather than refused.
constexpr int LISTEN_BACKLOG = 1024;

// The openers describe every system call that failed on one line of the form
// "connect to 127.0.0.1 port 4999: Connection refused": the call, the numeric
// address and port, and the system's reason; a lookup that fails as
// "getaddrinfo failed (host:port): reason". Each line is appended to
// *failures, or written to standard error where failures is null. What the
// lines mean to a person is the caller's to say.

// Connects a stream socket to host (a name or a numeric address) and port (a
// decimal number), trying the resolved addresses in order. Returns the
// descriptor; -2 if the name or port does not resolve; -1 if no address
// accepted the connection. Never ends the process.
int open_clientfd(const char* host, const char* port, std::vector<std::string>* failures = nullptr);

// Opens one listening socket (SO_REUSEADDR, LISTEN_BACKLOG) for each address
// that the passive lookup of port gives: of every address in addresses (names
// or numeric addresses), or, when addresses is empty, of the wildcard, which
// is usually 0.0.0.0 and ::. An IPv6 socket takes IPv6 alone, so both
// wildcards share the port. Every address must be bound, except that a
// wildcard of a family the host does not have is left out. Appends the
// descriptors to fds and returns true; on any failure opens nothing, reports
// each failed call and returns false.
bool open_listenfds(const char* port, const std::vector<std::string>& addresses,
                    std::vector<int>* fds, std::vector<std::string>* failures);
