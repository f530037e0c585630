#include "plccom/CPLCComKESP3/CPLCComKESP3.h"

#include <cstdio>
#include <cstring>

#include "comm/CmpBlkDrvTcp/CmpBlkDrvTcpItf.h"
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

// Serialises the loading of block drivers by every transport of the process.
std::atomic_flag g_driverSpin = ATOMIC_FLAG_INIT;

struct DriverRow {
    RTS_I32 bit;
    const char* name;
};
constexpr DriverRow kDrivers[] = {
    {KESP3_DRIVER_UDP, "CmpBlkDrvUdp"},
    {KESP3_DRIVER_TCP, "CmpBlkDrvTcp"},
    {KESP3_DRIVER_COM, "CmpBlkDrvCom"},
    {KESP3_DRIVER_SHM, "CmpBlkDrvShm"},
};

RTS_UI32 Elapsed(RTS_UI32 ulStart) { return (RTS_UI32)(SysTimeGetMs() - ulStart); }

// The exchange whose waiter receives on this thread right now (inside the TCP
// block driver's ReceiveHere): its reply needs no wake-up.
thread_local const void* t_pWaitingHere = nullptr;

void Sleep(RTS_UI32 ulMs) { SysTaskWaitSleep(RTS_INVALID_HANDLE, ulMs); }

// A 16-bit field of a service header in the target's byte order.
RTS_UI16 HeaderU16(const RTS_UI8* p, bool bMotorola)
{
    return bMotorola ? (RTS_UI16)((p[0] << 8) | p[1]) : (RTS_UI16)(p[0] | (p[1] << 8));
}

// Words high byte first, "%02X%02X." each without the last dot.
void CompactText(const RTS_UI16* pWords, RTS_UI32 ulCount, char* pszOut, RTS_UI32 ulSize)
{
    const auto* b = reinterpret_cast<const RTS_UI8*>(pWords);
    RTS_UI32 at = 0;
    pszOut[0] = '\0';
    for (RTS_UI32 i = 0; i < ulCount && at + 6 <= ulSize; ++i)
        at += (RTS_UI32)std::snprintf(pszOut + at, ulSize - at, "%02X%02X.", b[2 * i], b[2 * i + 1]);
    if (at > 0)
        pszOut[at - 1] = '\0';
}

RTS_WCHAR* WidenText(const char* psz)
{
    RTS_SIZE n = std::strlen(psz);
    auto* w = static_cast<RTS_WCHAR*>(PlcMemAlloc((n + 1) * sizeof(RTS_WCHAR)));
    if (w != nullptr) {
        for (RTS_SIZE i = 0; i < n; ++i)
            w[i] = (RTS_WCHAR)(RTS_UI8)psz[i];
        w[n] = 0;
    }
    return w;
}

// The callbacks of an address or a name resolution: the user value is a
// V3ResolveState holding one reference for the request, released with the
// last call. bDistinct: an answer with the first answer's address again is
// not another node.
template <bool bDistinct>
void ResolveCallback(RTS_RESULT result, const NodeAddress* pAddr, const NodeInfo*, RTS_UI16, RTS_UI8,
                     RTS_UINTPTR ulUser, RTS_UI32 bLast)
{
    auto* s = reinterpret_cast<V3ResolveState*>(ulUser);
    if (s == nullptr)
        return;
    if (result == ERR_OK && pAddr != nullptr && pAddr->nCount > 0 && pAddr->nCount <= MAX_NODEADDR_LEN) {
        RTS_UI16 first[MAX_NODEADDR_LEN];
        const RTS_UI32 n = s->FirstAddress(first, MAX_NODEADDR_LEN);
        const bool same = bDistinct && n == pAddr->nCount && std::memcmp(first, pAddr->address, 2 * n) == 0;
        if (!same)
            s->Answer(pAddr->address, pAddr->nCount);
    }
    if (!bDistinct || result != ERR_OK || bLast != 0)
        s->Finish();
    if (bLast != 0)
        s->Release();
}

} // namespace

// ---- scan state: outlives the transport until the scan's last callback -----------------------

struct CPLCComKESP3::ScanState : PlcScanDelivery {
    using PlcScanDelivery::PlcScanDelivery;

    static void Callback(RTS_RESULT result, const NodeAddress* pAddr, const NodeInfo* pInfo, RTS_UI16 usVersion,
                         RTS_UI8 byBlkDrvType, RTS_UINTPTR ulUser, RTS_UI32 bLast);
};

namespace {

// The texts behind the 40-byte head, each checked against the record's end.
struct NodeTexts {
    const RTS_UI16* parent = nullptr;
    RTS_UI32 parentWords = 0;
    const RTS_WCHAR* node = u"";
    const RTS_WCHAR* device = u"";
    const RTS_WCHAR* vendor = u"";
    const char* serial = "";
    const char* second = "";
};

// The name service checked the lengths against the reply; the walk still
// stops at NS_MAX_NODEINFO and takes a text only when its terminator is there.
NodeTexts ReadNodeTexts(const NodeInfo* pInfo)
{
    NodeTexts t;
    const auto* base = reinterpret_cast<const RTS_UI8*>(pInfo);
    RTS_UI32 at = sizeof(NodeInfo);
    auto fits = [&](RTS_UI32 n) { return at + n <= NS_MAX_NODEINFO; };
    const RTS_UI32 pw = pInfo->head.wParentAddrSize;
    if (pw > MAX_NODEADDR_LEN || !fits(2 * pw))
        return t;
    t.parent = reinterpret_cast<const RTS_UI16*>(base + at);
    t.parentWords = pw;
    at += 2 * pw;
    const RTS_WCHAR** wide[] = {&t.node, &t.device, &t.vendor};
    const RTS_UI32 lens[] = {pInfo->head.wNodeNameLength, pInfo->head.wDeviceNameLength,
                             pInfo->head.wVendorNameLength};
    for (int i = 0; i < 3; ++i) {
        const RTS_UI32 bytes = 2 * (lens[i] + 1);
        if (!fits(bytes))
            return t;
        const auto* w = reinterpret_cast<const RTS_WCHAR*>(base + at);
        if (w[lens[i]] != 0)
            return t;
        *wide[i] = w;
        at += bytes;
    }
    const RTS_UI32 sn = pInfo->bySerialNumberLength;
    if (!fits(sn + 1) || base[at + sn] != 0)
        return t;
    t.serial = reinterpret_cast<const char*>(base + at);
    at += sn + 1;
    const RTS_UI32 xn = pInfo->byExtraLength;
    if (xn > 0 && fits(xn) && std::memchr(base + at, 0, xn) != nullptr)
        t.second = reinterpret_cast<const char*>(base + at);
    return t;
}

} // namespace

