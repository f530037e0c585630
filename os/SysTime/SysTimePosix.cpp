/*
 * Derives all three ticks from one monotonic nanosecond reading by division. Only the millisecond
 * tick consults the shared state, which the two setters change atomically while other threads read
 * it.
 */
#include <ctime>

#include "os/SysTime/SysTimeItf.h"

namespace {

struct TimeState {
    PF_SysTimeMsSource pfSource; // null: the monotonic clock
    RTS_UI32 ulOffset;
};

TimeState& State()
{
    static TimeState s{nullptr, 0};
    return s;
}

RTS_UI64 MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (RTS_UI64)ts.tv_sec * 1000000000ull + (RTS_UI64)ts.tv_nsec;
}

} // namespace

RTS_UI32 SysTimeGetMs(void)
{
    TimeState& s = State();
    // Pairs with the release store in SysTimeSetMsSource, so data prepared before a source was
    // installed is visible when it runs.
    PF_SysTimeMsSource src = __atomic_load_n(&s.pfSource, __ATOMIC_ACQUIRE);
    // The cast keeps the low 32 bits, hence the wrap after about 49.7 days.
    RTS_UI32 ms = src != nullptr ? src() : (RTS_UI32)(MonotonicNs() / 1000000ull);
    return ms + __atomic_load_n(&s.ulOffset, __ATOMIC_RELAXED);
}

RTS_RESULT SysTimeGetUs(RTS_UI64* pUs)
{
    if (pUs == nullptr)
        return ERR_PARAMETER;
    *pUs = MonotonicNs() / 1000ull;
    return ERR_OK;
}

RTS_RESULT SysTimeGetNs(RTS_UI64* pNs)
{
    if (pNs == nullptr)
        return ERR_PARAMETER;
    *pNs = MonotonicNs();
    return ERR_OK;
}

void SysTimeSetMsSource(PF_SysTimeMsSource pfSource) { __atomic_store_n(&State().pfSource, pfSource, __ATOMIC_RELEASE); }

void SysTimeSetMsOffset(RTS_UI32 ulOffset) { __atomic_store_n(&State().ulOffset, ulOffset, __ATOMIC_RELAXED); }
