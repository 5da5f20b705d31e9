// Reads a server process's CPU time, resident memory and thread count from
// /proc, so that a workload can report what it cost the server.
#pragma once

#include <sys/types.h>

struct ServerSample {
    double cpu_seconds = 0;  // user plus system time since the process began
    long rss_kib = 0;        // resident set size now
    long threads = 0;
};

class ServerProbe {
  public:
    // A pid of 0 or less means there is no server to watch.
    explicit ServerProbe(pid_t pid) : m_pid(pid) {}

    bool enabled() const { return m_pid > 0; }

    // Fills *sample; false when the process cannot be read (it has ended, or
    // no pid was given).
    bool sample(ServerSample* sample) const;

  private:
    pid_t m_pid;
};
