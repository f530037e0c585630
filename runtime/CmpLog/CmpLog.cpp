// Early log ring: entries logged before the logging component runs.
#include "runtime/CmpLog/CmpLogItf.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr int kEarlyRingEntries = 1024;

struct EarlyRing {
    std::mutex lock;
    LogEntry entries[kEarlyRingEntries];
    RTS_I32 writeIndex = 0;
    RTS_I32 oldestIndex = -1;
};

EarlyRing& Ring()
{
    static EarlyRing s_ring;
    return s_ring;
}

} // namespace

RTS_RESULT LogAddArg(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 ulClassId, RTS_RESULT errorId, RTS_UI32 infoId,
                     const char* pszFormat, va_list args)
{
    if (pszFormat == nullptr)
        return ERR_PARAMETER;
    LogEntry e{};
    e.tTimestamp = (RTS_UI64)std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    e.CmpId = cmpId;
    e.iClassID = ulClassId;
    e.iErrorID = errorId;
    e.iInfoID = infoId;
    std::vsnprintf(e.szInfo, sizeof(e.szInfo), pszFormat, args);
    EarlyRing& r = Ring();
    std::lock_guard<std::mutex> g(r.lock);
    r.entries[r.writeIndex] = e;
    if (r.oldestIndex < 0)
        r.oldestIndex = r.writeIndex;
    else if (r.oldestIndex == r.writeIndex)
        r.oldestIndex = (r.oldestIndex + 1) % kEarlyRingEntries;
    r.writeIndex = (r.writeIndex + 1) % kEarlyRingEntries;
    return ERR_OK;
}

RTS_RESULT LogAdd(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 ulClassId, RTS_RESULT errorId, RTS_UI32 infoId,
                  const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    RTS_RESULT r = LogAddArg(hLogger, cmpId, ulClassId, errorId, infoId, pszFormat, args);
    va_end(args);
    return r;
}

RTS_I32 LogGetFirstEntry(RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult)
{
    if (pEntry == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return -1;
    }
    EarlyRing& r = Ring();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.oldestIndex < 0) {
        RTS_SETRESULT(pResult, ERR_NO_MORE_ENTRIES);
        return -1;
    }
    *pEntry = r.entries[r.oldestIndex];
    RTS_SETRESULT(pResult, ERR_OK);
    return r.oldestIndex;
}

RTS_I32 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I32 iQueueIndex, LogEntry* pEntry, RTS_RESULT* pResult)
{
    if (pEntry == nullptr || iQueueIndex < 0 || iQueueIndex >= kEarlyRingEntries) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return -1;
    }
    EarlyRing& r = Ring();
    std::lock_guard<std::mutex> g(r.lock);
    RTS_I32 next = (iQueueIndex + 1) % kEarlyRingEntries;
    if (next == r.writeIndex) {
        RTS_SETRESULT(pResult, ERR_NO_MORE_ENTRIES);
        return -1;
    }
    *pEntry = r.entries[next];
    RTS_SETRESULT(pResult, ERR_OK);
    return next;
}
