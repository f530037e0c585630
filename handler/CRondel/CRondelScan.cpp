// The network scan: a temporary transport scans, the scan bridge hands every
// record to the caller's callback, and the transport is freed off its own
// scan thread (by the next scan or the handler's destructor).
#include <cstring>

#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/RondelTransportFactory.h"
#include "os/SysEvent/SysEventItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysTime/SysTimeItf.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpRondel/CmpRondelItf.h"

// What the handler and the scan thread share. The handler holds one
// reference and a running scan another, so a scan thread that reports late
// never finds the state gone.
struct RondelScanState {
    std::atomic<int> refs{1};
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    RTS_HANDLE hIdle = RTS_INVALID_HANDLE; // set when a scan has ended and no record is being handed on
    // The rest under hLock.
    CRondel* pHandler = nullptr;
    CRondelCallback* pCallback = nullptr;
    CPLCComBase* pTransport = nullptr; // the running scan's
    CPLCComBase* pFinished = nullptr;  // the last finished scan's, not yet freed
    bool bScanRef = false;             // the running scan holds a reference
    RTS_UI32 ulBusy = 0;               // records being handed to the callback

    bool Idle() const { return pCallback == nullptr && pTransport == nullptr && ulBusy == 0; }
    void Enter() { SysSemEnter(hLock); }
    void Leave() { SysSemLeave(hLock); }
    void Release()
    {
        if (refs.fetch_sub(1) != 1)
            return;
        SysSemDelete(hLock);
        SysEventDelete(hIdle);
        delete this;
    }
};

namespace {

// The scan's transport codes and what the caller is told.
const RTS_I32 kScanRecordEnd = PLCCOM_SCAN_END;
const RTS_UI32 kDefaultScanEndWaitMs = 25000; // beyond a transport's own resolve wait
std::atomic<RTS_UI32> g_ulScanEndWaitMs{kDefaultScanEndWaitMs};

// The scan transport comes from the factory of the handler's transports:
// this configuration, no device description, no callback functions.
CPLCComBase* MakeScanTransport(const PlcConfig* pConfig, RTS_HANDLE hLogger)
{
    RondelTransportRequest request;
    request.it = pConfig->it;
    request.pConfig = pConfig;
    request.hLogger = hLogger;
    return RondelMakeTransport(request);
}

} // namespace

void RondelSetScanEndWait(RTS_UI32 ulMs)
{
    g_ulScanEndWaitMs.store(ulMs != 0 ? ulMs : kDefaultScanEndWaitMs);
}

void CRondel::InitScan()
{
    auto* s = new (std::nothrow) RondelScanState;
    if (s == nullptr)
        return;
    s->hLock = SysSemCreate(nullptr);
    SysSemSetRank(s->hLock, RTS_RANK_HANDLER, "CRondel scan");
    s->hIdle = SysEventCreate(nullptr, nullptr);
    s->pHandler = this;
    if (s->hLock == RTS_INVALID_HANDLE || s->hIdle == RTS_INVALID_HANDLE) {
        s->Release();
        return;
    }
    m_pScan = s;
}

void CRondel::EndScan()
{
    RondelScanState* s = m_pScan;
    if (s == nullptr)
        return;
    s->Enter();
    bool bIdle = s->Idle();
    s->Leave();
    if (!bIdle) {
        Log(RONDEL_LOG_INFO, 0, "CRondel: wait for finishing last scan...");
        const RTS_UI32 ulWait = g_ulScanEndWaitMs.load();
        const RTS_UI32 ulStart = SysTimeGetMs();
        for (;;) {
            RTS_UI32 ulElapsed = SysTimeGetMs() - ulStart;
            if (ulElapsed >= ulWait)
                break;
            SysEventWait(s->hIdle, ulWait - ulElapsed);
            s->Enter();
            bIdle = s->Idle();
            s->Leave();
            if (bIdle)
                break;
        }
        if (!bIdle)
            Log(RONDEL_LOG_ERROR, 1, "CRondel: last scan did not finish in %lu ms, abandoned",
                static_cast<unsigned long>(ulWait));
    }
    // From here on the scan thread finds neither the handler nor a callback.
    s->Enter();
    s->pHandler = nullptr;
    s->pCallback = nullptr;
    CPLCComBase* pRunning = s->pTransport;
    CPLCComBase* pFinished = s->pFinished;
    s->pTransport = nullptr;
    s->pFinished = nullptr;
    s->Leave();
    delete pFinished;
    delete pRunning;
    m_pScan = nullptr;
    s->Release();
}

