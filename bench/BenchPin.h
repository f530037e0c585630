// Shared by the benchmarks that compare rows run with peers of their own:
// pins the process to the same CPUs for every row.
#pragma once

#include <sched.h>

namespace bench {

// The first four CPUs this process may use, for the whole process and every
// thread it starts afterwards.
inline void PinOnce()
{
    static bool done = [] {
        cpu_set_t allowed, pin;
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

} // namespace bench
