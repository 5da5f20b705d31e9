/*
 * Starts a program by fork and execve with its streams on pipes, then gathers its output and exit
 * status. Output moves only when pump drains both pipes into m_out and m_err, so the waits and the
 * text getters all go through it. Whichever of running and wait_exit first reaps the child stores
 * the result in m_status. After that no method here waits on or signals the pid, which the kernel
 * may have given to another process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace test_support {

namespace {

// Keeps the other status flags. pump reads until a pipe is empty, and would hang there on a
// blocking descriptor.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Without a '=', find gives npos and the whole entry is the name, so a bare "NAME" compares like
// "NAME=VALUE".
std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with changes applied: "NAME=VALUE" sets NAME,
// a bare "NAME" removes it.
std::vector<std::string> changed_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string name = variable_name(*entry);
        bool changed = false;
        for (const std::string& change : changes)
            changed = changed || variable_name(change) == name;
        // An inherited entry named by a change is dropped whether it is being set or removed; the
        // loop below adds the new values. With A=1, B=1, C=1 and the changes "A=2", "B", the
        // result is C=1, A=2.
        if (!changed) result.emplace_back(*entry);
    }
    for (const std::string& change : changes) {
        if (change.find('=') != std::string::npos) result.push_back(change);
    }
    return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options) {
    int in[2] = {-1, -1}, out[2], err[2];
    // O_CLOEXEC closes the original pipe ends at exec, while the copies dup2 makes stay open.
    // Otherwise the program would hold the write end of its own standard input and never see its
    // end.
    if ((options.pipe_stdin && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> changes = options.environment;
    if (options.journal_stream_is_stderr) {
        struct stat status {};
        // The inode is that of the pipe, so it still matches after dup2 puts it on standard error.
        // Device 14 and inode 5021 give "JOURNAL_STREAM=14:5021".
        if (fstat(err[1], &status) != 0) throw std::runtime_error("fstat of a pipe failed");
        changes.push_back("JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
                          std::to_string(status.st_ino));
    }
    // Made before the fork: the child may only make async-signal-safe calls.
    const std::vector<std::string> environment = changed_environment(changes);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // A parent killed from outside (a test time-out) takes the child along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that case.
        if (getppid() != parent) _exit(127);
        if (options.pipe_stdin) {
            dup2(in[0], STDIN_FILENO);
        } else {
            const int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, STDIN_FILENO);
        }
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // An ignored signal stays ignored across exec, so a parent that ignores SIGPIPE would pass
        // that on.
        signal(SIGPIPE, SIG_DFL);
        if (options.before_exec) options.before_exec();
        // execve does not search PATH, so argv[0] must be a path to the program. It returns only
        // on failure, which wait_exit then reports as 127; _exit skips the exit handlers and stdio
        // buffers copied from the parent.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (options.pipe_stdin) {
        close(in[0]);
        m_stdin = in[1];
    }
    // The output pipes reach end of file only when no write end is left open, the parent's copies
    // included.
    close(out[1]);
    close(err[1]);
    m_stdout = out[0];
    m_stderr = err[0];
    set_nonblocking(m_stdout);
    set_nonblocking(m_stderr);
}

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(m_pid, SIGKILL);
        wait_exit(milliseconds(5000));
    }
    if (m_stdin >= 0) close(m_stdin);
    close(m_stdout);
    close(m_stderr);
}

// m_stdin stays blocking, so a large input waits here until the child reads it. A write may take
// only part of the bytes; the loop goes on from there.
void ChildProcess::write_stdin(const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = write(m_stdin, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the child has gone; the test sees it in the output
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void ChildProcess::close_stdin() {
    if (m_stdin >= 0) close(m_stdin);
    // Keeps a second call, or the destructor, from closing a descriptor number that has since been
    // reused.
    m_stdin = -1;
}

void ChildProcess::pump(milliseconds timeout) {
    pollfd fds[2] = {{m_stdout, POLLIN, 0}, {m_stderr, POLLIN, 0}};
    // The result is not needed: the reads below find out for themselves what is ready. Both pipes
    // are drained whichever woke the poll.
    poll(fds, 2, static_cast<int>(timeout.count()));
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        for (;;) {
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) break;
            (i == 0 ? m_out : m_err).append(buf, static_cast<std::size_t>(n));
        }
    }
}

bool ChildProcess::wait_for(const std::string& text, bool from_stderr, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::string& seen = from_stderr ? m_err : m_out;
        if (seen.find(text) != std::string::npos) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // Short slices let the end of the child be noticed early. The cast rounds down, so the
        // added millisecond keeps a remainder of 0.4 ms from becoming a poll that does not wait.
        pump(std::min(milliseconds(50),
                      std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1)));
        if (!running()) {
            // The child may have written its last output between the pump above and its end, so
            // the pipes are read once more before giving up.
            pump(milliseconds(0));
            const std::string& last = from_stderr ? m_err : m_out;
            return last.find(text) != std::string::npos;
        }
    }
}

bool ChildProcess::wait_for_stdout(const std::string& text, milliseconds timeout) {
    return wait_for(text, false, timeout);
}

bool ChildProcess::wait_for_stderr(const std::string& text, milliseconds timeout) {
    return wait_for(text, true, timeout);
}

std::optional<int> ChildProcess::wait_exit(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // An exit with 3 gives 3, and a death by SIGKILL gives -9.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline) break;
        // Reading while waiting keeps a child with much output from blocking on a full pipe and
        // never exiting.
        pump(milliseconds(10));
    }
    pump(milliseconds(0));
    return m_status;
}

bool ChildProcess::running() {
    if (m_status) return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return false;
    }
    return true;
}

void ChildProcess::kill_now(int signal_number) {
    if (running()) ::kill(m_pid, signal_number);
}

// The reference is to the live buffer, which later calls that pump will extend.
const std::string& ChildProcess::stdout_text() {
    pump(milliseconds(0));
    return m_out;
}

const std::string& ChildProcess::stderr_text() {
    pump(milliseconds(0));
    return m_err;
}

}  // namespace test_support
