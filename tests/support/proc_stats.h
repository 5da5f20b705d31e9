// A look into a running process through /proc: its open descriptors, its
// threads, its resident memory and CPU time, the fields of its status file,
// the ports it listens on, and the waits until its descriptors and threads
// settle or come back to what they were.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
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

// User plus system CPU time since the process began, in seconds, from
// /proc/<pid>/stat; -1 when it cannot be read.
double cpu_seconds(pid_t pid);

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

// How long descriptors and threads must stay put to count as settled: a
// worker of a connection just gone ends within a few scheduler turns.
constexpr std::chrono::milliseconds SETTLE_INTERVAL{300};

// The process's stats once two samples interval apart show the same
// descriptors and threads (resident memory as of the last), so that what
// connections gone just before set going has ended; nothing when the process
// cannot be read or they do not stay put within the time-out.
std::optional<ProcStats> settled_proc_stats(pid_t pid, std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds interval = SETTLE_INTERVAL);

// The thread count once it has stayed the same for a moment (as
// settled_proc_stats, for at most five seconds), or the count then.
long settled_thread_count(pid_t pid);

// Waits until a sample of the process satisfies done; true when one did
// within the time-out, false at once when the process cannot be read. The
// last sample read goes to *seen when given.
bool wait_for_proc_stats(pid_t pid, const std::function<bool(const ProcStats&)>& done,
                         std::chrono::milliseconds timeout, ProcStats* seen = nullptr);

// Waits until the process holds exactly the descriptors and threads of
// baseline, as wait_for_proc_stats does.
bool wait_for_baseline(pid_t pid, const ProcStats& baseline, std::chrono::milliseconds timeout,
                       ProcStats* seen = nullptr);

// Waits until both counts are at most the given ones, as wait_for_proc_stats
// does.
bool wait_for_counts_at_most(pid_t pid, long tasks, long descriptors,
                             std::chrono::milliseconds timeout);

}  // namespace test_support