void CPLCComKESP3::ScanState::Callback(RTS_RESULT result, const NodeAddress* pAddr, const NodeInfo* pInfo,
                                       RTS_UI16 usVersion, RTS_UI8 byBlkDrvType, RTS_UINTPTR ulUser, RTS_UI32 bLast)
{
    auto* s = reinterpret_cast<ScanState*>(ulUser);
    if (s == nullptr)
        return;
    if (result == ERR_OK && pAddr != nullptr && pInfo != nullptr) {
        PlcScanRecord rec{};
        rec.lCode = 0;
        rec.bLast = bLast;
        const RTS_UI32 n = pAddr->nCount <= MAX_NODEADDR_LEN ? pAddr->nCount : MAX_NODEADDR_LEN;
        NodeAddressToString(reinterpret_cast<const RTS_UI8*>(pAddr->address), n, rec.szAddress,
                            sizeof(rec.szAddress));
        const NodeTexts t = ReadNodeTexts(pInfo);
        if (t.parentWords > 0)
            NodeAddressToString(reinterpret_cast<const RTS_UI8*>(t.parent), t.parentWords, rec.szParentAddress,
                                sizeof(rec.szParentAddress));
        rec.pwszNodeName = t.node;
        rec.pwszDeviceName = t.device;
        rec.pwszVendorName = t.vendor;
        rec.ulTargetType = pInfo->head.dwTargetType;
        rec.ulTargetId = pInfo->head.dwTargetId;
        rec.ulTargetVersion = pInfo->head.dwTargetVersion;
        rec.usChannels = pInfo->head.wMaxChannels;
        rec.pszSerialNumber = t.serial;
        rec.pszSecondText = t.second;
        rec.ulFurther8 = pInfo->byReserved;
        rec.ulFurther32 = pInfo->dwFurther;
        rec.byFlags = pInfo->head.byFlags != 0 ? 1 : 0;
        rec.usBlkDrvType = pInfo->byBlkDrvType;
        rec.usAnswer1 = (RTS_UI16)(byBlkDrvType & 0xFF);
        rec.usAnswer2 = usVersion;
        rec.lLastValue = -1;
        s->Report(rec);
    }
    // One end record, whatever ends the scan.
    if (result != ERR_OK || bLast != 0) {
        PlcScanRecord end{};
        end.lCode = result == ERR_TIMEOUT ? PLCCOM_SCAN_END : PLCCOM_FAILED;
        end.bLast = 1;
        s->Report(end);
    }
    if (bLast != 0)
        s->Release();
}

// ---- construction -------------------------------------------------------------------------------

CPLCComKESP3::CPLCComKESP3(const PlcConfig* pConfig, const DeviceDesc* pDevice, PF_PLCCOM3_VERIFY_CERT pfVerify,
                           void* pVerifyUser, PF_PLCCOM3_CREDENTIALS pfCredentials, void* pCredentialsUser,
                           RTS_HANDLE hLogger)
    : CPLCComBase3Selector(pConfig, pDevice, pfVerify, pVerifyUser, pfCredentials, pCredentialsUser, hLogger),
      m_pfScan(nullptr), m_pScanUser(nullptr), m_pScan(nullptr), m_usChannel(0), m_userHolder{nullptr, &m_ex},
      m_appItf{m_userHolder, &CPLCComKESP3::OnMessage, &CPLCComKESP3::OnChannelError}, m_iDriverMask(-1),
      m_hSecure(RTS_INVALID_HANDLE), m_pRoute(nullptr), m_ulRequestSize(0), m_bRegistered(false)
{
    Log(LOG_COM, 0, "CPLCComKESP3: ->::CPLCComKESP3(PlcConfig=0x%p, PlcDeviceDesc=0x%p, hLogger=0x%x)",
        (const void*)pConfig, (const void*)pDevice, (unsigned)(RTS_UINTPTR)hLogger);
    m_ex.hEvent = SysEventCreate(nullptr, nullptr);
    if (m_ex.hEvent == nullptr)
        m_ex.hEvent = RTS_INVALID_HANDLE;
    if (m_iStatus != PLCCOMSTATUS_NOT_READY) {
        Log(LOG_ERROR, 0, "CPLCComKESP3: Previous initialization failed, Status= %d", (int)m_iStatus);
    } else {
        LoadDrivers(pDevice);
    }
    Log(LOG_COM, 0, "CPLCComKESP3: <-::CPLCComKESP3()");
}

