#include "os/SysTimeRtc/SysTimeRtcCache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

RTS_UI64 FullRead()
{
    RTS_UI64 ms = 0;
    SysTimeRtcHighResGet(&ms);
    return ms;
}

// Each thread reads the cached clock between two full reads, for long enough
// that the counter's rate is known and many milliseconds were entered: every
// answer lies between the two, so none comes from a millisecond already over.
TEST(SysTimeRtcCache, EveryAnswerLiesBetweenFullReadsAroundIt)
{
    constexpr RTS_UI64 kRunMs = 80;
    constexpr int kThreads = 4;
    std::vector<int> stale(kThreads, 0), backwards(kThreads, 0);
    std::vector<RTS_UI64> first(kThreads, 0), last(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const RTS_UI64 start = FullRead();
            RTS_UI64 prev = 0;
            for (;;) {
                const RTS_UI64 before = FullRead();
                const RTS_UI64 now = rts::rtc::HighResMsNow();
                const RTS_UI64 after = FullRead();
                if (now < before || now > after)
                    ++stale[t];
                if (now < prev)
                    ++backwards[t];
                if (first[t] == 0)
                    first[t] = now;
                prev = last[t] = now;
                if (after - start > kRunMs)
                    break;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(stale[t], 0) << "thread " << t;
        EXPECT_EQ(backwards[t], 0) << "thread " << t;
        EXPECT_GE(last[t] - first[t], kRunMs / 2) << "thread " << t; // it moves with the clock
    }
}

} // namespace
