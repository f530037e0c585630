// What the driver's portable and POSIX files share.
#pragma once

#include "os/SysSocket/SysSocketItf.h"

namespace rts::blkdrvtcp {

// A wake-up the task's select sees as a readable socket.
bool WakeCreate();
void WakeDestroy();
void WakeSignal();
void WakeDrain();
RTS_SOCKET_HANDLE WakeHandle();

// State of a non-blocking connect: 0 still pending, 1 connected, -1 failed
// (on this system a failed connect shows as writable with a pending error).
int ConnectState(RTS_SOCKET_HANDLE hSocket);

} // namespace rts::blkdrvtcp