void CPLCComKESP3::LoadDrivers(const DeviceDesc* pDevice)
{
    while (g_driverSpin.test_and_set(std::memory_order_acquire))
        Sleep(KESP3_DRIVER_SPIN_MS);
    m_iDriverMask = pDevice != nullptr ? DeviceDescGetIntParam("DriverMask", -1, pDevice) : -1;
    int selected = 0, present = 0, loadedNow = 0;
    for (const DriverRow& d : kDrivers) {
        if ((m_iDriverMask & d.bit) == 0)
            continue;
        ++selected;
        RTS_RESULT r = ERR_FAILED;
        if (CMGetComponentByName(d.name, &r) != RTS_INVALID_HANDLE) {
            ++present;
            continue;
        }
        RTS_HANDLE h = CMLoadComponent(d.name, &r);
        RTS_RESULT init = h != RTS_INVALID_HANDLE && r == ERR_OK ? CMInitComponent(h) : ERR_FAILED;
        if (init != ERR_OK) {
            if (h != RTS_INVALID_HANDLE) {
                CMExitComponent(h);
                CMUnloadComponent(h);
            }
            Log(LOG_ERROR, 0, "CPLCComKESP3: %s could not be loaded!", d.name);
            continue;
        }
        ++present;
        ++loadedNow;
        if (d.bit == KESP3_DRIVER_SHM)
            Sleep(KESP3_DRIVER_SETTLE_MS);
    }
    // The new drivers announce their routers on the next cycles.
    if (loadedNow > 0)
        Sleep(KESP3_DRIVER_SETTLE_MS);
    g_driverSpin.clear(std::memory_order_release);
    if (selected == 0 || present == 0) {
        m_iStatus = PLCCOMSTATUS_NO_DLL_FOUND;
        Log(LOG_ERROR, 0, "CPLCComKESP3: No driver was loaded!");
    } else {
        m_iStatus = PLCCOMSTATUS_OK;
    }
}

CPLCComKESP3::~CPLCComKESP3()
{
    Log(LOG_COM, 0, "CPLCComKESP3: ->::~CPLCComKESP3");
    // The encryption task may be inside SendService3 of this object.
    StopEncryptionTask();
    // Open: the secure channel and the channel go first, so the TLS context is free.
    if (m_usChannel != 0 || m_hSecure != RTS_INVALID_HANDLE || m_request.pData != nullptr)
        Close();
    if (m_pScan != nullptr) {
        m_pScan->Detach();
        m_pScan->Release();
        m_pScan = nullptr;
    }
    if (m_pRoute != nullptr) {
        m_pRoute->Release();
        m_pRoute = nullptr;
    }
    if (m_ex.hEvent != RTS_INVALID_HANDLE)
        SysEventDelete(m_ex.hEvent);
    m_ex.hEvent = RTS_INVALID_HANDLE;
}

// ---- resolution ------------------------------------------------------------------------------------

void CPLCComKESP3::PeerText(char* pszBuffer, RTS_UI32 ulSize) const
{
    if (NodeAddressToString(reinterpret_cast<const RTS_UI8*>(m_peerWords), m_ulPeerWords, pszBuffer, ulSize) != 1)
        pszBuffer[0] = '\0';
}

RTS_I32 CPLCComKESP3::ResolveIpAddress()
{
    const char* text = m_pszIpAddress != nullptr ? m_pszIpAddress : "";
    SysSockInAddr a = 0;
    char resolved[32] = "";
    const PlcIpText kind = PlcResolveIpText(text, &a, resolved, sizeof(resolved));
    if (kind == PlcIpText::Invalid) {
        Log(LOG_ERROR, 0, "CPLCComKESP3: No valid ip address or hostname of PLC could not be resolved. '%s'", text);
        return PLCCOM_FAILED;
    }
    if (kind == PlcIpText::HostName)
        Log(LOG_INFO, 0, "CPLCComKESP3: Hostname of PLC given. Resolved '%s' to '%s'.", text, resolved);
    BlkDrvAddress blk{};
    blk.nLength = 6;
    blk.address[0] = (RTS_UI8)(m_usPort >> 8);
    blk.address[1] = (RTS_UI8)m_usPort;
    std::memcpy(blk.address + 2, &a, 4); // network order
    // The request ends by itself within the transport's time-out, so a silent
    // peer gives "no node" before the poll runs out.
    const RTS_UI32 nsTimeout = m_ulTimeout < KESP3_RESOLVE_MAX_MS ? m_ulTimeout : KESP3_RESOLVE_MAX_MS - 1000;
    return ResolveRoute(BLKDRV_TYPE_TCP, 0, 48, blk, nsTimeout, KESP3_RESOLVE_MAX_MS, nullptr);
}

RTS_I32 CPLCComKESP3::ResolveRoute(RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits, const BlkDrvAddress& blk,
                                   RTS_UI32 ulNsTimeout, RTS_UI32 ulBound, RTS_UI32* pulWords)
{
    const char* text = m_pszIpAddress != nullptr ? m_pszIpAddress : "";
    auto* s = new (std::nothrow) V3ResolveState();
    if (s == nullptr)
        return PLCCOM_FAILED;
    if (m_pRoute != nullptr)
        m_pRoute->Release();
    m_pRoute = s;
    s->Start(SysTimeGetMs());
    s->AddRef(); // the request's, released by its last callback
    if (NSResolveBlkDrvAddress3(byType, byFlags, byBits, &blk, ulNsTimeout, (RTS_UINTPTR)s,
                                &ResolveCallback<false>) != ERR_OK) {
        s->Release();
        Log(LOG_ERROR, 0, "CPLCComKESP3: No route found to ip address %s", text);
        return PLCCOM_FAILED;
    }
    const RTS_UI32 start = SysTimeGetMs();
    while (s->State() != 2 && Elapsed(start) < ulBound && !ExchangeAborted())
        s->Wait(KESP3_RESOLVE_POLL_MS);
    if (s->State() != 2) {
        Log(LOG_ERROR, 0, "CPLCComKESP3: No route found to ip address %s", text);
        return PLCCOM_FAILED;
    }
    RTS_UI16 words[MAX_NODEADDR_LEN];
    const RTS_UI32 n = s->FirstAddress(words, MAX_NODEADDR_LEN);
    if (n == 0) {
        Log(LOG_ERROR, 0, "CPLCComKESP3: No node found with ip address %s, port %d", text, (int)m_usPort);
        return PLCCOM_FAILED;
    }
    std::memcpy(m_peerWords, words, 2 * n);
    m_ulPeerWords = n;
    if (pulWords != nullptr)
        *pulWords = n;
    return PLCCOM_OK;
}

