// A look into a running process through /proc: its open descriptors, its
// threads and its resident memory, the fields of its status file, and the
// ports it listens on.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace test_support {

// The sanitizers' allocators keep freed memory on purpose (ASan's
// quarantine) and shadow what is in use, so a process's resident memory, or
// the C library's count of its heap, tells of its own use only in a build
// without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_SHOWS_USE = false;
#else
constexpr bool MEMORY_SHOWS_USE = true;
#endif

struct ProcStats {
    long descriptors = 0;   // entries of /proc/<pid>/fd
    long threads = 0;       // entries of /proc/<pid>/task
    long resident_kib = 0;  // VmRSS of /proc/<pid>/status
};

// Nothing when the process is gone (a zombie has no VmRSS) or /proc cannot
// be read.
std::optional<ProcStats> read_proc_stats(pid_t pid);

// The entries of /proc/<pid>/task and /proc/<pid>/fd now, or -1 when the
// directory cannot be read.
long task_count(pid_t pid);
long descriptor_count(pid_t pid);

// A field of /proc/<pid>/status as text, from its first non-blank ("T
// (stopped)" for "State"), or empty when there is none.
std::string proc_status_text(pid_t pid, const std::string& field);

// A field of /proc/<pid>/status as a number ("Threads", "VmRSS" in KiB), or
// -1.
long proc_status_value(pid_t pid, const std::string& field);

// The soft limit on open files of /proc/<pid>/limits, or -1 ("unlimited"
// included).
long soft_open_file_limit(pid_t pid);

// Waits until /proc/<pid>/status shows field == value; true when it did
// within the time-out.
bool wait_for_status_value(pid_t pid, const std::string& field, long value,
                           std::chrono::milliseconds timeout);

// True when process pid holds a TCP socket listening on port (of either
// family). That a connect to the port succeeds proves less on a busy host,
// where another program may have taken the port before the process bound it.
bool listens_on(pid_t pid, int port);

// The thread count once it has stayed the same for a moment, so that the
// workers of connections closed just before have ended.
long settled_thread_count(pid_t pid);

// Waits until both counts are at most the given ones; true when they were
// within the time-out.
bool wait_for_counts_at_most(pid_t pid, long tasks, long descriptors,
                             std::chrono::milliseconds timeout);

}  // namespace test_support
