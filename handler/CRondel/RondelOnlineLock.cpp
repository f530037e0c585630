#include "handler/CRondel/RondelOnlineLock.h"

#include "os/SysTime/SysTimeItf.h"

namespace rts {

namespace {

// A short spin before a waiter sleeps: a holder that lets go within a few
// microseconds hands over without an OS wake-up.
constexpr int kSpinTries = 64;

RTS_UI64 NowUs()
{
    RTS_UI64 us = 0;
    SysTimeGetUs(&us);
    return us;
}

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

RondelOnlineLock::RondelOnlineLock() : hWake_(SysEventCreate(nullptr, nullptr)) {}

RondelOnlineLock::~RondelOnlineLock()
{
    if (hWake_ != RTS_INVALID_HANDLE)
        SysEventDelete(hWake_);
    hWake_ = RTS_INVALID_HANDLE;
}

RTS_UINTPTR RondelOnlineLock::Self()
{
    // The address of a thread-local byte: unique among the living threads, never 0.
    static thread_local char tag;
    return reinterpret_cast<RTS_UINTPTR>(&tag);
}

bool RondelOnlineLock::TryTake(RTS_UINTPTR self)
{
    RTS_UINTPTR expected = 0;
    if (owner_.compare_exchange_strong(expected, self, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        depth_ = 1;
        return true;
    }
    return false;
}

RTS_RESULT RondelOnlineLock::Enter(RTS_UI32 ulTimeoutMs, const std::atomic<bool>* pbExit, RTS_UI32 ulExitPollMs)
{
    if (!Valid())
        return ERR_FAILED;
    if (ulTimeoutMs == 0)
        return ERR_TIMEOUT;
    const RTS_UINTPTR self = Self();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return ERR_OK;
    }
    if (TryTake(self))
        return ERR_OK;
    for (int i = 0; i < kSpinTries; ++i) {
        CpuRelax();
        if (owner_.load(std::memory_order_relaxed) == 0 && TryTake(self))
            return ERR_OK;
    }

    const RTS_UI64 startUs = NowUs();
    const RTS_UI64 limitUs = (RTS_UI64)ulTimeoutMs * 1000u;
    if (ulExitPollMs == 0)
        ulExitPollMs = 1;
    // Counted before the last try: a Leave that clears the owner after this
    // increment sees the waiter and sets the event (both sides seq_cst).
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    RTS_RESULT result = ERR_TIMEOUT;
    for (;;) {
        if (TryTake(self)) {
            result = ERR_OK;
            break;
        }
        if (pbExit != nullptr && pbExit->load(std::memory_order_acquire)) {
            result = ERR_FAILED;
            break;
        }
        RTS_UI32 sliceMs = SYSEVENT_WAIT_INFINITE;
        if (ulTimeoutMs != kInfinite) {
            const RTS_UI64 spentUs = NowUs() - startUs;
            if (spentUs >= limitUs)
                break;
            sliceMs = (RTS_UI32)((limitUs - spentUs + 999u) / 1000u);
        }
        if (pbExit != nullptr && sliceMs > ulExitPollMs)
            sliceMs = ulExitPollMs;
        // A signal consumed here is followed by a try above, so no hand-over is lost.
        SysEventWait(hWake_, sliceMs);
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

RTS_RESULT RondelOnlineLock::Leave()
{
    if (!Valid() || owner_.load(std::memory_order_relaxed) != Self())
        return ERR_FAILED;
    if (--depth_ > 0)
        return ERR_OK;
    owner_.store(0, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) > 0)
        SysEventSet(hWake_);
    return ERR_OK;
}

bool RondelOnlineLock::HeldByCaller() const
{
    return owner_.load(std::memory_order_relaxed) == Self();
}

RTS_UI32 RondelOnlineLock::Depth() const
{
    return HeldByCaller() ? depth_ : 0;
}

} // namespace rts
