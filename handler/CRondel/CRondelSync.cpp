// CRondel: synchronous variable lists. A list is defined on the controller
// through the transport and read or written on demand; the one-shot forms
// read or write by names. Every exchange runs under the online-access lock.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/SyncVarList.h"
#include "os/SysTime/SysTimeItf.h"

// ---- the record ------------------------------------------------------------------------------

namespace {

// The first pool chunk per symbol, and the pool's upper chunk size.
constexpr RTS_UI32 kPoolBytesPerSymbol = 30;
// The value is 1 MiB. The constructor raises the upper chunk size above it when the kept names
// need a larger first chunk.
constexpr RTS_UI32 kPoolLimit = 0x100000;

} // namespace

// Builds only the local record; SyncDefineVarlist sets m_hVarList afterwards. A constructor cannot
// return an error here, so m_bValid carries the outcome: each early return leaves it 0, and the
// caller must test it before using the record.
SyncVarList::SyncVarList(CRondel* pRondel, const char** ppszNames, RTS_UI32 ulCount, RTS_UI32 ulFlags,
                         bool bKeepNames)
    : m_pRondel(pRondel), m_ulCount(ulCount), m_ulFlags(ulFlags), m_ppszNames(nullptr), m_pool(),
      m_hVarList(nullptr), m_bValid(0)
{
    // Done before the first return, because the destructor runs ReleaseNames on a record of any
    // state and hands this pool to StringPoolFree.
    StringPoolInit(&m_pool, 0, kPoolBytesPerSymbol, kPoolLimit);
    if (pRondel == nullptr || ppszNames == nullptr || ulCount == 0)
        return;
    if (bKeepNames) {
        // The pool is sized from the real name lengths: a single text may not
        // be larger than the first chunk, and long names are ordinary.
        size_t total = 0;
        for (RTS_UI32 i = 0; i < ulCount; ++i) {
            if (ppszNames[i] == nullptr)
                return;
            // The added 1 is the terminating zero of each name. The limit is tested after every
            // name, so the sum stops soon after passing the signed 32-bit range and the later
            // casts to RTS_UI32 keep the value.
            total += std::strlen(ppszNames[i]) + 1;
            if (total > std::numeric_limits<RTS_I32>::max())
                return;
        }
        // The larger of the real need and 30 bytes per symbol wins. Two names of 100 characters
        // need 202 bytes against 60, so the chunk is 202; three names of 9 characters need 30
        // against 90, so it is 90.
        const size_t first = std::max<size_t>(total, (size_t)kPoolBytesPerSymbol * ulCount);
        if (first > std::numeric_limits<RTS_I32>::max())
            return;
        // The second init replaces the default sizes while the pool is still empty. The upper
        // chunk size must not be below the first one, hence the maximum with kPoolLimit.
        StringPoolInit(&m_pool, 0, (RTS_UI32)first, std::max<RTS_UI32>((RTS_UI32)first, kPoolLimit));
        m_ppszNames = new (std::nothrow) const char*[ulCount];
        if (m_ppszNames == nullptr) {
            ReleaseNames();
            return;
        }
        for (RTS_UI32 i = 0; i < ulCount; ++i) {
            // The array holds pointers to pool copies, so the caller may free its own names after
            // the define. One failed copy gives up the whole set; a partly filled array is not
            // kept.
            m_ppszNames[i] = StringPoolAdd(&m_pool, ppszNames[i]);
            if (m_ppszNames[i] == nullptr) {
                ReleaseNames();
                return;
            }
        }
    }
    // Set last, so 1 means that the arguments were accepted and, if names were asked for, that all
    // ulCount of them are stored.
    m_bValid = 1;
}

// The destructor does not delete the list in the transport. Whoever deletes the record must first
// pass m_hVarList to DeleteVarList and clear it, as SyncDeleteVarlist does; a handle still set
// here is only logged and dropped.
SyncVarList::~SyncVarList()
{
    m_bValid = 0;
    if (m_hVarList != nullptr) {
        if (m_pRondel != nullptr)
            m_pRondel->Log(RONDEL_LOG_ERROR, 0,
                           "SyncVarList::~SyncVarList: m_hVarList was not NULL in destructor - memory may leak");
        m_hVarList = nullptr;
    }
    ReleaseNames();
}

