/*
 * Opens a pseudo-terminal pair and drives it from the master side, while a child process gets the
 * slave side as its terminal. The master does not block, so typing and reading are loops that poll
 * in short slices until they are done or a deadline passes. What is read gathers in one string
 * that keeps growing, and predicates see all of it. The object holds a slave descriptor of its
 * own, which is where unread input is counted.
 */
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace client_tests {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each wait is cut into slices this long.
constexpr milliseconds POLL_SLICE{20};

}  // namespace

PseudoTerminal::PseudoTerminal() {
    // O_NOCTTY keeps the terminal from becoming the test process's own controlling terminal, and
    // O_CLOEXEC keeps the master out of programs it starts.
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        if (m_master >= 0) close(m_master);
        throw std::runtime_error("no pseudo-terminal");
    }
    m_slave_path = ptsname(m_master);
    m_slave = open(m_slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0) {
        close(m_master);
        throw std::runtime_error("cannot open " + m_slave_path);
    }
    // Without O_NONBLOCK the read loop in wait_for_output would hang once the terminal had nothing
    // more to give, and its deadline would never be checked.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
    close(m_slave);
    close(m_master);
}

// The closure copies the path, so it does not depend on this object when it runs.
std::function<void()> PseudoTerminal::attach(bool output_too) const {
    return [path = m_slave_path, output_too] {
        // Only a session leader without a controlling terminal can take one, so setsid comes
        // before TIOCSCTTY.
        setsid();
        const int fd = open(path.c_str(), O_RDWR);
        if (fd < 0) _exit(126);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, STDIN_FILENO);
        if (output_too) dup2(fd, STDOUT_FILENO);
        // If open returned 0, 1 or 2, the descriptor is itself a standard stream and has to stay
        // open.
        if (fd > STDERR_FILENO) close(fd);
    };
}

void PseudoTerminal::type(const std::string& keys) {
    std::size_t done = 0;
    const auto deadline = Clock::now() + milliseconds(10000);
    while (done < keys.size() && Clock::now() < deadline) {
        const ssize_t n = write(m_master, keys.data() + done, keys.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // An error that waiting cannot cure ends the typing silently; a test notices through
            // wait_for_unread_input.
            return;
        } else {
            pollfd p{m_master, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(POLL_SLICE.count()));
        }
    }
}

bool PseudoTerminal::wait_for_output(const std::function<bool(const std::string&)>& pred,
                                     milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        char buf[4096];
        ssize_t n;
        while ((n = read(m_master, buf, sizeof(buf))) > 0) {
            m_output.append(buf, static_cast<std::size_t>(n));
        }
        // Tested after each drain and before the deadline, so even a zero timeout gives pred one
        // look at what has already arrived.
        if (pred(m_output)) return true;
        if (Clock::now() >= deadline) return false;
        pollfd p{m_master, POLLIN, 0};
        poll(&p, 1, static_cast<int>(POLL_SLICE.count()));
    }
}

std::size_t PseudoTerminal::unread_input() const {
    int count = 0;
    if (ioctl(m_slave, FIONREAD, &count) != 0) throw std::runtime_error("FIONREAD failed");
    return static_cast<std::size_t>(count);
}

bool PseudoTerminal::wait_for_unread_input(std::size_t count, milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (unread_input() < count) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_SLICE);
    }
    return true;
}

}  // namespace client_tests
