/*
 * Drives a terminal program by running the tmux command line once for each action. Every object
 * has a tmux server of its own, found through a unique socket name, and all actions go through
 * tmux(), which throws when a command fails or hangs. The constructor starts the session and keeps
 * the server's pid, which the destructor needs if the server does not end when asked. The waits
 * capture the screen again on each pass, so they judge what shows at that moment.
 */
#include "tmux_window.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace chat_tests {

namespace {

// One tmux command answers within milliseconds; this bounds a hung one.
constexpr std::chrono::milliseconds COMMAND_TIMEOUT{10000};
constexpr std::chrono::milliseconds POLL_INTERVAL{50};

// Makes word one literal shell word. A single quote closes the quoting, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

std::string tmux_path() { return test_support::program_in_path("tmux"); }

TmuxWindow::TmuxWindow(const std::vector<std::string>& argv, const std::string& stderr_file,
                       int columns, int rows) {
    static std::atomic<int> windows{0};
    // The pid keeps test processes running at the same time apart, and the counter keeps the
    // windows within one process apart.
    m_socket = "chathub-test-" + std::to_string(getpid()) + "-" + std::to_string(windows++);
    // With exec the program replaces the shell, so the pane's exit status is the program's own.
    std::string command = "exec";
    for (const std::string& word : argv) command += " " + quoted(word);
    command += " 2>" + quoted(stderr_file);
    // remain-on-exit keeps the pane, and its exit status, once the program
    // ends; it is set in the same command, before the program can end.
    tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), command,
          ";", "set-option", "-g", "remain-on-exit", "on"});
    const std::string pid = tmux({"display-message", "-p", "#{pid}"});
    m_server = static_cast<pid_t>(std::atol(pid.c_str()));
    if (m_server <= 0) throw std::runtime_error("tmux did not start: " + pid);
}

TmuxWindow::~TmuxWindow() {
    // An exception must not leave a destructor. Signal 0 below only asks whether the server still
    // exists.
    try {
        tmux({"kill-server"});
    } catch (const std::exception&) {
    }
    if (m_server > 0 && kill(m_server, 0) == 0) kill(m_server, SIGKILL);
}

std::string TmuxWindow::tmux(const std::vector<std::string>& arguments) {
    // Reading /dev/null as the configuration keeps the user's own tmux settings out of the test.
    std::vector<std::string> argv{"/usr/bin/env", "LC_ALL=C.UTF-8", tmux_path(), "-u",
                                  "-f",           "/dev/null",      "-L",        m_socket};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    test_support::ChildProcess::Options options;
    options.pipe_stdin = false;
    test_support::ChildProcess process(argv, options);
    const std::optional<int> status = process.wait_exit(test_support::scaled(COMMAND_TIMEOUT));
    // An empty status, from a command that outlived the time-out, also differs from 0 and so
    // throws here.
    if (status != 0) {
        throw std::runtime_error("tmux " + arguments.front() + " failed: " + process.stderr_text());
    }
    return process.stdout_text();
}

// -l sends the text literally, so "Enter" is typed as five letters, and -- lets text begin with a
// dash.
void TmuxWindow::type(const std::string& text) { tmux({"send-keys", "-l", "--", text}); }

void TmuxWindow::key(const std::string& name) { tmux({"send-keys", name}); }

void TmuxWindow::resize(int columns, int rows) {
    tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

std::vector<std::string> TmuxWindow::rows() {
    std::istringstream lines(tmux({"capture-pane", "-p"}));
    std::vector<std::string> rows;
    std::string line;
    while (std::getline(lines, line)) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        rows.push_back(line);
    }
    return rows;
}

std::string TmuxWindow::screen() {
    std::string joined;
    for (const std::string& row : rows()) joined += row + "\n";
    return joined;
}

bool TmuxWindow::wait_until(const std::function<bool(const std::string&)>& pred,
                            std::chrono::milliseconds timeout) {
    const auto deadline = test_support::Clock::now() + test_support::scaled(timeout);
    for (;;) {
        // The screen is checked before the clock, so even a zero time-out gets one look.
        if (pred(screen())) return true;
        if (test_support::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

// Searches the rows as trimmed and joined by screen(): a prompt "> " at the end of a row shows as
// ">", and text that wraps is split by a line feed.
bool TmuxWindow::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until(
        [&text](const std::string& screen) { return screen.find(text) != std::string::npos; },
        timeout);
}

std::optional<int> TmuxWindow::exit_status() {
    const std::string dead = tmux({"display-message", "-p", "#{pane_dead} #{pane_dead_status}"});
    if (dead.compare(0, 1, "1") != 0) return std::nullopt;
    // The status follows the flag and a blank: "1 3" gives 3.
    return std::atoi(dead.c_str() + 2);
}

}  // namespace chat_tests
