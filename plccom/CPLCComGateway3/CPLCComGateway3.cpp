/*
 * Carries requests to a PLC and its replies through the gateway client, and scans the network
 * behind a gateway for nodes. The constructor checks the client's interface version, makes sure
 * the configured comm driver is loaded and matches it against the enumerated ones; Open and
 * ScanNetwork refuse to work without that match. Open connects, finds the peer's node address,
 * opens a channel and, if asked, a secure channel on top. SendService3 then runs one exchange at a
 * time, with m_async holding the single pending request. Resolutions and scans keep their state in
 * reference-counted objects, so callbacks may come after the transport is gone.
 */
#include "plccom/CPLCComGateway3/CPLCComGateway3.h"

#include <cstdio>
#include <cstring>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysSocket/SysSocketItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "plccom/CPLCComBase3/CPLCComBase3Road.h"
#include "plccom/PlcConfig/PlcConfigText.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpStd/CmpNoCase.h"
#include "security/CmpSecureChannel/CmpSecureChannelItf.h"

namespace {

// Serialises the loading of comm drivers by every gateway transport of the process.
std::atomic_flag g_commDriverSpin = ATOMIC_FLAG_INIT;
// While this is null, the constructor asks GetInterfaceVersion itself; a function set here answers
// in its place.
std::atomic<PF_GW3_INTERFACE_VERSION> g_pfVersion{nullptr};

// The unsigned subtraction stays right when the millisecond counter wraps: a start of 0xFFFFFFF0
// and a present value of 0x10 give 0x20, that is 32 ms.
RTS_UI32 Elapsed(RTS_UI32 ulStart) { return (RTS_UI32)(SysTimeGetMs() - ulStart); }
void Sleep(RTS_UI32 ulMs) { SysTaskWaitSleep(RTS_INVALID_HANDLE, ulMs); }

// Compares two zero-terminated wide strings exactly, case included. Two null pointers count as
// equal, a null and a string do not, not even an empty string.
bool SameWide(const RTS_WCHAR* a, const RTS_WCHAR* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    // The loop stops at the first difference or at the end of a, so the strings are equal only if
    // both stand on their terminator: "Port" against "Ports" compares 0 with 's' and fails.
    return *a == *b;
}

// One resolution through the gateway: the record of its request and a
// reference to the resolve state, freed by the request's completion (which
// may come after the transport is gone).
struct ResolveRequest {
    GwAsyncResult rec{};
    V3ResolveState* state = nullptr;
    RTS_RESULT (*pfEnd)(GwAsyncResult*) = nullptr;

    // Completion callback of a resolution. The End call must come first because it works on the
    // record inside this object; Finish then tells a poller that no more answers will come, and
    // Release gives back the reference taken in StartResolution. The delete is last, since it
    // takes the record with it.
    static void Done(GwAsyncResult* pRec)
    {
        auto* r = static_cast<ResolveRequest*>(pRec->pUser);
        r->pfEnd(&r->rec);
        r->state->Finish();
        r->state->Release();
        delete r;
    }
};

// Node callback shared by the route and name resolutions; pUser is the resolve state, not the
// request. An answer without an address, or with more than MAX_NODEADDR_LEN words, is skipped and
// still returns ERR_OK, so an unusable node does not count as an error.
RTS_RESULT OnNode(void* pUser, const GwNodeAddress* pNode, const GwNodeAddress*, const GwNodeInfo*, const RTS_WCHAR*,
                  const RTS_WCHAR*, const RTS_WCHAR*, const char*, const RTS_UI8*, RTS_UI32)
{
    auto* s = static_cast<V3ResolveState*>(pUser);
    if (s != nullptr && pNode != nullptr && pNode->pAddress != nullptr && pNode->nCount > 0 &&
        pNode->nCount <= MAX_NODEADDR_LEN)
        s->Answer(pNode->pAddress, pNode->nCount);
    return ERR_OK;
}

// Starts a resolution with begin(record, state) and the End function of its
// kind: ERR_OK or ERR_REQUEST_PENDING with the request running, else the
// failure (nothing kept).
template <typename Begin>
RTS_RESULT StartResolution(V3ResolveState* s, RTS_RESULT (*pfEnd)(GwAsyncResult*), Begin begin)
{
    auto* req = new (std::nothrow) ResolveRequest();
    if (req == nullptr)
        return ERR_NO_MEMORY;
    req->state = s;
    req->pfEnd = pfEnd;
    // The record points back to its own request so that Done can find it; the resolve state
    // travels separately, as the user pointer of the node callback.
    req->rec.pUser = req;
    req->rec.pfCallback = &ResolveRequest::Done;
    // The request's reference is taken before the start, because the completion may run before
    // begin returns and would otherwise release a reference that was not yet counted.
    s->AddRef();
    RTS_RESULT r = begin(&req->rec, s);
    // A failed start gets no completion, so the reference and the request are given back here.
    // After ERR_OK or ERR_REQUEST_PENDING both belong to Done, and req must not be touched again.
    if (r != ERR_OK && r != ERR_REQUEST_PENDING) {
        s->Release();
        delete req;
    }
    return r;
}

// Writes the node address as text, or an empty string when there is none. The terminator is
// written before any check, so the buffer needs room for at least one character. Longer addresses
// are cut to MAX_NODEADDR_LEN words.
void AddressText(const GwNodeAddress* p, char* pszOut, RTS_UI32 ulSize)
{
    pszOut[0] = '\0';
    if (p == nullptr || p->pAddress == nullptr || p->nCount == 0)
        return;
    const RTS_UI32 n = p->nCount <= MAX_NODEADDR_LEN ? p->nCount : MAX_NODEADDR_LEN;
    NodeAddressToString(reinterpret_cast<const RTS_UI8*>(p->pAddress), n, pszOut, ulSize);
}

} // namespace

// Swaps in another source for the interface version and returns the one set before, so that a
// caller can put it back; null returns to GetInterfaceVersion. Transports already constructed are
// not affected, as only the constructor reads it.
PF_GW3_INTERFACE_VERSION Gw3SetInterfaceVersionFunction(PF_GW3_INTERFACE_VERSION pf)
{
    return g_pfVersion.exchange(pf);
}

// ---- scan state: outlives the transport until the scan's last callback -----------------------

struct CPLCComGateway3::ScanState : PlcScanDelivery {
    using PlcScanDelivery::PlcScanDelivery;
    // Connect and node scan each have a record of their own, kept in this state and not in the
    // transport, because the gateway client refers to them until their callbacks have run.
    GwAsyncResult connectRec{};
    GwAsyncResult resolveRec{};
    // The connection used by the scan alone, separate from the transport's m_hGateway; End closes
    // it if it was ever opened.
    RTS_HANDLE hGateway = RTS_INVALID_HANDLE;

