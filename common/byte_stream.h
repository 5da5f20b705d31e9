// The byte stream under a Connection: what a session needs of any kind of
// connection, whether its bytes cross the socket as they are (SocketStream)
// or through a layer that encodes them (TLS, WebSocket framing). A
// Connection reads its lines from a stream and writes its lines to it and
// knows nothing else of the socket below.
//
// Every kind rides on one connected socket, which the stream owns from its
// construction and closes in its destructor; a kind that holds state of its
// own (a TLS session) frees it in its own destructor, before the socket
// closes. A kind layered over another stream (WebSocket framing over the
// plain or the TLS kind) leaves the socket to the stream below, which it
// owns in turn.
//
// Thread safety: a stream is used by one thread at a time (its connection's),
// with two exceptions: abort() may be called from any thread at any time
// while the stream lives, and write_now() by any thread that has kept the
// owner from writing meanwhile (a delivery queue's writer lock). Every other
// method is that one thread's alone.
//
// A kind's writes must never raise SIGPIPE: the plain kind sends with
// MSG_NOSIGNAL, and a kind whose writes are made by a library that cannot
// pass that flag makes them inside a SigpipeBlock (sigpipe_block.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "deadline.h"

class ByteStream {
  public:
    // Owns fd, an open connected socket, from here on.
    explicit ByteStream(int fd) : m_fd(fd) {}
    virtual ~ByteStream();  // closes the socket

    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    ByteStream(ByteStream&&) = delete;
    ByteStream& operator=(ByteStream&&) = delete;

    // Does what the kind needs before the first byte can be read or written
    // (a TLS handshake), no later than deadline, on the calling thread.
    // True when the stream is ready; false with errno set (ETIMEDOUT when
    // the deadline passed first) when it can never be. Nothing for the
    // plain kind.
    virtual bool handshake(const Deadline& deadline);

    // Reads at most size bytes into buffer (size >= 1): what the stream
    // already holds decoded, if anything, else waits for the socket, no
    // later than deadline. Returns the count read; 0 at the end of the
    // stream; -1 with errno set on a failure, ETIMEDOUT once the deadline
    // has passed. Retries interrupted calls.
    virtual ssize_t read(char* buffer, std::size_t size, const Deadline& deadline) = 0;

    // Like write(2) but makes sure all size bytes are written, whatever the
    // kind encodes them into. False with errno set on a failure.
    virtual bool write_all(const char* data, std::size_t size) = 0;

    // Reads, without blocking, what the peer has sent so far and drops it,
    // answering what the kind must answer (a TLS record, a WebSocket ping
    // or close); stops after about limit bytes, so that a peer that never
    // stops sending cannot keep the caller here. False when the peer has
    // ended the stream or the stream failed; true while it is usable.
    virtual bool service_input(std::size_t limit) = 0;

    // True for a kind whose bytes cross the socket as they are, which a
    // thread other than the owner may therefore write to with write_now;
    // false for one that encodes them (a TLS session, WebSocket frames
    // keep state that only the owner's thread may touch).
    virtual bool takes_direct_writes() const;

    // Writes what the socket takes at once of the size bytes at data,
    // without waiting: the count written (0 when it takes nothing now), or
    // -1 with errno set on a failure. Retries interrupted calls, never
    // raises SIGPIPE. REQUIRES: takes_direct_writes(), and no other write
    // of the stream runs meanwhile; the caller may be any thread.
    ssize_t write_now(const char* data, std::size_t size);

    // Why the last failed call of the stream failed where errno cannot say
    // (a TLS alert, a certificate that did not verify), for the failure
    // lines; empty where errno says it all (the plain kind, always).
    virtual std::string failure_reason() const;

    // The name a verified client certificate gives the peer (its subject's
    // common name), for a kind that asked for one; empty otherwise.
    virtual std::string certified_name() const;

    // Gives back what the kind keeps allocated between reads and writes,
    // for a connection that will sit idle for long (thousands of idle
    // receivers). The stream stays usable. Nothing for the plain kind.
    virtual void release_buffers();

    // Makes every read and write of the stream fail from now on, a call
    // blocked in another thread included, by shutting the socket down in
    // both directions; the socket stays open until the stream is destroyed.
    // Errors are ignored (a socket the peer has reset needs nothing more).
    // Thread safe: the one call another thread may make.
    void abort();

    // The socket, for socket options. Still owned here.
    int descriptor() const { return m_fd; }

    // "127.0.0.1 port 4000": the peer's address, and the socket's own, as
    // the failure lines name them; a neutral text where the system cannot
    // tell.
    std::string peer_name() const;
    std::string local_name() const;

  protected:
    // For a kind layered over another stream that owns fd: this one uses
    // the socket (abort(), the names) but never closes it.
    struct Layered {};
    ByteStream(int fd, Layered) : m_fd(fd), m_owns_fd(false) {}

  private:
    const int m_fd;
    const bool m_owns_fd = true;
};