RTS_I32 CPLCComKESP3::ResolveLocalNode()
{
    // A zeroed address rather than none: the name service reads its length first.
    BlkDrvAddress none{};
    const RTS_UI32 bound = m_ulTimeout > KESP3_LOCAL_NODE_MIN_MS ? m_ulTimeout : KESP3_LOCAL_NODE_MIN_MS;
    RTS_UI32 n = 0;
    if (ResolveRoute(BLKDRV_TYPE_NONE, 2, 0, none, 0, bound, &n) != PLCCOM_OK)
        return PLCCOM_FAILED;
    const RTS_UI16* words = m_peerWords;
    char compact[6 * MAX_NODEADDR_LEN + 1];
    CompactText(words, n, compact, sizeof(compact));
    RTS_WCHAR* name = WidenText(compact);
    if (name != nullptr) {
        PlcMemFree(m_pwszDeviceName);
        m_pwszDeviceName = name;
    }
    return PLCCOM_OK;
}

RTS_I32 CPLCComKESP3::ResolveNodename(const RTS_WCHAR* pwszName)
{
    if (pwszName == nullptr || pwszName[0] == 0)
        return PLCCOM_INVALID_PARAMETER;
    if (PlcAwaitEarlierResolve(m_pResolve, KESP3_RESOLVE_MAX_MS, KESP3_RESOLVE_POLL_MS, [this] { return ExchangeAborted(); }))
        Log(LOG_ERROR, 0,
            "CPLCComKESP3: ResolveNodename(): The last call of ResolveNodename was abnormally aborted because it "
            "did not terminate correctly!");
    // The name may be the transport's own device name, which a later step replaces.
    RTS_WCHAR* name = PlcWStrDup(pwszName);
    if (name == nullptr)
        return PLCCOM_FAILED;
    PlcKeptPeer kept(m_peerWords, &m_ulPeerWords);
    V3ResolveState* s = StartResolve();
    RTS_RESULT r = ERR_FAILED;
    if (s != nullptr) {
        s->AddRef();
        // First-answer flag 0: every answer during the time-out counts, so that
        // two controllers of one name are found out.
        r = NSResolveName3(name, m_ulResolveTimeout, 0, (RTS_UINTPTR)s, &ResolveCallback<true>);
        if (r != ERR_OK) {
            s->Finish();
            s->Release();
        }
    }
    if (r == ERR_OK) {
        PlcPollResolve(s, true, KESP3_RESOLVE_MAX_MS, KESP3_RESOLVE_POLL_MS, [this] { return ExchangeAborted(); });
        const RTS_UI32 n = s->Nodes() > 0 ? s->FirstAddress(m_peerWords, MAX_NODEADDR_LEN) : 0;
        if (n > 0) {
            m_ulPeerWords = n;
            PlcMemFree(name);
            return PLCCOM_OK;
        }
    }
    char narrow[PLCCOM3_TEXT_MAX + 1];
    PlcNarrowForLog(name, narrow, sizeof(narrow));
    if (r == ERR_OK)
        Log(LOG_ERROR, 0, "CPLCComKESP3: <-Open() Could not resolve node name <%s>", narrow);
    PlcMemFree(name);
    kept.Restore();
    return PLCCOM_FAILED;
}

// ---- open and close -----------------------------------------------------------------------------

// 0 with the channel open; -1 (the channel client's result in *pResult).
RTS_I32 CPLCComKESP3::OpenChannel(RTS_RESULT* pResult)
{
    PeerAddress peer{0, 0, m_ulPeerWords, m_peerWords};
    RTS_UI32 request = 0;
    RTS_RESULT r = NetClientOpenChannel(peer, m_ulBufferSize, &request);
    *pResult = r;
    if (r != ERR_OK && r != ERR_REQUEST_PENDING) {
        Log(LOG_ERROR, 0, "CPLCComKESP3: <-Open() NetClientOpenChannel failed, Result = %ld", (long)r);
        return PLCCOM_FAILED;
    }
    // The channel client decides the request by its own time-out; the bound
    // here only keeps a lost decision from holding Open for ever.
    const RTS_UI32 bound = 2 * m_ulNumTries * m_ulTimeout + KESP3_RESOLVE_MAX_MS;
    const RTS_UI32 start = SysTimeGetMs();
    RTS_UI16 channel = 0;
    RTS_UI32 size = 0;
    RTS_UI8 order = 0;
    while ((r = NetClientOpenChannelResult(request, &channel, &size, &order)) == ERR_REQUEST_PENDING &&
           Elapsed(start) < bound && !ExchangeAborted())
        Sleep(KESP3_OPEN_POLL_MS);
    *pResult = r;
    if (r != ERR_OK || channel == 0)
        return PLCCOM_FAILED;
    m_usChannel = channel;
    if (size != 0)
        m_ulBufferSize = size;
    m_bMotorola = order != 0 ? 1 : 0;
    return PLCCOM_OK;
}