    // The one end record; the scan's gateway connection goes with it.
    void End(RTS_I32 lCode)
    {
        // Must run once per scan, since it gives up the scan's reference. The end record is
        // reported before the connection is closed, and Release stands last because it may delete
        // this object.
        PlcScanRecord end{};
        end.lCode = lCode;
        end.bLast = 1;
        Report(end);
        if (hGateway != RTS_INVALID_HANDLE)
            DisconnectFromGateway(hGateway);
        hGateway = RTS_INVALID_HANDLE;
        Release();
    }
    // The Begin result as it came: ERR_REQUEST_PENDING with the node scan
    // running; anything else keeps no request.
    RTS_RESULT StartNodeScan()
    {
        // This state is passed twice: as the user pointer for each node found and in the record
        // for OnScanDone. The record is reset first so that nothing of an earlier use remains in
        // it.
        resolveRec = GwAsyncResult{};
        resolveRec.pUser = this;
        resolveRec.pfCallback = &ScanState::OnScanDone;
        return BeginIncrementalResolveAllNodes3(hGateway, 0, this, &ScanState::OnNode, &resolveRec);
    }
    static void OnConnected(GwAsyncResult* pRec);
    static void OnScanDone(GwAsyncResult* pRec);
    static RTS_RESULT OnNode(void* pUser, const GwNodeAddress* pNode, const GwNodeAddress* pParent,
                             const GwNodeInfo* pInfo, const RTS_WCHAR* pwszNodeName, const RTS_WCHAR* pwszDeviceName,
                             const RTS_WCHAR* pwszVendorName, const char* pszSerialNumber, const RTS_UI8* pExtra,
                             RTS_UI32 dwExtraLen);
};

// Continues a scan whose connect did not finish within ScanNetwork. From here on failures can
// reach the caller only as an end record, as ScanNetwork has already returned PLCCOM_OK.
void CPLCComGateway3::ScanState::OnConnected(GwAsyncResult* pRec)
{
    auto* s = static_cast<ScanState*>(pRec->pUser);
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RTS_RESULT r = EndConnectToGateway(pRec, &h);
    if (r != ERR_OK || h == RTS_INVALID_HANDLE) {
        LogAdd(nullptr, 0, LOG_ERROR, r, 0,
               "CPLCComGateway3: ConnectGwAsyncResultCallback: Connect to Gateway failed (Result = %d)", (int)r);
        // hGateway is still invalid at this point, so End reports the failure without trying to
        // disconnect.
        s->End(PLCCOM_FAILED);
        return;
    }
    s->hGateway = h;
    // Once the node scan is pending, OnScanDone may run at any moment and release the state. That
    // is why only the local result is used below, and s is touched again only if no scan was
    // started.
    r = s->StartNodeScan();
    LogAdd(nullptr, 0, LOG_COM, 0, 0,
           "CPLCComGateway3: ConnectGwAsyncResultCallback: GWClientBeginIncrementalResolveAllNodes3 returned %d", (int)r);
    if (r != ERR_REQUEST_PENDING) {
        LogAdd(nullptr, 0, LOG_ERROR, r, 0,
               "CPLCComGateway3: ConnectGwAsyncResultCallback: GWClientBeginIncrementalResolveAllNodes3 failed "
               "(Result = %d)",
               (int)r);
        s->End(PLCCOM_FAILED);
    }
}

void CPLCComGateway3::ScanState::OnScanDone(GwAsyncResult* pRec)
{
    auto* s = static_cast<ScanState*>(pRec->pUser);
    RTS_RESULT r = EndIncrementalResolveAllNodes(pRec);
    // A scan that ran into its time-out has still delivered the nodes that answered, so
    // ERR_TIMEOUT ends it as normally as ERR_OK does.
    s->End(r == ERR_OK || r == ERR_TIMEOUT ? PLCCOM_SCAN_END : PLCCOM_FAILED);
}

// Turns one node answer into a scan record and reports it. The record only borrows its texts: they
// belong to the gateway client's call or to this stack frame, so a receiver that needs them after
// Report returns must copy them.
RTS_RESULT CPLCComGateway3::ScanState::OnNode(void* pUser, const GwNodeAddress* pNode, const GwNodeAddress* pParent,
                                              const GwNodeInfo* pInfo, const RTS_WCHAR* pwszNodeName,
                                              const RTS_WCHAR* pwszDeviceName, const RTS_WCHAR* pwszVendorName,
                                              const char* pszSerialNumber, const RTS_UI8* pExtra,
                                              RTS_UI32 dwExtraLen)
{
    auto* s = static_cast<ScanState*>(pUser);
    if (s == nullptr || pNode == nullptr || pInfo == nullptr)
        return ERR_OK;
    PlcScanRecord rec{};
    AddressText(pNode, rec.szAddress, sizeof(rec.szAddress));
    AddressText(pParent, rec.szParentAddress, sizeof(rec.szParentAddress));
    // Missing texts become empty strings, so the receiver of a record finds no null pointer among
    // them.
    rec.pwszNodeName = pwszNodeName != nullptr ? pwszNodeName : u"";
    rec.pwszDeviceName = pwszDeviceName != nullptr ? pwszDeviceName : u"";
    rec.pwszVendorName = pwszVendorName != nullptr ? pwszVendorName : u"";
    rec.pszSerialNumber = pszSerialNumber != nullptr ? pszSerialNumber : "";
    // The extra bytes carry a count, not a terminator: copied by that count.
    char second[256];
    // At most 255 bytes are taken, which leaves the last byte of the buffer for the terminator:
    // 255 extra bytes are copied whole, 300 are cut to 255, and a null pointer gives an empty text
    // whatever the length says.
    const RTS_UI32 n = pExtra != nullptr ? (dwExtraLen < sizeof(second) ? dwExtraLen : sizeof(second) - 1) : 0;
    if (n > 0)
        std::memcpy(second, pExtra, n);
    second[n] = '\0';
    rec.pszSecondText = second;
    rec.ulTargetType = pInfo->dwDeviceType;
    rec.ulTargetId = pInfo->dwDeviceId;
    rec.ulTargetVersion = pInfo->dwDeviceVersion;
    rec.usChannels = (RTS_UI16)pInfo->dwNumChannels;
    // The length as the node sent it, not as copied: with 300 extra bytes this is 300 while the
    // text above holds 255.
    rec.ulFurther8 = dwExtraLen;
    rec.ulFurther32 = pInfo->dwFurtherId;
    rec.byFlags = pInfo->byFlags; // as the gateway client hands it, 0xFF of older layouts included
    rec.usBlkDrvType = pInfo->wBlkDrvType;
    rec.usAnswer1 = pInfo->wFurther1;
    rec.usAnswer2 = pInfo->wFurther2;
    rec.lLastValue = (RTS_I32)pInfo->dwGatewayVersion;
    s->Report(rec);
    return ERR_OK;
}

// ---- construction -------------------------------------------------------------------------------

