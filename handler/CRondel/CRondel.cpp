// The handler object: construction, destruction, the member defaults, the
// client information and the transport pass-throughs.
#include "handler/CRondel/CRondel.h"

#include "os/SysSem/RtsLock.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpRondel/CmpRondelItf.h"

// Builds and tears down the handler's state and answers the simple queries on it. The constructor
// starts the component runtime and then lets Init give the members their defaults; the destructor
// stops the activity first, frees the records and texts next, and releases the logger and the
// runtime last. The timeout, tries and session operations forward to the transport, which Init
// leaves null, so until one exists they return 0 or RESULT_FAILED. Client information can change
// only until Connect has been called.
std::atomic<RTS_UI32> CRondel::s_ulInstanceCounter{0};

namespace {

// A failed creation is returned as RTS_INVALID_HANDLE without a rank, a value DeleteLock accepts.
RTS_HANDLE MakeHandlerLock(const char* pszName)
{
    RTS_HANDLE h = SysSemCreate(nullptr);
    if (h != RTS_INVALID_HANDLE)
        SysSemSetRank(h, RTS_RANK_HANDLER, pszName);
    return h;
}

// Takes the handle by reference and resets it, so a second call on the same member does nothing.
void DeleteLock(RTS_HANDLE& h)
{
    if (h != RTS_INVALID_HANDLE)
        SysSemDelete(h);
    h = RTS_INVALID_HANDLE;
}

void FreeText(char*& psz)
{
    PlcMemFree(psz);
    psz = nullptr;
}

} // namespace

CRondel::CRondel(RTS_HANDLE hLogger)
{
    // The runtime comes first: the logger and the locks belong to it.
    m_bRuntimeCounted = 0;
    RondelInitComponents(&m_bRuntimeCounted);
    // Construction runs this class's Init even when a derived class overrides it, so a derived
    // class must set up its own members itself.
    CRondel::Init(hLogger);
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->::CRondel(hLogFile=0x%x)",
        static_cast<unsigned int>(reinterpret_cast<RTS_UINTPTR>(hLogger)));
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-::CRondel()");
}

CRondel::~CRondel()
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->::~CRondel()");
    Log(RONDEL_LOG_INFO, 0, "CRondel: begin shutdown...");
    SetState(STATE_TERMINATE);
    Disconnect();
    // Detached tasks and a running scan can still reach this object, so both waits come before
    // anything below is freed.
    WaitForDetachedTasks();
    EndScan();

    DeleteLock(m_hsemVarListRef);

    if (m_pPlcConfig != nullptr) {
        // Two steps: the first call releases what the record holds, the second the record itself,
        // which Init allocated.
        PlcConfigFree(m_pPlcConfig);
        PlcMemFree(m_pPlcConfig);
        m_pPlcConfig = nullptr;
    }
    if (m_pDeviceDesc != nullptr) {
        DeviceDescFree(m_pDeviceDesc);
        PlcMemFree(m_pDeviceDesc);
        m_pDeviceDesc = nullptr;
    }
    PlcStrWipeFree(m_pszSavedGatewayPassword);
    m_pszSavedGatewayPassword = nullptr;
    FreeText(m_pszClientName);
    FreeText(m_pszClientVendor);
    FreeText(m_pszClientVersion);
    m_sClientNumber = 0;
    FreeAppInfoCurrent();
    FreeAppInfoReference();

    Log(RONDEL_LOG_INFO, 0, "CRondel: shutdown done.");
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-::~CRondel()");
    // The logger closes only after the last Log call, and before the runtime it belongs to is
    // released.
    CloseOwnLogger();
    // Balances the constructor's runtime start; a flag still 0 means this handler owes no exit.
    if (m_bRuntimeCounted != 0)
        ExitComponents(RondelGetFullExitOnDelete());
}

