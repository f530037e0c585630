// State shared by the component manager's own files only.
#pragma once

#include "runtime/CM/CM.h"

namespace rts::cm {

// Handle of the component pool (RTS_INVALID_HANDLE while there is no list).
RTS_HANDLE ComponentPool();
// [ComponentManager] OverloadableFunctions as last read.
bool Overloadable();

// Holds a registry pool's lock for one scope, when the pool has one.
class ListGuard {
  public:
    explicit ListGuard(RTS_HANDLE hPool);
    ~ListGuard();
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;

  private:
    RTS_HANDLE m_hPool;
    bool m_bLocked;
};

} // namespace rts::cm