bool CPLCComGateway3::ChooseDriver(const char* pszDeviceName, DriverChoice* pOut)
{
    // GUID texts of the two drivers. Together with the display name they must match an enumerated
    // driver in OnEnumDriver, so a wrong character here shows up as no matching driver.
    static constexpr const char* kTcpGuid = "1a8061b1-cbef-4374-910e-34758a8b914c";
    static constexpr const char* kShmGuid = "77c2d5b4-316f-4d7c-b2db-fc66496d8828";
    // A missing device name is treated like an empty one, and both select the TCP/IP driver.
    const char* d = pszDeviceName != nullptr ? pszDeviceName : "";
    // A choice holds the component to load, the name and GUID to look for in the enumeration, and
    // the kind of parameters: 0 for address and port, 1 for none, 2 for a base name of the shared
    // memory. Both shared memory devices use the same driver and differ only in that last value.
    // For an unknown device *pOut is left unchanged.
    if (d[0] == '\0' || rts::EqualNoCase(d, "Tcp/Ip"))
        *pOut = DriverChoice{"CmpGwClientCommDrvTcp", u"TCP/IP", kTcpGuid, 0};
    else if (rts::EqualNoCase(d, "SharedMemory"))
        *pOut = DriverChoice{"CmpGwClientCommDrvShm", u"SharedMemory", kShmGuid, 1};
    else if (rts::EqualNoCase(d, "NamedSharedMemory"))
        *pOut = DriverChoice{"CmpGwClientCommDrvShm", u"SharedMemory", kShmGuid, 2};
    else
        return false;
    return true;
}

// Leaves a usable transport only if m_iStatus ends as PLCCOMSTATUS_OK; each early return leaves
// another status for the caller to check. The handles are set to invalid before the first of these
// returns, so the destructor finds defined values on every path.
CPLCComGateway3::CPLCComGateway3(const PlcConfig* pConfig, const DeviceDesc* pDevice, PF_PLCCOM3_VERIFY_CERT pfVerify,
                                 void* pVerifyUser, PF_PLCCOM3_CREDENTIALS pfCredentials, void* pCredentialsUser,
                                 RTS_HANDLE hLogger)
    : CPLCComBase3Selector(pConfig, pDevice, pfVerify, pVerifyUser, pfCredentials, pCredentialsUser, hLogger),
      m_pScan(nullptr), m_hSecure(RTS_INVALID_HANDLE), m_async{}, m_bSendPending(false), m_bPlainReceived(0),
      m_bPasswordLogged(false)
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->::CPLCComGateway3(PlcConfig=0x%p, PlcDeviceDesc=0x%p, hLogger=0x%x)",
        (const void*)pConfig, (const void*)pDevice, (unsigned)(RTS_UINTPTR)hLogger);
    m_hGateway = RTS_INVALID_HANDLE;
    m_hGatewayChannel = RTS_INVALID_HANDLE;
    // The base class leaves NOT_READY when its own set-up went well. Any other status is its
    // failure and is kept as it is.
    if (m_iStatus != PLCCOMSTATUS_NOT_READY) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: Previous initialization failed, Status= %d", (int)m_iStatus);
        return;
    }
    RTS_UI16 major = 0, minor = 0;
    // Read once into a local, so that a change made meanwhile by another thread cannot turn the
    // pointer null between the test and the call.
    PF_GW3_INTERFACE_VERSION pfVersion = g_pfVersion.load();
    RTS_RESULT vr = pfVersion != nullptr ? pfVersion(&major, &minor) : GetInterfaceVersion(&major, &minor);
    // The minor number counts only when the major number equals the minimum. Were the minimum 3.5,
    // then 3.4 would be refused, while 3.5 and 4.0 would pass.
    if (vr != ERR_OK || major < GW3_MIN_ITF_MAJOR || (major == GW3_MIN_ITF_MAJOR && minor < GW3_MIN_ITF_MINOR)) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: Unsupported (old) GwClient Version %u.%u detected!", (unsigned)major,
            (unsigned)minor);
        m_iStatus = PLCCOMSTATUS_NOT_SUPPORTED;
        return;
    }
    Log(LOG_INFO, 0, "CPLCComGateway3: GwClient Version %u.%u detected", (unsigned)major, (unsigned)minor);
    // The status stays NOT_READY here, since no driver has been looked for.
    if (pConfig == nullptr) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: No config: PlcConfig == NULL!");
        return;
    }
    ChooseCommDriver(pConfig);
    Log(LOG_COM, 0, "CPLCComGateway3: <-::CPLCComGateway3()");
}

void CPLCComGateway3::ChooseCommDriver(const PlcConfig* pConfig)
{
    const GatewayConnection* gwc = pConfig->gwc;
    bool present = false;
    // Without this lock two transports could both find the component absent and both load it. A
    // return added between here and the clear below would leave every later transport of the
    // process spinning.
    while (g_commDriverSpin.test_and_set(std::memory_order_acquire))
        Sleep(GW3_DRIVER_SPIN_MS);
    DriverChoice c{};
    if (gwc == nullptr) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: No valid Gateway configuration!");
    } else if (!ChooseDriver(gwc->pszDeviceName, &c)) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: No implementation for device %s!", gwc->pszDeviceName);
    } else {
        RTS_RESULT r = ERR_FAILED;
        // A component already in the process is used as it is; loading and initialising happen
        // only for the first transport that needs it.
        present = CMGetComponentByName(c.component, &r) != RTS_INVALID_HANDLE;
        if (!present) {
            RTS_HANDLE h = CMLoadComponent(c.component, &r);
            RTS_RESULT init = h != RTS_INVALID_HANDLE && r == ERR_OK ? CMInitComponent(h) : ERR_FAILED;
            if (init == ERR_OK) {
                present = true;
            } else {
                // A component that was loaded but failed to initialise is taken down again, exit
                // before unload, so that a later transport finds it absent and tries anew.
                if (h != RTS_INVALID_HANDLE) {
                    CMExitComponent(h);
                    CMUnloadComponent(h);
                }
                Log(LOG_ERROR, 0, c.params == 0 ? "CPLCComGateway3: Tcp/Ip driver could not be loaded!"
                                                : "CPLCComGateway3: SharedMemory driver could not be loaded!");
            }
        }
        if (present) {
            m_drv.name = c.name;
            CMUtlStringToGUID(c.guid, &m_drv.guid);
            const std::string address = gwc->pszAddress != nullptr ? gwc->pszAddress : "";
            // Builds one expected parameter. Address text and port are both stored whatever the
            // type; ParamValues later picks the one that fits. The name is cut at 19 characters,
            // and the longest in use, "ShmBaseName", has 11.
            auto add = [&](const RTS_WCHAR* name, RTS_UI32 id, RTS_UI32 type) {
                DriverParam p{};
                std::u16string n(name);
                std::memcpy(p.desc.wszName, n.c_str(), sizeof(RTS_WCHAR) * (n.size() < 19 ? n.size() : 19));
                p.desc.dwId = id;
                p.desc.dwType = type;
                p.text = address;
                // Only the lower 16 bits of the configured port count: 66753 becomes 1217.
                p.u16 = (RTS_UI16)(gwc->ulPort & 0xFFFF);
                m_drv.params.push_back(p);
            };
            // A plain SharedMemory device adds no parameter, and neither does NamedSharedMemory
            // with an empty address; the two then behave alike.
            if (c.params == 0) {
                add(u"IP-Address", 0, GW_PARAM_TYPE_STRING);
                add(u"Port", 1, GW_PARAM_TYPE_UINT16);
            } else if (c.params == 2 && !address.empty()) {
                add(u"ShmBaseName", 0, GW_PARAM_TYPE_STRING);
            }
        }
    }
    // Released before the enumeration, since only finding and loading the component has to be
    // serialised.
    g_commDriverSpin.clear(std::memory_order_release);
    // The gateway protocol of this road has no place for a password: say so
    // rather than let the user believe it applies.
    if (gwc != nullptr && gwc->pszPassword != nullptr && gwc->pszPassword[0] != '\0' && !m_bPasswordLogged) {
        m_bPasswordLogged = true;
        Log(LOG_WARNING, 0, "CPLCComGateway3: The gateway password of the configuration is not used by this road");
    }
    if (!present) {
        m_iStatus = PLCCOMSTATUS_NO_DLL_FOUND;
        return;
    }
    // The callback fills m_drv, and the tests that follow read it at once. bAny and bFound only
    // select the log text for a failure; the status is the same for both.
    EnumCommDrivers2(&CPLCComGateway3::OnEnumDriver, this);
    if (!m_drv.bAny) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: GwClient: No CommDriver found!");
        m_iStatus = PLCCOMSTATUS_NO_DLL_FOUND;
    } else if (!m_drv.bFound) {
        // Drivers there but none of them the one asked for: unusable now, so
        // the status says so instead of leaving it to Open.
        Log(LOG_ERROR, 0, "CPLCComGateway3: GwClient: No matching CommDriver found!");
        m_iStatus = PLCCOMSTATUS_NO_DLL_FOUND;
    } else {
        m_iStatus = PLCCOMSTATUS_OK;
    }
}