// Array and strings go together, since the array entries come from the pool. The pointer is nulled
// because the destructor calls this again after a failed constructor, and delete[] on null does
// nothing.
void SyncVarList::ReleaseNames()
{
    delete[] m_ppszNames;
    m_ppszNames = nullptr;
    StringPoolFree(&m_pool);
}

// ---- helpers -----------------------------------------------------------------------------------

namespace {

// The result of a failed list exchange.
RTS_I32 MapListResult(RTS_I32 code)
{
    // Meant for codes other than PLCCOM_OK: success has no case of its own and would fall into the
    // default as RESULT_FAILED. Both callers test for PLCCOM_OK first.
    switch (code) {
    case PLCCOM_CONSISTENCY_TIMEOUT: return RONDEL_CONSISTENCY_TIMEOUT;
    case PLCCOM_CONSISTENCY_NOT_ALLOWED: return RONDEL_CONSISTENCY_NOT_ALLOWED;
    default: return RESULT_FAILED;
    }
}

// Reconnect code of a transport answer that left no other code.
constexpr RTS_I32 kWriteVarsUnchecked = -519;

} // namespace

// ---- define and delete ---------------------------------------------------------------------------

SyncVarList* CRondel::SyncDefineVarlist(const char** ppszNames, RTS_UI32 ulCount, RTS_UI32 ulFlags, RTS_I32* pResult)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: ->SyncDefineVarlist(ppszSymbols=0x%p, ulNumOfSymbols=%ld, ulFlags=0x%lx, plResult=0x%p)",
        (void*)ppszNames, (long)ulCount, (unsigned long)ulFlags, (void*)pResult);
    if (ppszNames == nullptr || ulCount == 0) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SyncDefineVarlist(Result=%ld), invalid parameter",
            (long)RONDEL_INVALID_PARAMETER);
        if (pResult != nullptr)
            *pResult = RONDEL_INVALID_PARAMETER;
        return nullptr;
    }
    // Taken before the lock is requested, while the second time stamp is taken once it is held.
    // The gap between the two logged durations is therefore the time spent waiting to get in.
    const RTS_UI32 start = SysTimeGetMs();
    const RTS_I32 e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SyncDefineVarlist(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
            (long)e);
        if (pResult != nullptr)
            *pResult = e;
        return nullptr;
    }
    const RTS_UI32 online = SysTimeGetMs();
    // The names are needed again only by SyncWriteVarListToPlc, to pass a written value on to the
    // cyclic lists. A list without write access never gets that far, so it saves the copies. The
    // choice is fixed here: a list defined while the cache flag is off has no names later either.
    const bool keepNames = m_bWriteThroughReadCache != 0 && (ulFlags & VARLIST_FLAG_WRITE_ACCESS) != 0;
    SyncVarList* pList = new (std::nothrow) SyncVarList(this, ppszNames, ulCount, ulFlags, keepNames);
    RTS_I32 code = PLCCOM_OK;
    bool local = false; // a failure of this process, not of the connection
    // Covers both a failed allocation and a record whose constructor gave up. The transport has
    // not been asked for anything yet, so there is no list to delete there, and deleting a null
    // pList is harmless.
    if (pList == nullptr || pList->m_bValid == 0) {
        Log(RONDEL_LOG_ERROR, 0, "CRondel: SyncDefineVarlist: the list record cannot be made");
        delete pList;
        pList = nullptr;
        code = PLCCOM_FAILED;
        local = true;
    } else {
        RTS_I32 r = PLCCOM_OK;
        CPLCComBase* t = m_pplccom;
        // With no transport object the handle is null and r stays PLCCOM_OK, so the branch below
        // substitutes PLCCOM_FAILED. That way a null handle always goes into HandleCommError as an
        // error.
        PLCCOM_VARLIST h = t != nullptr ? t->DefineVarList(ppszNames, ulCount, 0, ulFlags, &r) : nullptr;
        if (h == nullptr) {
            code = r != PLCCOM_OK ? r : PLCCOM_FAILED;
            delete pList;
            pList = nullptr;
        } else {
            pList->m_hVarList = h;
        }
        // The returned code replaces the transport's own and decides both the reconnect and the
        // result. It is called while the lock is still held; StartReconnect follows after the lock
        // is released.
        code = HandleCommError(code);
    }
    LeaveOnlineAccess();
    // A record that could not be built says nothing about the connection, so it must not trigger a
    // reconnect.
    if (!local && code != PLCCOM_OK)
        StartReconnect(code);
    const RTS_UI32 end = SysTimeGetMs();
    Log(RONDEL_LOG_DURATION, 0, "CRondel: SyncDefineVarlist: Duration: %ld ms, online-duration: %ld ms",
        (long)SysTimeAgeMs(end, start), (long)SysTimeAgeMs(end, online));
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SyncDefineVarlist, pSyncVarList = 0x%p (Result=%ld)", (void*)pList,
        (long)code);
    // Callers see three outcomes only: success, not supported, and RESULT_FAILED for the rest. The
    // detailed code appears just in the log.
    if (pResult != nullptr)
        *pResult = code == PLCCOM_OK ? RESULT_OK : code == PLCCOM_NOT_SUPPORTED ? RONDEL_NOT_SUPPORTED : RESULT_FAILED;
    return pList;
}

