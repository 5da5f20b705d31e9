// The TLS side of the soak's clients: one client context that trusts the
// run's test CA, and for each TLS client a non-blocking OpenSSL connection
// over its socket, driven by the soak's one epoll loop like a plain socket.
// Its calls never wait: where OpenSSL needs the socket to be readable or
// writable first, they fail with EAGAIN and want() says which, for the loop
// to watch. Written apart from the server's own TLS stream (common/tls), so
// that the server is held to an OpenSSL client that shares none of its code.
//
// A build without OpenSSL has these classes too; load() fails and says so.
//
// Thread safety: none; everything here belongs to the soak's one thread
// (OpenSSL's error queue, which every call clears first, is per thread).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace soak {

class TlsLink;

class TlsClientSide {
  public:
    // A context for TLS 1.2 and later that verifies the server's
    // certificate against ca_file. Null, with *error saying why, when the
    // file cannot be used.
    static std::unique_ptr<TlsClientSide> load(const std::string& ca_file, std::string* error);
    ~TlsClientSide();

    TlsClientSide(const TlsClientSide&) = delete;
    TlsClientSide& operator=(const TlsClientSide&) = delete;

    // The client side of a connection over fd (not owned: the soak closes
    // it) to 127.0.0.1, which the server's certificate must name. tls12:
    // offer TLS 1.2 only. Null when OpenSSL has no memory for it.
    std::unique_ptr<TlsLink> open(int fd, bool tls12) const;

  private:
    explicit TlsClientSide(ssl_ctx_st* context) : m_context(context) {}

    ssl_ctx_st* const m_context;  // owned: one reference
};

class TlsLink {
  public:
    enum class Want { NOTHING, READ, WRITE };

    explicit TlsLink(ssl_st* ssl) : m_ssl(ssl) {}
    ~TlsLink();  // frees the TLS state; the socket is the soak's

    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    // The calls below return as read(2), send(2) and connect(2) do on a
    // non-blocking socket: -1 with errno EAGAIN while the socket is not
    // ready (want() says for what), ECONNRESET or EPIPE when the peer reset
    // the connection, EPROTO on a TLS failure (reason() says which).

    // 1 once the handshake is done.
    int handshake();
    // The count read; 0 at the end of the stream, whether a close_notify
    // came first or the socket just ended (got_close_notify() tells).
    ssize_t read(char* buffer, std::size_t size);
    // The count taken, every byte of it in whole records on the socket.
    // After EAGAIN the next call must offer the same bytes again, and may
    // offer more after them.
    ssize_t write(const char* data, std::size_t size);
    // Sends the close_notify alert; false while it waits for room on the
    // socket (call again), true once it is out or can never be.
    bool close_notify();

    Want want() const { return m_want; }
    // True while decoded bytes wait inside OpenSSL, for which the socket
    // will not become readable. (The bytes of a record not yet whole need
    // no such care: the rest of it makes the socket readable.)
    bool has_pending() const;
    // True when the peer's end of the stream was a close_notify.
    bool got_close_notify() const { return m_close_notified; }
    const std::string& reason() const { return m_reason; }
    // "TLSv1.3".
    std::string protocol() const;

  private:
    // Turns the failed call's result into errno, m_want and m_reason.
    void note_failure(int result);

    ssl_st* const m_ssl;  // owned
    Want m_want = Want::NOTHING;
    bool m_close_notified = false;
    std::string m_reason;
};

}  // namespace soak