// Called for each enumerated driver and keeps the first that fits; later ones are ignored once
// bFound is set. A driver may have more parameters than wanted, but the wanted ones must come
// first and in the same order. With no wanted parameters, name and GUID decide alone.
void CPLCComGateway3::OnEnumDriver(void* pUser, RTS_HANDLE hDriver, RTS_GUID guid, const RTS_WCHAR* pwszName,
                                   GwCommDrvParamList params, RTS_UI8 bLast, RTS_UI32)
{
    auto* self = static_cast<CPLCComGateway3*>(pUser);
    DriverDesc& d = self->m_drv;
    d.bAny = true;
    if (bLast != 0)
        d.bLast = true;
    if (d.bFound || !SameWide(pwszName, d.name.c_str()) || std::memcmp(&guid, &d.guid, sizeof(guid)) != 0 ||
        params.nCount < d.params.size())
        return;
    for (RTS_SIZE i = 0; i < d.params.size(); ++i) {
        const GwCommDrvParam& want = d.params[i].desc;
        const GwCommDrvParam& have = params.pParams[i];
        // A name field of up to 20 characters is copied into a zeroed buffer of 21, so SameWide
        // finds a terminator even if the name fills its field completely.
        RTS_WCHAR name[21] = {};
        std::memcpy(name, have.wszName, sizeof(have.wszName));
        // One differing parameter rules out this driver only; bFound stays false and the next
        // enumerated driver is still examined.
        if (!SameWide(name, want.wszName) || have.dwId != want.dwId || have.dwType != want.dwType)
            return;
    }
    d.hDriver = hDriver;
    d.bFound = true;
}

// Resetting the description also clears bFound, so Open and ScanNetwork refuse to run afterwards.
void CPLCComGateway3::ReleaseCommDriverDesc() { m_drv = DriverDesc{}; }

// Builds the value list for a connect. Its entries point into m_drv.params, so the list must be
// used before m_drv is changed or released. The loop has to run by reference: a copy of each
// parameter would leave pointers to a text that no longer exists.
std::vector<GwCommDrvParamValue> CPLCComGateway3::ParamValues()
{
    std::vector<GwCommDrvParamValue> v;
    for (DriverParam& p : m_drv.params)
        v.push_back(GwCommDrvParamValue{p.desc.dwId, p.desc.dwType,
                                        p.desc.dwType == GW_PARAM_TYPE_STRING ? (void*)p.text.c_str()
                                                                              : (void*)&p.u16});
    return v;
}

CPLCComGateway3::~CPLCComGateway3()
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->::~CPLCComGateway3");
    StopEncryptionTask();
    // The secure channel, the channel and the gateway connection go first.
    if (m_hGateway != RTS_INVALID_HANDLE || m_hSecure != RTS_INVALID_HANDLE || m_request.pData != nullptr)
        Close();
    // Only the transport's reference ends here. A scan still running holds its own, so the state
    // remains until the end record has been reported.
    if (m_pScan != nullptr) {
        m_pScan->Detach();
        m_pScan->Release();
        m_pScan = nullptr;
    }
    ReleaseCommDriverDesc();
}

// ---- resolution ------------------------------------------------------------------------------------

void CPLCComGateway3::PeerText(char* pszBuffer, RTS_UI32 ulSize) const
{
    // The peer address is stored as 16-bit words, and the count passed is in words although the
    // pointer is to bytes. If the conversion does not succeed, the buffer holds an empty string
    // and not a partial text.
    if (NodeAddressToString(reinterpret_cast<const RTS_UI8*>(m_peerWords), m_ulPeerWords, pszBuffer, ulSize) != 1)
        pszBuffer[0] = '\0';
}

// Resolves a block driver address to a node address and waits for the outcome. The peer address
// changes only on success; a start failure, a time-out, an abort and an empty answer all return
// PLCCOM_FAILED and leave it as it was.
RTS_I32 CPLCComGateway3::ResolveRoute(RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits, const RTS_UI8* pAddress)
{
    auto* s = new (std::nothrow) V3ResolveState();
    if (s == nullptr)
        return PLCCOM_FAILED;
    s->Start(SysTimeGetMs());
    const RTS_HANDLE gw = m_hGateway;
    RTS_RESULT r = StartResolution(s, &EndResolveBlockDriverAddress, [&](GwAsyncResult* pRec, V3ResolveState* st) {
        return BeginResolveBlockDriverAddress3(byType, byFlags, byBits, pAddress, gw, 0, st, &OnNode, pRec);
    });
    if (r == ERR_OK || r == ERR_REQUEST_PENDING) {
        // The wait is bounded and can be aborted, so it may end while the request is still
        // running. A late answer then goes into the state, which the request's own reference keeps
        // alive, and not into this transport.
        PlcPollResolve(s, true, GW3_RESOLVE_MAX_MS, GW3_RESOLVE_POLL_MS, [this] { return ExchangeAborted(); });
    }
    // The address is copied out before this method's reference is released, as the state may be
    // deleted by that Release.
    RTS_UI16 words[MAX_NODEADDR_LEN];
    const RTS_UI32 n = s->Nodes() > 0 ? s->FirstAddress(words, MAX_NODEADDR_LEN) : 0;
    s->Release();
    if (n == 0)
        return PLCCOM_FAILED;
    // Each address word takes two bytes, so an address of 3 words copies 6 bytes.
    std::memcpy(m_peerWords, words, 2 * n);
    m_ulPeerWords = n;
    return PLCCOM_OK;
}

