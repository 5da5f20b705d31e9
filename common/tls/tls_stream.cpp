#include "tls_stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "sigpipe_block.h"
#include "socket_calls.h"
#include "stack_pages.h"

namespace {

// A process that ignores SIGPIPE (the server) needs no block around its
// writes, which would cost two system calls each; one that keeps the
// default action (a client) does.
bool sigpipe_is_ignored() {
    struct sigaction current {};
    return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Runs one OpenSSL call, with SIGPIPE blocked around it where needed.
template <typename Call>
int guarded(bool guard, Call call) {
    if (!guard) return call();
    SigpipeBlock block;
    return call();
}

}  // namespace

TlsStream::TlsStream(int fd, ssl_st* ssl)
    : ByteStream(fd),
      m_ssl(ssl),
      m_guard(!sigpipe_is_ignored()),
      m_write_stall_ms(send_timeout_ms(fd)) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

TlsStream::~TlsStream() {
    // The peer is told the stream ends here (close_notify), so that it can
    // tell a finished session from a cut one. One try, without waiting: the
    // socket is non-blocking, and one that cannot take the alert now (a
    // peer that stopped reading, an aborted stream) is being given up.
    if (SSL_is_init_finished(m_ssl) && !m_broken) {
        ERR_clear_error();
        (void)guarded(m_guard, [this] { return SSL_shutdown(m_ssl); });
        ERR_clear_error();
    }
    SSL_free(m_ssl);
}

bool TlsStream::wait_for(int ssl_error, const Deadline& deadline) const {
    const short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    for (;;) {
        const int timeout = deadline.poll_timeout_ms();
        if (timeout == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd polled{descriptor(), events, 0};
        const int ready = poll(&polled, 1, timeout);
        if (ready > 0) return true;  // readable, writable, or failed: OpenSSL reports which
        if (ready < 0 && errno != EINTR) return true;
    }
}

int TlsStream::note_failure(int result) {
    const int error = SSL_get_error(m_ssl, result);
    // After either, OpenSSL allows no further call on the session.
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) m_broken = true;
    if (error == SSL_ERROR_SYSCALL) {
        // A failed system call (errno says it) or, with errno 0, an end of
        // the stream in the middle of a record.
        if (errno == 0) errno = ECONNRESET;
        m_failure.clear();
        ERR_clear_error();
        return error;
    }
    if (error == SSL_ERROR_SSL) {
        const unsigned long code = ERR_peek_last_error();
        const char* reason = ERR_reason_error_string(code);
        m_failure = reason != nullptr ? reason : "TLS failure";
        const long verified = SSL_get_verify_result(m_ssl);
        if (verified != X509_V_OK) {
            m_failure += ": ";
            m_failure += X509_verify_cert_error_string(verified);
        }
        ERR_clear_error();
        errno = EPROTO;
    }
    return error;
}

bool TlsStream::handshake(const Deadline& deadline) {
    m_failure.clear();
    for (;;) {
        errno = 0;
        ERR_clear_error();
        const int result = guarded(m_guard, [this] { return SSL_do_handshake(m_ssl); });
        if (result == 1) return true;
        const int error = note_failure(result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!wait_for(error, deadline)) return false;
            continue;
        }
        if (error == SSL_ERROR_ZERO_RETURN) errno = ECONNRESET;
        return false;
    }
}

ssize_t TlsStream::read(char* buffer, std::size_t size, const Deadline& deadline) {
    m_failure.clear();
    const int count = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
    for (;;) {
        ERR_clear_error();
        // What OpenSSL holds decoded already comes out here without a wait.
        const int result = guarded(m_guard, [&] { return SSL_read(m_ssl, buffer, count); });
        if (result > 0) return result;
        const int error = note_failure(result);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!wait_for(error, deadline)) return -1;
            continue;
        }
        return -1;
    }
}

bool TlsStream::write_all(const char* data, std::size_t size) {
    m_failure.clear();
    while (size > 0) {
        const int count = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
        errno = 0;
        ERR_clear_error();
        const int result = guarded(m_guard, [&] { return SSL_write(m_ssl, data, count); });
        if (result > 0) {
            data += result;
            size -= static_cast<std::size_t>(result);
            continue;
        }
        const int error = note_failure(result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const Deadline stall =
                m_write_stall_ms > 0 ? Deadline::after(std::chrono::milliseconds(m_write_stall_ms))
                                     : Deadline::never();
            if (!wait_for(error, stall)) {
                errno = EAGAIN;  // as a blocking socket's send timeout says it
                return false;
            }
            continue;
        }
        if (error == SSL_ERROR_ZERO_RETURN) errno = EPIPE;
        return false;
    }
    return true;
}

bool TlsStream::service_input(std::size_t limit) {
    m_failure.clear();
    if (SSL_has_pending(m_ssl) == 0) {
        // Nothing decoded or half-read here: a look at the socket tells
        // whether there is anything at all, without OpenSSL's read, which
        // takes a record buffer of about 17 KiB and keeps it while it waits.
        // An idle receiver is serviced once a second, for hours.
        char byte;
        const ssize_t n = recv(descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (n <= 0) return false;  // the end of the stream, or a failed socket
    }
    char scratch[512];
    std::size_t dropped = 0;
    bool usable = true;
    while (dropped < limit) {
        errno = 0;
        ERR_clear_error();
        const int result =
            guarded(m_guard, [&] { return SSL_read(m_ssl, scratch, sizeof(scratch)); });
        if (result > 0) {
            dropped += static_cast<std::size_t>(result);
            continue;
        }
        const int error = note_failure(result);
        // Nothing more now: the records that came were taken in (and
        // answered, where TLS asks for an answer).
        usable = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        break;
    }
    if (usable && SSL_has_pending(m_ssl) == 0) (void)SSL_free_buffers(m_ssl);
    return usable;
}

void TlsStream::release_buffers() {
    // Whatever record buffer is left from the handshake and the join, for a
    // connection that will sit idle (service_input keeps it from coming
    // back while nothing arrives).
    (void)SSL_free_buffers(m_ssl);
    // The handshake's arithmetic ran far deeper on this thread than an
    // idle connection's loop ever does again: its stack pages go too.
    release_unused_stack_pages();
}

std::string TlsStream::certified_name() const {
    if (SSL_get_verify_result(m_ssl) != X509_V_OK) return std::string();
    X509* const certificate = SSL_get0_peer_certificate(m_ssl);
    if (certificate == nullptr) return std::string();
    X509_NAME* const subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return std::string();
    const ASN1_STRING* const data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}
