// Time-stamp texts and the CSV line of an entry.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/CmpLog/CmpLogInternal.h"

namespace rts::log {

// Calendar time: a private stand-in over the C library until the calendar-time
// component lands (then SysTimeRtcGet, SysTimeRtcHighResGet and its conversions).
RTS_UI32 RtcGet()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (RTS_UI32)ts.tv_sec;
}

RTS_UI64 RtcHighResGet()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (RTS_UI64)ts.tv_sec * 1000u + (RTS_UI64)ts.tv_nsec / 1000000u;
}

void RtcHighResToDate(RTS_UI64 ms, LogDate* pDate, bool bLocal, RTS_I32* pOffsetMinutes)
{
    time_t secs = (time_t)(ms / 1000u);
    struct tm t {};
    if (bLocal)
        localtime_r(&secs, &t);
    else
        gmtime_r(&secs, &t);
    pDate->wYear = (RTS_UI16)(t.tm_year + 1900);
    pDate->wMonth = (RTS_UI16)(t.tm_mon + 1);
    pDate->wDay = (RTS_UI16)t.tm_mday;
    pDate->wHour = (RTS_UI16)t.tm_hour;
    pDate->wMinute = (RTS_UI16)t.tm_min;
    pDate->wSecond = (RTS_UI16)t.tm_sec;
    pDate->wMilliseconds = (RTS_UI16)(ms % 1000u);
    pDate->wDayOfWeek = (RTS_UI16)(t.tm_wday == 0 ? 7 : t.tm_wday);
    pDate->wYday = (RTS_UI16)(t.tm_yday + 1);
    if (pOffsetMinutes != nullptr)
        *pOffsetMinutes = bLocal ? (RTS_I32)(t.tm_gmtoff / 60) : 0;
}

void DateToIso8601(const LogDate* d, RTS_I32 offsetMinutes, char* pszBuffer, RTS_SIZE size)
{
    char zone[32] = "Z";
    if (offsetMinutes != 0) {
        RTS_I32 h = offsetMinutes / 60;
        RTS_I32 m = offsetMinutes - 60 * h;
        if (offsetMinutes > 0)
            std::snprintf(zone, sizeof(zone), "+%02d%02d", (int)h, (int)m);
        else
            std::snprintf(zone, sizeof(zone), "-%02d%02d", (int)-h, (int)-m);
    }
    if (d->wMilliseconds != 0)
        std::snprintf(pszBuffer, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", d->wYear, d->wMonth, d->wDay, d->wHour,
                      d->wMinute, d->wSecond, d->wMilliseconds, zone);
    else
        std::snprintf(pszBuffer, size, "%04d-%02d-%02dT%02d:%02d:%02d%s", d->wYear, d->wMonth, d->wDay, d->wHour,
                      d->wMinute, d->wSecond, zone);
}

} // namespace rts::log

using namespace rts::log;

RTS_RESULT LogFormatTimestamp(const LogOptions* pOptions, const LogEntry* pEntry, char* pszBuffer, RTS_SIZE size)
{
    if (pOptions == nullptr || pEntry == nullptr || pszBuffer == nullptr || size == 0)
        return ERR_PARAMETER;
    RTS_UI32 type = pOptions->uiType;
    if (type & (LT_TIMESTAMP_RTC | LT_TIMESTAMP_RTC_HIGH_RES)) {
        RTS_UI64 ms = (type & LT_TIMESTAMP_RTC) ? (RTS_UI64)(RTS_UI32)pEntry->tTimestamp * 1000u : pEntry->tTimestamp;
        LogDate d{};
        RTS_I32 offset = 0;
        RtcHighResToDate(ms, &d, (type & LT_TIMESTAMP_LOCAL) != 0, &offset);
        DateToIso8601(&d, offset, pszBuffer, size);
    } else if (type & (LT_TIMESTAMP_US | LT_TIMESTAMP_NS)) {
        std::snprintf(pszBuffer, size, "%014llu", (unsigned long long)pEntry->tTimestamp);
    } else {
        std::snprintf(pszBuffer, size, "%08u", (unsigned)(RTS_UI32)pEntry->tTimestamp);
    }
    return ERR_OK;
}

RTS_RESULT LogFormatCsvMessage(const LogOptions* pOptions, const LogEntry* pEntry, char* pszBuffer, RTS_SIZE size)
{
    if (pOptions == nullptr || pEntry == nullptr || pszBuffer == nullptr || size == 0)
        return ERR_PARAMETER;
    char stamp[29];
    LogFormatTimestamp(pOptions, pEntry, stamp, sizeof(stamp));
    const char* prefix = "";
    switch (pEntry->iClassID) {
    case LOG_ERROR: prefix = "**** ERROR: "; break;
    case LOG_EXCEPTION: prefix = "#### Exception: "; break;
    case LOG_WARNING: prefix = "!!!! Warning: "; break;
    default: break;
    }
    char text[LOG_MAX_INFO_LEN];
    std::memcpy(text, pEntry->szInfo, sizeof(text));
    text[sizeof(text) - 1] = '\0';
    if (pOptions->uiType & LT_SHORT_CSV)
        std::snprintf(pszBuffer, size, "%s, %s%s", stamp, prefix, text);
    else
        std::snprintf(pszBuffer, size, "%s, 0x%08x, %d, %d, %u, %s%s", stamp, (unsigned)pEntry->CmpId,
                      (int)pEntry->iClassID, (int)pEntry->iErrorID, (unsigned)pEntry->iInfoID, prefix, text);
    // Trailing line ends go; the backend adds its own.
    size_t n = std::strlen(pszBuffer);
    while (n > 1 && (pszBuffer[n - 1] == '\r' || pszBuffer[n - 1] == '\n'))
        pszBuffer[--n] = '\0';
    // Texts from outside (device names and so on) must not forge lines: any other
    // control character becomes a space.
    for (size_t i = 0; i < n; ++i)
        if ((unsigned char)pszBuffer[i] < 0x20 && pszBuffer[i] != '\t')
            pszBuffer[i] = ' ';
    return ERR_OK;
}

RTS_UI32 LogConvertTimestamp(RTS_HANDLE hLogger, RTS_UI64 tTimestamp, LogDate* pDate, RTS_RESULT* pResult)
{
    LoggerRef ref(hLogger);
    if (!ref || pDate == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    std::memset(pDate, 0, sizeof(*pDate));
    RTS_UI32 type = ref->options.uiType;
    if (type & LT_TIMESTAMP_RTC) {
        RtcHighResToDate((RTS_UI64)(RTS_UI32)tTimestamp * 1000u, pDate, false, nullptr);
        RTS_SETRESULT(pResult, ERR_OK);
        return LT_TIMESTAMP_RTC;
    }
    if (type & LT_TIMESTAMP_RTC_HIGH_RES) {
        RtcHighResToDate(tTimestamp, pDate, false, nullptr);
        RTS_SETRESULT(pResult, ERR_OK);
        return LT_TIMESTAMP_RTC_HIGH_RES;
    }
    RTS_SETRESULT(pResult, ERR_NOT_SUPPORTED);
    if (type & LT_TIMESTAMP_MS)
        return LT_TIMESTAMP_MS;
    if (type & LT_TIMESTAMP_US)
        return LT_TIMESTAMP_US;
    if (type & LT_TIMESTAMP_NS)
        return LT_TIMESTAMP_NS;
    return 0;
}
