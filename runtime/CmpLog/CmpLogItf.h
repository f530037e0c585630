// The kit's log: named loggers, each with a lock-free ring of entries, class
// filters, dumps of new entries to up to three backends, and the CSV line a
// backend writes. LogAdd works from any thread at any time, also before the
// component is started: entries then go into an early ring that the default
// logger adopts when it is created.
// Thread rules: every function may be called from any thread. Options and
// backend slots of one logger are changed by its owner (start-up and exit
// hooks, the callers of the option and backend functions), not concurrently.
#pragma once

#include <cstdarg>

#include "os/SysTimeRtc/SysTimeRtcItf.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CmpStd/CmpErrors.h"


// Classes of an entry.
#define LOG_INFO 0x01
#define LOG_WARNING 0x02
#define LOG_ERROR 0x04
#define LOG_EXCEPTION 0x08
#define LOG_DEBUG 0x10
#define LOG_PRINTF 0x20
#define LOG_COM 0x40
#define LOG_TIMESTAMP_RELATIVE 0x80
// May be added to a class: the newest such entry stays available to LogGetUserNotify.
#define LOG_USER_NOTIFY 0x10000

// Type flags of a logger.
#define LT_HIGHSPEED 0x0001
#define LT_SAFE 0x0002
#define LT_NORMAL 0x0004
#define LT_TIMESTAMP_LOCAL 0x0008
#define LT_TIMESTAMP_RTC 0x0010
#define LT_TIMESTAMP_MS 0x0020
#define LT_TIMESTAMP_US 0x0040
#define LT_TIMESTAMP_NS 0x0080
#define LT_NOT_DISABLEABLE 0x0100
#define LT_DUMP_CYCLIC 0x0200
#define LT_DUMP_ALWAYS 0x0400
#define LT_DUMP_ON_CLOSE 0x0800
#define LT_DUMP_ON_REQUEST 0x1000
#define LT_TIMESTAMP_RTC_HIGH_RES 0x2000
#define LT_SHORT_CSV 0x4000
#define LT_FLUSH_EACH_LINE 0x8000

// Defaults of a logger made by the component or from the settings.
#define LOG_STD_LOGGER_NAME "PlcLog"
#define LOG_STD_TYPE 0x2304u
#define LOG_STD_FILTER 0x1002Fu
#define LOG_STD_MAX_ENTRIES 500
#define LOG_STD_MAX_FILE_SIZE 100000
#define LOG_STD_MAX_FILES 3
#define LOG_MAX_ENTRIES_LIMIT 100000
#define LOG_EARLY_ENTRIES 500

// Backend classes: the log files, the shared-memory log, and the default
// class of the default logger, which no component provides.
#define LOG_BACKEND_CLASS_FILE 260
#define LOG_BACKEND_CLASS_SHM 272
#define LOG_BACKEND_CLASS_DEFAULT 267
#define LOG_MAX_BACKENDS 3

// Interface ids: the backend interface of a backend instance, and the logger
// interface of the component's own class-21 instance.
#define ITFID_ILogBackend 22
#define ITFID_ICmpLog 10
#define CLASSID_CCmpLog 21

// The event posted per entry while the component runs (`CMPID_CmpLog`).
#define EVT_LOG_ADD 0x10001

#define LOG_MAX_INFO_LEN 256
#define LOG_MAX_NAME_LEN 32

typedef struct {
    RTS_UI64 tTimestamp;
    RTS_UI32 CmpId;
    RTS_UI32 iClassID;
    RTS_UI32 iErrorID;
    RTS_UI32 iInfoID;
    char szInfo[LOG_MAX_INFO_LEN]; // at most 255 characters
} LogEntry;
static_assert(sizeof(LogEntry) == 280, "a log entry is 280 bytes");

// The first part of every logger; handed to backends. Changes through the
// pointer of LogGetOptions act at once, except MaxEntries, which sizes the ring
// only when the logger is made or configured from the settings.
typedef struct {
    char szName[LOG_MAX_NAME_LEN]; // compared case-sensitively
    RTS_I32 bEnable;
    RTS_UI32 uiType;
    RTS_UI32 uiFilter;
    RTS_I32 iMaxEntries;
    RTS_I32 iMaxFileSize;
    RTS_I32 iMaxFiles;
    const char* pszPath; // folder of the log files, or null; LogCreate keeps a copy
} LogOptions;
static_assert(sizeof(LogOptions) == 64, "logger options are 64 bytes");

// Per-component filter record, made by LogGetFilter2 and passed by value.
typedef struct {
    RTS_HANDLE hLogger;
    RTS_UI32 CmpId;
    RTS_UI32 uiFilter;
    RTS_UI32 uiMask;
} LogFilter;
static_assert(sizeof(LogFilter) == 24, "a filter record is 24 bytes");

