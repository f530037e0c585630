/*
 * Converts between UTC counts since 1970, calendar records and ISO 8601 text. Two helpers,
 * SysTimeRtcMsToDate_ and SysTimeRtcDateToMs_, do the calendar work in milliseconds; the exported
 * functions around them check pointers and the range of 32-bit seconds. Local time goes through
 * conversions that know whole seconds only, so the milliseconds are carried past them and put back
 * at the end. The export table at the end gives the functions their lower-case names, one of which
 * leads to a wrapper with a check of its own.
 */
#include "os/SysTimeRtc/SysTimeRtcItf.h"

#include <cstdio>
#include <cstdlib>

#include "os/SysTimeRtc/SysTimeRtcInternal.h"
#include "runtime/CM/CmpEntryKit.h"

namespace {

constexpr RTS_I64 kMaxYear = 30827; // the last year the calendar record covers
// Days before each month of a common year; the leap day is added where the table is used.
constexpr RTS_UI16 kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool IsLeap(RTS_I64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

RTS_UI32 DaysInMonth(RTS_I64 y, RTS_UI32 m)
{
    static const RTS_UI8 d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29u : d[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
RTS_I64 DaysFromCivil(RTS_I64 y, RTS_UI32 m, RTS_UI32 d)
{
    // The year is counted from March, which puts the leap day at its very end; January and
    // February therefore belong to the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down to their
    // 400-year era.
    RTS_I64 era = (y >= 0 ? y : y - 399) / 400;
    RTS_I64 yoe = y - era * 400;
    // With March as month 0, (153 * month + 2) / 5 gives the days before it: 0, 31, 61, 92 and so
    // on. 1970-01-01 is month 10 of 1969, day 306.
    RTS_I64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    RTS_I64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the count at 1970-01-01: 4 * 146097 + 135080, which
    // makes that date day 0.
    return era * 146097 + doe - 719468;
}

void CivilFromDays(RTS_I64 z, RTS_I64* py, RTS_UI32* pm, RTS_UI32* pd)
{
    z += 719468;
    RTS_I64 era = (z >= 0 ? z : z - 146096) / 146097;
    RTS_I64 doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era only: 146096 would otherwise give year 400 instead of 399.
    RTS_I64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    RTS_I64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of DaysFromCivil: day 306 gives month 10, which is January, and
    // the year then goes up by one again.
    RTS_I64 mp = (5 * doy + 2) / 153;
    *pd = (RTS_UI32)(doy - (153 * mp + 2) / 5 + 1);
    *pm = (RTS_UI32)(mp < 10 ? mp + 3 : mp - 9);
    *py = yoe + era * 400 + (*pm <= 2);
}

} // namespace

bool SysTimeRtcMsToDate_(RTS_UI64 ullMs, SysTimeRtcDate* pDate)
{
    RTS_UI64 secs = ullMs / 1000;
    RTS_I64 days = (RTS_I64)(secs / 86400);
    RTS_UI32 rest = (RTS_UI32)(secs % 86400);
    RTS_I64 y;
    RTS_UI32 m, d;
    CivilFromDays(days, &y, &m, &d);
    // Checked before the first store, so a refused time leaves the record untouched.
    if (y > kMaxYear)
        return false;
    pDate->wYear = (RTS_UI16)y;
    pDate->wMonth = (RTS_UI16)m;
    pDate->wDay = (RTS_UI16)d;
    pDate->wHour = (RTS_UI16)(rest / 3600);
    pDate->wMinute = (RTS_UI16)(rest / 60 % 60);
    pDate->wSecond = (RTS_UI16)(rest % 60);
    pDate->wMilliseconds = (RTS_UI16)(ullMs % 1000);
    // Day 0 gives 4, so the week runs from Monday as 1 to Sunday as 7.
    pDate->wDayOfWeek = (RTS_UI16)((days + 3) % 7 + 1); // 1970-01-01 was a Thursday
    // Counts from 1: 1 March 2024 is 59 + 1 + 1 = 61.
    pDate->wYday = (RTS_UI16)(kDaysBefore[m - 1] + d + (m > 2 && IsLeap(y) ? 1 : 0));
    return true;
}

bool SysTimeRtcDateToMs_(const SysTimeRtcDate* p, RTS_UI64* pullMs)
{
    // The month must be tested before the day, because DaysInMonth uses it as an index. 29
    // February passes in leap years only, and a second of 60 is refused. The weekday and day of
    // the year are not looked at.
    if (p->wYear < 1970 || p->wYear > kMaxYear || p->wMonth < 1 || p->wMonth > 12 || p->wDay < 1 ||
        p->wDay > DaysInMonth(p->wYear, p->wMonth) || p->wHour > 23 || p->wMinute > 59 || p->wSecond > 59 ||
        p->wMilliseconds > 999)
        return false;
    RTS_I64 days = DaysFromCivil(p->wYear, p->wMonth, p->wDay);
    RTS_I64 secs = days * 86400 + p->wHour * 3600 + p->wMinute * 60 + p->wSecond;
    *pullMs = (RTS_UI64)secs * 1000u + p->wMilliseconds;
    return true;
}

RTS_RESULT SysTimeRtcControl(RTS_I32 iAction, RTS_UI32* pulParam)
{
    if (pulParam == nullptr || (iAction != 0 && iAction != 1))
        return ERR_PARAMETER;
    *pulParam = 1;
    return ERR_OK;
}

RTS_RESULT SysTimeRtcConvertUtcToDate(RTS_UI32 ulDateUtc, SysTimeRtcDate* pDate)
{
    if (pDate == nullptr)
        return ERR_PARAMETER;
    // Widened before the multiplication; in 32 bits the product would wrap after 4294967 seconds,
    // some 49 days into 1970.
    return SysTimeRtcMsToDate_((RTS_UI64)ulDateUtc * 1000u, pDate) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysTimeRtcConvertHighResToDate(const RTS_UI64* pullUtcMs, SysTimeRtcDate* pDate)
{
    if (pullUtcMs == nullptr || pDate == nullptr)
        return ERR_PARAMETER;
    return SysTimeRtcMsToDate_(*pullUtcMs, pDate) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysTimeRtcConvertDateToHighRes(const SysTimeRtcDate* pDate, RTS_UI64* pullUtcMs)
{
    if (pDate == nullptr || pullUtcMs == nullptr)
        return ERR_PARAMETER;
    return SysTimeRtcDateToMs_(pDate, pullUtcMs) ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT SysTimeRtcConvertDateToUtc(const SysTimeRtcDate* pDate, RTS_UI32* pulDateUtc)
{
    if (pDate == nullptr || pulDateUtc == nullptr)
        return ERR_PARAMETER;
    RTS_UI64 ms = 0;
    // The last second that fits is 2106-02-07 06:28:15. Milliseconds are dropped, not rounded.
    if (!SysTimeRtcDateToMs_(pDate, &ms) || ms / 1000 > 0xFFFFFFFFull)
        return ERR_PARAMETER;
    *pulDateUtc = (RTS_UI32)(ms / 1000);
    return ERR_OK;
}

RTS_RESULT SysTimeRtcConvertHighResToLocal(const RTS_UI64* pullUtcMs, SysTimeRtcDate* pDate)
{
    if (pullUtcMs == nullptr || pDate == nullptr)
        return ERR_PARAMETER;
    RTS_UI64 secs = *pullUtcMs / 1000;
    RTS_UI32 local = 0;
    RTS_RESULT r = secs > 0xFFFFFFFFull ? ERR_FAILED : SysTimeRtcConvertUtcToLocal((RTS_UI32)secs, &local);
    // Runs after a failure too: a time beyond 32-bit seconds leaves local at 0, so the record
    // shows 1970-01-01 while the caller gets the first error.
    RTS_RESULT r2 = SysTimeRtcConvertUtcToDate(local, pDate);
    pDate->wMilliseconds = (RTS_UI16)(*pullUtcMs % 1000);
    return r != ERR_OK ? r : r2;
}

RTS_RESULT SysTimeRtcConvertLocalToHighRes(const SysTimeRtcDate* pDate, RTS_UI64* pullUtcMs)
{
    if (pDate == nullptr || pullUtcMs == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 local = 0;
    RTS_RESULT r = SysTimeRtcConvertDateToUtc(pDate, &local);
    // The output is written only once both conversions have succeeded.
    if (r != ERR_OK)
        return r;
    RTS_UI32 utc = 0;
    r = SysTimeRtcConvertLocalToUtc(local, &utc);
    if (r != ERR_OK)
        return r;
    *pullUtcMs = (RTS_UI64)utc * 1000u + pDate->wMilliseconds;
    return ERR_OK;
}

RTS_RESULT SysTimeRtcConvertDateToISO8601(const SysTimeRtcDate* pDate, char* pszBuffer, RTS_SIZE ulSize,
                                          RTS_I32 iOffsetMinutes)
{
    if (pszBuffer == nullptr || ulSize == 0 || pDate == nullptr)
        return ERR_PARAMETER;
    char zone[32] = "Z";
    // The offset is only printed and does not shift the fields, so the date must already be in
    // that zone. The sign comes from the whole offset, since -30 minutes has an hour part of 0: it
    // prints as -0030, and 330 as +0530.
    if (iOffsetMinutes != 0) {
        RTS_I32 hours = iOffsetMinutes / 60;
        RTS_I32 minutes = iOffsetMinutes - 60 * hours;
        snprintf(zone, sizeof(zone), "%c%02d%02d", iOffsetMinutes > 0 ? '+' : '-', std::abs(hours),
                 std::abs(minutes));
    }
    int n;
    if (pDate->wMilliseconds != 0)
        n = snprintf(pszBuffer, ulSize, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", pDate->wYear, pDate->wMonth,
                     pDate->wDay, pDate->wHour, pDate->wMinute, pDate->wSecond, pDate->wMilliseconds, zone);
    else
        n = snprintf(pszBuffer, ulSize, "%04d-%02d-%02dT%02d:%02d:%02d%s", pDate->wYear, pDate->wMonth, pDate->wDay,
                     pDate->wHour, pDate->wMinute, pDate->wSecond, zone);
    // snprintf returns the full length without the terminator, so a length equal to ulSize is
    // already too long. The buffer then holds the cut, terminated text.
    return n < 0 || (RTS_SIZE)n >= ulSize ? ERR_BUFFER_TOO_SMALL : ERR_OK;
}

// ---- lower-case names -------------------------------------------------------
namespace {
// The lower-case form checks the date first: 1970 to 2038 and the field ranges.
RTS_RESULT LcConvertDateToUtc(const SysTimeRtcDate* pDate, RTS_UI32* pulDateUtc)
{
    if (pDate == nullptr || pulDateUtc == nullptr)
        return ERR_PARAMETER;
    // Failing here also sets the output to 0xFFFFFFFF. The day is tested against 31 only, so 30
    // February gets through to SysTimeRtcConvertDateToUtc, which refuses it without touching the
    // output.
    if (pDate->wYear < 1970 || pDate->wYear > 2038 || pDate->wMonth < 1 || pDate->wMonth > 12 || pDate->wDay < 1 ||
        pDate->wDay > 31 || pDate->wHour > 23 || pDate->wMinute > 59 || pDate->wSecond > 59 ||
        pDate->wMilliseconds > 999) {
        *pulDateUtc = 0xFFFFFFFFu;
        return ERR_PARAMETER;
    }
    return SysTimeRtcConvertDateToUtc(pDate, pulDateUtc);
}
} // namespace

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(SysTimeRtcGet, Value)

#define SYSTIMERTC_EXPORTS(BOTH, LC, OWN, C)                                 \
    BOTH(systimertcget, SysTimeRtcGet)                                     \
    BOTH(systimertcset, SysTimeRtcSet)                                     \
    BOTH(systimertchighresget, SysTimeRtcHighResGet)                       \
    BOTH(systimertchighresset, SysTimeRtcHighResSet)                       \
    BOTH(systimertccontrol, SysTimeRtcControl)                             \
    BOTH(systimertcgettimezone, SysTimeRtcGetTimezone)                     \
    BOTH(systimertcsettimezone, SysTimeRtcSetTimezone)                     \
    BOTH(systimertcconvertutctodate, SysTimeRtcConvertUtcToDate)           \
    LC(systimertcconvertdatetoutc, LcConvertDateToUtc)                     \
    BOTH(systimertcconvertutctolocal, SysTimeRtcConvertUtcToLocal)         \
    BOTH(systimertcconvertlocaltoutc, SysTimeRtcConvertLocalToUtc)         \
    BOTH(systimertcconverthighrestodate, SysTimeRtcConvertHighResToDate)   \
    BOTH(systimertcconvertdatetohighres, SysTimeRtcConvertDateToHighRes)   \
    BOTH(systimertcconverthighrestolocal, SysTimeRtcConvertHighResToLocal) \
    BOTH(systimertcconvertlocaltohighres, SysTimeRtcConvertLocalToHighRes) \
    C(SysTimeRtcConvertDateToUtc)                                          \
    C(SysTimeRtcConvertDateToISO8601)
CMP_EXPORT_TABLES(SysTimeRtc, SYSTIMERTC_EXPORTS)

CMP_ENTRY(SysTimeRtc, {})
