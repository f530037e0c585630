// Runs the communication cycle by hand: one CH_COMM_CYCLE through the
// component manager's dispatcher, exactly as the idle task sends it. Use it
// where no idle task runs (the components brought up by the test itself), so
// that one thread drives the cycle; with a fake clock a test reads "advance
// the clock, run one cycle, check what was sent".
#pragma once

#include "runtime/CM/CMItf.h"

namespace rts::test {

// The dispatcher's result for the cycle.
inline RTS_RESULT RunCommCycle(RTS_UINTPTR ulParam1 = 0, RTS_UINTPTR ulParam2 = 0)
{
    return CMCallHook(CH_COMM_CYCLE, ulParam1, ulParam2, 0);
}

// Several cycles in a row; stops at the first one that does not answer ERR_OK.
inline RTS_RESULT RunCommCycles(int n)
{
    for (int i = 0; i < n; ++i) {
        RTS_RESULT r = RunCommCycle();
        if (r != ERR_OK)
            return r;
    }
    return ERR_OK;
}

} // namespace rts::test
