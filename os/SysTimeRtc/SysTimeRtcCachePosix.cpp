#include "os/SysTimeRtc/SysTimeRtcCache.h"

#include <atomic>
#include <ctime>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define RTS_RTC_CYCLE_COUNTER 1
#endif

namespace rts::rtc {

namespace {

constexpr RTS_UI64 kNsPerMs = 1000000u;

RTS_UI64 ClockNs(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return (RTS_UI64)ts.tv_sec * 1000000000u + (RTS_UI64)ts.tv_nsec;
}

std::atomic<RTS_UI32> g_setCount{0};

#ifdef RTS_RTC_CYCLE_COUNTER

// The millisecond a thread read last, and the counter values that lie inside
// it for sure: from the count taken after the read up to the next
// millisecond's start, less a margin for the rate's error and for a count
// taken a little out of order.
struct Window {
    RTS_UI64 from = 0;
    RTS_UI64 span = 0; // 0: read in full
    RTS_UI64 ms = 0;
    RTS_UI32 setCount = 0;
};
thread_local Window t_window;

// Counts per millisecond, 0 while unknown. Taken against the monotonic clock,
// which no one sets, from the first full read and one at least kCalibrateNs
// later; only a counter that runs at one rate in every power state and on
// every processor is used.
std::atomic<RTS_UI64> g_perMs{0};
constexpr RTS_UI64 kCalibrateNs = 20 * kNsPerMs;
constexpr RTS_UI64 kMarginNs = 20000;
// Two counts around a clock read that lie further apart than this (10 us at
// 10 GHz) had something between them, a preemption: the sample is not used.
constexpr RTS_UI64 kTightCounts = 100000;

bool InvariantCounter()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u)
        return false;
    __get_cpuid(0x80000007u, &a, &b, &c, &d);
    return (d & (1u << 8)) != 0;
}

struct Sample {
    RTS_UI64 count = 0;
    RTS_UI64 ns = 0;
};

// The monotonic time and the count at it; false when the read was not tight.
bool Take(Sample* pSample)
{
    const RTS_UI64 c0 = __rdtsc();
    pSample->ns = ClockNs(CLOCK_MONOTONIC);
    const RTS_UI64 c1 = __rdtsc();
    pSample->count = c0 + (c1 - c0) / 2;
    return c1 >= c0 && c1 - c0 < kTightCounts;
}

std::mutex g_calibrateLock;
bool g_haveFirst = false; // with g_calibrateLock
Sample g_first;

RTS_UI64 PerMs()
{
    RTS_UI64 perMs = g_perMs.load(std::memory_order_relaxed);
    if (perMs != 0)
        return perMs;
    static const bool s_usable = InvariantCounter();
    if (!s_usable)
        return 0;
    // Only in the first few milliseconds of the process: a lock is fine here.
    std::lock_guard<std::mutex> g(g_calibrateLock);
    Sample now;
    if (!Take(&now))
        return 0;
    if (!g_haveFirst) {
        g_first = now;
        g_haveFirst = true;
        return 0;
    }
    if (now.ns < g_first.ns + kCalibrateNs || now.count <= g_first.count)
        return 0;
    perMs = (RTS_UI64)((unsigned __int128)(now.count - g_first.count) * kNsPerMs / (now.ns - g_first.ns));
    g_perMs.store(perMs, std::memory_order_relaxed);
    return perMs;
}

RTS_UI64 ReadInFull(Window& w, RTS_UI64 before)
{
    const RTS_UI32 setCount = g_setCount.load(std::memory_order_acquire);
    const RTS_UI64 ns = ClockNs(CLOCK_REALTIME);
    const RTS_UI64 after = __rdtsc();
    const RTS_UI64 ms = ns / kNsPerMs;
    w.ms = ms;
    w.setCount = setCount;
    w.span = 0;
    const RTS_UI64 perMs = PerMs();
    const RTS_UI64 left = kNsPerMs - ns % kNsPerMs; // to the next millisecond
    if (perMs != 0 && after >= before && left > kMarginNs) {
        const RTS_UI64 end = before + (RTS_UI64)((unsigned __int128)(left - kMarginNs) * perMs / kNsPerMs);
        if (end > after) {
            w.from = after;
            w.span = end - after;
        }
    }
    return ms;
}

#endif

} // namespace

RTS_UI64 HighResMsNow()
{
#ifdef RTS_RTC_CYCLE_COUNTER
    Window& w = t_window;
    const RTS_UI64 now = __rdtsc();
    // Unsigned: a count before the window (another processor's) reads in full too.
    if (now - w.from < w.span && w.setCount == g_setCount.load(std::memory_order_relaxed))
        return w.ms;
    return ReadInFull(w, now);
#else
    return ClockNs(CLOCK_REALTIME) / kNsPerMs;
#endif
}

void ClockWasSet() { g_setCount.fetch_add(1, std::memory_order_release); }

} // namespace rts::rtc
