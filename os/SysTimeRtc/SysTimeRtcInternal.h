// Calendar arithmetic shared by the two files of SysTimeRtc.
#pragma once

#include "os/SysTimeRtc/SysTimeRtcItf.h"

// Milliseconds since 1970 to a date (weekday and day of year filled in); false
// beyond year 30827.
bool SysTimeRtcMsToDate_(RTS_UI64 ullMs, SysTimeRtcDate* pDate);
// A valid date from 1970 on to milliseconds since 1970; false when invalid.
bool SysTimeRtcDateToMs_(const SysTimeRtcDate* pDate, RTS_UI64* pullMs);
