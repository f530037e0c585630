// Clocks: the wrapping 32-bit millisecond tick every time-out is measured with
// (compare by unsigned difference now - start, never by order), and
// microsecond and nanosecond ticks. All are monotonic and independent of the
// calendar clock.
// Thread rules: any thread.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

RTS_API RTS_UI32 SysTimeGetMs(void);
// The age of `then` at `now` on the millisecond tick, across its wrap. A `then` later than `now`
// is no age: another thread may stamp a record between a caller's clock read and its look at
// that record, and the plain difference would make the fresh record look 49 days old.
inline RTS_UI32 SysTimeAgeMs(RTS_UI32 now, RTS_UI32 then)
{
    const RTS_I32 d = (RTS_I32)(now - then);
    return d > 0 ? (RTS_UI32)d : 0;
}
// ERR_OK, ERR_PARAMETER for a null pointer.
RTS_API RTS_RESULT SysTimeGetUs(RTS_UI64* pUs);
RTS_API RTS_RESULT SysTimeGetNs(RTS_UI64* pNs);

// Test hooks for the millisecond tick only (microseconds and nanoseconds keep
// the real clock). A source replaces the clock (null restores it), so a test
// can tick time by hand; the offset is added to whatever the tick reads, so a
// test can run the live clock across the 2^32 wrap. Meant for tests; any thread.
typedef RTS_UI32 (*PF_SysTimeMsSource)(void);
RTS_API void SysTimeSetMsSource(PF_SysTimeMsSource pfSource);
RTS_API void SysTimeSetMsOffset(RTS_UI32 ulOffset);


// The component entry (component manager thread).
RTS_EXPORT RTS_RESULT SysTime__Entry(CmpEntryInfo* pInfo);
