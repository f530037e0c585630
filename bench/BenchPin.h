// Shared by the benchmarks that compare rows run with peers of their own:
// pins the process to the same CPUs for every row.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// The CPUs PinOnce chose.
inline cpu_set_t& PinnedSet()
{
    static cpu_set_t set;
    return set;
}

// The first four CPUs this process may use, for the whole process and every
// thread it starts afterwards.
inline void PinOnce()
{
    static bool done = [] {
        cpu_set_t allowed;
        cpu_set_t& pin = PinnedSet();
        CPU_ZERO(&pin);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return true;
        int n = 0;
        for (int c = 0; c < CPU_SETSIZE && n < 4; ++c)
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &pin);
                ++n;
            }
        sched_setaffinity(0, sizeof pin, &pin);
        return true;
    }();
    (void)done;
}

// Within the CPUs of PinOnce, each role of a road on CPUs of its own, taken
// alike by every row once its threads run: the main thread (the caller) on
// the first, the threads that carry the process's own name (the peer: the
// simulated controller's or the echo's thread) on the second, every other
// thread (the runtime's tasks) on the rest. A caller and its controller run
// on different machines in the field; left to the scheduler, a loopback pair
// sometimes shares one CPU and sometimes not, which halves or doubles a round
// trip from one run to the next. BENCH_PIN_ROLES=0 leaves them to the
// scheduler. UnpinRoles gives the main thread the whole set again.
inline void PinRoles()
{
    const char* env = std::getenv("BENCH_PIN_ROLES");
    if (env != nullptr && env[0] == '0')
        return;
    const cpu_set_t& mine = PinnedSet();
    int cpus[CPU_SETSIZE];
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine))
            cpus[n++] = c;
    if (n < 3)
        return;
    cpu_set_t host, peer, rest;
    CPU_ZERO(&host);
    CPU_ZERO(&peer);
    CPU_ZERO(&rest);
    CPU_SET(cpus[0], &host);
    CPU_SET(cpus[1], &peer);
    for (int i = 2; i < n; ++i)
        CPU_SET(cpus[i], &rest);
    auto comm = [](const std::string& path) {
        std::string s;
        std::getline(std::ifstream(path), s);
        return s;
    };
    const std::string self = comm("/proc/self/comm");
    const std::string pid = std::to_string(getpid());
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string name = comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        const cpu_set_t* set = pid == e->d_name ? &host : name == self ? &peer : &rest;
        sched_setaffinity((pid_t)std::atoi(e->d_name), sizeof(cpu_set_t), set);
    }
    closedir(d);
}

inline void UnpinRoles() { sched_setaffinity(0, sizeof(cpu_set_t), &PinnedSet()); }

} // namespace bench