void CPLCComKESP3::CloseChannelOnly()
{
    if (m_bRegistered)
        NetClientUnregisterAppInterface(m_usChannel, &m_appItf);
    m_bRegistered = false;
    if (m_usChannel != 0)
        NetClientCloseChannel(m_usChannel);
    m_usChannel = 0;
    m_ex.usChannel.store(0);
}

RTS_I32 CPLCComKESP3::FailOpen()
{
    CloseChannelOnly();
    return PLCCOM_FAILED;
}

RTS_I32 CPLCComKESP3::Open(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR)
{
    Log(LOG_COM, 0, "CPLCComKESP3: ->Open()");
    if (m_usChannel != 0 || m_request.pData != nullptr || m_hSecure != RTS_INVALID_HANDLE)
        Close();
    if (m_ulBufferSize == 0)
        m_ulBufferSize = KESP3_BUFFER_DEFAULT;
    else if (m_ulBufferSize < KESP3_BUFFER_MIN)
        m_ulBufferSize = KESP3_BUFFER_MIN;
    m_bMotorola = 0;
    if (m_pszIpAddress != nullptr && m_pszIpAddress[0] != '\0') {
        if (m_usPort == 0)
            m_usPort = PLCCOM3_DEFAULT_PORT;
        // A failure leaves the peer address empty; the node name may still find it.
        std::memset(m_peerWords, 0, sizeof(m_peerWords));
        m_ulPeerWords = 0;
        (void)ResolveIpAddress();
    }
    if (m_bAddressEmpty != 0 && m_ulPeerWords == 0 && ResolveLocalNode() != PLCCOM_OK)
        return PLCCOM_FAILED;
    if (m_ulPeerWords == 0) {
        if (m_pwszDeviceName == nullptr || m_pwszDeviceName[0] == 0) {
            Log(LOG_ERROR, 0, "CPLCComKESP3: <-Open() No valid PlcAddress");
            return PLCCOM_FAILED;
        }
        if (ResolveNodename(m_pwszDeviceName) != PLCCOM_OK)
            return PLCCOM_FAILED;
    }
    char address[5 * MAX_NODEADDR_LEN + 1];
    PeerText(address, sizeof(address));
    Log(LOG_INFO, 0, "CPLCComKESP3: Open() PlcAddress = %s", address);

    const RTS_UI32 requested = m_ulBufferSize;
    RTS_RESULT result = ERR_FAILED;
    if (OpenChannel(&result) != PLCCOM_OK) {
        if (m_iAddressType == 2) {
            Log(LOG_ERROR, 0, "CPLCComKESP3: <-Open() no connection to PlcAddress");
            return PLCCOM_FAILED;
        }
        if (m_pwszDeviceName == nullptr || ResolveNodename(m_pwszDeviceName) != PLCCOM_OK)
            return PLCCOM_FAILED;
        m_ulBufferSize = requested;
        if (OpenChannel(&result) != PLCCOM_OK) {
            Log(LOG_ERROR, 0, "CPLCComKESP3: <-Open() NetClientOpenChannelResult failed, Result = %ld, Channel = %ld",
                (long)result, (long)m_usChannel);
            return PLCCOM_FAILED;
        }
    }

    {
        rts::RtsLockGuard g(m_ex.lock);
        m_ex.usChannel.store(m_usChannel);
        m_ex.bWaiting = false;
        m_ex.ulReplyGeneration = 0;
        m_ex.bFramePending = false;
        m_ex.bChannelError = false;
        m_ex.bMotorola = m_bMotorola != 0;
        m_ex.bSecure = false;
        m_ex.bReceiveHere = (m_iDriverMask & KESP3_DRIVER_TCP) != 0;
        m_ex.ulHereMisses = 0;
    }
    RTS_RESULT reg = m_ex.hEvent == RTS_INVALID_HANDLE ? ERR_NO_MEMORY
                                                       : NetClientRegisterAppInterface(m_usChannel, &m_appItf);
    if (reg != ERR_OK) {
        Log(LOG_ERROR, 0, "CPLCComKESP3: <-Open() NetClientRegisterAppInterface failed, Result = %ld, Channel = %ld",
            (long)reg, (long)m_usChannel);
        return FailOpen();
    }
    m_bRegistered = true;

    // Request buffer and reply slots: allocated here once, so that no steady
    // exchange allocates.
    m_ulRequestSize = (m_ulBufferSize + 7u) & ~7u;
    FreeRequestBuffer();
    m_request.pData = static_cast<RTS_UI8*>(PlcMemAlloc(m_ulRequestSize));
    m_request.ulCount = 0;
    bool slots = true;
    try {
        rts::RtsLockGuard g(m_ex.lock);
        m_ex.reply.assign(m_ulBufferSize, 0);
        m_ex.frameIn.clear();
        m_ex.frameWork.clear();
    } catch (...) {
        slots = false;
    }
    if (m_request.pData == nullptr || ((RTS_UINTPTR)m_request.pData & 7u) != 0 || !slots) {
        PlcMemFree(m_request.pData);
        m_request = DataUnit{nullptr, 0};
        Log(LOG_ERROR, 0, "CPLCComKESP3: <-Open() out of memory or misaligned, tried to get %ld Bytes",
            (long)m_ulRequestSize);
        m_ulRequestSize = 0;
        return FailOpen();
    }
    Log(LOG_INFO, 0, "CPLCComKESP3: Open() open channel successfull, CommBuffersize = %ld, bMotorola = %ld",
        (long)m_ulBufferSize, (long)m_bMotorola);
    if (m_bEncryptCommunication == 0)
        return PLCCOM_OK;

    RTS_RESULT sr = ERR_FAILED;
    if (m_hTlsContext != RTS_INVALID_HANDLE) {
        try {
            rts::RtsLockGuard g(m_ex.lock);
            m_ex.frameIn.assign(m_ulBufferSize, 0);
            m_ex.frameWork.assign(m_ulBufferSize, 0);
            m_ex.bSecure = true;
        } catch (...) {
            sr = ERR_NO_MEMORY;
        }
        if (sr != ERR_NO_MEMORY)
            m_hSecure = SecChClientInit(&CPLCComKESP3::SecureSend, this, &CPLCComKESP3::SecureReceive, this,
                                        m_hTlsContext, m_ulBufferSize, SwapFlag(), &sr);
    }
    if (m_hSecure == RTS_INVALID_HANDLE) {
        m_hSecure = RTS_INVALID_HANDLE;
        Log(LOG_ERROR, 0, "CPLCComKESP3: <-Open() setting up an encrypted channel failed.");
        FreeRequestBuffer();
        return FailOpen();
    }
    m_ulBufferSize = SecChGetSecureChannelSize(m_ulBufferSize);
    Log(LOG_INFO, 0,
        "CPLCComKESP3: Open() set up encrypted channel channel successfull, new plaintext CommBuffersize = %ld",
        (long)m_ulBufferSize);
    return PLCCOM_OK;
}