RTS_I32 CPLCComGateway3::ResolveIpAddress()
{
    const char* text = m_pszIpAddress != nullptr ? m_pszIpAddress : "";
    SysSockInAddr a = 0;
    char resolved[32] = "";
    const PlcIpText kind = PlcResolveIpText(text, &a, resolved, sizeof(resolved));
    if (kind == PlcIpText::Invalid) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: No valid ip address or hostname of PLC could not be resolved. '%s'", text);
        return PLCCOM_FAILED;
    }
    if (kind == PlcIpText::HostName)
        Log(LOG_INFO, 0, "CPLCComGateway3: Hostname of PLC given. Resolved '%s' to '%s'.", text, resolved);
    // The block address is the port with its high byte first, followed by the four bytes of the IP
    // address: 6 bytes, hence the 48 bits passed below. Port 1217 is 0x04C1 and gives the bytes 04
    // and C1.
    RTS_UI8 blk[6];
    blk[0] = (RTS_UI8)(m_usPort >> 8);
    blk[1] = (RTS_UI8)m_usPort;
    std::memcpy(blk + 2, &a, 4); // network order
    if (ResolveRoute(1, 0, 48, blk) != PLCCOM_OK) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: No node found with ip address %s, port %d", text, (int)m_usPort);
        return PLCCOM_FAILED;
    }
    return PLCCOM_OK;
}

RTS_I32 CPLCComGateway3::ResolveLocalNode()
{
    // A zeroed address rather than none: the gateway client copies the
    // address bytes from the pointer whatever the bit count.
    static const RTS_UI8 kNone[16] = {};
    // No address bits are given with this request. The zeroed array is static, so it stays valid
    // even if the request outlasts this call.
    if (ResolveRoute(0, 2, 0, kNone) != PLCCOM_OK) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: No node found with ip address %s, port %d",
            m_pszIpAddress != nullptr ? m_pszIpAddress : "", (int)m_usPort);
        return PLCCOM_FAILED;
    }
    return PLCCOM_OK;
}

// Finds the peer by its node name. On success the new address replaces the peer address; on
// failure the earlier one is restored, so a failed lookup does not cost the caller an address it
// already had.
RTS_I32 CPLCComGateway3::ResolveNodename(const RTS_WCHAR* pwszName)
{
    if (pwszName == nullptr || pwszName[0] == 0)
        return PLCCOM_INVALID_PARAMETER;
    // An earlier name resolution may still be running after its caller gave up waiting. It gets
    // time to end before a new one starts, and the log says so if it had to be abandoned.
    if (PlcAwaitEarlierResolve(m_pResolve, GW3_RESOLVE_MAX_MS, GW3_RESOLVE_POLL_MS, [this] { return ExchangeAborted(); }))
        Log(LOG_ERROR, 0,
            "CPLCComGateway3: ResolveNodename(): The last call of ResolveNodename was abnormally aborted because "
            "it did not terminate correctly!");
    RTS_WCHAR* name = PlcWStrDup(pwszName);
    if (name == nullptr)
        return PLCCOM_FAILED;
    // Remembers the present peer address, because FirstAddress below writes straight into
    // m_peerWords.
    PlcKeptPeer kept(m_peerWords, &m_ulPeerWords);
    V3ResolveState* s = StartResolve();
    RTS_RESULT r = ERR_FAILED;
    if (s != nullptr) {
        const RTS_HANDLE gw = m_hGateway;
        // Each call creates a new request on the same state. A second try is possible because
        // StartResolution keeps nothing of a start that failed.
        auto begin = [&](RTS_UI32 timeout) {
            return StartResolution(s, &EndIncrementalResolveName, [&](GwAsyncResult* pRec, V3ResolveState* st) {
                return BeginIncrementalResolveName3(name, gw, timeout, 0, st, &OnNode, pRec);
            });
        };
        r = begin(m_ulResolveTimeout);
        // An older gateway takes no time-out of ours: again with its default.
        if (r == ERR_GATEWAY_OPTION_UNSUPPORTED)
            r = begin(0);
        // Neither try has a request running, so no completion will mark the state as finished; it
        // is done here by hand.
        if (r != ERR_OK && r != ERR_REQUEST_PENDING)
            s->Finish();
    }
    // If no state could be created, r is still ERR_FAILED, so s is not used when it is null.
    if (r == ERR_OK || r == ERR_REQUEST_PENDING) {
        PlcPollResolve(s, true, GW3_RESOLVE_MAX_MS, GW3_RESOLVE_POLL_MS, [this] { return ExchangeAborted(); });
        const RTS_UI32 n = s->Nodes() > 0 ? s->FirstAddress(m_peerWords, MAX_NODEADDR_LEN) : 0;
        if (n > 0) {
            m_ulPeerWords = n;
            PlcMemFree(name);
            return PLCCOM_OK;
        }
    }
    char narrow[PLCCOM3_TEXT_MAX + 1];
    PlcNarrowForLog(name, narrow, sizeof(narrow));
    Log(LOG_ERROR, 0, "CPLCComGateway3: <-Open() Could not resolve node name <%s>", narrow);
    PlcMemFree(name);
    kept.Restore();
    return PLCCOM_FAILED;
}

// ---- open and close -----------------------------------------------------------------------------

void CPLCComGateway3::Disconnect()
{
    // Drops the connection and with it the channel handle, which means nothing without its
    // gateway. A pending request, the secure channel and the buffers are left to the caller:
    // CollectReply ends its own request, and CleanUp takes the rest. SendService3 refuses further
    // requests once the handles are invalid.
    if (m_hGateway != RTS_INVALID_HANDLE)
        DisconnectFromGateway(m_hGateway);
    m_hGateway = RTS_INVALID_HANDLE;
    m_hGatewayChannel = RTS_INVALID_HANDLE;
}