void CRondel::Init(RTS_HANDLE hLogger)
{
    // fetch_add returns the value before the increment, so the first handler gets 0 and handlers
    // made at the same time on different threads still get different numbers.
    m_ulInstance = s_ulInstanceCounter.fetch_add(1);
    m_pPlcConfig = static_cast<PlcConfig*>(PlcMemAlloc(sizeof(PlcConfig)));
    PlcConfigInit(m_pPlcConfig);
    m_pszSavedGatewayPassword = nullptr;
    m_bGatewayPasswordSaved = 0;
    m_pDeviceDesc = static_cast<DeviceDesc*>(PlcMemAlloc(sizeof(DeviceDesc)));
    DeviceDescInit(m_pDeviceDesc);
    // A heap copy rather than the literal, because SetClientInfo and the destructor free this
    // member.
    m_pszClientName = PlcStrDup(RONDEL_CLIENT_NAME);
    m_pszClientVendor = nullptr;
    m_pszClientVersion = nullptr;
    m_sClientNumber = 0;
    m_pplccom = nullptr;
    m_pCallback = nullptr;
    // Null and RTS_INVALID_HANDLE both mean no logger; storing just one of them leaves later code
    // a single value to test.
    m_hLogger = (hLogger == nullptr) ? RTS_INVALID_HANDLE : hLogger;
    m_pLogBackend = nullptr;
    m_iMaxLogFileSize = RONDEL_LOG_MAX_FILE_SIZE;
    m_iMaxLogFiles = RONDEL_LOG_MAX_FILES;
    m_bOwnLogger = 0;
    m_bConnectCalled.store(0);
    m_bConfigLogged.store(0);
    m_bWriteThroughReadCache = 0;
    m_bCheckDataChangeOnPlc = 0;
    m_bUseLocalTimeInLogfile = 0;
    m_bConnectOnly = 0;
    // Unlike the device flags above it, keep-alive starts switched on.
    m_bSendKeepAlive = 1;
    m_pScan = nullptr;
    InitScan();

    m_state.store(STATE_PLC_NOT_CONNECTED);
    m_ulLastError.store(0);
    m_hsemVarListRef = MakeHandlerLock("CRondel variable-list references");
}

RTS_I32 CRondel::ReservedSlot17()
{
    return RESULT_FAILED;
}

// Returns the record's own string, not a copy: the caller must not free it or use it after the
// handler is gone.
const char* CRondel::GetPlcName()
{
    return m_pPlcConfig != nullptr ? m_pPlcConfig->pszName : nullptr;
}

RTS_UI32 CRondel::GetPlcId()
{
    return m_pPlcConfig != nullptr ? m_pPlcConfig->ulId : 0;
}

RTS_I32 CRondel::SetClientInfo(const char* pszClientName, const char* pszClientVendor, const char* pszClientVersion,
                               RTS_I16 sClientNumber)
{
    m_connectLock.Enter(rts::RondelOnlineLock::kInfinite);
    RTS_I32 result = RESULT_FAILED;
    // Tested under the connect lock, which Connect also takes, so a connection cannot start while
    // the texts are being replaced.
    if (m_bConnectCalled.load() == 0) {
        // The old texts go first, so the arguments must not point to them.
        FreeText(m_pszClientName);
        FreeText(m_pszClientVendor);
        FreeText(m_pszClientVersion);
        m_pszClientName = PlcStrDup(pszClientName);
        m_pszClientVendor = PlcStrDup(pszClientVendor);
        m_pszClientVersion = PlcStrDup(pszClientVersion);
        m_sClientNumber = sClientNumber;
        result = RESULT_OK;
    }
    m_connectLock.Leave();
    return result;
}

// The switch takes no handler argument: it is shared, and the destructor of any handler reads it
// when it leaves the runtime.
RTS_I32 CRondel::SetFullExitOnDelete()
{
    RondelSetFullExitOnDelete();
    return RESULT_OK;
}

RTS_I32 CRondel::SetCallback(CRondelCallback* pCallback)
{
    m_pCallback = pCallback;
    return RESULT_OK;
}

CRondelCallback* CRondel::GetCallback()
{
    return m_pCallback;
}

RTS_I32 CRondel::SetTimeout(RTS_UI32 ulTimeout, RTS_UINTPTR value1, RTS_UINTPTR value2)
{
    // Without a transport the value is not kept for later, so a caller has to set it again once
    // one exists.
    if (m_pplccom == nullptr)
        return RESULT_FAILED;
    return m_pplccom->SetTimeout(ulTimeout, value1, value2) == 0 ? RESULT_OK : RESULT_FAILED;
}

RTS_UI32 CRondel::GetTimeout()
{
    return m_pplccom != nullptr ? m_pplccom->GetTimeout() : 0;
}

RTS_UI32 CRondel::GetNumTries()
{
    return m_pplccom != nullptr ? m_pplccom->GetNumTries() : 0;
}

RTS_UI32 CRondel::GetSessionId()
{
    return m_pplccom != nullptr ? m_pplccom->GetSessionId() : 0;
}

CPLCComBase* CRondel::GetPlcCom()
{
    return m_pplccom;
}

RTS_UI32 CRondel::GetVersion(char* pszBuffer, RTS_I32 iSize)
{
    if (pszBuffer != nullptr && iSize > 0) {
        RTS_SIZE n = sizeof(RONDEL_VERSION_TEXT) - 1;
        // Cuts the text to leave room for the terminator: with iSize 5 the 9 characters become 4,
        // giving "3.5."; with iSize 1 the result is an empty string.
        if (n > static_cast<RTS_SIZE>(iSize) - 1)
            n = static_cast<RTS_SIZE>(iSize) - 1;
        std::memcpy(pszBuffer, RONDEL_VERSION_TEXT, n);
        pszBuffer[n] = '\0';
    }
    return RONDEL_VERSION;
}