RTS_I32 CPLCComKESP3::Close()
{
    Log(LOG_COM, 0, "CPLCComKESP3: ->Close()");
    RTS_RESULT r = ERR_OK;
    const RTS_UI16 channel = m_usChannel;
    if (m_usChannel != 0) {
        if (m_bRegistered)
            NetClientUnregisterAppInterface(m_usChannel, &m_appItf);
        m_bRegistered = false;
        r = NetClientCloseChannel(m_usChannel);
        m_usChannel = 0;
        m_ex.usChannel.store(0);
        DeleteSymbols();
    }
    if (m_hSecure != RTS_INVALID_HANDLE)
        SecChClientCleanup(m_hSecure);
    m_hSecure = RTS_INVALID_HANDLE;
    {
        rts::RtsLockGuard g(m_ex.lock);
        m_ex.bSecure = false;
        m_ex.bWaiting = false;
    }
    FreeRequestBuffer();
    m_ulRequestSize = 0;
    if (r != ERR_OK) {
        Log(LOG_ERROR, 0, "CPLCComKESP3: <-Close() close Channel failed, Result = %ld, Channel = %ld", (long)r,
            (long)channel);
        return PLCCOM_FAILED;
    }
    Log(LOG_COM, 1, "CPLCComKESP3: <-Close() close channel successfull");
    return PLCCOM_OK;
}

// ---- the exchange ------------------------------------------------------------------------------------

