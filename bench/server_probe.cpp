/*
 * Reads CPU time and memory before touching *sample, so a process that has ended leaves the
 * caller's earlier figures as they were.
 */
#include "server_probe.h"

#include "proc_stats.h"

bool ServerProbe::sample(ServerSample* sample) const {
    if (m_pid <= 0) return false;
    const double cpu = test_support::cpu_seconds(m_pid);
    const long rss = test_support::proc_status_value(m_pid, "VmRSS");
    if (cpu < 0 || rss < 0) return false;
    sample->cpu_seconds = cpu;
    sample->rss_kib = rss;
    sample->threads = test_support::proc_status_value(m_pid, "Threads");
    return true;
}
