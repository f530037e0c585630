// CRondel: the application-information watch. With a callback set, the
// keep-alive task reads the applications (names, information, status) every
// (application divider + 1) passes, compares them with the list it kept at the
// last change and tells the callback when they differ. The interval of the
// watch sets the keep-alive cycle and the two dividers.
//
// The lists are changed only under the online-access lock: by the keep-alive
// task, and by SetAppInfoChangedCallback and ResetAppInfoChangedCallback.
#include <cstring>

#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/CRondelRecords.h"
#include "plccom/PlcConfig/PlcMem.h"

namespace {

constexpr RTS_UI32 kMinIntervalMs = 200;
// Up to this interval the keep-alive cycle follows it and the keep-alive
// service runs every (7000 / interval + 1) passes.
constexpr RTS_UI32 kShortIntervalMaxMs = 4999;
// Above this interval the cycle stays 7000 ms and the application check runs
// every (interval / 7000 + 1) passes.
constexpr RTS_UI32 kLongIntervalMinMs = 10001;

bool SameText(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

bool SameInfo(const PlcAppInfo* a, const PlcAppInfo* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    if (a->ulValue1 != b->ulValue1 || std::memcmp(a->codeGuid, b->codeGuid, sizeof(a->codeGuid)) != 0 ||
        std::memcmp(a->dataGuid, b->dataGuid, sizeof(a->dataGuid)) != 0)
        return false;
    for (size_t i = 0; i < sizeof(a->apszText) / sizeof(a->apszText[0]); ++i)
        if (!SameText(a->apszText[i], b->apszText[i]))
            return false;
    return true;
}

} // namespace

// ---- the caller's operations ------------------------------------------------------------------

RTS_I32 CRondel::SetAppInfoChangedCallback(RTS_UI32 ulInterval, CRondelCallback* pCallback)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->SetAppInfoChangedCallback(ulInterval=%lu)", (unsigned long)ulInterval);
    const RTS_I32 e = EnterOnlineAccess(rts::RondelOnlineLock::kInfinite);
    if (e != RESULT_OK)
        return e;
    const RTS_UI32 interval = ulInterval < kMinIntervalMs ? kMinIntervalMs : ulInterval;
    RTS_UI32 cycle = interval, keepAliveDivider = 0, appDivider = 0;
    if (interval <= kShortIntervalMaxMs) {
        keepAliveDivider = RONDEL_KEEPALIVE_CYCLE_MS / interval;
    } else if (interval >= kLongIntervalMinMs) {
        cycle = RONDEL_KEEPALIVE_CYCLE_MS;
        appDivider = interval / RONDEL_KEEPALIVE_CYCLE_MS;
    }
    m_ulKeepAliveCycle.store(cycle);
    m_ulKeepAliveDivider.store(keepAliveDivider);
    m_ulAppInfoDivider.store(appDivider);
    m_pAppInfoCallback.store(pCallback);
    LeaveOnlineAccess();
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SetAppInfoChangedCallback(cycle=%lu, dividers=%lu/%lu)",
        (unsigned long)cycle, (unsigned long)keepAliveDivider, (unsigned long)appDivider);
    return RESULT_OK;
}

RTS_I32 CRondel::ResetAppInfoChangedCallback()
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->ResetAppInfoChangedCallback()");
    const RTS_I32 e = EnterOnlineAccess(rts::RondelOnlineLock::kInfinite);
    if (e != RESULT_OK)
        return e;
    m_pAppInfoCallback.store(nullptr);
    FreeAppInfoCurrent();
    FreeAppInfoReference();
    m_ulKeepAliveCycle.store(RONDEL_KEEPALIVE_CYCLE_MS);
    m_ulKeepAliveDivider.store(0);
    LeaveOnlineAccess();
    return RESULT_OK;
}

// ---- the poll ---------------------------------------------------------------------------------

void CRondel::PollAppInfo()
{
    const RTS_I32 e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        Log(RONDEL_LOG_ERROR, 0, "CRondel: KeepAliveThread: EnterOnlineAccessWithStateCheck() failed(Result=%ld)",
            (long)e);
        return;
    }
    // Checked again under the lock: a reset may have come in between.
    if (m_pAppInfoCallback.load() != nullptr &&
        ReadAppInfoList(&m_appInfo.iCurCount, &m_appInfo.pCur) == RESULT_OK && CompareAppInfoLists() != RESULT_OK)
        NotifyAppInfoChanged();
    LeaveOnlineAccess();
}