// Once the parameter check has passed, the record is freed on every path, even when the result is
// RESULT_FAILED. The caller must not use or delete the pointer again after such a call.
RTS_I32 CRondel::SyncDeleteVarlist(SyncVarList* pList)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->SyncDeleteVarlist(hSyncVarList=0x%p)", (void*)pList);
    if (pList == nullptr || pList->m_hVarList == nullptr || pList->m_bValid == 0)
        return RONDEL_INVALID_PARAMETER;
    // Offline only the local part goes. The lock is taken here too: the
    // reconnect task may be replacing the transport's lists.
    const bool locked = EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) == RESULT_OK;
    // The state is read after the wait for the lock, since it may have changed meanwhile. When not
    // running, no communication result is evaluated and no reconnect is started; the call
    // succeeds.
    if (GetState() != STATE_RUNNING) {
        if (m_pplccom != nullptr)
            m_pplccom->DeleteVarList(pList->m_hVarList, 1);
        // Cleared before the delete, otherwise the destructor would log the handle as a leak.
        pList->m_hVarList = nullptr;
        if (locked)
            LeaveOnlineAccess();
        delete pList;
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SyncDeleteVarlist offline (Result=%ld)", (long)RESULT_OK);
        return RESULT_OK;
    }
    RTS_I32 code = m_pplccom != nullptr ? m_pplccom->DeleteVarList(pList->m_hVarList, 0) : PLCCOM_FAILED;
    pList->m_hVarList = nullptr;
    code = HandleCommError(code);
    if (locked)
        LeaveOnlineAccess();
    delete pList;
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SyncDeleteVarlist(Result=%ld)", (long)code);
    if (code != PLCCOM_OK) {
        StartReconnect(code);
        return RESULT_FAILED;
    }
    return RESULT_OK;
}

RTS_I32 CRondel::SyncDeleteVarlist2(SyncVarList* pList)
{
    return SyncDeleteVarlist(pList);
}

// ---- read --------------------------------------------------------------------------------------

RTS_I32 CRondel::SyncReadVarlistFromPlc(SyncVarList* pList, RTS_UI8*** pppValues, RTS_UI32* pulCount)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->SyncReadVarlistFromPlc(hVarList=0x%p, pppValues=0x%p, pulNumOfValues=0x%p)",
        (void*)pList, (void*)pppValues, (void*)pulCount);
    if (pList == nullptr || pList->m_hVarList == nullptr || pList->m_bValid == 0 || pppValues == nullptr ||
        pulCount == nullptr)
        return RONDEL_INVALID_PARAMETER;
    const RTS_UI32 start = SysTimeGetMs();
    const RTS_I32 e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-SyncReadVarlistFromPlc(Result=%ld), EnterOnlineAccessWithStateCheck() failed", (long)e);
        return e;
    }
    const RTS_UI32 online = SysTimeGetMs();
    CPLCComBase* t = m_pplccom;
    // A missing transport counts as PLCCOM_FAILED and takes the same path as a failed exchange,
    // including the reconnect below.
    RTS_I32 code = t != nullptr ? t->ReadVarList(pList->m_hVarList, pppValues, pulCount) : PLCCOM_FAILED;
    code = HandleCommError(code);
    LeaveOnlineAccess();
    const RTS_UI32 end = SysTimeGetMs();
    Log(RONDEL_LOG_DURATION, 0, "CRondel: SyncReadVarlistFromPlc: Duration: %ld ms, online-duration: %ld ms",
        (long)SysTimeAgeMs(end, start), (long)SysTimeAgeMs(end, online));
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SyncReadVarlistFromPlc(Result=%ld)", (long)code);
    if (code != PLCCOM_OK) {
        // Started only after LeaveOnlineAccess, with the raw code; the caller gets the mapped one,
        // which keeps the two consistency errors apart from a general failure.
        StartReconnect(code);
        return MapListResult(code);
    }
    return RESULT_OK;
}

