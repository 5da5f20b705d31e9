#include "byte_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include "socket_calls.h"

ByteStream::~ByteStream() {
    if (m_owns_fd) (void)::close(m_fd);
}

bool ByteStream::handshake(const Deadline&) { return true; }

void ByteStream::release_buffers() {}

std::string ByteStream::failure_reason() const { return std::string(); }

std::string ByteStream::certified_name() const { return std::string(); }

void ByteStream::abort() { (void)::shutdown(m_fd, SHUT_RDWR); }

std::string ByteStream::peer_name() const { return describe_peer(m_fd); }

std::string ByteStream::local_name() const { return describe_local(m_fd); }