RTS_I32 CRondel::ReadAppInfoList(RTS_I32* piCount, ApplicationInfoEntry** ppList)
{
    if (piCount == nullptr || ppList == nullptr)
        return RESULT_FAILED;
    FreeAppInfoList(piCount, ppList, 0);
    if (EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) != RESULT_OK)
        return RESULT_FAILED;
    // The entries' names point into the handler's copy of the application
    // list; the list just freed was the last one to use the previous copy.
    RondelFreeTexts(m_appInfo.ppszNames);
    m_appInfo.ppszNames = nullptr;
    RTS_UI32 n = 0;
    RTS_I32 result = GetApplicationList(&m_appInfo.ppszNames, &n);
    if (result == RESULT_OK && n > 0) {
        *ppList = static_cast<ApplicationInfoEntry*>(PlcMemAlloc(sizeof(ApplicationInfoEntry) * n));
        if (*ppList == nullptr)
            result = RESULT_FAILED;
    }
    for (RTS_UI32 i = 0; result == RESULT_OK && i < n; ++i) {
        ApplicationInfoEntry& entry = (*ppList)[i];
        entry.pszName = m_appInfo.ppszNames[i];
        // The wrapper hands out its own copy of the transport's record: it becomes the entry's.
        result = GetApplicationInfo(entry.pszName, nullptr, &entry.pAppInfo);
        if (result == RESULT_OK)
            result = GetApplicationStatus(&entry.lStatus, entry.pszName);
        if (result != RESULT_OK) {
            RondelFreeAppInfo(entry.pAppInfo);
            entry = ApplicationInfoEntry{};
            break;
        }
        *piCount = (RTS_I32)(i + 1);
    }
    LeaveOnlineAccess();
    return result == RESULT_OK ? RESULT_OK : RESULT_FAILED;
}

RTS_I32 CRondel::CompareAppInfoLists()
{
    const AppInfoWatch& w = m_appInfo;
    if (w.iCurCount != w.iRefCount)
        return RESULT_FAILED;
    for (RTS_I32 i = 0; i < w.iCurCount; ++i) {
        const ApplicationInfoEntry& a = w.pCur[i];
        const ApplicationInfoEntry& b = w.pRef[i];
        if (a.lStatus != b.lStatus || !SameText(a.pszName, b.pszName) || !SameInfo(a.pAppInfo, b.pAppInfo))
            return RESULT_FAILED;
    }
    return RESULT_OK;
}

RTS_I32 CRondel::NotifyAppInfoChanged()
{
    CRondelCallback* cb = m_pAppInfoCallback.load();
    if (cb == nullptr)
        return RESULT_FAILED;
    ApplicationInfoChange before{m_appInfo.iRefCount, m_appInfo.pRef};
    RondelCallbackEvent ev{RONDEL_EVENT_APP_INFO_CHANGED, reinterpret_cast<RTS_UINTPTR>(&before)};
    cb->Notify(this, &ev);
    FreeAppInfoReference();
    // The current list becomes the reference: names and information copied.
    AppInfoWatch& w = m_appInfo;
    if (w.iCurCount > 0) {
        w.pRef = static_cast<ApplicationInfoEntry*>(PlcMemAlloc(sizeof(ApplicationInfoEntry) * (size_t)w.iCurCount));
        if (w.pRef == nullptr)
            return RESULT_FAILED; // no reference: the next poll reports again
    }
    w.iRefCount = 0;
    for (RTS_I32 i = 0; i < w.iCurCount; ++i) {
        ApplicationInfoEntry& to = w.pRef[i];
        const ApplicationInfoEntry& from = w.pCur[i];
        to.lStatus = from.lStatus;
        to.pszName = PlcStrDup(from.pszName);
        ++w.iRefCount;
        if ((from.pszName != nullptr && to.pszName == nullptr) || CopyAppInfo(&to.pAppInfo, from.pAppInfo) != RESULT_OK) {
            FreeAppInfoReference();
            return RESULT_FAILED;
        }
    }
    return RESULT_OK;
}

// ---- the lists --------------------------------------------------------------------------------

RTS_I32 CRondel::FreeAppInfoReference()
{
    FreeAppInfoList(&m_appInfo.iRefCount, &m_appInfo.pRef, -1);
    m_appInfo.iRefCount = -1;
    return RESULT_OK;
}

RTS_I32 CRondel::FreeAppInfoCurrent()
{
    FreeAppInfoList(&m_appInfo.iCurCount, &m_appInfo.pCur, 0);
    m_appInfo.iCurCount = 0;
    // The names were the application list's, which goes with them.
    RondelFreeTexts(m_appInfo.ppszNames);
    m_appInfo.ppszNames = nullptr;
    return RESULT_OK;
}

RTS_I32 CRondel::FreeAppInfoList(RTS_I32* piCount, ApplicationInfoEntry** ppList, RTS_I32 iNewCount)
{
    if (piCount == nullptr || ppList == nullptr)
        return RESULT_FAILED;
    ApplicationInfoEntry* list = *ppList;
    const RTS_I32 n = *piCount;
    *ppList = nullptr;
    *piCount = iNewCount;
    if (list == nullptr)
        return RESULT_FAILED;
    for (RTS_I32 i = 0; i < n; ++i) {
        RondelFreeAppInfo(list[i].pAppInfo);
        // Names are owned only by the reference list, which is freed with the new count -1.
        if (iNewCount == -1)
            PlcMemFree(list[i].pszName);
    }
    PlcMemFree(list);
    return RESULT_OK;
}

RTS_I32 CRondel::CopyAppInfo(PlcAppInfo** ppTarget, const PlcAppInfo* pSource)
{
    if (ppTarget == nullptr)
        return RESULT_FAILED;
    return RondelCopyAppInfo(ppTarget, pSource) == 0 ? RESULT_OK : RESULT_FAILED;
}
