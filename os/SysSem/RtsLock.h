// Locks that carry the rank of their layer, and the order check over them.
//
// The lock rule of the system: a thread that holds a lock never takes one of a
// higher rank (the order of the layers, see the enum), which is what "never hold a lock across a call up or a user
// callback" comes to. A ranked lock is a SysSem with a rank; SysSemEnter
// checks the rule for it in debug and sanitizer builds (and wherever a test
// switches the check on) and ends the process with a report naming both
// locks. Entering a lock the thread already holds is always allowed; a try
// never blocks and is only recorded. Unranked SysSems are not checked.
//
// Thread rules: any thread; the held locks are kept per thread.
#pragma once

#include "os/SysSem/SysSemItf.h"

// The ranks, lowest first. Beside the layers, one rank sits between the
// runtime and the rest of comm: the communication drivers (block drivers and
// the gateway comm drivers). Their locks are taken under the lock of their
// user (a block driver's send callback runs under the router's lock, a gateway
// comm driver is called under the gateway client's), so a driver's lock ranks
// below comm, and a driver that calls up while holding its own lock is caught.
//   os < runtime < comm driver < comm < security < plccom < handler < connector < driver
typedef enum {
    RTS_RANK_NONE = 0,
    RTS_RANK_OS = 1,
    RTS_RANK_RUNTIME = 2,
    RTS_RANK_COMM_DRIVER = 3, // block drivers and gateway comm drivers
    RTS_RANK_COMM = 4,        // router, channels, name service, gateway client, every other comm lock
    RTS_RANK_SECURITY = 5,
    RTS_RANK_PLCCOM = 6,
    RTS_RANK_HANDLER = 7,
    RTS_RANK_CONNECTOR = 8,
    RTS_RANK_DRIVER = 9,
    RTS_RANK_LAST = RTS_RANK_DRIVER
} RtsLockRank;

// Gives a lock made by SysSemCreate its rank and a name for the report (the
// text is not copied: a literal). ERR_PARAMETER for a bad handle or rank.
RTS_RESULT SysSemSetRank(RTS_HANDLE hSem, RtsLockRank rank, const char* pszName);
// Switches the order check on or off for the whole process (tests); it is on
// from the start in debug and sanitizer builds.
void SysSemSetOrderCheck(int bOn);
int SysSemGetOrderCheck(void);

namespace rts {

// A recursive lock of one layer; the object owns its SysSem.
class RtsLock {
public:
    RtsLock(RtsLockRank rank, const char* pszName)
    {
        h_ = SysSemCreate(nullptr);
        SysSemSetRank(h_, rank, pszName);
    }
    ~RtsLock() { SysSemDelete(h_); }
    RtsLock(const RtsLock&) = delete;
    RtsLock& operator=(const RtsLock&) = delete;

    RTS_RESULT Enter() { return SysSemEnter(h_); }
    RTS_RESULT Leave() { return SysSemLeave(h_); }
    RTS_RESULT Try() { return SysSemTry(h_); }
    RTS_HANDLE Handle() const { return h_; }

private:
    RTS_HANDLE h_;
};

// Holds a ranked lock for one scope (CmpScopeLock does the same for a bare
// SysSem handle).
class RtsLockGuard {
public:
    explicit RtsLockGuard(RtsLock& lock) : lock_(lock) { lock_.Enter(); }
    ~RtsLockGuard() { lock_.Leave(); }
    RtsLockGuard(const RtsLockGuard&) = delete;
    RtsLockGuard& operator=(const RtsLockGuard&) = delete;

private:
    RtsLock& lock_;
};

} // namespace rts
