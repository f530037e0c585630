// Time-stamp texts and the CSV line of an entry.
#include <cstdio>
#include <cstring>

#include "runtime/CmpLog/CmpLogInternal.h"

namespace rts::log {

// Reads the calendar clock and turns an entry's raw time stamp into text, a date or a CSV line.
// The logger's type bits decide what the stamp means: UTC seconds, UTC milliseconds or a plain
// count. LogFormatCsvMessage gets its first column from LogFormatTimestamp, while
// LogConvertTimestamp tests the bits itself and fills a date. No state is kept here.
RTS_UI32 RtcGet() { return SysTimeRtcGet(nullptr); }

RTS_UI64 RtcHighResGet()
{
    RTS_UI64 ms = 0;
    SysTimeRtcHighResGet(&ms);
    return ms;
}

namespace {

// Local time and its offset from UTC in minutes at that instant.
RTS_I32 LocalDate(RTS_UI64 ms, SysTimeRtcDate* pDate)
{
    SysTimeRtcConvertHighResToLocal(&ms, pDate);
    RTS_UI32 utc = (RTS_UI32)(ms / 1000u);
    RTS_UI32 local = utc;
    SysTimeRtcConvertUtcToLocal(utc, &local);
    // Subtracted as signed 64-bit values so that zones west of UTC come out negative: -18000
    // seconds give -300 minutes.
    return (RTS_I32)((RTS_I64)local - (RTS_I64)utc) / 60;
}

} // namespace

} // namespace rts::log

using namespace rts::log;

RTS_RESULT LogFormatTimestamp(const LogOptions* pOptions, const LogEntry* pEntry, char* pszBuffer, RTS_SIZE size)
{
    if (pOptions == nullptr || pEntry == nullptr || pszBuffer == nullptr || size == 0)
        return ERR_PARAMETER;
    RTS_UI32 type = pOptions->uiType;
    if (type & (LT_TIMESTAMP_RTC | LT_TIMESTAMP_RTC_HIGH_RES)) {
        // Seconds are widened to 64 bits before the multiplication, which would overflow 32 bits:
        // 1700000000 becomes 1700000000000 ms.
        RTS_UI64 ms = (type & LT_TIMESTAMP_RTC) ? (RTS_UI64)(RTS_UI32)pEntry->tTimestamp * 1000u : pEntry->tTimestamp;
        SysTimeRtcDate d{};
        RTS_I32 offset = 0;
        if (type & LT_TIMESTAMP_LOCAL)
            offset = LocalDate(ms, &d);
        else
            SysTimeRtcConvertHighResToDate(&ms, &d);
        SysTimeRtcConvertDateToISO8601(&d, pszBuffer, size, offset);
    } else if (type & (LT_TIMESTAMP_US | LT_TIMESTAMP_NS)) {
        // Zero padding keeps the column width steady: 1234567 is written as 00000001234567.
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
    // The stored text may fill its field, so the copy is ended by force before it is used with
    // "%s".
    text[sizeof(text) - 1] = '\0';
    if (pOptions->uiType & LT_SHORT_CSV)
        std::snprintf(pszBuffer, size, "%s, %s%s", stamp, prefix, text);
    else
        std::snprintf(pszBuffer, size, "%s, 0x%08x, %d, %d, %u, %s%s", stamp, (unsigned)pEntry->CmpId,
                      (int)pEntry->iClassID, (int)pEntry->iErrorID, (unsigned)pEntry->iInfoID, prefix, text);
    // Trailing line ends go; the backend adds its own.
    size_t n = std::strlen(pszBuffer);
    // "abc\r\n" shrinks from 5 characters to 3. n follows the new length, which the loop below
    // relies on.
    while (n > 1 && (pszBuffer[n - 1] == '\r' || pszBuffer[n - 1] == '\n'))
        pszBuffer[--n] = '\0';
    // Texts from outside (device names and so on) must not forge lines: any other
    // control character becomes a space.
    for (size_t i = 0; i < n; ++i)
        if ((unsigned char)pszBuffer[i] < 0x20 && pszBuffer[i] != '\t')
            pszBuffer[i] = ' ';
    return ERR_OK;
}

// The return value names the timestamp kind, and pResult tells whether pDate was filled. Plain
// counts have no date: pDate stays zeroed with ERR_NOT_SUPPORTED, but the kind is still returned.
RTS_UI32 LogConvertTimestamp(RTS_HANDLE hLogger, RTS_UI64 tTimestamp, SysTimeRtcDate* pDate, RTS_RESULT* pResult)
{
    LoggerRef ref(hLogger);
    if (!ref || pDate == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    std::memset(pDate, 0, sizeof(*pDate));
    RTS_UI32 type = ref->options.uiType;
    if (type & LT_TIMESTAMP_RTC) {
        RTS_SETRESULT(pResult, SysTimeRtcConvertUtcToDate((RTS_UI32)tTimestamp, pDate));
        return LT_TIMESTAMP_RTC;
    }
    if (type & LT_TIMESTAMP_RTC_HIGH_RES) {
        RTS_SETRESULT(pResult, SysTimeRtcConvertHighResToDate(&tTimestamp, pDate));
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
