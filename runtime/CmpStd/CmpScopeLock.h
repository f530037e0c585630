// A lock held for one scope. Entered when made (for a valid handle, and only
// when asked), left when the scope ends, and only if the enter succeeded, so a
// failed enter never becomes a leave of a lock this thread does not hold. Not
// copyable: one leave for one enter.
// Thread rules: one object on one thread.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"
#include "runtime/CmpStd/CmpStd.h"

namespace rts {

template <RTS_RESULT (*Enter)(RTS_HANDLE), RTS_RESULT (*Leave)(RTS_HANDLE)>
class CmpScopeLock {
  public:
    explicit CmpScopeLock(RTS_HANDLE h, bool bLock = true)
        : m_h(h), m_bHeld(bLock && h != RTS_INVALID_HANDLE && Enter(h) == ERR_OK)
    {
    }
    ~CmpScopeLock()
    {
        if (m_bHeld)
            Leave(m_h);
    }
    CmpScopeLock(const CmpScopeLock&) = delete;
    CmpScopeLock& operator=(const CmpScopeLock&) = delete;

    bool Held() const { return m_bHeld; }

  private:
    RTS_HANDLE m_h;
    bool m_bHeld;
};

} // namespace rts