// Parameter of event 0x10001 (parameter id 1, version 2). It carries the
// formatted text: the caller's argument list is already consumed when the
// listeners run.
typedef struct {
    RTS_HANDLE hLogger;
    RTS_UI32 CmpId;
    RTS_UI32 iClassID;
    RTS_UI32 iErrorID;
    RTS_UI32 iInfoID;
    const char* pszFormat;
    const char* pszInfo;
} EVTPARAM_CmpLogAdd;

// ---- backends ----------------------------------------------------------------
// A backend is an instance of a class that the component manager creates
// (CMCreateInstance); it starts with CmpInstanceBase, whose query function is
// asked for `ITFID_ILogBackend`.

// Prepares output for a logger: a backend handle, or RTS_INVALID_HANDLE.
typedef RTS_HANDLE (*PF_LogBackendOpen)(void* pInstance, CLASSID classId, LogOptions* pOptions);
// Ends the output; 0 lets the logger delete the instance.
typedef RTS_RESULT (*PF_LogBackendClose)(RTS_HANDLE hBackend);
// Writes one entry; *pResult ERR_OK when taken. The returned handle replaces the
// stored one (a backend may switch handles, as on file rotation).
typedef RTS_HANDLE (*PF_LogBackendAdd)(RTS_HANDLE hBackend, LogOptions* pOptions, LogEntry* pEntry,
                                       RTS_RESULT* pResult);

// Interface 22, slots in this order. The logger calls one backend from one
// thread at a time (the thread that dumps); open, add and close never overlap.
typedef struct {
    void* pInstance; // the instance behind the interface, as CMCreateInstance gave it
    PF_LogBackendOpen pfLogBackendOpen;
    PF_LogBackendClose pfLogBackendClose;
    PF_LogBackendAdd pfLogBackendAdd;
} LogBackendItf;

// ---- loggers -----------------------------------------------------------------
// Null as logger handle means the default logger everywhere.
RTS_API RTS_HANDLE LogCreate(LogOptions* pOptions, RTS_RESULT* pResult);
RTS_API RTS_HANDLE LogOpen(const char* pszName, RTS_RESULT* pResult);
RTS_API RTS_RESULT LogClose(RTS_HANDLE hLogger);
RTS_API RTS_RESULT LogDelete(RTS_HANDLE hLogger);
RTS_API RTS_RESULT LogGetOptions(RTS_HANDLE hLogger, LogOptions** ppOptions);
RTS_API RTS_RESULT LogEnable(RTS_HANDLE hLogger);
RTS_API RTS_RESULT LogDisable(RTS_HANDLE hLogger);
RTS_API RTS_RESULT LogSetFilter(RTS_HANDLE hLogger, RTS_UI32 uiFilter);
RTS_API RTS_UI32 LogGetFilter(RTS_HANDLE hLogger);
RTS_API LogFilter* LogGetFilter2(LogFilter* pFilter, RTS_HANDLE hLogger, CMPID cmpId, RTS_RESULT* pResult);
RTS_API RTS_HANDLE LogGetFirstLogger(RTS_RESULT* pResult);
RTS_API RTS_HANDLE LogGetNextLogger(RTS_HANDLE hLogger, RTS_RESULT* pResult);
RTS_API RTS_RESULT LogGetName(RTS_HANDLE hLogger, char* pszName, RTS_I32 iSize);

// ---- adding ------------------------------------------------------------------
// The format comes from the kit; text from outside is passed as an argument of "%s".
RTS_API RTS_RESULT LogAdd(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 ulClassId, RTS_RESULT errorId, RTS_UI32 infoId,
                          const char* pszFormat, ...) __attribute__((format(printf, 6, 7)));
RTS_API RTS_RESULT LogAddArg(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 ulClassId, RTS_RESULT errorId,
                             RTS_UI32 infoId, const char* pszFormat, va_list args)
    __attribute__((format(printf, 6, 0)));
RTS_API RTS_RESULT LogAdd2(LogFilter filter, RTS_UI32 ulClassId, RTS_RESULT errorId, RTS_UI32 infoId,
                           const char* pszFormat, ...) __attribute__((format(printf, 5, 6)));
RTS_API RTS_RESULT LogAdd3(LogFilter filter, RTS_UI32 ulClassId, RTS_UI32 ulMask, RTS_RESULT errorId,
                           RTS_UI32 infoId, const char* pszFormat, ...) __attribute__((format(printf, 6, 7)));
RTS_API RTS_RESULT LogAdd2Arg(LogFilter filter, RTS_UI32 ulClassId, RTS_RESULT errorId, RTS_UI32 infoId,
                              const char* pszFormat, va_list args) __attribute__((format(printf, 5, 0)));
