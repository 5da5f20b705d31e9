/*
 * Runs a server program as a child process, or wraps one that already runs, and reads its
 * descriptor count, thread count and resident memory from /proc. start() forks and execs, then
 * polls the port until a connection succeeds, the child ends or the time is up. For a started
 * server, alive() reaps the ended child and stores the status that exit_description() puts into
 * words, so it has to be called first. A handle that owns its process kills it on destruction.
 */
#include "server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace soak {

namespace {

// How long a freshly started server may take to accept its first connection
// (a sanitizer build starts slowly on a loaded machine).
constexpr std::chrono::seconds START_TIMEOUT{20};

// Returns -1 when the directory cannot be opened, which keeps that case apart from an empty one.
// Skipping names with a leading dot drops "." and "..": a listing of ".", "..", "0", "1" and "2"
// counts 3.
int count_entries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(d)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(d);
    return count;
}

// A connection the server accepts once it is listening.
bool can_connect(int port) {
    const int fd = test_support::connect_raw(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

std::optional<ProcStats> read_proc_stats(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    ProcStats stats;
    stats.descriptors = count_entries(base + "/fd");
    stats.threads = count_entries(base + "/task");
    // Zero descriptors are possible for a live process, zero threads are not.
    if (stats.descriptors < 0 || stats.threads <= 0) return std::nullopt;
    std::ifstream status(base + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> stats.resident_kib;
            return stats;
        }
        // Drops the rest of a line with another key, so that the next extraction starts at a key
        // again.
        std::getline(status, key);
    }
    return std::nullopt;  // a zombie has no VmRSS
}

ServerProcess ServerProcess::start(const std::string& program,
                                   const std::vector<std::string>& env) {
    // Each attempt takes a new port and a new handle. A child that reports it could not listen
    // leads to the next attempt; any other failed start throws.
    for (int attempt = 0; attempt < 20; ++attempt) {
        ServerProcess server;
        server.m_owned = true;
        server.m_port = test_support::pick_free_port();
        int err[2];
        // Close-on-exec keeps both pipe ends out of the new program. The dup2 copy on standard
        // error does not inherit the flag and stays open.
        if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string port_text = std::to_string(server.m_port);
        const pid_t parent = getpid();
        server.m_pid = fork();
        if (server.m_pid < 0) throw std::runtime_error("fork failed");
        if (server.m_pid == 0) {
            // A parent killed from outside (a test time-out) takes the child along.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have died before prctl took effect, and then no signal would come; a
            // changed parent pid reveals it.
            if (getppid() != parent) _exit(127);
            const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            for (const std::string& assignment : env) putenv(const_cast<char*>(assignment.c_str()));
            // An ignored SIGPIPE would stay ignored across exec, so the server gets the default
            // back.
            signal(SIGPIPE, SIG_DFL);
            execl(program.c_str(), program.c_str(), port_text.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(err[1]);
        server.m_stderr = err[0];
        // Without this, pump_stderr() would block on a running server that has nothing more to
        // write.
        fcntl(server.m_stderr, F_SETFL, fcntl(server.m_stderr, F_GETFL) | O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
        // alive() also ends the wait as soon as the child dies, instead of after the full
        // time-out.
        while (std::chrono::steady_clock::now() < deadline && server.alive()) {
            if (can_connect(server.m_port)) return server;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        server.pump_stderr();
        if (server.m_stderr_text.find("Could not listen") == std::string::npos) {
            throw std::runtime_error("chathub did not start: " + server.exit_description() + " " +
                                     server.m_stderr_text);
        }
        // Someone took the port between our check and the server's bind.
    }
    throw std::runtime_error("chathub found no free port");
}

ServerProcess ServerProcess::attach(int port, pid_t pid) {
    ServerProcess server;
    server.m_port = port;
    server.m_pid = pid;
    return server;
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : m_port(other.m_port),
      m_pid(other.m_pid),
      m_owned(other.m_owned),
      m_stderr(other.m_stderr),
      m_stderr_text(std::move(other.m_stderr_text)),
      m_status(other.m_status),
      m_reaped(other.m_reaped) {
    // The source gives up process and pipe; otherwise its destructor would kill the server and
    // close the descriptor that the new handle now holds.
    other.m_owned = false;
    other.m_stderr = -1;
    other.m_pid = -1;
}

ServerProcess::~ServerProcess() {
    // alive() reaps a child that has already ended, so its pid, which the system may give out
    // again, gets no signal.
    if (m_owned && alive()) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
    }
    if (m_stderr >= 0) close(m_stderr);
}

bool ServerProcess::alive() {
    if (m_pid <= 0 || m_reaped) return false;
    if (m_owned) {
        const pid_t r = waitpid(m_pid, &m_status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            return false;
        }
        return true;
    }
    // Signal 0 tests for existence without sending anything; EPERM means that the process exists
    // but belongs to another user.
    return kill(m_pid, 0) == 0 || errno == EPERM;
}

std::string ServerProcess::exit_description() const {
    // Stays "running" until alive() has reaped the child, and for good on an attached server. A
    // failed exec shows up as "exited with status 127".
    if (!m_reaped) return "running";
    if (WIFEXITED(m_status)) return "exited with status " + std::to_string(WEXITSTATUS(m_status));
    if (WIFSIGNALED(m_status)) return "killed by signal " + std::to_string(WTERMSIG(m_status));
    return "ended";
}

void ServerProcess::pump_stderr() {
    if (m_stderr < 0) return;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(m_stderr, buf, sizeof(buf));
        // Stops at the end of the stream as well as when the pipe is empty for now.
        if (n <= 0) break;
        m_stderr_text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace soak