RTS_I32 CRondel::SyncReadVarlistFromPlc2(SyncVarList* pList, RTS_UI8*** pppValues, RTS_UI32* pulCount)
{
    return SyncReadVarlistFromPlc(pList, pppValues, pulCount);
}

// Defines a list and reads it once. On success the caller owns the returned list and gives it back
// through SyncDeleteVarlist. A ulCount of 0 is refused inside SyncDefineVarlist and also ends in
// null.
SyncVarList* CRondel::SyncReadVarsFromPlc(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8*** pppValues,
                                          RTS_UI32* pulCount)
{
    if (ppszNames == nullptr || pppValues == nullptr || pulCount == nullptr) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SyncReadVarsFromPlc(Result=NULL), invalid parameter");
        return nullptr;
    }
    RTS_I32 result = RESULT_OK;
    // Flags 0 mean no write access, so SyncWriteVarListToPlc refuses this list. The define code in
    // result is not passed on; the caller learns of a failure only from the null pointer. Define
    // and read each take the lock for themselves.
    SyncVarList* pList = SyncDefineVarlist(ppszNames, ulCount, 0, &result);
    if (pList == nullptr)
        return nullptr;
    if (SyncReadVarlistFromPlc(pList, pppValues, pulCount) != RESULT_OK) {
        // no list is left behind a failed read
        SyncDeleteVarlist(pList);
        *pppValues = nullptr;
        *pulCount = 0;
        return nullptr;
    }
    return pList;
}

// ---- write -------------------------------------------------------------------------------------

RTS_I32 CRondel::SyncWriteVarListToPlc(SyncVarList* pList, RTS_UI32 ulCount, RTS_UI8** ppValues, RTS_UI32* pulSizes)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: ->SyncWriteVarListToPlc(hVarList=0x%p, ulNumOfSymbols=%ld, ppbyValues=0x%p, pulValueSizes=0x%p)",
        (void*)pList, (long)ulCount, (void*)ppValues, (void*)pulSizes);
    if (pList == nullptr || pList->m_hVarList == nullptr || pList->m_bValid == 0 || ulCount == 0 ||
        ppValues == nullptr)
        return RONDEL_INVALID_PARAMETER;
    // Tested against the flags stored at define time, before the lock is taken, so a refused write
    // costs no exchange and starts no reconnect.
    if ((pList->m_ulFlags & VARLIST_FLAG_WRITE_ACCESS) == 0) {
        Log(RONDEL_LOG_ERROR, 0,
            "CRondel: <-SyncWriteVarListToPlc: SyncVarList defined without write access (Result=%ld)",
            (long)RONDEL_NO_WRITE_ACCESS);
        return RONDEL_NO_WRITE_ACCESS;
    }
    // Read once, so that the check for stored names and the write-through after the exchange
    // follow the same decision even if the member changes in between.
    const bool writeThrough = m_bWriteThroughReadCache != 0;
    if (writeThrough && pList->m_ppszNames == nullptr) {
        Log(RONDEL_LOG_ERROR, 0,
            "CRondel: <-SyncWriteVarListToPlc: No symbol names stored in internal SyncVarList (Result=%ld)",
            (long)RESULT_FAILED);
        return RESULT_FAILED;
    }
    const RTS_UI32 start = SysTimeGetMs();
    const RTS_I32 e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-SyncWriteVarListToPlc(Result=%ld), EnterOnlineAccessWithStateCheck() failed", (long)e);
        return e;
    }
    const RTS_UI32 online = SysTimeGetMs();
    CPLCComBase* t = m_pplccom;
    RTS_I32 code = t != nullptr ? t->WriteVarList(pList->m_hVarList, ulCount, ppValues, pulSizes) : PLCCOM_FAILED;
    code = HandleCommError(code);
    // Runs only after a successful write, so the cyclic lists do not take over a value the
    // controller refused, and before LeaveOnlineAccess, because cyclic lists are changed under
    // that lock. With ulCount 5 on a list of 3 symbols, 3 names are passed.
    if (code == PLCCOM_OK && writeThrough) // the names cover the list's own symbols only
        CycWriteThrough(pList->m_ppszNames, std::min(ulCount, pList->m_ulCount), ppValues, pulSizes);
    LeaveOnlineAccess();
    const RTS_UI32 end = SysTimeGetMs();
    Log(RONDEL_LOG_DURATION, 0, "CRondel: SyncWriteVarListToPlc: Duration: %ld ms, online-duration: %ld ms",
        (long)SysTimeAgeMs(end, start), (long)SysTimeAgeMs(end, online));
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SyncWriteVarListToPlc(Result=%ld)", (long)code);
    if (code != PLCCOM_OK) {
        StartReconnect(code);
        return MapListResult(code);
    }
    return RESULT_OK;
}

