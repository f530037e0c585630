// A ranked lock for process-wide state (a static record or a global).
//
// An RtsLock deletes its SysSem when it is destroyed, so a static one would go
// with the statics at exit while a task that is still ending, or another
// static's destructor, may take it. This one makes its RtsLock on first use
// and never destroys it: it is constant-initialised and trivially destructible,
// so it can be used before the file's own statics are constructed and after
// they are gone.
//
// Thread rules: any thread; the first users may race to make the lock, one
// wins and the others drop theirs.
#pragma once

#include <atomic>
#include <new>

#include "os/SysSem/RtsLock.h"

namespace rts {

class RtsStaticLock {
public:
    constexpr RtsStaticLock(RtsLockRank rank, const char* pszName) : rank_(rank), name_(pszName) {}
    RtsStaticLock(const RtsStaticLock&) = delete;
    RtsStaticLock& operator=(const RtsStaticLock&) = delete;

    RtsLock& Get()
    {
        RtsLock* p = p_.load(std::memory_order_acquire);
        if (p != nullptr)
            return *p;
        auto* made = new RtsLock(rank_, name_);
        if (p_.compare_exchange_strong(p, made, std::memory_order_acq_rel))
            return *made;
        delete made;
        return *p;
    }
    operator RtsLock&() { return Get(); }

private:
    std::atomic<RtsLock*> p_{nullptr};
    const RtsLockRank rank_;
    const char* const name_;
};

} // namespace rts
