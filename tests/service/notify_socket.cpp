/*
 * Binds a unix datagram socket in a fresh temporary folder and hands out what arrives on it, one
 * datagram per call. The constructor makes folder, path and descriptor; both readers then draw
 * from the same kernel queue, so a notice that next_starting skips is gone for later calls too.
 */
#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace service_test {

namespace {

using Clock = std::chrono::steady_clock;

// Larger than any notice the server sends.
constexpr std::size_t NOTICE_BUFFER = 4096;

}  // namespace

NotifySocket::NotifySocket() {
    std::string folder = "/tmp/chathub-notify-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_folder = folder;
    m_path = m_folder + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_path.size() >= sizeof(address.sun_path)) throw std::runtime_error("path too long");
    // The check above leaves room for the terminating NUL that the + 1 copies.
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Read before close and rmdir, which may overwrite errno.
        const std::string reason = std::strerror(errno);
        if (m_fd >= 0) close(m_fd);
        rmdir(m_folder.c_str());
        throw std::runtime_error("notify socket " + m_path + ": " + reason);
    }
}

NotifySocket::~NotifySocket() {
    close(m_fd);
    // The folder must be empty before rmdir can remove it.
    unlink(m_path.c_str());
    rmdir(m_folder.c_str());
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds timeout) {
    pollfd ready{m_fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(timeout.count()));
    if (polled <= 0) return std::nullopt;
    std::vector<char> buffer(NOTICE_BUFFER);
    const ssize_t got = recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(got));
}

std::optional<std::string> NotifySocket::next_starting(const std::string& start,
                                                       std::chrono::milliseconds timeout) {
    // One deadline covers all skipped notices: with 10000 ms, a notice skipped after 3000 leaves
    // 7000.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A negative timeout would make poll wait forever; zero still takes a notice already
        // queued.
        if (left.count() < 0) return std::nullopt;
        std::optional<std::string> notice = next(left);
        if (!notice || notice->rfind(start, 0) == 0) return notice;
    }
}

}  // namespace service_test