// Takes down whatever exists, in any state of a half-finished Open, and may be called again
// without harm because each handle is tested and then reset. The result is that of the disconnect,
// or ERR_OK if there was no connection.
RTS_RESULT CPLCComGateway3::CleanUp()
{
    // The secure channel goes while the gateway handles are still valid, since its send callback
    // uses them.
    if (m_hSecure != RTS_INVALID_HANDLE)
        SecChClientCleanup(m_hSecure);
    m_hSecure = RTS_INVALID_HANDLE;
    RTS_RESULT r = ERR_OK;
    if (m_hGateway != RTS_INVALID_HANDLE) {
        if (m_hGatewayChannel != RTS_INVALID_HANDLE)
            BeginCloseChannel(m_hGateway, m_hGatewayChannel, nullptr);
        r = DisconnectFromGateway(m_hGateway);
    }
    m_hGateway = RTS_INVALID_HANDLE;
    m_hGatewayChannel = RTS_INVALID_HANDLE;
    // Collected only after the disconnect, which ends requests still pending on that gateway;
    // before it, End could wait for a reply that does not come.
    if (m_bSendPending) {
        DataUnit none{nullptr, 0};
        EndSendRequest(&m_async, &none);
        m_bSendPending = false;
    }
    FreeRequestBuffer();
    m_receive.clear();
    // The empty receive buffer is also a sign to SendService3 that the transport is not open.
    m_receive.shrink_to_fit();
    return r;
}

// Does not use its three arguments. Each failure after the start of the connect goes through
// CleanUp, so a failed Open leaves no handle or buffer behind and can be repeated.
RTS_I32 CPLCComGateway3::Open(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR)
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->Open()");
    if (m_hGateway != RTS_INVALID_HANDLE || m_request.pData != nullptr || m_hSecure != RTS_INVALID_HANDLE)
        Close();
    if (!m_drv.bFound) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: <-Open() No matching CommDriver available");
        return PLCCOM_FAILED;
    }
    // The time-out argument is the gateway session's inactivity time-out; the
    // connect itself is bounded by the comm driver.
    std::vector<GwCommDrvParamValue> values = ParamValues();
    RTS_HANDLE gw = RTS_INVALID_HANDLE;
    // No request record is passed, so handle and result are read directly after the call, unlike
    // in ScanNetwork.
    RTS_RESULT r = BeginConnectToGateway2(m_drv.hDriver, (RTS_UI32)values.size(), values.data(),
                                          m_ulNumTries * m_ulTimeout, &gw, nullptr);
    if (r != ERR_OK || gw == RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: <-Open() Failed to open Gateway (Result = %d)", (int)r);
        CleanUp();
        return PLCCOM_FAILED;
    }
    // Set before any resolution, because the resolve methods take the gateway from this member.
    m_hGateway = gw;
    m_bMotorola = 0;
    // A configured IP address is resolved anew on each Open and replaces a stored peer address.
    // After it come, each only while no peer address is known, the local node if the address was
    // given as empty, and then the device name.
    if (m_pszIpAddress != nullptr && m_pszIpAddress[0] != '\0') {
        if (m_usPort == 0)
            m_usPort = PLCCOM3_DEFAULT_PORT;
        // A failure leaves the peer address empty; the node name may still find it.
        std::memset(m_peerWords, 0, sizeof(m_peerWords));
        m_ulPeerWords = 0;
        (void)ResolveIpAddress();
    }
    if (m_bAddressEmpty != 0 && m_ulPeerWords == 0 && ResolveLocalNode() != PLCCOM_OK) {
        CleanUp();
        return PLCCOM_FAILED;
    }
    if (m_ulPeerWords == 0) {
        if (m_pwszDeviceName == nullptr || m_pwszDeviceName[0] == 0) {
            Log(LOG_ERROR, 0, "CPLCComGateway3: <-Open() No valid PlcAddress");
            CleanUp();
            return PLCCOM_FAILED;
        }
        if (ResolveNodename(m_pwszDeviceName) != PLCCOM_OK) {
            CleanUp();
            return PLCCOM_FAILED;
        }
    }
    char address[5 * MAX_NODEADDR_LEN + 1];
    PeerText(address, sizeof(address));
    Log(LOG_COM, 0, "CPLCComGateway3: Open() PlcAddress = %s", address);

    if (m_ulBufferSize == 0)
        m_ulBufferSize = GW3_BUFFER_DEFAULT;
    else if (m_ulBufferSize < GW3_BUFFER_MIN)
        m_ulBufferSize = GW3_BUFFER_MIN;
    // Kept apart from m_ulBufferSize, which openChannel overwrites with the granted size, so that
    // a second attempt asks for the same size as the first.
    const RTS_UI32 requested = m_ulBufferSize;
    auto openChannel = [&]() {
        GwChannelParams params{};
        params.dwCommBufferSize = requested;
        // Built anew on each call, so that the second attempt uses the address ResolveNodename has
        // just found.
        PeerAddress peer{0, 0, m_ulPeerWords, m_peerWords};
        RTS_HANDLE ch = RTS_INVALID_HANDLE;
        RTS_UI32 size = requested;
        RTS_UI8 order = 0;
        r = BeginOpenChannel2(m_hGateway, peer, params, &ch, &size, &order, nullptr);
        if (r != ERR_OK || ch == RTS_INVALID_HANDLE)
            return false;
        m_hGatewayChannel = ch;
        // A size of 0 from the gateway leaves the requested one in force.
        if (size != 0)
            m_ulBufferSize = size;
        m_bMotorola = order != 0 ? 1 : 0;
        return true;
    };
    if (!openChannel()) {
        // With this address type the given address is final and the device name is not tried.
        if (m_iAddressType == 2) {
            Log(LOG_ERROR, 0, "CPLCComGateway3: <-Open() no connection to PlcAddress");
            CleanUp();
            return PLCCOM_FAILED;
        }
        // The stored address may be out of date, so the node is looked up by name and the channel
        // tried once more. The order of the conditions matters: the second openChannel runs only
        // after a successful lookup.
        if (m_pwszDeviceName == nullptr || ResolveNodename(m_pwszDeviceName) != PLCCOM_OK || !openChannel()) {
            Log(LOG_ERROR, 0, "CPLCComGateway3: <-Open() Failed to open Channel (Result = %d)", (int)r);
            CleanUp();
            return PLCCOM_FAILED;
        }
    }
    Log(LOG_INFO, 0, "CPLCComGateway3: Open() open channel successfull, CommBuffersize = %ld, bMotorola = %ld",
        (long)m_ulBufferSize, (long)m_bMotorola);
    // Rounded up to a multiple of 8: 1000 stays 1000 and 1001 becomes 1008. The size is taken
    // before encryption reduces m_ulBufferSize, because this buffer receives whole frames as they
    // come from the gateway.
    const RTS_UI32 receiveSize = (m_ulBufferSize + 7u) & ~7u;
    try {
        m_receive.assign(receiveSize, 0);
    } catch (...) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: <-Open() out of memory or misaligned, tried to get %ld Bytes",
            (long)receiveSize);
        CleanUp();
        return PLCCOM_FAILED;
    }
    if (m_bEncryptCommunication != 0) {
        RTS_RESULT sr = ERR_FAILED;
        // Without a TLS context m_hSecure stays invalid and Open fails; it does not go on in plain
        // text when encryption was asked for.
        if (m_hTlsContext != RTS_INVALID_HANDLE)
            m_hSecure = SecChClientInit(&CPLCComGateway3::OnSecureSend, this, &CPLCComGateway3::OnSecureReceive, this,
                                        m_hTlsContext, m_ulBufferSize, SwapFlag(), &sr);
        if (m_hSecure == RTS_INVALID_HANDLE) {
            m_hSecure = RTS_INVALID_HANDLE;
            Log(LOG_COM, 0, "CPLCComGateway3: <-Open() setting up an encrypted channel failed.");
            CleanUp();
            return PLCCOM_FAILED;
        }
        // From here on m_ulBufferSize is the room for plaintext in one message. The change must
        // follow SecChClientInit, which needs the full channel size, and come before the request
        // buffer is allocated.
        m_ulBufferSize = SecChGetSecureChannelSize(m_ulBufferSize);
        Log(LOG_INFO, 0,
            "CPLCComGateway3: Open() set up encrypted channel channel successfull, new plaintext CommBuffersize = %ld",
            (long)m_ulBufferSize);
    }
    if (AllocRequestBuffer() != PLCCOM_OK) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: <-Open() out of memory or misaligned, tried to get %ld Bytes",
            (long)m_ulBufferSize);
        CleanUp();
        return PLCCOM_FAILED;
    }
    Log(LOG_COM, 0, "CPLCComGateway3: <-Open() Gateway opened successfully");
    return PLCCOM_OK;
}