RTS_I32 CRondel::ScanNetwork(GatewayConnection* pGateway, CRondelCallback* pFoundCallback)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->ScanNetwork(pGatewayConnection=%p, pPlcFoundCallback=%p)",
        static_cast<void*>(pGateway), static_cast<void*>(pFoundCallback));
    RTS_I32 code = RESULT_OK;
    RTS_I32 result = RESULT_OK;
    RondelScanState* s = m_pScan;
    if (RondelGetInitState() != RONDEL_STATE_RUNNING) {
        result = RONDEL_RUNTIME_NOT_RUNNING;
    } else if (pFoundCallback == nullptr) {
        result = RONDEL_INVALID_PARAMETER;
    } else if (s == nullptr) {
        result = RESULT_FAILED;
    } else {
        s->Enter();
        bool bBusy = s->pCallback != nullptr || s->pTransport != nullptr;
        CPLCComBase* pFinished = nullptr;
        if (!bBusy) {
            s->pCallback = pFoundCallback;
            pFinished = s->pFinished;
            s->pFinished = nullptr;
        }
        s->Leave();
        delete pFinished;
        if (bBusy) {
            result = RONDEL_SCAN_BUSY;
        } else {
            code = StartScan(pGateway);
            result = code == 0 ? RESULT_OK
                     : code == PLCCOM_SCAN_BUSY ? RONDEL_SCAN_BUSY
                     : code == PLCCOM_NOT_SUPPORTED ? RONDEL_NOT_SUPPORTED
                                                    : RESULT_FAILED;
        }
    }
    Log(RONDEL_LOG_ENTRY_EXIT, result != RESULT_OK ? 1 : 0, "CRondel: <-ScanNetwork(lResult=%ld)",
        static_cast<long>(result));
    return result;
}

RTS_I32 CRondel::StartScan(GatewayConnection* pGateway)
{
    RondelScanState* s = m_pScan;
    PlcConfig config;
    PlcConfigInit(&config);
    if (m_pPlcConfig != nullptr) {
        config.bLogToFile = m_pPlcConfig->bLogToFile;
        config.ulLogFilter = m_pPlcConfig->ulLogFilter;
    }
    if (pGateway != nullptr) {
        Log(RONDEL_LOG_INFO, 0, "CRondel: Interface: IT_GATEWAY3 used for NetworkScan");
        config.it = IT_GATEWAY3;
        config.gwc = pGateway; // borrowed: the caller's record
    } else {
        Log(RONDEL_LOG_INFO, 0, "CRondel: Interface: IT_KESP3 used for NetworkScan");
        config.it = IT_KESP3;
    }
    CPLCComBase* pTransport = MakeScanTransport(&config, m_hLogger);
    config.gwc = nullptr;
    PlcConfigFree(&config);

    RTS_I32 code = PLCCOM_NO_MEMORY;
    if (pTransport != nullptr) {
        RTS_I32 status = pTransport->GetPlcComStatus();
        code = status == PLCCOMSTATUS_OK            ? PLCCOM_OK
               : status == PLCCOMSTATUS_NOT_SUPPORTED ? PLCCOM_NOT_SUPPORTED
                                                      : PLCCOM_FAILED;
    }
    if (code == PLCCOM_OK) {
        s->Enter();
        s->pTransport = pTransport;
        s->bScanRef = true;
        s->refs.fetch_add(1);
        s->Leave();
        code = pTransport->ScanNetwork(s, &CRondel::ScanBridge);
        if (code == PLCCOM_OK)
            return code;
    }
    // Not started: the scan is off again (a transport that already reported
    // its last record has cleared it itself).
    bool bRelease = false;
    s->Enter();
    if (s->pTransport == pTransport)
        s->pTransport = nullptr;
    else if (s->pFinished == pTransport)
        s->pFinished = nullptr;
    if (s->bScanRef) {
        s->bScanRef = false;
        bRelease = true;
    }
    s->pCallback = nullptr;
    s->Leave();
    delete pTransport;
    if (bRelease)
        s->Release();
    SysEventSet(s->hIdle);
    return code;
}

void CRondel::ScanBridge(void* pUser, const PlcScanRecord* pRecord)
{
    auto* s = static_cast<RondelScanState*>(pUser);
    if (s == nullptr || pRecord == nullptr)
        return;
    // The record begins with the transport's code and the last-record flag;
    // the code is rewritten in place for the caller.
    RTS_I32 code = 0;
    RTS_UI32 bLast = 0;
    std::memcpy(&code, pRecord, sizeof(code));
    std::memcpy(&bLast, reinterpret_cast<const RTS_UI8*>(pRecord) + sizeof(code), sizeof(bLast));
    RTS_I32 mapped = code == kScanRecordEnd ? RONDEL_WAIT_TIMEOUT : (code != 0 ? RESULT_FAILED : 0);
    std::memcpy(const_cast<PlcScanRecord*>(pRecord), &mapped, sizeof(mapped));

    // On the last record the scan is over before the callback hears of it, so
    // the callback may start the next scan at once; the transport is freed
    // later, never on its own scan thread.
    s->Enter();
    CRondelCallback* pCallback = s->pCallback;
    CRondel* pHandler = s->pHandler;
    bool bRelease = false;
    if (bLast != 0) {
        s->pCallback = nullptr;
        if (s->pTransport != nullptr) {
            s->pFinished = s->pTransport;
            s->pTransport = nullptr;
        }
        bRelease = s->bScanRef;
        s->bScanRef = false;
    }
    if (pCallback != nullptr)
        ++s->ulBusy;
    s->Leave();

    if (pCallback != nullptr) {
        RondelCallbackEvent event{RONDEL_EVENT_SCAN_RECORD, reinterpret_cast<RTS_UINTPTR>(pRecord)};
        pCallback->Notify(pHandler, &event);
        s->Enter();
        --s->ulBusy;
        s->Leave();
    }
    SysEventSet(s->hIdle);
    if (bRelease)
        s->Release();
}
