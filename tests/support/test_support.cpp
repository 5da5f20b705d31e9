/*
 * Opens loopback TCP sockets for the tests and turns them into logged-in protocol clients.
 * connect_raw makes the bare descriptor, connect_to gives it a receive time-out and wraps it in a
 * Connection, and login_with then sends the login through request. login and stalled_receiver
 * build on login_with, the latter also joining a room. A step that fails ends the chain, and the
 * caller gets -1, null or nothing.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace test_support {

std::string chathub_path() { return CHATHUB_PATH; }
std::string sender_path() { return SENDER_PATH; }
std::string receiver_path() { return RECEIVER_PATH; }

// An unset PATH falls back to /usr/bin:/bin, while one that is set but empty yields no folder and
// so "".
std::string program_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = directory + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

int connect_raw(int port, int receive_buffer, int send_buffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Sized before connect because TCP settles its window scaling in the handshake. A size of 0 or
    // less leaves the kernel's default.
    const bool buffers_set =
        (receive_buffer <= 0 ||
         setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer)) == 0) &&
        (send_buffer <= 0 ||
         setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer)) == 0);
    if (!buffers_set) {
        close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool flood_until_stalled(int fd, milliseconds stall_wait, milliseconds limit, long max_lines) {
    // A full socket must give EAGAIN here: a blocking send could hang past the deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + limit;
    std::string pending;
    for (long n = 0; n < max_lines && Clock::now() < deadline;) {
        // n moves on only when a new line begins, so a partly taken one is finished first: after 4
        // bytes of "sendall:7\n", "all:7\n" stays pending.
        if (pending.empty()) pending = "sendall:" + std::to_string(n++) + "\n";
        const ssize_t written = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (written > 0) {
            pending.erase(0, static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd writable{fd, POLLOUT, 0};
        // Zero means stall_wait passed without room to write. Any other result goes back to send,
        // and the next wait starts afresh.
        if (poll(&writable, 1, static_cast<int>(stall_wait.count())) == 0) return true;
    }
    return false;
}

void set_receive_timeout(int fd, milliseconds timeout) {
    timeval tv{};
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

std::unique_ptr<Connection> connect_to(int port, int receive_buffer) {
    const int fd = connect_raw(port, receive_buffer);
    if (fd < 0) return nullptr;
    set_receive_timeout(fd, RECEIVE_TIMEOUT);
    return std::make_unique<Connection>(fd, CLIENT_LINE_LIMIT);
}

std::optional<Message> request(Connection& connection, const Message& message) {
    if (!connection.send(message)) return std::nullopt;
    Message reply;
    // The next line counts as the reply whatever it says, so one left unread from earlier would be
    // returned instead.
    if (!connection.receive(reply)) return std::nullopt;
    return reply;
}

namespace {

// As login, through a socket given receive_buffer (0: the default).
std::unique_ptr<Connection> login_with(int port, const std::string& tag, const std::string& name,
                                       int receive_buffer) {
    auto connection = connect_to(port, receive_buffer);
    if (!connection) return nullptr;
    const auto reply = request(*connection, Message(tag, name));
    if (!reply || reply->tag != "ok") return nullptr;
    return connection;
}

}  // namespace

std::unique_ptr<Connection> login(int port, const std::string& tag, const std::string& name) {
    return login_with(port, tag, name, 0);
}

std::unique_ptr<Connection> stalled_receiver(int port, const std::string& name,
                                             const std::string& room, int receive_buffer) {
    auto connection = login_with(port, "rlogin", name, receive_buffer);
    if (!connection) return nullptr;
    const auto reply = request(*connection, Message("join", room));
    // The text must match as well: an "ok" with another payload counts as a failed join.
    if (!reply || reply->tag != "ok" || reply->payload != "welcome") return nullptr;
    return connection;
}

}  // namespace test_support
