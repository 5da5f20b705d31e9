// The standard process_* figures of a Prometheus target, read from /proc
// for the calling process.
//
// Thread safety: read_process_stats keeps no state; any thread may call it.
#pragma once

#include <optional>

struct ProcessStats {
    double cpu_seconds = 0;         // user and system time
    double resident_bytes = 0;      // resident set
    double virtual_bytes = 0;       // address space
    double open_fds = 0;            // entries of /proc/self/fd
    double max_fds = 0;             // the soft limit on descriptors
    double threads = 0;             // threads of the process
    double start_time_seconds = 0;  // since the epoch
};

// Nothing where /proc cannot be read (or reads as nothing this parses).
std::optional<ProcessStats> read_process_stats();
