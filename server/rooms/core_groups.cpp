#include "core_groups.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <utility>

CoreGroups::CoreGroups(std::vector<int> cores, std::size_t max_group_cores) {
    assert(max_group_cores >= 1);
    const std::size_t count = (cores.size() + max_group_cores - 1) / max_group_cores;
    if (count <= 1) {
        m_groups.push_back(std::move(cores));
        return;
    }
    // The first cores.size() % count groups take one core more than the rest.
    std::size_t next = 0;
    for (std::size_t g = 0; g < count; ++g) {
        const std::size_t size = cores.size() / count + (g < cores.size() % count ? 1 : 0);
        m_groups.emplace_back(cores.begin() + next, cores.begin() + next + size);
        next += size;
    }
    assert(next == cores.size());
}

CoreGroups CoreGroups::of_this_process() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cores;
    // The main thread's: a session's thread may have been moved already.
    if (sched_getaffinity(getpid(), sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) cores.push_back(cpu);
        }
    }
    return CoreGroups(std::move(cores));
}

std::size_t CoreGroups::usable_core_count() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(getpid(), sizeof allowed, &allowed) == 0) {
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

namespace {

// The groups that last placed the calling thread, and on which of them: a
// thread is placed by one server's groups in the program, but a test may
// make several.
thread_local const CoreGroups* t_placed_by = nullptr;
thread_local std::size_t t_placed_on = 0;

}  // namespace

void CoreGroups::place_calling_thread(std::size_t index) const {
    assert(index < m_groups.size() || index == EVERY_GROUP);
    if (m_groups.size() <= 1) return;
    if (t_placed_by == this && t_placed_on == index) return;  // there already
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (std::size_t g = 0; g < m_groups.size(); ++g) {
        if (index != EVERY_GROUP && g != index) continue;
        for (const int cpu : m_groups[g]) CPU_SET(cpu, &cores);
    }
    if (sched_setaffinity(0, sizeof cores, &cores) != 0) return;  // a refusal changes nothing
    t_placed_by = this;
    t_placed_on = index;
}

std::size_t CoreGroups::group_for_member(std::size_t room_group, std::size_t members,
                                         bool sends) const {
    return sends && m_groups.size() > 1 && is_large_room(room_group, members) ? EVERY_GROUP
                                                                              : room_group;
}

bool CoreGroups::is_large_room(std::size_t room_group, std::size_t members) const {
    assert(room_group < m_groups.size());
    return members > LARGE_ROOM_MEMBERS_PER_CORE * m_groups[room_group].size();
}

long CoreGroups::group_of_calling_thread() const {
    return t_placed_by == this && t_placed_on != EVERY_GROUP ? static_cast<long>(t_placed_on) : -1;
}
