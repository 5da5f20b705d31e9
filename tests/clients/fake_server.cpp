#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace client_tests {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each wait is cut into slices this long, so a stopping server notices soon.
constexpr milliseconds POLL_SLICE{50};

// Waits until fd is readable; false at the time-out or once stopping.
bool wait_readable(int fd, const std::atomic<bool>& stopping) {
    const auto deadline = Clock::now() + FAKE_SERVER_TIMEOUT;
    while (!stopping && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(POLL_SLICE.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

}  // namespace

Peer::Peer(int fd, const std::atomic<bool>& stopping, std::vector<std::string>& received)
    : m_fd(fd), m_stopping(stopping), m_received(received) {}

Peer::~Peer() { close(); }

std::optional<std::string> Peer::read_line() {
    for (;;) {
        const std::string::size_type newline = m_pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            m_received.push_back(line);
            return line;
        }
        if (m_fd < 0 || !wait_readable(m_fd, m_stopping)) return std::nullopt;
        char buf[4096];
        const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A last line without a line feed still counts as a line.
            if (m_pending.empty()) return std::nullopt;
            std::string line = std::move(m_pending);
            m_pending.clear();
            m_received.push_back(line);
            return line;
        }
        m_pending.append(buf, static_cast<std::size_t>(n));
    }
}

void Peer::read_to_end() {
    while (read_line()) {
    }
}

void Peer::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client has gone; the test sees it in the client
        sent += static_cast<std::size_t>(n);
    }
}

void Peer::end_output() {
    if (m_fd >= 0) shutdown(m_fd, SHUT_WR);
}

void Peer::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void Peer::end_and_reset() {
    if (m_fd < 0) return;
    // The end of stream first puts the client in the state where a reset
    // makes its next write a broken pipe; a reset alone would make it a
    // plain "connection reset", which never raises SIGPIPE.
    shutdown(m_fd, SHUT_WR);
    const linger reset{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close();
}

FakeServer::FakeServer(Script script) {
    m_listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the kernel picks a free port: no race with other tests
    socklen_t len = sizeof(addr);
    if (bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_listen_fd, 16) != 0 ||
        getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_listen_fd);
        throw std::runtime_error("could not listen on a loopback port");
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this, script = std::move(script)] { run(script); });
}

FakeServer::~FakeServer() {
    m_stopping = true;
    join();
    ::close(m_listen_fd);
}

void FakeServer::run(Script script) {
    if (!wait_readable(m_listen_fd, m_stopping)) return;
    const int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    m_accepted = true;
    Peer peer(fd, m_stopping, m_received);
    script(peer);
}

void FakeServer::join() {
    if (m_thread.joinable()) m_thread.join();
}

std::vector<std::string> FakeServer::received() {
    join();
    return m_received;
}

bool FakeServer::was_connected() {
    m_stopping = true;
    join();
    if (m_accepted) return true;
    // A client that connected after the thread gave up is still queued.
    pollfd p{m_listen_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

FakeServer::Script answer_each(std::function<std::string(const std::string&)> reply_to) {
    return [reply_to = std::move(reply_to)](Peer& peer) {
        if (!peer.read_line()) return;
        peer.send("ok:logged in\n");
        while (const auto line = peer.read_line()) {
            const std::string reply = reply_to(*line);
            if (!reply.empty()) peer.send(reply);
        }
    };
}

FakeServer::Script deliver_then_close(std::vector<std::string> lines) {
    return [lines = std::move(lines)](Peer& peer) {
        if (!peer.read_line()) return;
        peer.send("ok:logged in\n");
        if (!peer.read_line()) return;
        peer.send("ok:welcome\n");
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        peer.send(all);
        peer.end_output();
        peer.read_to_end();
    };
}

}  // namespace client_tests
