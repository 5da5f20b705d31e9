/*
 * Runs the client end of TLS over non-blocking sockets through OpenSSL, so that a caller can drive
 * a TLS connection much like a plain one. load() builds the one context with its protocol floor,
 * write modes and CA, open() makes a connection from it for a socket, and handshake() is called
 * again until it returns 1. The I/O calls empty OpenSSL's error queue and errno first, because
 * SSL_get_error() judges a result by what the queue holds. Failures then pass through
 * note_failure(), except an end of stream, which read() recognises itself.
 */
#include "soak_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <climits>

namespace soak {

namespace {

// The address every soak client connects to, which the server's
// certificate must name.
const char* const SERVER_ADDRESS = "127.0.0.1";

// OpenSSL's reason for the last failure of its calls, or fallback.
std::string openssl_reason(const char* fallback) {
    // Takes the newest entry and empties the queue, so that nothing stale colours the next call.
    // The reason string is static and outlives the clearing; it is null for a code without
    // registered text, hence the second use of fallback.
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : fallback;
}

}  // namespace

std::unique_ptr<TlsClientSide> TlsClientSide::load(const std::string& ca_file, std::string* error) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        *error = "TLS client context: " + openssl_reason("no memory");
        return nullptr;
    }
    // Without SSL_OP_IGNORE_UNEXPECTED_EOF, which would make a bare end of
    // the socket look like a close_notify: read() tells the two apart.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A write that found the socket full is offered again from the soak's
    // output buffer, which may have moved and grown meanwhile.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // On a client this makes the handshake itself fail when the certificate does not verify.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1) {
        *error = "TLS CA file " + ca_file + ": " + openssl_reason("no CA certificate in it");
        // No TlsClientSide owns the context yet, so this path must free it.
        SSL_CTX_free(context);
        return nullptr;
    }
    return std::unique_ptr<TlsClientSide>(new TlsClientSide(context));
}

TlsClientSide::~TlsClientSide() { SSL_CTX_free(m_context); }

std::unique_ptr<TlsLink> TlsClientSide::open(int fd, bool tls12) const {
    SSL* ssl = SSL_new(m_context);
    if (ssl == nullptr) return nullptr;
    // From here the link owns ssl, so the early return below frees it. SSL_free() leaves a
    // descriptor given by SSL_set_fd() open.
    auto link = std::make_unique<TlsLink>(ssl);
    // The address becomes part of certificate verification, so a valid chain for another address
    // is refused. With the context's minimum of TLS 1.2, a maximum of TLS 1.2 leaves exactly that
    // version.
    if (SSL_set_fd(ssl, fd) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), SERVER_ADDRESS) != 1 ||
        (tls12 && SSL_set_max_proto_version(ssl, TLS1_2_VERSION) != 1)) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    return link;
}

TlsLink::~TlsLink() { SSL_free(m_ssl); }

void TlsLink::note_failure(int result) {
    // Saved before any OpenSSL call below can change it.
    const int saved = errno;
    const int error = SSL_get_error(m_ssl, result);
    m_want = Want::NOTHING;
    m_reason.clear();
    switch (error) {
        case SSL_ERROR_WANT_READ:
            m_want = Want::READ;
            errno = EAGAIN;
            break;
        case SSL_ERROR_WANT_WRITE:
            m_want = Want::WRITE;
            errno = EAGAIN;
            break;
        case SSL_ERROR_ZERO_RETURN:
            m_reason = "the end of the stream";
            errno = EPIPE;
            break;
        case SSL_ERROR_SYSCALL:
            // errno 0: the socket ended inside a record.
            errno = saved != 0 ? saved : ECONNRESET;
            break;
        default: {
            m_reason = openssl_reason("TLS failure");
            // A refused certificate otherwise gives only a general handshake error; this adds the
            // particular cause.
            const long verified = SSL_get_verify_result(m_ssl);
            if (verified != X509_V_OK) {
                m_reason += std::string(": ") + X509_verify_cert_error_string(verified);
            }
            errno = EPROTO;
            break;
        }
    }
    ERR_clear_error();
}

int TlsLink::handshake() {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        m_want = Want::NOTHING;
        return 1;
    }
    note_failure(result);
    return -1;
}

ssize_t TlsLink::read(char* buffer, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    // SSL_read() takes an int; a larger size is clamped, and the caller just sees a short read.
    const int count = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    const int result = SSL_read(m_ssl, buffer, count);
    if (result > 0) {
        m_want = Want::NOTHING;
        return result;
    }
    const int error = SSL_get_error(m_ssl, result);
    // Must be tested before note_failure(), which empties the queue this looks into.
    const bool bare_end = error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) ==
                                                        SSL_R_UNEXPECTED_EOF_WHILE_READING;
    if (error == SSL_ERROR_ZERO_RETURN || bare_end) {
        ERR_clear_error();
        m_want = Want::NOTHING;
        m_close_notified = !bare_end;
        return 0;
    }
    note_failure(result);
    return -1;
}

ssize_t TlsLink::write(const char* data, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    const int count = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    // Partial writes are enabled, so the result may be less than count: offered 40000 bytes, it
    // can return 16384 after one full record, and the caller sends the rest.
    const int result = SSL_write(m_ssl, data, count);
    if (result > 0) {
        m_want = Want::NOTHING;
        return result;
    }
    note_failure(result);
    return -1;
}

bool TlsLink::close_notify() {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_shutdown(m_ssl);
    if (result >= 0) return true;  // 0: sent, the peer's own not yet come
    note_failure(result);
    // note_failure() has just set errno; only EAGAIN is worth another call.
    return errno != EAGAIN;
}

bool TlsLink::has_pending() const { return SSL_pending(m_ssl) > 0; }

std::string TlsLink::protocol() const { return SSL_get_version(m_ssl); }

}  // namespace soak
