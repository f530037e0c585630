// Shared by the gateway benchmarks: context switches (a thread that blocks and
// is woken again counts one) and on-CPU time of this process's threads and of
// a peer process, per round trip of a run.
#pragma once

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace bench {

// Context switches and on-CPU nanoseconds of a process's threads so far: the
// calling thread, the gateway driver's task, and all of them.
struct Switches {
    double host = 0, task = 0, all = 0;
    double runHost = 0, runTask = 0, runAll = 0;

    static Switches Of(pid_t pid, bool withRoles)
    {
        Switches w;
        const std::string base = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = opendir(base.c_str());
        if (d == nullptr)
            return w;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string dir = base + "/" + e->d_name;
            std::ifstream st(dir + "/status");
            double n = 0;
            for (std::string line; std::getline(st, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    n += std::stod(line.substr(line.find(':') + 1));
            double run = 0;
            std::ifstream(dir + "/schedstat") >> run;
            std::string name;
            std::getline(std::ifstream(dir + "/comm"), name);
            w.all += n;
            w.runAll += run;
            if (!withRoles)
                continue;
            if (std::to_string(getpid()) == e->d_name) {
                w.host += n;
                w.runHost += run;
            } else if (name == "GwClientCommDrv") { // "GwClientCommDrvTcp", as the system cuts it
                w.task += n;
                w.runTask += run;
            }
        }
        closedir(d);
        return w;
    }
};

// What both processes did over a run of round trips, per round trip.
class PerRoundTrip {
public:
    explicit PerRoundTrip(pid_t peer)
        : peer_(peer), self0_(Switches::Of(getpid(), true)), peer0_(Switches::Of(peer, false))
    {
    }
    void Report(benchmark::State& state, bool withTask) const
    {
        const double n = (double)state.iterations();
        if (n == 0)
            return;
        const Switches self = Switches::Of(getpid(), true), peer = Switches::Of(peer_, false);
        state.counters["sw_host"] = (self.host - self0_.host) / n;
        if (withTask)
            state.counters["sw_task"] = (self.task - self0_.task) / n;
        state.counters["sw_peer"] = (peer.all - peer0_.all) / n;
        state.counters["sw_all"] = (self.all - self0_.all + peer.all - peer0_.all) / n;
        state.counters["cpu_host_us"] = (self.runHost - self0_.runHost) / n / 1000;
        if (withTask)
            state.counters["cpu_task_us"] = (self.runTask - self0_.runTask) / n / 1000;
        state.counters["cpu_peer_us"] = (peer.runAll - peer0_.runAll) / n / 1000;
        state.counters["cpu_all_us"] = (self.runAll - self0_.runAll + peer.runAll - peer0_.runAll) / n / 1000;
    }

private:
    pid_t peer_;
    Switches self0_, peer0_;
};

} // namespace bench
