/*
 * Holds the defaults for a stream kind that needs no handshake, buffers or certificate, and the
 * calls that act on the socket itself whatever the kind.
 */
#include "byte_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "socket_calls.h"

ByteStream::~ByteStream() {
    if (m_owns_fd) (void)::close(m_fd);
}

bool ByteStream::handshake(const Deadline&) { return true; }

void ByteStream::release_buffers() {}

std::string ByteStream::failure_reason() const { return std::string(); }

bool ByteStream::takes_direct_writes() const { return false; }

ssize_t ByteStream::write_now(const char* data, std::size_t size) {
    assert(takes_direct_writes());
    for (;;) {
        // MSG_DONTWAIT applies to this one call, so the descriptor's own blocking mode stays as it
        // is for other reads and writes.
        const ssize_t written = ::send(m_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written >= 0) return written;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

std::string ByteStream::certified_name() const { return std::string(); }

// Shutting down instead of closing keeps the descriptor number from being reused while another
// thread is still in a call on it.
void ByteStream::abort() { (void)::shutdown(m_fd, SHUT_RDWR); }

std::string ByteStream::peer_name() const { return describe_peer(m_fd); }

std::string ByteStream::local_name() const { return describe_local(m_fd); }
