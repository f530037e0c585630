// State shared by the component manager's own files only.
#pragma once

#include "runtime/CmpStd/CmpNoThrow.h"
#include "runtime/CmpStd/CmpScopeLock.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CM/CMItf.h"

// How the services handed to every component's entry answer a throw; their
// export rows point at the same barriers.
RTS_ON_THROW(CMCreateInstance, Value)
RTS_ON_THROW(CMRegisterClass, Handle)

namespace rts::cm {

// Handle of the component pool (RTS_INVALID_HANDLE while there is no list).
RTS_HANDLE ComponentPool();
// Whether the handle is a record on the component list (compared by address,
// never read); handles from application code are checked with this first.
bool IsListed(RTS_HANDLE hCmp);
// [ComponentManager] OverloadableFunctions as last read.
bool Overloadable();

// The state rule of every hook dispatch: states 2, 4 and 5 receive hooks,
// CH_COMM_CYCLE only state 5.
inline bool ReceivesHook(const CmpRecord* r, RTS_UI32 ulHook)
{
    if (r->pfHookFunction == nullptr)
        return false;
    if (ulHook == CH_COMM_CYCLE)
        return r->usState == CMP_STATE_RUNNING;
    return r->usState == CMP_STATE_LOADED || r->usState == CMP_STATE_ENTRY_DONE || r->usState == CMP_STATE_RUNNING;
}

// Sends one hook to one component. No C++ exception thrown by a component's
// hook leaves the dispatcher: it answers ERR_NO_MEMORY or ERR_EXCEPTION.
inline RTS_RESULT SendHook(CmpRecord* r, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    return rts::NoThrow([&] { return r->pfHookFunction(ulHook, ulParam1, ulParam2); });
}

// Selection by flags: every bit of the mask, or either bit for 0x300.
inline bool HasMask(const CmpRecord* r, RTS_UI16 usMask)
{
    if (usMask == (CMP_FLAG_ADDED | CMP_FLAG_NOT_ADDED))
        return (r->usFlags & usMask) != 0;
    return (r->usFlags & usMask) == usMask;
}

// Holds a registry pool's lock for one scope, when the pool has one.
using ListGuard = CmpScopeLock<MemPoolLock, MemPoolUnlock>;

// Walks the component list under a pool reference: a component removed
// meanwhile (another thread unloading a driver) is only marked and its block
// stays valid until the last walker has left. The list lock is held only for
// each step, never while a hook or an export callback runs.
class ListRef {
  public:
    ListRef();
    ~ListRef();
    ListRef(const ListRef&) = delete;
    ListRef& operator=(const ListRef&) = delete;
    RTS_HANDLE Pool() const { return m_hPool; }

  private:
    RTS_HANDLE m_hPool;
};

// The name index of the lookup is rebuilt after this: called whenever a
// component gets its export callback or leaves the list.
void NoteExportsChanged();

} // namespace rts::cm
