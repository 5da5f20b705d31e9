#include "proc_stats.h"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string proc_path(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

long entry_count(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

long task_count(pid_t pid) { return entry_count(proc_path(pid, "task")); }

long descriptor_count(pid_t pid) { return entry_count(proc_path(pid, "fd")); }

std::string proc_status_text(pid_t pid, const std::string& field) {
    std::ifstream status(proc_path(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") != 0) continue;
        const std::size_t start = line.find_first_not_of(" \t", field.size() + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

long proc_status_value(pid_t pid, const std::string& field) {
    std::istringstream text(proc_status_text(pid, field));
    long value = -1;
    text >> value;
    return text ? value : -1;
}

long soft_open_file_limit(pid_t pid) {
    std::ifstream limits(proc_path(pid, "limits"));
    const std::string name = "Max open files";
    std::string line;
    while (std::getline(limits, line)) {
        if (line.compare(0, name.size(), name) != 0) continue;
        std::istringstream rest(line.substr(name.size()));
        long soft = -1;
        rest >> soft;
        return rest ? soft : -1;
    }
    return -1;
}

std::optional<ProcStats> read_proc_stats(pid_t pid) {
    ProcStats stats;
    stats.descriptors = descriptor_count(pid);
    stats.threads = task_count(pid);
    stats.resident_kib = proc_status_value(pid, "VmRSS");
    if (stats.descriptors < 0 || stats.threads <= 0 || stats.resident_kib < 0) return std::nullopt;
    return stats;
}

bool wait_for_status_value(pid_t pid, const std::string& field, long value, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (proc_status_value(pid, field) != value) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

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

bool wait_for_counts_at_most(pid_t pid, long tasks, long descriptors, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const long t = task_count(pid);
        const long d = descriptor_count(pid);
        if (t >= 0 && d >= 0 && t <= tasks && d <= descriptors) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

}  // namespace test_support
