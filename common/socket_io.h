// Our small socket and buffered-I/O layer: a buffered line reader over a
// descriptor, a write-all routine, the openers of client and listening
// sockets, the few socket options and calls the server needs, and the check
// of a port argument. Every call of the socket API in the programs is made
// here, so that no other file needs to know it.
//
// Who calls what: Connection uses the reader, the writer, open_clientfd and
// the address descriptions; the server's accept loop (Server) opens the
// listening sockets, sets TCP_NODELAY and the send buffer on them (which the
// accepted connections inherit), waits on them, accepts, and answers and
// closes a connection it turns away; MessageQueue shuts down the socket of
// its consumer when it is cut off; the three mains read their port argument
// with parse_port_argument.
//
// Thread safety: the functions keep no state of their own. A rio_t belongs to
// one thread at a time, like the Connection that holds it.
//
// Every descriptor made here is close-on-exec, so that a program that starts
// other programs never leaks its connections into them.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// One read of the socket fetches up to this many bytes, so that a burst of
// short lines costs one system call rather than one per line.
constexpr std::size_t RIO_BUFSIZE = 8192;

// Backlog of pending connections on the listening socket: large enough that
// a crowd connecting at once is queued by the kernel rather than refused.
constexpr int LISTEN_BACKLOG = 1024;

// Read state of one descriptor. rio_bufptr points into rio_buf, so a rio_t is
// never copied or moved once set up.
struct rio_t {
    int rio_fd;             // descriptor read from
    ssize_t rio_cnt;        // bytes read from rio_fd but not yet handed out
    char* rio_bufptr;       // next such byte
    bool rio_has_deadline;  // reads wait no later than rio_deadline
    std::chrono::steady_clock::time_point rio_deadline;
    char rio_buf[RIO_BUFSIZE];  // the bytes themselves
};

// Sets rp to an empty buffer over fd, without a deadline. Cannot fail.
void rio_readinitb(rio_t* rp, int fd);

// From now on every refill of rp's buffer waits for bytes no later than
// deadline, and fails with errno ETIMEDOUT once it has passed; nothing (the
// default) lets reads wait for ever. A deadline bounds a whole line, however
// slowly its bytes come.
void rio_setdeadline(rio_t* rp, std::optional<std::chrono::steady_clock::time_point> deadline);

// Copies bytes up to and including the first line feed into usrbuf, but never
// more than maxlen - 1, and ends them with a NUL. Refills the buffer with one
// read whenever it is empty, retrying reads interrupted by a signal.
// Returns the count copied; 0 at the end of the stream before any byte (a
// last line without a line feed comes back as a line); -1 on a read error,
// or with errno ETIMEDOUT when the deadline passed first (the bytes of the
// line read until then are dropped). REQUIRES: maxlen >= 2.
ssize_t rio_readlineb(rio_t* rp, void* usrbuf, std::size_t maxlen);

// Drops the bytes rp holds, then reads and drops, without blocking, what the
// peer has sent so far, stopping after about limit bytes so that a peer that
// never stops sending cannot keep the caller here. The dropped bytes pass
// through rp's own buffer, so the caller's thread needs no scratch space.
// False when the peer has ended the stream or the read failed; true while
// the descriptor is still usable. rp is left empty either way.
bool rio_discardb(rio_t* rp, std::size_t limit);

// The same for a descriptor read without a rio_t: reads and drops what the
// peer has sent so far, through scratch (scratch_size bytes), up to about
// limit bytes. REQUIRES: scratch_size >= 1.
bool discard_pending(int fd, char* scratch, std::size_t scratch_size, std::size_t limit);

// Like write(2) but makes sure all n bytes are written: loops over partial
// writes and retries interrupted ones. On a socket it sends with
// MSG_NOSIGNAL, so a vanished peer shows as a failed write and never as
// SIGPIPE. Returns n, or -1 on an error.
ssize_t rio_writen(int fd, const void* buf, std::size_t n);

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

// Opens a socket listening on the first wildcard address at port (a decimal
// number) that can be bound, with SO_REUSEADDR set and a backlog of
// LISTEN_BACKLOG. Returns the descriptor; -2 if the lookup fails (its line
// written to standard error); -1 if no address could be bound.
int open_listenfd(const char* port);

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

// "127.0.0.1 port 4000", "::1 port 4000": a socket address as the failure
// lines name it.
std::string describe_address(const sockaddr* address, socklen_t length);
// The address of fd's peer, or of fd itself, in the same form; a neutral
// text where the system cannot tell.
std::string describe_peer(int fd);
std::string describe_local(int fd);

// Turns Nagle's algorithm off on a TCP socket, so that a short line is sent
// at once rather than held back until the peer has acknowledged the one
// before (which a peer that delays its acknowledgements makes up to ~40 ms).
// False, with errno set, when the option cannot be set.
bool set_tcp_nodelay(int fd);

// Sets the kernel's send buffer of a socket to about bytes (the kernel
// doubles the value for its bookkeeping), which also ends its automatic
// growth. False, with errno set, when the option cannot be set.
bool set_send_buffer(int fd, int bytes);

// Writes bytes to a connected socket without blocking (as much as its send
// buffer takes: all of a short reply to a new connection), reads and drops
// what the peer has sent so far, so that the close sends no reset that could
// overtake the reply, and closes fd. Errors are ignored: the connection is
// being given up.
void reply_and_close(int fd, const std::string& bytes);

// Shuts both directions of a connected socket down, leaving the descriptor
// open: a write blocked on it, in any thread, fails at once, and so does
// every later one. Errors are ignored (a socket the peer has already reset
// needs nothing more).
void shutdown_socket(int fd);

// Makes fd's reads, writes and accepts fail with EAGAIN instead of waiting.
// False, with errno set, when that cannot be set.
bool set_nonblocking(int fd);

// Waits, without a time limit, until at least one of fds is readable (for a
// listening socket: has a connection waiting). Retries when interrupted by a
// signal; false, with errno set, when waiting fails.
bool wait_readable(const std::vector<int>& fds);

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
