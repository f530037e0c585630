// The kit's log: LogAdd from any thread at any time, entries kept in a ring of
// the default logger and read back in order.
// Thread rules: every function may be called from any thread.
#pragma once

#include <cstdarg>

#include "runtime/CmpStd/CmpErrors.h"

#define LOG_INFO 0x01
#define LOG_WARNING 0x02
#define LOG_ERROR 0x04
#define LOG_EXCEPTION 0x08
#define LOG_DEBUG 0x10
#define LOG_PRINTF 0x20
#define LOG_COM 0x40
#define LOG_TIMESTAMP_RELATIVE 0x80
#define LOG_USER_NOTIFY 0x10000

#define LOG_MAX_INFO_LEN 256

typedef struct {
    RTS_UI64 tTimestamp;
    RTS_UI32 CmpId;
    RTS_UI32 iClassID;
    RTS_UI32 iErrorID;
    RTS_UI32 iInfoID;
    char szInfo[LOG_MAX_INFO_LEN];
} LogEntry;
static_assert(sizeof(LogEntry) == 280, "a log entry is 280 bytes");

// Adds an entry to the logger (null: the default logger). The format comes
// from the kit; text from outside is passed as an argument of "%s".
RTS_API RTS_RESULT LogAdd(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 ulClassId, RTS_RESULT errorId, RTS_UI32 infoId,
                          const char* pszFormat, ...) __attribute__((format(printf, 6, 7)));
RTS_API RTS_RESULT LogAddArg(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 ulClassId, RTS_RESULT errorId,
                             RTS_UI32 infoId, const char* pszFormat, va_list args)
    __attribute__((format(printf, 6, 0)));

// Reading the ring: the oldest entry, then the ones after it; 21 and -1 at the end.
RTS_API RTS_I32 LogGetFirstEntry(RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult);
RTS_API RTS_I32 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I32 iQueueIndex, LogEntry* pEntry, RTS_RESULT* pResult);