RTS_I32 CPLCComGateway3::Close()
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->Close()");
    // Noted first, because CleanUp resets the handle; the symbols are deleted only if there was a
    // connection.
    const bool connected = m_hGateway != RTS_INVALID_HANDLE;
    const RTS_RESULT r = CleanUp();
    if (connected)
        DeleteSymbols();
    Log(LOG_COM, 0, "CPLCComGateway3: <-Close(Result = %ld)", (long)r);
    return r == ERR_OK ? PLCCOM_OK : PLCCOM_FAILED;
}

// ---- the exchange ------------------------------------------------------------------------------------

RTS_RESULT CPLCComGateway3::GatewaySendData(const DataUnit* pData)
{
    if (m_bSendPending) {
        // The earlier request was never collected: the gateway client keeps it
        // until End, so it is released before the next one starts.
        DataUnit none{nullptr, 0};
        EndSendRequest(&m_async, &none);
        m_bSendPending = false;
    }
    m_async = GwAsyncResult{};
    RTS_RESULT r = BeginSendRequest(m_hGateway, m_hGatewayChannel, *pData, nullptr, &m_async);
    // A pending request is the success case here. An immediate ERR_OK is turned into a failure,
    // because it leaves no request from which CollectReply could get a reply.
    if (r == ERR_REQUEST_PENDING) {
        m_bSendPending = true;
        return ERR_OK;
    }
    return r == ERR_OK ? ERR_FAILED : r;
}

// Way out of the secure channel: each encrypted frame becomes a gateway request of its own and
// sets m_bSendPending, which the loop in SendService3 relies on.
RTS_RESULT CPLCComGateway3::OnSecureSend(const DataUnit* pFrame, void* pUser)
{
    auto* self = static_cast<CPLCComGateway3*>(pUser);
    if (self == nullptr || pFrame == nullptr)
        return ERR_PARAMETER;
    return self->GatewaySendData(pFrame);
}

// Takes over a decrypted reply. It is copied into m_plain so that it outlasts this callback, and
// the flag is set only after the copy has succeeded.
void CPLCComGateway3::OnSecureReceive(const DataUnit* pPlaintext, void* pUser)
{
    auto* self = static_cast<CPLCComGateway3*>(pUser);
    if (self == nullptr || pPlaintext == nullptr || pPlaintext->pData == nullptr)
        return;
    try {
        self->m_plain.assign(pPlaintext->pData, pPlaintext->pData + pPlaintext->ulCount);
        // Ends the receive loop in SendService3. If the copy throws, the exception is caught here
        // so that it does not pass through the secure channel, and the flag stays 0.
        self->m_bPlainReceived = 1;
    } catch (...) {
        self->m_bPlainReceived = 0;
    }
}

RTS_RESULT CPLCComGateway3::CollectReply(DataUnit* pReply)
{
    // Needs a request started by GatewaySendData. On success *pReply points into m_receive, so the
    // data is valid only until the next reply is collected or the transport is closed.
    if (!m_bSendPending)
        return ERR_FAILED;
    // The gateway client waits for a reply without a limit of its own; a
    // controller that never answers must not hold the caller (and the
    // handler's online-access lock) for ever.
    const RTS_UI32 bound = 2 * m_ulNumTries * m_ulTimeout;
    // The bound is twice the configured tries times the time-out: 3 tries of 2000 ms allow 12000
    // ms.
    const RTS_UI32 start = SysTimeGetMs();
    // Each wait receives for the request on this thread where the comm driver
    // allows it, so the reply needs no other thread to wake this one; the
    // record's signal stays for End, which then returns at once.
    bool done = false;
    while (!done) {
        // Any result but ERR_TIMEOUT ends the wait, errors included; End below then tells how the
        // request went. Time and abort are checked only after a step without an outcome, so a
        // reply arriving in the last step still counts.
        done = rts::gw::AwaitRequest(&m_async, GW3_EXCHANGE_STEP_MS) != ERR_TIMEOUT;
        if (!done && (Elapsed(start) >= bound || ExchangeAborted()))
            break;
    }
    *pReply = DataUnit{m_receive.data(), (RTS_UI32)m_receive.size()};
    // Reached when the time is used up and also when the exchange was aborted; both return
    // ERR_TIMEOUT.
    if (!done) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: SendService3() no reply within %lu ms: the gateway connection is closed",
            (unsigned long)bound);
        // Disconnecting ends the requests still pending on that gateway; End
        // then collects and releases this one.
        Disconnect();
        DataUnit none{nullptr, 0};
        EndSendRequest(&m_async, &none);
        m_bSendPending = false;
        return ERR_TIMEOUT;
    }
    RTS_RESULT r = EndSendRequest(&m_async, pReply);
    if (r == ERR_BUFFER_TOO_SMALL) {
        // The client keeps the request until End succeeds: released here with
        // a buffer of the size it reported.
        std::vector<RTS_UI8> discard;
        try {
            discard.resize(pReply->ulCount);
        } catch (...) {
        }
        DataUnit all{discard.data(), (RTS_UI32)discard.size()};
        // The outcome of this second End is only logged. The caller still gets
        // ERR_BUFFER_TOO_SMALL and, through the count set to 0 below, no data.
        RTS_RESULT again = EndSendRequest(&m_async, &all);
        Log(LOG_ERROR, 0,
            "CPLCComGateway3: <-SendService3() Receive buffer was too small (%lu bytes needed); the reply was "
            "released (Result = %d)",
            (unsigned long)pReply->ulCount, (int)again);
        pReply->ulCount = 0;
    }
    m_bSendPending = false;
    if (r == ERR_GATEWAY_TIMEOUT) {
        // The gateway client gave up on the reply itself: the channel's turn is
        // lost as well, so the transport closes and the next Open starts anew.
        Log(LOG_ERROR, 0, "CPLCComGateway3: SendService3() no reply (Result = %d): the gateway connection is closed",
            (int)r);
        Disconnect();
    }
    return r;
}

