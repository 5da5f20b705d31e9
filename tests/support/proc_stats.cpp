/*
 * Reads a process's state from its entries under /proc and builds bounded waits on those readings.
 * Each reader opens its source afresh, so nothing is cached between calls. read_proc_stats joins
 * three readings into a sample, and the waits on counts take samples until a condition holds or
 * the deadline passes. A sample is not atomic: its values are read one after another while the
 * process runs on.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the waits look again: /proc is cheap to read, and a wait that
// ends late only costs the test time.
constexpr milliseconds POLL_INTERVAL(20);

// A settled thread count is wanted sooner than a baseline (the tests take it
// with a few connections open), and is given up on after this long.
constexpr milliseconds THREADS_SETTLE_INTERVAL(100);
constexpr milliseconds THREADS_SETTLE_TIMEOUT(5000);

std::string proc_path(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

long entry_count(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Leaves out "." and ".."; the entries of task and fd are named by numbers. For the
        // calling process's own fd directory, the descriptor opendir holds is counted too.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// The inodes of the sockets listening on port, from the kernel's tables.
std::set<std::string> listening_inodes(int port) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // A table that cannot be opened, as on a host without IPv6, yields no lines and adds
        // nothing.
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
            // The port is in hexadecimal after the colon: "0100007F:1F90" is port 8080.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
        }
    }
    return inodes;
}

}  // namespace

long task_count(pid_t pid) { return entry_count(proc_path(pid, "task")); }

long descriptor_count(pid_t pid) { return entry_count(proc_path(pid, "fd")); }

std::string proc_status_text(pid_t pid, const std::string& field) {
    std::ifstream status(proc_path(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        // Comparing the colon as well keeps a field from matching a longer name that starts with
        // it, as "Sig" would match "SigQ".
        if (line.compare(0, field.size() + 1, field + ":") != 0) continue;
        // For "State:\tT (stopped)" the search starts at index 6, just after the colon, and finds
        // the T at 7.
        const std::size_t start = line.find_first_not_of(" \t", field.size() + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

long proc_status_value(pid_t pid, const std::string& field) {
    std::istringstream text(proc_status_text(pid, field));
    long value = -1;
    text >> value;
    // A failed extraction may have set value to 0, so the stream's state decides. "5120 kB" gives
    // 5120, with the unit left unread.
    return text ? value : -1;
}

long soft_open_file_limit(pid_t pid) {
    std::ifstream limits(proc_path(pid, "limits"));
    const std::string name = "Max open files";
    std::string line;
    while (std::getline(limits, line)) {
        if (line.compare(0, name.size(), name) != 0) continue;
        // The soft limit is the first column after the name. "unlimited" is no number, so the
        // extraction fails and the result is -1.
        std::istringstream rest(line.substr(name.size()));
        long soft = -1;
        rest >> soft;
        return rest ? soft : -1;
    }
    return -1;
}

double cpu_seconds(pid_t pid) {
    std::ifstream file(proc_path(pid, "stat"));
    std::string stat;
    if (!std::getline(file, stat)) return -1;
    // The command name in parentheses may hold blanks; the fields counted
    // below start after its closing parenthesis, with field 3 (state).
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    int number = 3;
    for (; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (number == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // number reaches 16 only when field 15 was read; a line that ends early leaves it lower.
    if (number <= 15) return -1;
    // The times are in clock ticks: 150 user and 50 system ticks at 100 per second make 2.0
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<ProcStats> read_proc_stats(pid_t pid) {
    ProcStats stats;
    stats.descriptors = descriptor_count(pid);
    stats.threads = task_count(pid);
    stats.resident_kib = proc_status_value(pid, "VmRSS");
    // No open descriptors is a valid state, but a live process has at least one thread, so zero
    // threads counts as a failed reading.
    if (stats.descriptors < 0 || stats.threads <= 0 || stats.resident_kib < 0) return std::nullopt;
    return stats;
}

bool wait_for_status_value(pid_t pid, const std::string& field, long value, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The value is looked at before the deadline, so even a zero time-out gets one look. A missing
    // field or process reads as -1, which a wait for -1 would accept.
    while (proc_status_value(pid, field) != value) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return true;
}

std::optional<ProcStats> settled_proc_stats(pid_t pid, milliseconds timeout,
                                            milliseconds interval) {
    const auto deadline = Clock::now() + timeout;
    std::optional<ProcStats> previous = read_proc_stats(pid);
    while (previous) {
        // Checked before the sleep, so the call may outlast the time-out by about one interval.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(interval);
        const std::optional<ProcStats> now = read_proc_stats(pid);
        if (now && now->descriptors == previous->descriptors && now->threads == previous->threads) {
            return now;
        }
        // Each sample is compared with the one just before it: descriptor counts of 12, 10, 10
        // with steady threads settle at the third. If the process has gone, previous becomes empty
        // and the loop ends.
        previous = now;
    }
    return std::nullopt;
}

long settled_thread_count(pid_t pid) {
    const std::optional<ProcStats> settled =
        settled_proc_stats(pid, THREADS_SETTLE_TIMEOUT, THREADS_SETTLE_INTERVAL);
    // Without a settled sample this takes one plain count, which is -1 if the process can no
    // longer be read.
    return settled ? settled->threads : task_count(pid);
}

bool wait_for_proc_stats(pid_t pid, const std::function<bool(const ProcStats&)>& done,
                         milliseconds timeout, ProcStats* seen) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::optional<ProcStats> stats = read_proc_stats(pid);
        if (!stats) return false;
        // Stored before the test, so that after a time-out the caller can still show how far the
        // process was from the goal.
        if (seen != nullptr) *seen = *stats;
        if (done(*stats)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

bool wait_for_baseline(pid_t pid, const ProcStats& baseline, milliseconds timeout,
                       ProcStats* seen) {
    return wait_for_proc_stats(
        pid,
        [&baseline](const ProcStats& stats) {
            // Both must be equal, so falling below the baseline does not end the wait either.
            // Resident memory is left out.
            return stats.descriptors == baseline.descriptors && stats.threads == baseline.threads;
        },
        timeout, seen);
}

bool wait_for_counts_at_most(pid_t pid, long tasks, long descriptors, milliseconds timeout) {
    return wait_for_proc_stats(
        pid,
        [tasks, descriptors](const ProcStats& stats) {
            return stats.threads <= tasks && stats.descriptors <= descriptors;
        },
        timeout);
}

// The kernel's tables name a socket by inode but not its owner, so the inodes listening on port
// are matched against the links in the process's fd directory.
bool listens_on(pid_t pid, int port) {
    const std::set<std::string> inodes = listening_inodes(port);
    if (inodes.empty()) return false;
    const std::string fd_directory = proc_path(pid, "fd");
    DIR* directory = opendir(fd_directory.c_str());
    if (directory == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(directory)) {
        char target[64];
        const std::string link = fd_directory + "/" + entry->d_name;
        // readlink adds no terminator and cuts a longer target short. A socket's link fits in the
        // buffer, and a cut path still does not look like one.
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // Passes over "." and "..", which are not links, and descriptors closed since the
        // directory was read.
        if (n <= 0) continue;
        // In "socket:[12345]", 14 characters long, the inode starts at index 8 and has 14 - 9 = 5
        // digits.
        const std::string text(target, static_cast<std::size_t>(n));
        // "socket:[<inode>]"
        if (text.rfind("socket:[", 0) == 0 && inodes.count(text.substr(8, text.size() - 9)) != 0) {
            found = true;
        }
    }
    closedir(directory);
    return found;
}

}  // namespace test_support
