// Context switches and on-CPU time of this process's threads, by role, for
// the road benchmarks: counts that do not depend on the machine's load.
// Thread rules: Now() reads /proc of any thread; a Switches is a value.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace bench {

// Context switches (voluntary and not) of this process's threads so far,
// by role: the main thread is the host, "BlkDrvTcp" the driver's task, the
// other threads that carry the process's own name the peer.
struct Switches {
    double host = 0, peer = 0, task = 0, all = 0, hostInv = 0;
    double runHost = 0, runPeer = 0, runTask = 0, runAll = 0; // on-CPU nanoseconds

    static Switches Now()
    {
        Switches w;
        const std::string self = Comm("/proc/self/comm");
        const std::string pid = std::to_string(getpid());
        DIR* d = opendir("/proc/self/task");
        if (d == nullptr)
            return w;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string dir = std::string("/proc/self/task/") + e->d_name;
            std::ifstream st(dir + "/status");
            double n = 0, inv = 0;
            for (std::string line; std::getline(st, line);) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    n += std::stod(line.substr(line.find(':') + 1));
                if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    inv += std::stod(line.substr(line.find(':') + 1));
            }
            double run = 0;
            std::ifstream(dir + "/schedstat") >> run;
            const std::string name = Comm(dir + "/comm");
            w.all += n;
            w.runAll += run;
            if (pid == e->d_name) {
                w.hostInv += inv;
                w.host += n;
                w.runHost += run;
            } else if (name == "BlkDrvTcp") {
                w.task += n;
                w.runTask += run;
            } else if (name == self) {
                w.peer += n;
                w.runPeer += run;
            }
        }
        closedir(d);
        return w;
    }
    static std::string Comm(const std::string& path)
    {
        std::string s;
        std::getline(std::ifstream(path), s);
        return s;
    }
    // Per exchange since `before`, into the benchmark's counters.
    void Report(const Switches& before, benchmark::State& state, bool withTask) const
    {
        const double n = (double)state.iterations();
        if (n == 0)
            return;
        state.counters["sw_host"] = (host - before.host) / n;
        state.counters["sw_host_inv"] = (hostInv - before.hostInv) / n;
        state.counters["sw_peer"] = (peer - before.peer) / n;
        if (withTask)
            state.counters["sw_task"] = (task - before.task) / n;
        state.counters["sw_all"] = (all - before.all) / n;
        state.counters["cpu_host_us"] = (runHost - before.runHost) / n / 1000;
        state.counters["cpu_peer_us"] = (runPeer - before.runPeer) / n / 1000;
        if (withTask)
            state.counters["cpu_task_us"] = (runTask - before.runTask) / n / 1000;
        state.counters["cpu_all_us"] = (runAll - before.runAll) / n / 1000;
    }
};

} // namespace bench
