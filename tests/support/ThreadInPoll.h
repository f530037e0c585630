// Whether a thread of this process sits in a poll, as /proc shows it: a
// thread that must act while another one waits (a wake-up, a byte on a line)
// looks here instead of sleeping first.
//
//   const pid_t waiter = rts::test::ThisThreadId();
//   std::thread waker([&] {
//       EXPECT_TRUE(rts::test::WaitInPoll(waiter));
//       w.Wake();
//   });
//   w.Wait(kWait); // the wake-up comes while this waits
//
// Thread rules: any thread; the thread looked at belongs to this process.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace rts::test {

inline pid_t ThisThreadId() { return (pid_t)::syscall(SYS_gettid); }

// True when thread tid is inside poll or ppoll now.
inline bool InPoll(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", (int)tid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    char text[32] = {};
    const size_t n = std::fread(text, 1, sizeof(text) - 1, f);
    std::fclose(f);
    text[n] = '\0';
    char* end = nullptr;
    const long nr = std::strtol(text, &end, 10); // "running" while outside a call
    return end != text && (nr == SYS_poll || nr == SYS_ppoll);
}

// Waits (at most ms) until thread tid is inside poll or ppoll.
inline bool WaitInPoll(pid_t tid, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!InPoll(tid)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace rts::test
