// A task body that does nothing until it is told to exit: the task an exit
// test or benchmark waits for.
#pragma once

#include "os/SysTask/SysTaskItf.h"

namespace rts::test {

inline RTS_RESULT TaskUntilExit(SysTaskRunInfo* p)
{
    SysTaskEnter(p->hTask);
    while (!p->bExit)
        SysTaskSuspend(p->hTask); // woken by the exit request
    SysTaskLeave(p->hTask);
    return SysTaskEnd(p->hTask, 0);
}

} // namespace rts::test
