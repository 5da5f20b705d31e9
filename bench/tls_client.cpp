#include "tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// The address every server of a run is reached at, which its certificate
// must name.
constexpr const char* SERVER_ADDRESS = "127.0.0.1";

// OpenSSL's reason for the last failure of its calls, or fallback.
std::string openssl_reason(const char* fallback) {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : fallback;
}

int clamp_to_int(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

bool bench_tls_built_in() { return true; }

TlsSession::~TlsSession() { SSL_free(m_ssl); }

TlsWait TlsSession::wait_of(int result) {
    const int error = SSL_get_error(m_ssl, result);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return TlsWait::READ;
        case SSL_ERROR_WANT_WRITE:
            return TlsWait::WRITE;
        case SSL_ERROR_ZERO_RETURN:
            return TlsWait::CLOSED;
        case SSL_ERROR_SYSCALL: {
            // With errno 0: the stream ended in the middle of a record.
            const int reason = errno;
            ERR_clear_error();
            if (reason == 0) return TlsWait::CLOSED;
            m_failure = std::strerror(reason);
            return TlsWait::FAILED;
        }
        default: {
            m_failure = openssl_reason("TLS failure");
            const long verified = SSL_get_verify_result(m_ssl);
            if (verified != X509_V_OK) {
                m_failure += ": ";
                m_failure += X509_verify_cert_error_string(verified);
            }
            return TlsWait::FAILED;
        }
    }
}

TlsWait TlsSession::handshake() {
    errno = 0;
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    return result == 1 ? TlsWait::NONE : wait_of(result);
}

std::size_t TlsSession::read(char* buffer, std::size_t size, TlsWait* wait) {
    errno = 0;
    ERR_clear_error();
    const int result = SSL_read(m_ssl, buffer, clamp_to_int(size));
    *wait = result > 0 ? TlsWait::NONE : wait_of(result);
    return result > 0 ? static_cast<std::size_t>(result) : 0;
}

std::size_t TlsSession::write(const char* data, std::size_t size, TlsWait* wait) {
    errno = 0;
    ERR_clear_error();
    const int result = SSL_write(m_ssl, data, clamp_to_int(size));
    *wait = result > 0 ? TlsWait::NONE : wait_of(result);
    return result > 0 ? static_cast<std::size_t>(result) : 0;
}

bool TlsSession::has_pending() const { return SSL_has_pending(m_ssl) == 1; }

TlsClient::~TlsClient() { SSL_CTX_free(m_context); }

std::unique_ptr<TlsClient> TlsClient::load(const std::string& ca_file, std::string* error) {
    FILE* file = std::fopen(ca_file.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read TLS CA file " + ca_file + ": " + std::strerror(errno);
        return nullptr;
    }
    std::fclose(file);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        *error = "TLS: " + openssl_reason("cannot make a context");
        return nullptr;
    }
    // Both servers offer TLS 1.3: asking for nothing older makes every
    // figure one of its handshake and its records.
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // No session is kept, so every connection pays for a full handshake.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // The write buffer is a string whose front is erased as bytes go out.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Many records per read(2): deliveries come one small record each, and
    // the worker drains what the session holds before it waits again.
    SSL_CTX_set_read_ahead(context, 1);
    if (SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1) {
        *error = "TLS CA file " + ca_file + ": " + openssl_reason("no CA certificate in it");
        SSL_CTX_free(context);
        return nullptr;
    }
    return std::unique_ptr<TlsClient>(new TlsClient(context));
}

std::unique_ptr<TlsSession> TlsClient::open(int fd, std::string* error) const {
    SSL* ssl = SSL_new(m_context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), SERVER_ADDRESS) != 1) {
        *error = "TLS: " + openssl_reason("cannot make a session");
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    return std::make_unique<TlsSession>(ssl);
}
