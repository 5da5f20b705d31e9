// The plain kind of ByteStream: the bytes of the line protocol cross the
// socket as they are, read with read(2) and written with send(2).
//
// Thread safety: as ByteStream says; abort() alone may be called from
// another thread.
#pragma once

#include "byte_stream.h"

class SocketStream final : public ByteStream {
  public:
    // Owns fd, an open connected socket (blocking), from here on.
    explicit SocketStream(int fd) : ByteStream(fd) {}

    // Waits in poll(2) until the socket is readable when there is a
    // deadline, then reads once.
    ssize_t read(char* buffer, std::size_t size, const Deadline& deadline) override;
    // Sends with MSG_NOSIGNAL: a vanished peer shows as a failed write
    // (EPIPE), never as SIGPIPE.
    bool write_all(const char* data, std::size_t size) override;
    // Reads with MSG_DONTWAIT through a small scratch array on the stack,
    // one that stays within the stack pages the thread has already touched
    // (a server calls this once a second on each idle receiver's thread).
    bool service_input(std::size_t limit) override;
    bool takes_direct_writes() const override { return true; }
};
