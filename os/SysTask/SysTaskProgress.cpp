// The progress signal. Raisers are many and busy, watchers rare: a raiser
// only looks at the watcher count, behind the light side of an asymmetric
// barrier; a new watcher pays the heavy side once, so a raiser that saw no
// watcher had made its progress visible before the watcher's first look.
#include "os/SysTask/SysTaskProgress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "os/SysCpuHandling/SysCpuBarrier.h"

namespace rts::progress {

namespace {

struct Signal {
    std::atomic<RTS_UI32> ulWatchers{0};
    std::atomic<RTS_UI64> ulCount{0};
    std::mutex lock;
    std::condition_variable cv;
};

// Never destroyed: tasks may still end while the process exits.
Signal& S()
{
    static Signal* s = new Signal;
    return *s;
}

thread_local RTS_UI32 tl_watching = 0;

} // namespace

void Raise()
{
    static const bool s_asymmetric = rts::cpu::AsymmetricBarriers();
    Signal& s = S();
    rts::cpu::LightBarrier(s_asymmetric);
    if (s.ulWatchers.load(std::memory_order_relaxed) == 0 || tl_watching != 0)
        return;
    s.ulCount.fetch_add(1);
    // Taken once, so a watcher between its test and its wait is not passed by.
    { std::lock_guard<std::mutex> g(s.lock); }
    s.cv.notify_all();
}

// A watch inside another of the same thread is armed already.
Watch::Watch()
{
    if (tl_watching++ != 0)
        return;
    S().ulWatchers.fetch_add(1);
    rts::cpu::HeavyBarrier();
}

Watch::~Watch()
{
    if (--tl_watching == 0)
        S().ulWatchers.fetch_sub(1);
}

RTS_UI64 Watch::Mark() const { return S().ulCount.load(); }

bool Watch::WaitPast(RTS_UI64 mark, RTS_UI32 ulMs) const
{
    Signal& s = S();
    std::unique_lock<std::mutex> g(s.lock);
    return s.cv.wait_for(g, std::chrono::milliseconds(ulMs), [&] { return s.ulCount.load() != mark; });
}

} // namespace rts::progress
