/*
 * Gives the server tests a blocking line client and a view of a process through /proc. The login
 * helpers build on one another: logged_in connects and logs in through ask, which sends a message
 * and reads one reply line with next, and sender_in and receiver_in then join a room. When a step
 * fails they record a test failure and return null, so a caller must check the pointer before
 * using it. The /proc helpers return -1 for what they cannot read, and the waiting ones poll until
 * a deadline.
 */
#include "chathub_fixture.h"

#include <dirent.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace chathub_test {

// Reads a byte at a time so that nothing past the newline is taken from the socket: a second line
// that came along stays there for the next call. The newline is not returned, and a line cut short
// by a close, an error or a receive timeout is given up for "<no line>".
std::string next(Connection& connection) {
    std::string line;
    char byte;
    while (::recv(connection.descriptor(), &byte, 1, 0) == 1) {
        if (byte == '\n') return line;
        line += byte;
    }
    return "<no line>";
}

std::string ask(Connection& connection, const std::string& tag, const std::string& payload) {
    if (!connection.send(Message(tag, payload))) return "<send failed>";
    return next(connection);
}

std::string ask_raw(Connection& connection, const std::string& bytes) {
    if (!connection.send_raw(bytes)) return "<send failed>";
    return next(connection);
}

// Blocks until the peer closes or sends something. A waiting byte is consumed and makes the answer
// false, so replies still due must be read first.
bool closed_by_peer(Connection& connection) {
    char byte;
    const ssize_t n = ::recv(connection.descriptor(), &byte, 1, 0);
    // A peer that closed with our last line unread answers with a reset.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::unique_ptr<Connection> logged_in(int port, const std::string& tag, const std::string& name) {
    auto connection = test_support::connect_to(port);
    if (!connection) {
        ADD_FAILURE() << "cannot connect to port " << port;
        return nullptr;
    }
    const std::string reply = ask(*connection, tag, name);
    if (reply != "ok:logged in as " + name) {
        ADD_FAILURE() << tag << " " << name << ": " << reply;
        return nullptr;
    }
    return connection;
}

std::unique_ptr<Connection> sender_in(int port, const std::string& name, const std::string& room) {
    auto connection = logged_in(port, "slogin", name);
    if (!connection) return nullptr;
    const std::string reply = ask(*connection, "join", room);
    if (reply != "ok:joined room " + room) {
        ADD_FAILURE() << name << " joining " << room << ": " << reply;
        return nullptr;
    }
    return connection;
}

// Differs from sender_in in the login tag and in the reply to join, which for a receiver is
// "ok:welcome" without the room's name.
std::unique_ptr<Connection> receiver_in(int port, const std::string& name,
                                        const std::string& room) {
    auto connection = logged_in(port, "rlogin", name);
    if (!connection) return nullptr;
    const std::string reply = ask(*connection, "join", room);
    if (reply != "ok:welcome") {
        ADD_FAILURE() << name << " joining " << room << ": " << reply;
        return nullptr;
    }
    return connection;
}

long proc_status_value(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the comparison, so a field whose name merely begins with the one
        // asked for does not match.
        if (line.compare(0, field.size() + 1, field + ":") != 0) continue;
        std::istringstream rest(line.substr(field.size() + 1));
        long value = -1;
        // Extraction skips the leading blanks and stops at the unit: "VmRSS:   1234 kB" gives
        // 1234.
        rest >> value;
        return value;
    }
    return -1;
}

bool wait_for_status_value(pid_t pid, const std::string& field, long value, milliseconds timeout) {
    const auto deadline = test_support::Clock::now() + timeout;
    while (proc_status_value(pid, field) != value) {
        if (test_support::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// The count is settled when two readings 100 ms apart agree. After 50 rounds, about five seconds,
// the latest reading is returned even if it still changes.
long settled_thread_count(pid_t pid) {
    long last = proc_status_value(pid, "Threads");
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        const long now = proc_status_value(pid, "Threads");
        if (now == last) return now;
        last = now;
    }
    return last;
}

namespace {

long entry_count(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Leaves out "." and "..", which readdir lists too; the entries wanted here are named by
        // numbers.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

long task_count(pid_t pid) { return entry_count("/proc/" + std::to_string(pid) + "/task"); }

long descriptor_count(pid_t pid) { return entry_count("/proc/" + std::to_string(pid) + "/fd"); }

bool wait_for_counts_at_most(pid_t pid, long tasks, long descriptors, milliseconds timeout) {
    const auto deadline = test_support::Clock::now() + timeout;
    for (;;) {
        const long t = task_count(pid);
        const long d = descriptor_count(pid);
        // The checks for zero or more are needed because -1, from a process that is gone, would
        // otherwise pass as below any limit.
        if (t >= 0 && d >= 0 && t <= tasks && d <= descriptors) return true;
        if (test_support::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// Sanitizer reports go to stderr under names such as AddressSanitizer, so a report from the server
// fails the test even when its replies were all as expected.
void ChathubTest::TearDown() {
    const std::string& errors = m_server.process().stderr_text();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
}

}  // namespace chathub_test
