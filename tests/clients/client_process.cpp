/*
 * Starts the client programs as child processes, feeds them input and gathers what they leave
 * behind. The argument builders make the command lines, start_with launches them, and finish waits
 * for the end and sorts standard error into fixed texts and reasons. Because a receiver does not
 * announce that it has joined, wait_until_listening sends probe texts until one shows, and
 * without_probe later takes those lines out of the output.
 */
#include "client_process.h"

#include <signal.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace client_tests {

namespace {

// Bounds the wait for a receiver's join: so many probes, PROBE_WAIT apart.
constexpr int PROBE_ATTEMPTS = 200;
// With PROBE_ATTEMPTS this allows about 200 x 50 ms = 10 s, plus the time of the requests
// themselves.
constexpr std::chrono::milliseconds PROBE_WAIT{50};

}  // namespace

// Takes the port as text so that a test can also pass one that is not a valid number.
std::vector<std::string> sender_args(const std::string& port, const std::string& name) {
    return {test_support::sender_path(), "127.0.0.1", port, name};
}

std::vector<std::string> receiver_args(const std::string& port, const std::string& name,
                                       const std::string& room) {
    return {test_support::receiver_path(), "127.0.0.1", port, name, room};
}

std::vector<std::string> sender_args(int port, const std::string& name) {
    return sender_args(std::to_string(port), name);
}

std::vector<std::string> receiver_args(int port, const std::string& name, const std::string& room) {
    return receiver_args(std::to_string(port), name, room);
}

std::unique_ptr<test_support::ChildProcess> start(const std::vector<std::string>& argv) {
    return start_with(argv, test_support::ChildProcess::Options());
}

std::unique_ptr<test_support::ChildProcess> start_with(
    const std::vector<std::string>& argv, const test_support::ChildProcess::Options& options) {
    // The children get the default back between fork and exec, so the
    // clients still run with SIGPIPE as a person's shell gives it.
    signal(SIGPIPE, SIG_IGN);
    return std::make_unique<test_support::ChildProcess>(argv, options);
}

// Lines count as reasons only in an unbroken run just before a final fixed text. From "not in a
// room", "read from X: reset", "Could not receive message", first moves from 2 to 1, so the middle
// line goes to reasons and the other two to err. With any other last line, first stays at
// lines.size() and everything goes to err.
void split_reasons(const std::string& stderr_text, std::string* err, std::string* reasons) {
    static const char* const FIXED_TEXTS[] = {
        "Could not connect to server\n", "Could not receive message\n", "Could not send message\n"};
    static const char* const REASON_STARTS[] = {
        "Connection closed by ", "connect to ",    "read from ", "write to ",
        "socket for ",           "handshake with "};
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < stderr_text.size();) {
        // When the last line has no line feed, find gives npos and min falls back to the last
        // character, so the loop still ends.
        const std::size_t end = std::min(stderr_text.find('\n', at), stderr_text.size() - 1);
        lines.push_back(stderr_text.substr(at, end + 1 - at));
        at = end + 1;
    }
    const auto is_one_of = [](const std::string& line, const auto& texts, bool whole) {
        for (const char* text : texts) {
            if (whole ? line == text : line.rfind(text, 0) == 0) return true;
        }
        return false;
    };
    std::size_t first = lines.size();
    if (!lines.empty() && is_one_of(lines.back(), FIXED_TEXTS, true)) {
        first = lines.size() - 1;
        while (first > 0 && is_one_of(lines[first - 1], REASON_STARTS, false)) --first;
    }
    err->clear();
    reasons->clear();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool reason = i >= first && i + 1 < lines.size();
        *(reason ? reasons : err) += lines[i];
    }
}

Outcome finish(test_support::ChildProcess& process) {
    Outcome outcome;
    outcome.status = process.wait_exit(EXIT_TIMEOUT);
    // The status stays empty after this kill, which lets a test tell an overrun from a program
    // that ended by itself.
    if (!outcome.status) process.kill_now(SIGKILL);
    outcome.out = process.stdout_text();
    split_reasons(process.stderr_text(), &outcome.err, &outcome.reasons);
    return outcome;
}

Outcome run_to_end(const std::vector<std::string>& argv, const std::string& input) {
    auto process = start(argv);
    process->write_stdin(input);
    process->close_stdin();
    return finish(*process);
}

std::string prompts(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "> ";
    return text;
}

bool wait_until_listening(int port, test_support::ChildProcess& receiver, const std::string& room) {
    auto probe = test_support::login(port, "slogin", "probe");
    if (!probe) return false;
    // The probe has to be in the room itself before its sendall can reach the receiver there.
    const auto joined = test_support::request(*probe, Message("join", room));
    if (!joined || joined->tag != "ok") return false;
    for (int i = 0; i < PROBE_ATTEMPTS; ++i) {
        // Repeated because a ping sent before the receiver has joined is not shown to it. Several
        // may show in the end, and without_probe removes them all.
        const auto sent = test_support::request(*probe, Message("sendall", "ping"));
        if (!sent || sent->tag != "ok") return false;
        if (receiver.wait_for_stdout("probe: ping\n", PROBE_WAIT)) return true;
    }
    return false;
}

std::string without_probe(const std::string& out) {
    std::istringstream lines(out);
    std::string line, kept;
    while (std::getline(lines, line)) {
        // Only an exact match is dropped, so "alice: probe: ping" stays. A last line without a
        // line feed gains one.
        if (line != "probe: ping") kept += line + "\n";
    }
    return kept;
}

}  // namespace client_tests
