#include "process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

std::string read_file(const char* path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Seconds since the epoch at which the host booted: "btime" of /proc/stat.
std::optional<double> boot_time() {
    std::istringstream stat(read_file("/proc/stat"));
    std::string key;
    while (stat >> key) {
        if (key == "btime") {
            double seconds = 0;
            if (stat >> seconds) return seconds;
            return std::nullopt;
        }
        stat.ignore(1 << 16, '\n');
    }
    return std::nullopt;
}

// Entries of /proc/self/fd, less the one the count itself opens.
std::optional<double> open_descriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return std::nullopt;
    double count = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count - 1;
}

}  // namespace

std::optional<ProcessStats> read_process_stats() {
    const std::string stat = read_file("/proc/self/stat");
    // The command name is in parentheses and may hold blanks and ')': the
    // fields are counted from after its last ')'.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    // Fields 3 to 24 of proc(5): state, then numbers.
    std::string state;
    double field[25] = {};
    fields >> state;
    for (int i = 4; i <= 24; ++i) fields >> field[i];
    if (!fields) return std::nullopt;
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    const std::optional<double> booted = boot_time();
    const std::optional<double> descriptors = open_descriptors();
    if (ticks <= 0 || page <= 0 || !booted || !descriptors) return std::nullopt;
    ProcessStats stats;
    stats.cpu_seconds = (field[14] + field[15]) / static_cast<double>(ticks);
    stats.threads = field[20];
    stats.start_time_seconds = *booted + field[22] / static_cast<double>(ticks);
    stats.virtual_bytes = field[23];
    stats.resident_bytes = field[24] * static_cast<double>(page);
    stats.open_fds = *descriptors;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) stats.max_fds = static_cast<double>(limit.rlim_cur);
    return stats;
}
