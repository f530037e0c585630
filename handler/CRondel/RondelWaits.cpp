/*
 * Holds three process-wide overrides in atomics; each getter returns its override, or its argument
 * while that is 0. They guard no other data, so relaxed order is enough, and a reader may see one
 * new value beside an old one.
 */
#include "handler/CRondel/RondelWaits.h"

#include <atomic>

namespace {

std::atomic<RTS_UI32> s_reconnectMs{0};
std::atomic<RTS_UI32> s_keepAliveMs{0};
std::atomic<RTS_UI32> s_exitBaseMs{0};

RTS_UI32 Pick(const std::atomic<RTS_UI32>& hook, RTS_UI32 ulUsual)
{
    // Loaded once, so the value tested is the value returned.
    const RTS_UI32 v = hook.load(std::memory_order_relaxed);
    return v != 0 ? v : ulUsual;
}

} // namespace

void RondelSetWaits(RTS_UI32 ulReconnectMs, RTS_UI32 ulKeepAliveMs, RTS_UI32 ulExitBaseMs)
{
    s_reconnectMs.store(ulReconnectMs, std::memory_order_relaxed);
    s_keepAliveMs.store(ulKeepAliveMs, std::memory_order_relaxed);
    s_exitBaseMs.store(ulExitBaseMs, std::memory_order_relaxed);
}

RTS_UI32 RondelReconnectWait(RTS_UI32 ulConfigured)
{
    // -1 (no reconnect task) stays what it is.
    return ulConfigured == 0xFFFFFFFFu ? ulConfigured : Pick(s_reconnectMs, ulConfigured);
}

RTS_UI32 RondelKeepAliveWait(RTS_UI32 ulConfigured) { return Pick(s_keepAliveMs, ulConfigured); }

RTS_UI32 RondelExitBase(RTS_UI32 ulBase) { return Pick(s_exitBaseMs, ulBase); }
