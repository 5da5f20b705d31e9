#include "server_probe.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

bool ServerProbe::sample(ServerSample* sample) const {
    if (m_pid <= 0) return false;
    const std::string base = "/proc/" + std::to_string(m_pid);

    std::ifstream stat_file(base + "/stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) return false;
    // The command name in parentheses may hold blanks; the fields counted
    // below start after its closing parenthesis, with field 3 (state).
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stoull(field);
        if (number == 15) stime = std::stoull(field);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    sample->cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);

    std::ifstream status_file(base + "/status");
    std::string line;
    bool found_rss = false;
    while (std::getline(status_file, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            sample->rss_kib = std::stol(line.substr(6));
            found_rss = true;
        } else if (line.rfind("Threads:", 0) == 0) {
            sample->threads = std::stol(line.substr(8));
        }
    }
    return found_rss;
}
