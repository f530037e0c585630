// Clocks: the wrapping 32-bit millisecond tick every time-out is measured with
// (compare by unsigned difference now - start), and microsecond and nanosecond ticks.
// Thread rules: any thread.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

RTS_API RTS_UI32 SysTimeGetMs(void);
RTS_API RTS_RESULT SysTimeGetUs(RTS_UI64* pUs);
RTS_API RTS_RESULT SysTimeGetNs(RTS_UI64* pNs);
