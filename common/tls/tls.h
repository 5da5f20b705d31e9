// TLS for the line protocol: the contexts a server's TLS listener and a
// client's --tls connection are made from, and the streams they put under a
// Connection. The only code of the programs that speaks to OpenSSL; a build
// without OpenSSL has these classes too, but every load fails and says so.
//
// Thread safety: a context is immutable once loaded and may be shared by
// any number of threads at once (each connection's stream takes its own
// reference to the OpenSSL context it was made from, so a context replaced
// by a reload lives on until its last connection ends). A stream is a
// ByteStream and follows its rules.
#pragma once

#include <memory>
#include <string>

#include "byte_stream.h"

struct ssl_ctx_st;

// True when this build has TLS (it was built with OpenSSL).
bool tls_built_in();

// What a server's TLS listener is made from, as given on its command line.
struct TlsServerFiles {
    std::string certificate;  // PEM: the server's certificate, then the chain
    std::string key;          // PEM: its private key
    std::string client_ca;    // PEM: the CA client certificates must chain to; empty: none asked
};

class TlsServerContext {
  public:
    // Reads and checks the files: a context for TLS 1.2 and later, with
    // OpenSSL's default ciphers, no compression and no renegotiation. Null,
    // with a line in *error naming the file and why, when one is missing,
    // unreadable, not PEM, or the key does not match the certificate. The
    // key's bytes are never part of any error.
    static std::shared_ptr<const TlsServerContext> load(const TlsServerFiles& files,
                                                        std::string* error);
    ~TlsServerContext();

    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    // True when clients must present a certificate of the client CA.
    bool asks_for_client_certificate() const { return m_asks_client; }

    // The server side of a TLS connection over fd (owned from here on); its
    // handshake runs in ByteStream::handshake, on the caller's thread.
    std::unique_ptr<ByteStream> open_stream(int fd) const;

  private:
    TlsServerContext(ssl_ctx_st* context, bool asks_client);

    ssl_ctx_st* const m_context;  // owned: one reference
    const bool m_asks_client;
};

// What a client's --tls connection is made from.
struct TlsClientFiles {
    std::string ca_file;      // PEM: the CAs to trust; empty: the system's trust store
    std::string certificate;  // PEM: the client's certificate and chain; empty: none
    std::string key;          // PEM: its key; given exactly when certificate is
};

class TlsClientContext {
  public:
    // Null with a line in *error when a file cannot be used. The server's
    // certificate is always verified; nothing turns that off.
    static std::unique_ptr<TlsClientContext> load(const TlsClientFiles& files, std::string* error);
    ~TlsClientContext();

    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    // The client side of a TLS connection over fd (owned from here on) to
    // host (a DNS name or an IP address), which the server's certificate
    // must name.
    std::unique_ptr<ByteStream> open_stream(int fd, const std::string& host) const;

  private:
    explicit TlsClientContext(ssl_ctx_st* context);

    ssl_ctx_st* const m_context;  // owned: one reference
};
