// Calendar time: UTC seconds and milliseconds since 1970-01-01 00:00:00 UTC,
// broken-down dates, local time under the system's time-zone rules, the
// time-zone record and ISO 8601 texts. Independent of the millisecond tick.
// Thread rules: any thread; no state of its own beyond the test seam.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

// Broken-down date; weekday 1 Monday .. 7 Sunday, day of year 1 for January 1.
typedef struct {
    RTS_UI16 wYear;
    RTS_UI16 wMonth;
    RTS_UI16 wDay;
    RTS_UI16 wHour;
    RTS_UI16 wMinute;
    RTS_UI16 wSecond;
    RTS_UI16 wMilliseconds;
    RTS_UI16 wDayOfWeek;
    RTS_UI16 wYday;
} SysTimeRtcDate;

// Biases in minutes: local time = UTC - iBias - the bias of the season in force.
// The two start fields are the UTC instants (seconds since 1970) at which
// standard and daylight time begin in the current year, 0 when there is none.
typedef struct {
    RTS_UI32 ulStandardDate;
    RTS_UI32 ulDaylightDate;
    char szStandardName[33];
    char szDaylightName[33];
    RTS_I16 iBias;
    RTS_I16 iStandardBias;
    RTS_I16 iDaylightBias;
} SysTimeRtcTimezone;

// Current UTC seconds; ERR_FAILED when the time does not fit.
RTS_API RTS_UI32 SysTimeRtcGet(RTS_RESULT* pResult);
// Sets the system clock: ERR_NOT_PERMITTED without the privilege, ERR_FAILED on
// other failures.
RTS_API RTS_RESULT SysTimeRtcSet(RTS_UI32 ulDateUtc);
RTS_API RTS_RESULT SysTimeRtcHighResGet(RTS_UI64* pullUtcMs);
RTS_API RTS_RESULT SysTimeRtcHighResSet(RTS_UI64* pullUtcMs);
// Actions 0 and 1 store 1; ERR_PARAMETER for others or null.
RTS_API RTS_RESULT SysTimeRtcControl(RTS_I32 iAction, RTS_UI32* pulParam);

// UTC conversions; ERR_PARAMETER for null pointers or (to seconds or
// milliseconds) a date out of range; ERR_FAILED for a value beyond the
// calendar's range.
RTS_API RTS_RESULT SysTimeRtcConvertUtcToDate(RTS_UI32 ulDateUtc, SysTimeRtcDate* pDate);
RTS_API RTS_RESULT SysTimeRtcConvertDateToUtc(const SysTimeRtcDate* pDate, RTS_UI32* pulDateUtc);
RTS_API RTS_RESULT SysTimeRtcConvertHighResToDate(const RTS_UI64* pullUtcMs, SysTimeRtcDate* pDate);
RTS_API RTS_RESULT SysTimeRtcConvertDateToHighRes(const SysTimeRtcDate* pDate, RTS_UI64* pullUtcMs);

// Local time under the current time-zone rules; 0 stays 0. A local time that
// occurs twice (clocks set back) gives the earlier instant; one that never
// occurs (clocks set forward) is read with the offset in force before the change.
RTS_API RTS_RESULT SysTimeRtcConvertUtcToLocal(RTS_UI32 ulUtc, RTS_UI32* pulLocal);
RTS_API RTS_RESULT SysTimeRtcConvertLocalToUtc(RTS_UI32 ulLocal, RTS_UI32* pulUtc);
// The date is filled in even when a step fails; the first failure is returned.
RTS_API RTS_RESULT SysTimeRtcConvertHighResToLocal(const RTS_UI64* pullUtcMs, SysTimeRtcDate* pDate);
RTS_API RTS_RESULT SysTimeRtcConvertLocalToHighRes(const SysTimeRtcDate* pDate, RTS_UI64* pullUtcMs);

RTS_API RTS_RESULT SysTimeRtcGetTimezone(SysTimeRtcTimezone* pTimezone);
// The time zone cannot be changed from a process here: ERR_FAILED
// (ERR_PARAMETER for null).
RTS_API RTS_RESULT SysTimeRtcSetTimezone(const SysTimeRtcTimezone* pTimezone);

// "2024-05-06T07:08:09.045-0530": milliseconds only when nonzero, "Z" for
// offset 0. Cut to the buffer and always terminated:
// ERR_BUFFER_TOO_SMALL when cut, ERR_PARAMETER for a null buffer or size 0.
RTS_API RTS_RESULT SysTimeRtcConvertDateToISO8601(const SysTimeRtcDate* pDate, char* pszBuffer, RTS_SIZE ulSize,
                                                  RTS_I32 iOffsetMinutes);

// Test seam: the function that finally sets the system clock (UTC ms); returns
// 0 or an errno value. Null restores the real one. Tests install a fake so
// that they never change the machine's clock.
typedef int (*PF_SysTimeRtcSetOsClock)(RTS_UI64 ullUtcMs);
RTS_API void SysTimeRtcSetOsClockHook(PF_SysTimeRtcSetOsClock pfSet);


// The component entry (component manager thread).
RTS_EXPORT RTS_RESULT SysTimeRtc__Entry(CmpEntryInfo* pInfo);
