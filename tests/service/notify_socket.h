// systemd's side of NOTIFY_SOCKET, for a test: a unix datagram socket in a
// private temporary folder, whose path a server under test is given, and
// the notices read from it one datagram at a time.
//
// Thread safety: none; one test's object, used on its thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace service_test {

class NotifySocket {
  public:
    // Throws std::runtime_error when the folder or the socket cannot be made.
    NotifySocket();
    ~NotifySocket();  // closes the socket and removes it and its folder

    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // "NOTIFY_SOCKET=PATH", for the server's environment.
    std::string environment() const { return "NOTIFY_SOCKET=" + m_path; }

    // The next notice, or nothing when none came within timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout);

    // The next notice that starts with start, skipping the others, or
    // nothing when none came within timeout.
    std::optional<std::string> next_starting(const std::string& start,
                                             std::chrono::milliseconds timeout);

  private:
    std::string m_folder;
    std::string m_path;
    int m_fd = -1;
};

}  // namespace service_test
