// The online-access lock of one controller connection: recursive, held
// across a whole service exchange, with a timed wait that takes the lock as
// soon as its holder lets it go (no polling), and a wait that a task's exit
// request ends.
//
// The ownership is one atomic word (the owning thread's tag) and a nesting
// count kept by the owner; a waiter sleeps on an auto-reset SysEvent that the
// last Leave sets while someone waits. The uncontended Enter and Leave touch
// no OS object.
//
// Ranks: the lock is not a ranked SysSem and takes part in no order check.
// It is held while the handler calls the transport (and below it comm and
// security take their own short locks) and while the handler's callbacks run
// on the thread that changed the state, where the connector takes its own
// locks; the lock order inside one handler is written beside CRondel's
// members: connect lock, online-access lock, cyclic-list table lock, a list's
// lock.
//
// Time-outs are measured on the microsecond tick, which the fake millisecond
// clock of the tests does not move, so a timed wait stays a real wait.
//
// Thread rules: any thread; Leave only on the thread that entered.
#pragma once

#include <atomic>

#include "os/SysEvent/SysEventItf.h"

namespace rts {

class RondelOnlineLock {
public:
    static constexpr RTS_UI32 kInfinite = 0xFFFFFFFFu;

    RondelOnlineLock();
    ~RondelOnlineLock();
    RondelOnlineLock(const RondelOnlineLock&) = delete;
    RondelOnlineLock& operator=(const RondelOnlineLock&) = delete;

    // False when the OS gave no event; every call then fails.
    bool Valid() const { return hWake_ != RTS_INVALID_HANDLE; }

    // ERR_OK entered (also again by the owner); ERR_TIMEOUT when the lock was
    // not free within ulTimeoutMs (0 fails at once without trying it, kInfinite
    // waits without limit); ERR_FAILED when *pbExit became true while waiting
    // (looked at every ulExitPollMs) or the lock is not valid.
    RTS_RESULT Enter(RTS_UI32 ulTimeoutMs, const std::atomic<bool>* pbExit = nullptr, RTS_UI32 ulExitPollMs = 50);
    // ERR_OK; ERR_FAILED when the calling thread does not hold the lock.
    RTS_RESULT Leave();

    // Whether the calling thread holds the lock, and how deep (0 when not).
    bool HeldByCaller() const;
    RTS_UI32 Depth() const;
    // Whether any thread holds it (a snapshot).
    bool Held() const { return owner_.load(std::memory_order_acquire) != 0; }
    // How many threads wait in Enter now (a snapshot; tests).
    RTS_I32 Waiters() const { return waiters_.load(std::memory_order_acquire); }

private:
    static RTS_UINTPTR Self();
    bool TryTake(RTS_UINTPTR self);

    std::atomic<RTS_UINTPTR> owner_{0};
    RTS_UI32 depth_ = 0; // written by the owner only
    std::atomic<RTS_I32> waiters_{0};
    RTS_HANDLE hWake_;
};

} // namespace rts
