// The calendar clock for a caller that reads it many times a millisecond (the
// log's time stamps): the value of SysTimeRtcHighResGet, with the full read
// only once per millisecond and thread. For use inside the kit, not exported.
#pragma once

#include "os/SysTimeRtc/SysTimeRtcItf.h"

namespace rts::rtc {

// UTC milliseconds since 1970, as SysTimeRtcHighResGet gives them now. Within
// a millisecond the thread has already read, the answer comes from the
// processor's cycle counter; a clock set through SysTimeRtcHighResSet is seen
// at the next call, a clock set by another process within that millisecond.
RTS_UI64 HighResMsNow();

// What SysTimeRtcHighResSet calls after it set the clock: every thread reads
// it in full at its next call.
void ClockWasSet();

} // namespace rts::rtc
