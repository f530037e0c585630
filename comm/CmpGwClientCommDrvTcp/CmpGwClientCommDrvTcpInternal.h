// What the driver's portable and POSIX files share.
#pragma once

#include "os/SysSocket/SysSocketItf.h"

namespace rts::gwtcp {

// The task's wake-up: a handle its select sees as readable once signalled.
bool WakeCreate();
void WakeDestroy();
void WakeSignal();
void WakeDrain();
RTS_SOCKET_HANDLE WakeHandle();

} // namespace rts::gwtcp