// Writes by name without a SyncVarList, so there is no write-access flag to test and the
// write-through uses the caller's own names, which need to live only for this call.
RTS_I32 CRondel::SyncWriteVarsToPlc(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues, RTS_UI32* pulSizes)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: ->SyncWriteVarsToPlc(ppszSymbols=0x%p, ulNumOfSymbols=%ld, ppbyValues=0x%p, pulValueSizes=0x%p)",
        (void*)ppszNames, (long)ulCount, (void*)ppValues, (void*)pulSizes);
    if (ppszNames == nullptr || ulCount == 0 || ppValues == nullptr)
        return RONDEL_INVALID_PARAMETER;
    const RTS_UI32 start = SysTimeGetMs();
    const RTS_I32 e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-SyncWriteVarsToPlc(Result=%ld), EnterOnlineAccessWithStateCheck() failed", (long)e);
        return e;
    }
    const RTS_UI32 online = SysTimeGetMs();
    CPLCComBase* t = m_pplccom;
    RTS_I32 code = t != nullptr ? t->WriteVars(ppszNames, ulCount, ppValues, pulSizes) : PLCCOM_FAILED;
    // -519 leaves the state alone; the reconnect below still starts.
    if (code != kWriteVarsUnchecked)
        code = HandleCommError(code);
    // The names array and ulCount come from the same caller here, so the count needs no limiting
    // as it does for a defined list.
    if (code == PLCCOM_OK && m_bWriteThroughReadCache != 0)
        CycWriteThrough(ppszNames, ulCount, ppValues, pulSizes);
    LeaveOnlineAccess();
    const RTS_UI32 end = SysTimeGetMs();
    if (code != PLCCOM_OK) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SyncWriteVarsToPlc(Result=%ld)", (long)code);
        StartReconnect(code);
        // Only a size mismatch keeps its own result. Consistency codes are not told apart on this
        // path, unlike in MapListResult.
        return code == PLCCOM_SIZE_MISMATCH ? RONDEL_SIZE_MISMATCH : RESULT_FAILED;
    }
    // Logs just the first byte of the first value. Index 0 exists because a ulCount of 0 was
    // refused above, and a null entry is shown as 0.
    Log(RONDEL_LOG_DURATION, 0,
        "CRondel: SyncWriteVarsToPlc(%ld symbols): value[0]: %d, duration: %ld ms, online-duration: %ld ms",
        (long)ulCount, ppValues[0] != nullptr ? (int)ppValues[0][0] : 0, (long)SysTimeAgeMs(end, start),
        (long)SysTimeAgeMs(end, online));
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SyncWriteVarsToPlc(Result=%ld)", (long)code);
    return RESULT_OK;
}
