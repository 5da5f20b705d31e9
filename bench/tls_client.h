// The client side of TLS for the load generator: OpenSSL sessions driven
// without blocking on the sockets of a LoadWorker's epoll loop, so that a run
// over TLS opens, reads and writes its connections the way a plain run does.
// Every session makes a full handshake (none resumes an earlier one) and
// checks that the server's certificate chains to the CA file and names
// 127.0.0.1. A build without OpenSSL has these classes too; load then fails
// and says that TLS is not built in.
//
// Thread safety: a TlsClient is immutable once loaded; any number of threads
// may open sessions from it at once. A session is used by one thread at a
// time, the one whose worker owns its connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

// True when this build has TLS (it was built with OpenSSL).
bool bench_tls_built_in();

// Why a read, a write or a handshake step moved nothing.
enum class TlsWait {
    NONE,    // it did not stop: the handshake is done, or bytes moved
    READ,    // call again once the socket is readable
    WRITE,   // call again once the socket is writable
    CLOSED,  // the server ended the stream
    FAILED,  // the connection is broken; failure() says why
};

class TlsSession {
  public:
    explicit TlsSession(ssl_st* ssl) : m_ssl(ssl) {}
    ~TlsSession();  // frees the session; the socket stays open

    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Takes the handshake as far as the socket allows: NONE once it is done.
    TlsWait handshake();

    // Like recv(2) and send(2) on a non-blocking socket: the bytes moved, or
    // 0 with *wait saying why none did. A write may take part of data.
    std::size_t read(char* buffer, std::size_t size, TlsWait* wait);
    std::size_t write(const char* data, std::size_t size, TlsWait* wait);

    // True when bytes that arrived are held inside the session, where a
    // wait on the socket does not see them.
    bool has_pending() const;

    // Why the last call failed, for people.
    const std::string& failure() const { return m_failure; }

  private:
    // The wait that OpenSSL's result of the last call means; records why
    // in m_failure when it failed.
    TlsWait wait_of(int result);

    ssl_st* const m_ssl;  // owned
    std::string m_failure;
};

class TlsClient {
  public:
    // A context that trusts the CAs of ca_file (PEM) and speaks TLS 1.3. Null with a line in *error
    // when the file cannot be used or the build has no TLS.
    static std::unique_ptr<TlsClient> load(const std::string& ca_file, std::string* error);
    ~TlsClient();

    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // A session over fd, a connected non-blocking socket to 127.0.0.1 that
    // stays the caller's; null with *error when OpenSSL cannot make one.
    std::unique_ptr<TlsSession> open(int fd, std::string* error) const;

  private:
    explicit TlsClient(ssl_ctx_st* context) : m_context(context) {}

    ssl_ctx_st* const m_context;  // owned
};
