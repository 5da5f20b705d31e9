// The few socket calls and options beyond opening, reading and writing that
// the programs make: the names of a socket's ends for the failure lines, the
// options a server sets on its listening sockets (which the accepted ones
// inherit), the wait and the accept of the accept loop, and the turn-away of
// a connection past a cap.
//
// Thread safety: the functions keep no state of their own.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

// "127.0.0.1 port 4000", "::1 port 4000": a socket address as the failure
// lines name it.
std::string describe_address(const sockaddr* address, socklen_t length);
// The address of fd's peer, or of fd itself, in the same form; a neutral
// text where the system cannot tell.
std::string describe_peer(int fd);
std::string describe_local(int fd);

// True when fd, a bound socket, is bound to a loopback address (127.0.0.0/8,
// ::1, or an IPv4-mapped loopback address); false for a wildcard or any
// other address, and when the system cannot tell.
bool is_loopback(int fd);

// Turns Nagle's algorithm off on a TCP socket, so that a short line is sent
// at once rather than held back until the peer has acknowledged the one
// before (which a peer that delays its acknowledgements makes up to ~40 ms).
// False, with errno set, when the option cannot be set.
bool set_tcp_nodelay(int fd);

// Turns TCP keepalive on: after idle_seconds without traffic the kernel
// probes the peer every interval_seconds and resets the connection after
// probes unanswered ones, so that a peer that vanished without a word (a
// crashed host, a cut cable) ends its connection. False, with errno set,
// when an option cannot be set.
bool set_tcp_keepalive(int fd, int idle_seconds, int interval_seconds, int probes);

// Makes a blocking send on fd that cannot hand the kernel a single byte for
// seconds fail with EAGAIN (SO_SNDTIMEO); 0: wait for ever. Accepted sockets
// inherit it from their listener. False, with errno set, when it cannot be
// set.
bool set_send_timeout(int fd, int seconds);

// The send timeout set on fd, in milliseconds; 0 when none is (or the system
// cannot tell).
long send_timeout_ms(int fd);

// Sets the kernel's send buffer of a socket to about bytes (the kernel
// doubles the value for its bookkeeping), which also ends its automatic
// growth. False, with errno set, when the option cannot be set.
bool set_send_buffer(int fd, int bytes);

// Reads and drops, without blocking, what the peer of a connection being
// given up has sent so far, so that the close sends no reset that could
// overtake a reply just written, and closes fd. Errors are ignored.
void drain_and_close(int fd);

// Makes fd's reads, writes and accepts fail with EAGAIN instead of waiting.
// False, with errno set, when that cannot be set.
bool set_nonblocking(int fd);

// True when this host has an IPv6 loopback (::1) to listen and connect on:
// a socket can be bound to it.
bool has_ipv6_loopback();

// Waits, without a time limit, until at least one of fds is readable (for a
// listening socket: has a connection waiting). Retries when interrupted by a
// signal; false, with errno set, when waiting fails.
bool wait_readable(const std::vector<int>& fds);
