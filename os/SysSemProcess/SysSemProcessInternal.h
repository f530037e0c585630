// What SysEvent needs of SysSemProcess: closing a process-lock handle.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

// Closes a handle tagged SYS_KIND_PROCESS_LOCK.
RTS_RESULT SysSemProcessClose_(RTS_HANDLE hSem);
