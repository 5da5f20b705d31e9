#include "listener.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "connection.h"
#include "log.h"
#include "replies.h"
#include "socket_calls.h"
#include "socket_openers.h"
#include "socket_stream.h"

namespace {

// The kernel's send buffer of each connection. Left to itself the kernel
// grows it to 4 MiB for a client that stops reading, on top of the 8 MiB its
// queue may hold: 3.7 MiB of kernel memory per stalled receiver, measured.
// At 256 KiB (512 KiB as the kernel counts it) a stalled receiver holds
// about 0.6 MiB there, and readers that keep up lost nothing measurable on
// loopback fan-outs of 100 to 10,000 receivers. It still holds several of a
// receiver's largest writes; on a long, fast path it caps one connection at
// 512 KiB per round trip, far more than chat lines need.
constexpr int CONNECTION_SEND_BUFFER_BYTES = 256 * 1024;

// Replies and deliveries are short lines that the peer waits for: each is
// sent at once, not held back until the peer has acknowledged the one
// before. Accepted sockets inherit both options from the listening one, so
// no connection pays a system call of its own for them.
void set_inherited_options(int fd, const InheritedOptions& options) {
    (void)set_tcp_nodelay(fd);
    (void)set_send_buffer(fd, CONNECTION_SEND_BUFFER_BYTES);
    if (options.keepalive_seconds > 0) {
        (void)set_tcp_keepalive(fd, options.keepalive_seconds,
                                std::max(1, options.keepalive_seconds / 4), KEEPALIVE_PROBES);
    }
    if (options.write_timeout_seconds > 0)
        (void)set_send_timeout(fd, options.write_timeout_seconds);
}

}  // namespace

bool open_listeners(int port, const std::vector<std::string>& addresses, ListenerKind kind,
                    const InheritedOptions& options, std::vector<Listener>* listeners) {
    const std::string port_text = std::to_string(port);
    std::vector<int> fds;
    std::vector<std::string> failures;
    if (!open_listenfds(port_text.c_str(), addresses, &fds, &failures)) {
        for (const std::string& line : failures) log_line(LogPriority::ERROR, "%s", line.c_str());
        return false;
    }
    for (const int fd : fds) {
        set_inherited_options(fd, options);
        listeners->push_back(Listener{fd, kind, describe_local(fd)});
    }
    return true;
}

void turn_away(ListenerKind kind, int fd, const char* reason, const SystemCalls& calls) {
    switch (kind) {
        case ListenerKind::CHAT: {
            // Plain text is what this kind speaks: the reply goes out as far
            // as the socket's buffer takes it at once (all of a short line
            // to a new connection).
            std::string reply;
            Connection::append_line(err_reply(reason), &reply);
            (void)calls.send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        }
        case ListenerKind::TLS:
            // Nothing can be told before a handshake, which is not the
            // accepting thread's to make: the connection is only closed.
            break;
    }
    drain_and_close(fd);
}

std::unique_ptr<ByteStream> open_stream(ListenerKind kind, int fd, const TlsServerContext* tls) {
    switch (kind) {
        case ListenerKind::CHAT:
            break;
        case ListenerKind::TLS:
            assert(tls != nullptr);
            return tls->open_stream(fd);
    }
    try {
        return std::make_unique<SocketStream>(fd);
    } catch (...) {
        (void)close(fd);
        throw;
    }
}
