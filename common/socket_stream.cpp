/*
 * Moves plain bytes over a connected socket, repeating calls that a signal interrupts. A read with
 * a deadline goes through poll first, writes loop until everything is sent, and service_input
 * discards arrived bytes without waiting.
 */
#include "socket_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Waits until fd has bytes (or its end) to read, no later than deadline.
// False, with errno ETIMEDOUT, once the deadline has passed.
bool wait_readable(int fd, const Deadline& deadline) {
    for (;;) {
        // Asked again on each pass, so an interrupted poll does not restart the full wait.
        const int timeout = deadline.poll_timeout_ms();
        if (timeout == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd polled{fd, POLLIN, 0};
        const int ready = poll(&polled, 1, timeout);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the read reports what failed
    }
}

}  // namespace

ssize_t SocketStream::read(char* buffer, std::size_t size, const Deadline& deadline) {
    for (;;) {
        if (!deadline.is_never() && !wait_readable(descriptor(), deadline)) return -1;
        const ssize_t n = ::read(descriptor(), buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool SocketStream::write_all(const char* data, std::size_t size) {
    std::size_t left = size;
    while (left > 0) {
        const ssize_t written = send(descriptor(), data, left, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // send may take only part: of 1000 bytes with 600 taken, the next pass sends the last 400.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

bool SocketStream::service_input(std::size_t limit) {
    char scratch[512];
    std::size_t dropped = 0;
    // The limit is checked between reads, so it can be overshot: with 600, two full reads drop
    // 1024 bytes.
    while (dropped < limit) {
        const ssize_t n = recv(descriptor(), scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // An empty socket is still usable; other errors are not.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}