RTS_API RTS_RESULT LogAdd3Arg(LogFilter filter, RTS_UI32 ulClassId, RTS_UI32 ulMask, RTS_RESULT errorId,
                              RTS_UI32 infoId, const char* pszFormat, va_list args)
    __attribute__((format(printf, 6, 0)));

// ---- reading the ring (entries are copied into the caller's record) ----------
// The oldest entry, then the ones after it; ERR_NO_MORE_ENTRIES and -1 at the end.
RTS_API RTS_I32 LogGetFirstEntry(RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult);
RTS_API RTS_I32 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I32 iQueueIndex, LogEntry* pEntry, RTS_RESULT* pResult);
RTS_API RTS_RESULT LogGetEntry(RTS_HANDLE hLogger, RTS_I32 iQueueIndex, LogEntry* pEntry);
RTS_API RTS_I32 LogGetEntryByQueueIndex(RTS_HANDLE hLogger, RTS_I32 iQueueIndex, LogEntry* pEntry,
                                        RTS_RESULT* pResult);
RTS_API RTS_I32 LogGetEntryByIndex(RTS_HANDLE hLogger, RTS_I32 n, LogEntry* pEntry, RTS_RESULT* pResult);
// Hands out the newest user-notify entry and clears it: *ppEntry points to a
// copy of this thread's own, valid until the thread's next call; ERR_NOT_FOUND
// (and null) when there is none.
RTS_API RTS_RESULT LogGetUserNotify(LogEntry** ppEntry);

// ---- backends and dumps --------------------------------------------------------
// hLogger: null the default logger, RTS_INVALID_HANDLE every logger.
RTS_API RTS_RESULT LogRegisterBackend(RTS_HANDLE hLogger, CLASSID classId);
RTS_API RTS_RESULT LogUnregisterBackend(RTS_HANDLE hLogger, CLASSID classId);
RTS_API RTS_RESULT LogRegisterInterface(RTS_HANDLE hLogger, CLASSID classId, LogBackendItf* pItf);
RTS_API RTS_RESULT LogUnregisterInterface(RTS_HANDLE hLogger, LogBackendItf* pItf);
RTS_API RTS_RESULT LogDumpEntries(RTS_HANDLE hLogger);
RTS_API RTS_RESULT LogDumpAll(RTS_UI32 uiTypeMask);

// ---- formatting ------------------------------------------------------------------
RTS_API RTS_RESULT LogFormatTimestamp(const LogOptions* pOptions, const LogEntry* pEntry, char* pszBuffer,
                                      RTS_SIZE size);
// One CSV line without line end; line breaks inside the text become spaces.
RTS_API RTS_RESULT LogFormatCsvMessage(const LogOptions* pOptions, const LogEntry* pEntry, char* pszBuffer,
                                       RTS_SIZE size);
RTS_API RTS_UI32 LogConvertTimestamp(RTS_HANDLE hLogger, RTS_UI64 tTimestamp, SysTimeRtcDate* pDate, RTS_RESULT* pResult);

// ---- lower-case records ------------------------------------------------------------
typedef struct {
    char szName[LOG_MAX_NAME_LEN];
    RTS_I32 bEnable;
    RTS_UI32 uiType;
    RTS_UI32 uiFilter;
    RTS_I32 iMaxEntries;
    RTS_I32 iMaxFileSize;
    RTS_I32 iMaxFiles;
} LogLcOptions;

typedef struct {
    RTS_HANDLE hLogger;
    char szCmpName[81]; // not used
    RTS_UI32 ulClassId;
    RTS_UI32 errorId;
    RTS_UI32 infoId;
    char szInfo[LOG_MAX_INFO_LEN];
    RTS_RESULT result;
} logadd_struct;

typedef struct {
    RTS_HANDLE hLogger;
    RTS_UI32 cmpId;
    RTS_UI32 ulClassId;
    RTS_UI32 errorId;
    RTS_UI32 infoId;
    const char* pszInfo;
    RTS_RESULT result;
} logadd2_struct;

typedef struct {
    LogLcOptions* pOptions;
    RTS_RESULT* pResult;
    RTS_HANDLE hLogger;
} logcreate_struct;

RTS_API void logadd(logadd_struct* p);
RTS_API void logadd2(logadd2_struct* p);
RTS_API void logcreate(logcreate_struct* p);
RTS_API void logopen(void* pArgs);
RTS_API void logclose(void* pArgs);
RTS_API void logdelete(void* pArgs);

#include "runtime/CM/CmpItf.h"
RTS_EXPORT RTS_RESULT CmpLog__Entry(CmpEntryInfo* pInfo);
