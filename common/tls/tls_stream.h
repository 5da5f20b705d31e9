// The TLS kind of ByteStream: the line protocol's bytes inside a TLS
// connection made with OpenSSL, on a socket this stream turns non-blocking
// so that every wait (for a handshake, a record, room to write) is a poll
// that a deadline bounds and an abort ends.
//
// Thread safety: as ByteStream says; abort() alone may be called from
// another thread (it only shuts the socket down, which ends any poll).
#pragma once

#include <string>

#include "byte_stream.h"

struct ssl_st;

class TlsStream final : public ByteStream {
  public:
    // Owns fd and ssl (already given fd and its side, server or client).
    TlsStream(int fd, ssl_st* ssl);
    ~TlsStream() override;

    bool handshake(const Deadline& deadline) override;
    ssize_t read(char* buffer, std::size_t size, const Deadline& deadline) override;
    bool write_all(const char* data, std::size_t size) override;
    bool service_input(std::size_t limit) override;
    std::string failure_reason() const override { return m_failure; }
    std::string certified_name() const override;
    void release_buffers() override;

  private:
    // Waits until the socket can do what OpenSSL's last call wanted
    // (ssl_error: SSL_ERROR_WANT_READ or _WRITE), no later than deadline;
    // false with errno ETIMEDOUT once it has passed.
    bool wait_for(int ssl_error, const Deadline& deadline) const;
    // Records why the call that returned result failed: m_failure and
    // errno. Returns the SSL error code.
    int note_failure(int result);

    ssl_st* const m_ssl;  // owned
    const bool m_guard;   // writes may raise SIGPIPE here: block it around them
    // How long a write may wait for room without any, as the socket's send
    // timeout says (which a non-blocking socket would not apply itself);
    // 0: for ever.
    const long m_write_stall_ms;
    std::string m_failure;  // why the last call failed, where errno cannot say
    bool m_broken = false;  // a call failed for good: no close_notify then
};