void CPLCComKESP3::TakeReply(Exchange& ex, const RTS_UI8* p, RTS_UI32 n)
{
    if (!ex.bWaiting) {
        ex.ulLate.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The channel carries one message each way at a time (a send while a reply
    // is owed is refused), and a reply after its exchange gave up finds no
    // waiter: what comes while this exchange waits is its answer. One whose
    // header does not answer the request is counted and still handed on, since
    // what such a reply means is the service's to judge (an identification
    // answered so still lets the session request follow).
    if (ex.bCheckHeader && (n < BTAG_SERVICE_HEADER_SIZE || HeaderU16(p + 4, ex.bMotorola) != ex.usGroup ||
                            HeaderU16(p + 6, ex.bMotorola) != ex.usService))
        ex.ulForeign.fetch_add(1, std::memory_order_relaxed);
    if (n > ex.reply.size()) {
        ex.ulForeign.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::memcpy(ex.reply.data(), p, n);
    ex.ulReplyCount = n;
    ex.ulReplyGeneration = ex.ulGeneration;
    ex.ulNews.fetch_add(1, std::memory_order_release);
    ex.bWaiting = false;
}

RTS_RESULT CPLCComKESP3::OnMessage(RTS_UINTPTR ulUser, RTS_UI16 usChannel, DataUnit msg)
{
    auto* ex = reinterpret_cast<Exchange*>(ulUser);
    if (ex == nullptr || usChannel == 0 || usChannel != ex->usChannel.load())
        return ERR_OK;
    bool wake = false;
    const bool here = t_pWaitingHere == ex;
    {
        rts::RtsLockGuard g(ex->lock);
        if (ex->bSecure) {
            // A frame for the secure channel: read on the waiting thread.
            if (!ex->bWaiting) {
                ex->ulLate.fetch_add(1, std::memory_order_relaxed);
            } else if (msg.pData == nullptr || msg.ulCount > ex->frameIn.size() || ex->bFramePending) {
                ex->ulForeign.fetch_add(1, std::memory_order_relaxed);
            } else {
                std::memcpy(ex->frameIn.data(), msg.pData, msg.ulCount);
                ex->ulFrameInCount = msg.ulCount;
                ex->bFramePending = true;
                ex->ulNews.fetch_add(1, std::memory_order_release);
                wake = true;
            }
        } else if (msg.pData != nullptr) {
            const RTS_UI32 before = ex->ulReplyGeneration;
            TakeReply(*ex, msg.pData, msg.ulCount);
            wake = ex->ulReplyGeneration != before;
        }
        if (wake && here) {
            ex->bTakenHere = true;
            ex->ulTakenHere.fetch_add(1, std::memory_order_relaxed);
            // The exchange is over on the peer's side too: the acknowledgement
            // of its blocks may leave with this caller's next request.
            if (!ex->bSecure)
                rts::blkdrvtcp::HoldCollected();
        }
        ex->bSignalled = ex->bSignalled || (wake && !here);
    }
    // The waiter itself looks once the driver's cycle returns.
    if (wake && !here)
        SysEventSet(ex->hEvent);
    return ERR_OK;
}

RTS_RESULT CPLCComKESP3::OnChannelError(RTS_UINTPTR ulUser, RTS_UI16 usChannel, RTS_UI32 ulError,
                                        ChannelAppInterface*)
{
    auto* ex = reinterpret_cast<Exchange*>(ulUser);
    if (ex == nullptr || usChannel == 0 || usChannel != ex->usChannel.load())
        return ERR_OK;
    {
        rts::RtsLockGuard g(ex->lock);
        ex->bChannelError = true;
        ex->ulNews.fetch_add(1, std::memory_order_release);
        ex->ulError = ulError;
        ex->bSignalled = true;
    }
    SysEventSet(ex->hEvent);
    return ERR_OK;
}

RTS_RESULT CPLCComKESP3::SecureSend(const DataUnit* pFrame, void* pUser)
{
    auto* self = static_cast<CPLCComKESP3*>(pUser);
    if (self == nullptr || pFrame == nullptr)
        return ERR_PARAMETER;
    return NetClientSend(self->m_usChannel, *pFrame);
}

void CPLCComKESP3::SecureReceive(const DataUnit* pPlaintext, void* pUser)
{
    auto* self = static_cast<CPLCComKESP3*>(pUser);
    if (self == nullptr || pPlaintext == nullptr || pPlaintext->pData == nullptr)
        return;
    rts::RtsLockGuard g(self->m_ex.lock);
    TakeReply(self->m_ex, pPlaintext->pData, pPlaintext->ulCount);
}

// The waiting caller takes its own reply: it runs the TCP block driver's
// cycle on its own thread, so the reply is handed up here and no task has to
// wake it (one hand-over less a round trip; a bounded spin would burn the CPU
// the peer and the driver need on a loaded machine). While another thread
// receives for the driver, the reply comes from there and sets the event.
// Each wait here is short (KESP3_HERE_STEP_MS), so a reply another thread
// handed up just before it waits little. When the replies of several
// exchanges in a row came up elsewhere, another driver carries the channel:
// the event serves from then on, until the next Open.
bool CPLCComKESP3::ReceiveHereOnce(RTS_UI32 ulStepMs)
{
    t_pWaitingHere = &m_ex;
    const RTS_RESULT r = rts::blkdrvtcp::ReceiveHere(ulStepMs < KESP3_HERE_STEP_MS ? ulStepMs : KESP3_HERE_STEP_MS);
    t_pWaitingHere = nullptr;
    if (r == ERR_OK)
        return true;
    if (r == ERR_IN_USE) {
        SysEventWait(m_ex.hEvent, 1);
    } else {
        rts::RtsLockGuard g(m_ex.lock);
        m_ex.bReceiveHere = false; // no TCP driver
    }
    return false;
}

// 0 with the reply of that generation in the slot; else the error code (5 for the time-out).
RTS_I32 CPLCComKESP3::WaitForReply(RTS_UI32 ulGeneration, RTS_UI32* pulError)
{
    const RTS_UI32 bound = 2 * m_ulNumTries * m_ulTimeout;
    const RTS_UI32 start = SysTimeGetMs();
    bool ranHere = false;
    bool first = true; // no time has passed since the start was read
    for (;;) {
        bool frame = false;
        RTS_UI32 frameCount = 0;
        if (m_ex.ulNews.load(std::memory_order_acquire) != m_ex.ulNewsSeen) {
            rts::RtsLockGuard g(m_ex.lock);
            m_ex.ulNewsSeen = m_ex.ulNews.load(std::memory_order_relaxed);
            if (m_ex.ulReplyGeneration == ulGeneration) {
                if (m_ex.bTakenHere)
                    m_ex.ulHereMisses = 0;
                else if (ranHere && ++m_ex.ulHereMisses >= KESP3_HERE_MISSES)
                    m_ex.bReceiveHere = false;
                return 0;
            }
            if (m_ex.bChannelError) {
                *pulError = m_ex.ulError;
                m_ex.bWaiting = false;
                return -1;
            }
            if (m_ex.bFramePending) {
                // the arrived frame becomes the one being read; the next may arrive meanwhile
                std::swap(m_ex.frameIn, m_ex.frameWork);
                frameCount = m_ex.ulFrameInCount;
                m_ex.bFramePending = false;
                frame = true;
            }
        }
        if (frame) {
            DataUnit f{m_ex.frameWork.data(), frameCount};
            RTS_RESULT r = SecChClientDataReceived(m_hSecure, &f);
            if (r != ERR_OK) {
                rts::RtsLockGuard g(m_ex.lock);
                m_ex.bWaiting = false;
                *pulError = (RTS_UI32)r;
                return -1;
            }
            first = false;
            continue;
        }
        const RTS_UI32 spent = first ? 0 : Elapsed(start);
        first = false;
        if (spent >= bound || ExchangeAborted())
            break;
        const RTS_UI32 left = bound - spent;
        const RTS_UI32 step = left < KESP3_EXCHANGE_STEP_MS ? left : KESP3_EXCHANGE_STEP_MS;
        if (m_ex.bReceiveHere)
            ranHere = ReceiveHereOnce(step) || ranHere;
        else
            SysEventWait(m_ex.hEvent, step);
    }
    rts::RtsLockGuard g(m_ex.lock);
    if (m_ex.ulReplyGeneration == ulGeneration)
        return 0;
    m_ex.bWaiting = false;
    *pulError = ERR_TIMEOUT;
    return -1;
}

RTS_I32 CPLCComKESP3::SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy)
{
    if (LogEnabled(LOG_COM))
        Log(LOG_COM, 0, "CPLCComKESP3: ->SendService3()");
    if (pReply == nullptr || pRequest == nullptr || pRequest->pData == nullptr || m_usChannel == 0 ||
        m_ex.reply.empty()) {
        if (pReply != nullptr) {
            if (bCopy == 0)
                pReply->pData = nullptr;
            pReply->ulCount = 0;
        }
        Log(LOG_COM, 1, "CPLCComKESP3: <-SendService3() failed, Result = %ld", (long)ERR_PARAMETER);
        return PLCCOM_FAILED;
    }
    const RTS_UI32 capacity = pReply->ulCount;
    RTS_UI32 generation = 0;
    bool signalled = false;
    {
        rts::RtsLockGuard g(m_ex.lock);
        signalled = m_ex.bSignalled;
        m_ex.bSignalled = false;
        generation = ++m_ex.ulGeneration;
        if (generation == 0)
            generation = ++m_ex.ulGeneration;
        m_ex.bChannelError = false;
        m_ex.ulError = ERR_TIMEOUT;
        m_ex.bFramePending = false;
        m_ex.bTakenHere = false;
        m_ex.ulNewsSeen = m_ex.ulNews.load(std::memory_order_relaxed);
        m_ex.bCheckHeader = pRequest->ulCount >= BTAG_SERVICE_HEADER_SIZE;
        if (m_ex.bCheckHeader) {
            m_ex.usGroup = (RTS_UI16)(HeaderU16(pRequest->pData + 4, m_ex.bMotorola) | 0x80);
            m_ex.usService = HeaderU16(pRequest->pData + 6, m_ex.bMotorola);
        }
        m_ex.bWaiting = true;
    }
    // A signal left from an earlier reply or error must not end this wait
    // (the reset costs a system call, so only when one may be left).
    if (signalled)
        SysEventWait(m_ex.hEvent, 0);
    RTS_RESULT sent;
    if (m_hSecure == RTS_INVALID_HANDLE) {
        sent = NetClientSend(m_usChannel, *pRequest);
        if (sent != ERR_OK)
            Log(LOG_ERROR, 0, "CPLCComKESP3: <-SendService3() NetClientSend failed, Result = %ld, Channel = %ld",
                (long)sent, (long)m_usChannel);
    } else {
        sent = SecChClientSendData(m_hSecure, pRequest);
        if (sent != ERR_OK)
            Log(LOG_ERROR, 0, "CPLCComKESP3: <-SendService3() SecChClientSendData failed, Result = %ld, Channel = %ld",
                (long)sent, (long)m_usChannel);
    }
    RTS_UI32 error = ERR_TIMEOUT;
    RTS_I32 got = -1;
    if (sent == ERR_OK) {
        got = WaitForReply(generation, &error);
    } else {
        rts::RtsLockGuard g(m_ex.lock);
        m_ex.bWaiting = false;
    }
    if (got == 0) {
        const RTS_UI32 n = m_ex.ulReplyCount;
        if (bCopy == 0) {
            pReply->pData = m_ex.reply.data();
            pReply->ulCount = n;
        } else if (pReply->pData == nullptr || n > capacity) {
            pReply->ulCount = 0;
            Log(LOG_COM, 1, "CPLCComKESP3: <-SendService3() failed, Result = %ld", (long)ERR_BUFFER_TOO_SMALL);
            return PLCCOM_FAILED;
        } else {
            std::memcpy(pReply->pData, m_ex.reply.data(), n);
            pReply->ulCount = n;
        }
        if (LogEnabled(LOG_COM))
            Log(LOG_COM, 0, "CPLCComKESP3: <-SendService3()");
        return PLCCOM_OK;
    }
    if (bCopy == 0)
        pReply->pData = nullptr;
    pReply->ulCount = 0;
    if (sent != ERR_OK)
        return PLCCOM_FAILED;
    Log(LOG_COM, 1, "CPLCComKESP3: <-SendService3() failed, Result = %ld", (long)error);
    return error == KESP3_CHANNEL_CLOSED_BY_PEER || error == KESP3_SECURE_FRAME_BAD ? PLCCOM_CONNECTION_LOST
                                                                                      : PLCCOM_FAILED;
}

// ---- scan --------------------------------------------------------------------------------------

RTS_I32 CPLCComKESP3::ScanNetwork(void* pHandler, PF_PLCCOM_SCAN_RESULT pfScanResult)
{
    Log(LOG_COM, 0, "CPLCComKESP3: ->ScanNetwork()");
    m_pfScan = pfScanResult;
    m_pScanUser = pHandler;
    // A new state per scan: an earlier scan's late calls keep reporting to the
    // function they started with until the transport goes.
    auto* s = new (std::nothrow) ScanState(pfScanResult, pHandler);
    if (s == nullptr)
        return PLCCOM_FAILED;
    if (m_pScan != nullptr) {
        m_pScan->Detach();
        m_pScan->Release();
    }
    m_pScan = s;
    s->AddRef(); // the request's
    RTS_RESULT r = NSResolveAll3(0, (RTS_UINTPTR)s, &ScanState::Callback);
    Log(LOG_COM, 0, "CPLCComKESP3: <-ScanNetwork(): NSResolveAll3 returned %d", (int)r);
    if (r == ERR_NO_FREE_ENTRY) {
        s->Release();
        return PLCCOM_SCAN_BUSY;
    }
    if (r == ERR_FAILED || r == ERR_NO_MEMORY) {
        // No request was kept, so none will end: the end record comes from here,
        // and the handler that waits for the last record is not left waiting.
        // (A failed send keeps its request, which ends by its time-out.)
        ScanState::Callback(r, nullptr, nullptr, 0, 0, (RTS_UINTPTR)s, 1);
    }
    return PLCCOM_OK;
}
