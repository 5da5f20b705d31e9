#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tls.h"
#include "tls_stream.h"

namespace {

// OpenSSL's reason for the last failure of its calls, or fallback.
std::string openssl_reason(const char* fallback) {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : fallback;
}

// True when path can be opened for reading; else *error says so, naming
// what the file is for.
bool readable(const std::string& path, const char* what, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error =
            std::string("Could not read ") + what + " file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    return true;
}

// The settings both sides share: TLS 1.2 at least, no compression, no
// renegotiation, a peer that closes without a close_notify seen as the end
// of the stream (as on a plain socket), and buffers given back while idle.
void set_common_options(SSL_CTX* context) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(
        context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// Loads a certificate chain and its key into context; false with *error.
bool use_certificate(SSL_CTX* context, const std::string& certificate, const std::string& key,
                     std::string* error) {
    if (!readable(certificate, "TLS certificate", error)) return false;
    if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1) {
        *error = "TLS certificate file " + certificate + ": " + openssl_reason("not a certificate");
        return false;
    }
    if (!readable(key, "TLS key", error)) return false;
    const std::string mismatch =
        "TLS key file " + key + " does not match the certificate in " + certificate;
    if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // A key of the certificate's type is checked against it as it is
        // loaded; one of another type only by the check below.
        const unsigned long code = ERR_peek_last_error();
        const bool mismatched =
            ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
        *error = mismatched ? mismatch
                            : "TLS key file " + key + ": " + openssl_reason("not a private key");
        ERR_clear_error();
        return false;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        ERR_clear_error();
        *error = mismatch;
        return false;
    }
    return true;
}

// True when host is a numeric IPv4 or IPv6 address.
bool is_ip_address(const std::string& host) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
    if (address == nullptr) return false;
    ASN1_OCTET_STRING_free(address);
    return true;
}

}  // namespace

bool tls_built_in() { return true; }

TlsServerContext::TlsServerContext(ssl_ctx_st* context, bool asks_client)
    : m_context(context), m_asks_client(asks_client) {}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(m_context); }

std::shared_ptr<const TlsServerContext> TlsServerContext::load(const TlsServerFiles& files,
                                                               std::string* error) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        *error = "TLS: " + openssl_reason("could not make a context");
        return nullptr;
    }
    set_common_options(context);
    // No cache of sessions on the server: it would keep one for each of the
    // last 20,480 handshakes, several KiB each, for clients that resume
    // through a session id. TLS 1.3's tickets resume without it.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    bool ok = use_certificate(context, files.certificate, files.key, error);
    const bool asks_client = !files.client_ca.empty();
    if (ok && asks_client) {
        STACK_OF(X509_NAME)* names = nullptr;
        ok = readable(files.client_ca, "TLS client CA", error);
        if (ok && (SSL_CTX_load_verify_locations(context, files.client_ca.c_str(), nullptr) != 1 ||
                   (names = SSL_load_client_CA_file(files.client_ca.c_str())) == nullptr)) {
            *error = "TLS client CA file " + files.client_ca + ": " +
                     openssl_reason("no CA certificate in it");
            ok = false;
        }
        if (ok) {
            SSL_CTX_set_client_CA_list(context, names);
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    }
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return std::shared_ptr<const TlsServerContext>(new TlsServerContext(context, asks_client));
}

std::unique_ptr<ByteStream> TlsServerContext::open_stream(int fd) const {
    SSL* ssl = SSL_new(m_context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        (void)close(fd);
        throw std::bad_alloc();
    }
    SSL_set_accept_state(ssl);
    return std::make_unique<TlsStream>(fd, ssl);
}

TlsClientContext::TlsClientContext(ssl_ctx_st* context) : m_context(context) {}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(m_context); }

std::unique_ptr<TlsClientContext> TlsClientContext::load(const TlsClientFiles& files,
                                                         std::string* error) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        *error = "TLS: " + openssl_reason("could not make a context");
        return nullptr;
    }
    set_common_options(context);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    bool ok = true;
    if (files.ca_file.empty()) {
        ok = SSL_CTX_set_default_verify_paths(context) == 1;
        if (!ok) *error = "TLS: the system's trust store: " + openssl_reason("cannot be read");
    } else {
        ok = readable(files.ca_file, "TLS CA", error);
        if (ok && SSL_CTX_load_verify_locations(context, files.ca_file.c_str(), nullptr) != 1) {
            *error =
                "TLS CA file " + files.ca_file + ": " + openssl_reason("no CA certificate in it");
            ok = false;
        }
    }
    if (ok && !files.certificate.empty()) {
        ok = use_certificate(context, files.certificate, files.key, error);
    }
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return std::unique_ptr<TlsClientContext>(new TlsClientContext(context));
}

std::unique_ptr<ByteStream> TlsClientContext::open_stream(int fd, const std::string& host) const {
    SSL* ssl = SSL_new(m_context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        (void)close(fd);
        throw std::bad_alloc();
    }
    SSL_set_connect_state(ssl);
    // The server's certificate must name host: as an address where host is
    // one, else as a DNS name, which also goes out as the server name.
    if (is_ip_address(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set1_host(ssl, host.c_str());
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    return std::make_unique<TlsStream>(fd, ssl);
}
