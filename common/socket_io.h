// Our small socket and buffered-I/O layer: a buffered line reader over a
// descriptor, a write-all routine, the openers of client and listening
// sockets, the few socket options and calls the server needs, and the check
// of a port argument. Every call of the socket API in the programs is made
// here, so that no other file needs to know it.
//
// Who calls what: Connection uses the reader, the writer and open_clientfd;
// the server's accept loop (Server) opens the listening socket and accepts;
// its worker (client_worker) sets TCP_NODELAY on each accepted connection;
// Room shuts down the socket of a member whose queue it cut off; the three
// mains read their port argument with parse_port_argument.
//
// Thread safety: the functions keep no state of their own. A rio_t belongs to
// one thread at a time, like the Connection that holds it.
//
// Every descriptor made here is close-on-exec, so that a program that starts
// other programs never leaks its connections into them.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

// One read of the socket fetches up to this many bytes, so that a burst of
// short lines costs one system call rather than one per line.
constexpr std::size_t RIO_BUFSIZE = 8192;

// Backlog of pending connections on the listening socket: large enough that
// a crowd connecting at once is queued by the kernel rather than refused.
constexpr int LISTEN_BACKLOG = 1024;

// Read state of one descriptor. rio_bufptr points into rio_buf, so a rio_t is
// never copied or moved once set up.
struct rio_t {
    int rio_fd;                 // descriptor read from
    ssize_t rio_cnt;            // bytes read from rio_fd but not yet handed out
    char* rio_bufptr;           // next such byte
    char rio_buf[RIO_BUFSIZE];  // the bytes themselves
};

// Sets rp to an empty buffer over fd. Cannot fail.
void rio_readinitb(rio_t* rp, int fd);

// Copies bytes up to and including the first line feed into usrbuf, but never
// more than maxlen - 1, and ends them with a NUL. Refills the buffer with one
// read whenever it is empty, retrying reads interrupted by a signal.
// Returns the count copied; 0 at the end of the stream before any byte (a
// last line without a line feed comes back as a line); -1 on a read error.
// REQUIRES: maxlen >= 2.
ssize_t rio_readlineb(rio_t* rp, void* usrbuf, std::size_t maxlen);

// Drops the bytes rp holds, then reads and drops, without blocking, what the
// peer has sent so far, stopping after about limit bytes so that a peer that
// never stops sending cannot keep the caller here. The dropped bytes pass
// through rp's own buffer, so the caller's thread needs no scratch space.
// False when the peer has ended the stream or the read failed; true while
// the descriptor is still usable. rp is left empty either way.
bool rio_discardb(rio_t* rp, std::size_t limit);

// Like write(2) but makes sure all n bytes are written: loops over partial
// writes and retries interrupted ones. On a socket it sends with
// MSG_NOSIGNAL, so a vanished peer shows as a failed write and never as
// SIGPIPE. Returns n, or -1 on an error.
ssize_t rio_writen(int fd, const void* buf, std::size_t n);

// Connects a stream socket to host (a name or a numeric address) and port (a
// decimal number), trying the resolved addresses in order. Returns the
// descriptor; -2 if the name or port does not resolve, after writing
// "getaddrinfo failed (host:port): reason" to standard error; -1 if no
// address accepted the connection. Never ends the process.
int open_clientfd(const char* host, const char* port);

// Opens a socket listening on the wildcard address at port (a decimal
// number), with SO_REUSEADDR set and a backlog of LISTEN_BACKLOG. Returns the
// descriptor; -2 if the lookup fails, after writing
// "getaddrinfo failed (port P): reason" to standard error; -1 if no address
// could be bound or listening failed.
int open_listenfd(const char* port);

// Turns Nagle's algorithm off on a TCP socket, so that a short line is sent
// at once rather than held back until the peer has acknowledged the one
// before (which a peer that delays its acknowledgements makes up to ~40 ms).
// False, with errno set, when the option cannot be set.
bool set_tcp_nodelay(int fd);

// Shuts both directions of a connected socket down, leaving the descriptor
// open: a write blocked on it, in any thread, fails at once, and so does
// every later one. Errors are ignored (a socket the peer has already reset
// needs nothing more).
void shutdown_socket(int fd);

// Waits for the next connection on listenfd and returns its descriptor
// (close-on-exec). On failure returns -1 with errno set and writes nothing:
// what a failure means is the caller's decision.
int Accept(int listenfd, struct sockaddr* addr, socklen_t* addrlen);

// A TCP port given as text, read like the C library's base-10 conversion:
// leading white space, an optional sign and digits, whatever follows them
// ignored (" +4000abc" is 4000). Nothing when no number leads the text or its
// value is not a port from 1 to 65535, so that 70000 never wraps to 4464 and
// 0 never becomes a port the kernel picks.
std::optional<int> parse_port(const std::string& text);

// parse_port for a program's port argument; when it is no port, writes
// "Invalid port: " and the argument as given, and a newline, to standard
// error.
std::optional<int> parse_port_argument(const char* text);
