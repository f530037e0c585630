// The handler's long fixed waits and the test hook that shortens them: the
// time between two reconnect attempts (the configuration's reconnect time,
// at least 1000 ms), the keep-alive cycle (7000 ms) and the base of a
// handler task's exit time-out (5000 ms for the reconnect task, 8000 ms for
// the keep-alive task). A value set here replaces the configured or built-in
// one for every handler of the process; 0 restores it.
//
// Thread rules: any thread; each value is read once per use.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

#define RONDEL_RECONNECT_EXIT_BASE_MS 5000u
#define RONDEL_KEEPALIVE_EXIT_BASE_MS 8000u
#define RONDEL_KEEPALIVE_CYCLE_MS 7000u

// Test hook: reconnect interval, keep-alive cycle and exit base in ms (0: the usual value).
void RondelSetWaits(RTS_UI32 ulReconnectMs, RTS_UI32 ulKeepAliveMs, RTS_UI32 ulExitBaseMs);
// The value in force: the hook's when set, else the one given.
RTS_UI32 RondelReconnectWait(RTS_UI32 ulConfigured);
RTS_UI32 RondelKeepAliveWait(RTS_UI32 ulConfigured);
RTS_UI32 RondelExitBase(RTS_UI32 ulBase);
