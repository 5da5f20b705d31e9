#include "resource_limits.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

namespace {

constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

std::size_t soft_limit(int resource) {
    rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UNLIMITED;
    return static_cast<std::size_t>(limit.rlim_cur);
}

// The first number in the file, or UNLIMITED when it cannot be read (a file
// that says "max" included).
std::size_t number_in_file(const std::string& path) {
    std::ifstream file(path);
    unsigned long long value = 0;
    if (!(file >> value)) return UNLIMITED;
    return static_cast<std::size_t>(value);
}

// The task limit of the process's own control group (cgroup v2, where
// systemd's TasksMax lands), or UNLIMITED.
std::size_t cgroup_task_limit() {
    std::ifstream membership("/proc/self/cgroup");
    std::string line;
    while (std::getline(membership, line)) {
        if (line.rfind("0::", 0) == 0)
            return number_in_file("/sys/fs/cgroup" + line.substr(3) + "/pids.max");
    }
    return UNLIMITED;
}

std::size_t less_reserve(std::size_t limit) {
    return limit > RESOURCE_RESERVE ? limit - RESOURCE_RESERVE : 1;
}

}  // namespace

void raise_open_file_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t default_max_connections() {
    std::size_t limit = soft_limit(RLIMIT_NOFILE);
    // The process-count limit does not bind a privileged process.
    if (geteuid() != 0) limit = std::min(limit, soft_limit(RLIMIT_NPROC));
    limit = std::min(limit, number_in_file("/proc/sys/kernel/threads-max"));
    limit = std::min(limit, cgroup_task_limit());
    return less_reserve(limit);
}

void size_futex_hash(std::size_t threads) {
#if defined(__linux__)
    // From <linux/prctl.h> of Linux 6.16, which older C libraries lack.
    constexpr int FUTEX_HASH_REQUEST = 78;  // PR_FUTEX_HASH
    constexpr int SET_SLOTS = 1;            // PR_FUTEX_HASH_SET_SLOTS
    std::size_t slots = 16;                 // the kernel's smallest hash
    while (slots < threads && slots < MAX_FUTEX_HASH_SLOTS) slots *= 2;
    (void)prctl(FUTEX_HASH_REQUEST, SET_SLOTS, static_cast<unsigned long>(slots), 0UL, 0UL);
#else
    (void)threads;
#endif
}

std::size_t default_delivery_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return MAX_DEFAULT_DELIVERY_MEMORY;
    const std::size_t quarter =
        static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page_size);
    return std::min(quarter, MAX_DEFAULT_DELIVERY_MEMORY);
}