RTS_I32 CPLCComGateway3::SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy)
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->SendService3()");
    // Shared way out for failures. With bCopy at 0 the reply pointer is cleared, as it would have
    // pointed into the transport; otherwise it is the caller's own buffer and only the count is
    // set to 0.
    auto fail = [&](RTS_RESULT r) {
        if (pReply != nullptr) {
            if (bCopy == 0)
                pReply->pData = nullptr;
            pReply->ulCount = 0;
        }
        Log(LOG_COM, 1, "CPLCComGateway3: <-SendService3() failed, Result = %ld", (long)r);
        return r == 387 || r == 772 ? PLCCOM_CONNECTION_LOST : PLCCOM_FAILED;
    };
    if (pReply == nullptr || pRequest == nullptr || pRequest->pData == nullptr || m_hGateway == RTS_INVALID_HANDLE ||
        m_hGatewayChannel == RTS_INVALID_HANDLE || m_receive.empty())
        return fail(ERR_PARAMETER);
    // On entry the count is the room in the caller's buffer, on return the length of the reply, so
    // the room is saved first.
    const RTS_UI32 capacity = pReply->ulCount;
    DataUnit got{nullptr, 0};
    RTS_RESULT r;
    if (m_hSecure == RTS_INVALID_HANDLE) {
        r = GatewaySendData(pRequest);
        if (r != ERR_OK) {
            Log(LOG_COM, 0, "CPLCComGateway3: <-SendService3() GatewaySendData failed, Result = %ld, Channel = %ld",
                (long)r, (long)(RTS_UINTPTR)m_hGatewayChannel);
            return fail(r);
        }
        r = CollectReply(&got);
        if (r != ERR_OK)
            return fail(r);
    } else {
        // Cleared before the send, because the flag is still 1 from the previous encrypted
        // exchange and would let the loop end with the old plaintext.
        m_bPlainReceived = 0;
        r = SecChClientSendData(m_hSecure, pRequest);
        if (r != ERR_OK) {
            Log(LOG_COM, 0, "CPLCComGateway3: <-SendService3() SecChClientSendData failed, Result = %ld, Channel = %ld",
                (long)r, (long)(RTS_UINTPTR)m_hGatewayChannel);
            return fail(r);
        }
        // Each frame sent is one gateway request; its reply is the next frame
        // of the secure channel, until the plaintext reply is there.
        while (m_bPlainReceived == 0) {
            DataUnit frame{nullptr, 0};
            r = CollectReply(&frame);
            if (r != ERR_OK)
                return fail(r);
            // This may deliver the plaintext through OnSecureReceive or send a further frame
            // through OnSecureSend, both before it returns.
            r = SecChClientDataReceived(m_hSecure, &frame);
            if (r != ERR_OK)
                return fail(r);
            // Neither a plaintext nor a further request came out of that frame, so there is
            // nothing left to wait for and the exchange fails.
            if (m_bPlainReceived == 0 && !m_bSendPending)
                return fail(ERR_FAILED);
        }
        got = DataUnit{m_plain.data(), (RTS_UI32)m_plain.size()};
    }
    // Without copying, the caller gets a pointer into m_receive or m_plain, which the next
    // exchange overwrites. With copying, the reply must fit whole: 600 bytes for a buffer of 512
    // fail and nothing is copied.
    if (bCopy == 0) {
        pReply->pData = got.pData;
        pReply->ulCount = got.ulCount;
    } else if (pReply->pData == nullptr || got.ulCount > capacity) {
        return fail(ERR_BUFFER_TOO_SMALL);
    } else {
        std::memcpy(pReply->pData, got.pData, got.ulCount);
        pReply->ulCount = got.ulCount;
    }
    Log(LOG_COM, 0, "CPLCComGateway3: <-SendService3()");
    return PLCCOM_OK;
}

// ---- scan --------------------------------------------------------------------------------------

RTS_I32 CPLCComGateway3::ScanNetwork(void* pHandler, PF_PLCCOM_SCAN_RESULT pfScanResult)
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->ScanNetwork()");
    if (!m_drv.bFound) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: <-ScanNetwork() No matching CommDriver available");
        return PLCCOM_FAILED;
    }
    // The scan keeps a gateway connection of its own; a transport with an
    // open connection is refused rather than have it overwritten.
    if (m_hGateway != RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: <-ScanNetwork() refused: the transport is connected");
        return PLCCOM_FAILED;
    }
    auto* s = new (std::nothrow) ScanState(pfScanResult, pHandler);
    if (s == nullptr)
        return PLCCOM_FAILED;
    // An earlier scan is given up but not stopped: it ends on its own reference, while the
    // transport now follows the new one.
    if (m_pScan != nullptr) {
        m_pScan->Detach();
        m_pScan->Release();
    }
    m_pScan = s;
    s->AddRef(); // the scan's, released with its end record
    s->connectRec.pUser = s;
    s->connectRec.pfCallback = &ScanState::OnConnected;
    std::vector<GwCommDrvParamValue> values = ParamValues();
    RTS_HANDLE gw = RTS_INVALID_HANDLE;
    RTS_RESULT r = BeginConnectToGateway2(m_drv.hDriver, (RTS_UI32)values.size(), values.data(),
                                          m_ulNumTries * m_ulTimeout, &gw, &s->connectRec);
    // OnConnected carries on from here, possibly already on another thread, so s is not used after
    // this point.
    if (r == ERR_REQUEST_PENDING)
        return PLCCOM_OK;
    // A failure within this call is told by the return value alone, without an end record. The
    // scan's reference is therefore released here; the one in m_pScan stays until the next scan or
    // the destructor.
    if (r != ERR_OK || gw == RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, 0, "CPLCComGateway3: <-ScanNetwork() Connect to Gateway failed (Result = %d)", (int)r);
        s->Release();
        return PLCCOM_FAILED;
    }
    // The connect finished at once, so the step OnConnected would take is done here directly.
    s->hGateway = gw;
    r = s->StartNodeScan();
    Log(LOG_COM, 0, "CPLCComGateway3: <-ScanNetwork(): GWClientBeginIncrementalResolveAllNodes3 returned %d", (int)r);
    // Does the same clearing as End but without a report, since the caller learns of the failure
    // from the return value.
    if (r != ERR_REQUEST_PENDING) {
        DisconnectFromGateway(gw);
        s->hGateway = RTS_INVALID_HANDLE;
        s->Release();
        return PLCCOM_FAILED;
    }
    return PLCCOM_OK;
}
