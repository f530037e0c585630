/*
 * Carries services to a controller over a derived class's SendService3 and keeps the device
 * settings and the state of a name resolution. A service is built in the one shared request buffer
 * by BeginService, sent by ExchangeService through SendServiceRequest, and its reply is walked
 * with NextTag and SkipTag. SendServiceRequest calls SendService3 directly, or hands the exchange
 * to the encryption task when there is one. The request buffer must be allocated before
 * BeginService. The resolve state is reference-counted because callbacks may outlive the
 * transport.
 */
#include "plccom/CPLCComBase3/CPLCComBase3.h"

#include <cstring>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "plccom/PlcConfig/PlcConfigText.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpStd/CmpNoCase.h"

// ---- resolve state ----------------------------------------------------------------------

V3ResolveState::V3ResolveState() : hFinished_(SysEventCreate(nullptr, nullptr)) {}

V3ResolveState::~V3ResolveState()
{
    if (hFinished_ != RTS_INVALID_HANDLE && hFinished_ != nullptr)
        SysEventDelete(hFinished_);
}

// fetch_sub returns the count before the decrement, so the caller that sees 1 held the last
// reference and deletes. The acquire-release order makes the other holders' writes visible before
// that. The caller must not touch the object afterwards.
void V3ResolveState::Release()
{
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// State 1 means running and 2 finished; it is stored last so that whoever sees 1 also sees the
// start time. The first address, its claim and the event are not reset, so one object serves one
// resolve.
void V3ResolveState::Start(RTS_UI32 ulNowMs)
{
    startMs_.store(ulNowMs, std::memory_order_relaxed);
    nodes_.store(0, std::memory_order_relaxed);
    state_.store(1, std::memory_order_release);
}

// May run on several threads at once: the exchange lets exactly one caller write the first
// address. The count is stored after the words, so a reader that sees it also sees them complete.
// A null address still counts as a node.
void V3ResolveState::Answer(const RTS_UI16* pWords, RTS_UI32 ulCount)
{
    if (pWords != nullptr && firstClaimed_.exchange(1) == 0) {
        RTS_UI32 n = ulCount < MAX_NODEADDR_LEN ? ulCount : MAX_NODEADDR_LEN;
        std::memcpy(firstWords_, pWords, n * sizeof(RTS_UI16));
        firstCount_.store(n, std::memory_order_release);
    }
    nodes_.fetch_add(1, std::memory_order_acq_rel);
}

// The state changes before the event is set, so a woken waiter already finds the resolve finished.
void V3ResolveState::Finish()
{
    state_.store(2, std::memory_order_release);
    if (hFinished_ != RTS_INVALID_HANDLE && hFinished_ != nullptr)
        SysEventSet(hFinished_);
}

// Gives 0 until an answer with an address has been stored. A longer address is cut to ulMax words,
// and a null pointer only asks for the count.
RTS_UI32 V3ResolveState::FirstAddress(RTS_UI16* pWords, RTS_UI32 ulMax) const
{
    RTS_UI32 n = firstCount_.load(std::memory_order_acquire);
    if (n > ulMax)
        n = ulMax;
    if (pWords != nullptr)
        std::memcpy(pWords, firstWords_, n * sizeof(RTS_UI16));
    return n;
}

// One wait of at most ulMs, which can end with the resolve still running; callers loop on State().
// Without an event it sleeps the full time.
void V3ResolveState::Wait(RTS_UI32 ulMs)
{
    if (State() != 1)
        return;
    if (hFinished_ != RTS_INVALID_HANDLE && hFinished_ != nullptr)
        SysEventWait(hFinished_, ulMs);
    else
        SysTaskWaitSleep(RTS_INVALID_HANDLE, ulMs);
}

// ---- construction -------------------------------------------------------------------------

namespace {

// The caller frees the copy with PlcMemFree. Null can mean a missing key or no memory; pbFound
// tells the two apart. A key that is present but empty gives an empty text.
char* TextParam(const DeviceDesc* pDevice, const char* pszKey, bool* pbFound = nullptr)
{
    char buf[PLCCOM3_TEXT_MAX + 1];
    bool found = DeviceDescGetStringParam(pszKey, "", buf, sizeof(buf), pDevice) == 1;
    if (pbFound != nullptr)
        *pbFound = found;
    return found ? PlcStrDup(buf) : nullptr;
}

RTS_WCHAR* Widen(const char* psz)
{
    RTS_SIZE n = std::strlen(psz);
    auto* w = static_cast<RTS_WCHAR*>(PlcMemAlloc((n + 1) * sizeof(RTS_WCHAR)));
    // Going through an unsigned byte turns 0xE9 into 0x00E9 and not into a sign-extended 0xFFE9.
    if (w != nullptr)
        for (RTS_SIZE i = 0; i < n; ++i)
            w[i] = (RTS_WCHAR)(RTS_UI8)psz[i];
    return w;
}

RTS_I32 NotSupported(RTS_I32* plResult)
{
    if (plResult != nullptr)
        *plResult = PLCCOM_NOT_SUPPORTED;
    return PLCCOM_NOT_SUPPORTED;
}

} // namespace

CPLCComBase3::CPLCComBase3(const PlcConfig* pConfig, const DeviceDesc* pDevice, PF_PLCCOM3_VERIFY_CERT pfVerify,
                           void* pVerifyUser, PF_PLCCOM3_CREDENTIALS pfCredentials, void* pCredentialsUser,
                           RTS_HANDLE hLogger)
    : CPLCComBase(pConfig, pDevice, hLogger), m_hGateway(RTS_INVALID_HANDLE), m_hGatewayChannel(RTS_INVALID_HANDLE),
      m_pszIpAddress(nullptr), m_usPort(0), m_ulPeerWords(0), m_peerWords{}, m_request{nullptr, 0},
      m_reply{nullptr, 0}, m_ulSessionId(0), m_ulAuthType(0), m_pwszDeviceName(nullptr), m_pResolve(nullptr),
      m_ulResolveTimeout(PLCCOM3_RESOLVE_TIMEOUT_DEFAULT), m_bClientAddressResolution(0),
      m_bDontExpandSimpleTypeArrays(0), m_bDontExpandComplexTypeArrays(0), m_bDontLoadSymbolsFromPlc(0),
      m_pszDeviceNameInProject(nullptr), m_bRecallAddressInformation(0), m_pszApplicationName(nullptr),
      m_bApplicationNameGiven(0), m_bEncryptCommunication(0), m_pszCipherSuite(nullptr),
      m_hTlsContext(RTS_INVALID_HANDLE), m_pfVerify(pfVerify), m_pVerifyUser(pVerifyUser),
      m_pfCredentials(pfCredentials), m_pCredentialsUser(pCredentialsUser), m_iAddressType(0), m_bAddressEmpty(0),
      m_lastOutcome(PLCCOM3_EXCHANGE_NONE), m_bAbort(false), m_pEncryption(nullptr)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->::CPLCComBase3(PlcConfig=0x%p, PlcDeviceDesc=0x%p, hLogger=0x%x)",
        (const void*)pConfig, (const void*)pDevice, (unsigned)(RTS_UINTPTR)hLogger);
    // The keys come first because they decide whether encryption is wanted and with which cipher
    // suite. Without a device the constructor's defaults stay and encryption is off.
    if (pDevice != nullptr) {
        ReadDeviceKeys(pDevice);
        if (m_bEncryptCommunication != 0)
            SetUpEncryption();
    }
    Log(LOG_COM, 0, "CPLCComBase3: <-::CPLCComBase3()");
}

void CPLCComBase3::ReadDeviceKeys(const DeviceDesc* d)
{
    m_pszIpAddress = TextParam(d, "IpAddress");
    m_usPort = (RTS_UI16)DeviceDescGetIntParam("Port", 0, d);
    char type[PLCCOM3_TEXT_MAX + 1];
    // 1 is a name, 2 an address, 0 leaves it open so that the text of the address decides below.
    if (DeviceDescGetStringParam("AddressType", "", type, sizeof(type), d) == 1)
        m_iAddressType = rts::EqualNoCase(type, "name") ? 1 : rts::EqualNoCase(type, "address") ? 2 : 0;

    RTS_WCHAR wname[PLCCOM3_TEXT_MAX + 1];
    // A device name wins: the type is forced to name and the Address key is not read at all.
    if (DeviceDescGetWStringParam("DeviceName", u"", wname, PLCCOM3_TEXT_MAX + 1, d) == 1) {
        m_pwszDeviceName = PlcWStrDup(wname);
        m_iAddressType = 1;
    } else {
        bool found = false;
        char* address = TextParam(d, "Address", &found);
        if (found && address != nullptr) {
            m_bAddressEmpty = address[0] == '\0' ? 1 : 0;
            RTS_UI8 bytes[2 * MAX_NODEADDR_LEN];
            RTS_I32 res = 0;
            RTS_UI32 parts = NodeAddressFromString(address, MAX_NODEADDR_LEN, bytes, &res);
            // With an open type the text is kept as a name as well as being parsed. If it parses,
            // both forms are available and the type stays 0; if not, the type becomes name.
            if (m_iAddressType == 0 || m_iAddressType == 1)
                m_pwszDeviceName = Widen(address);
            if (m_iAddressType != 1) {
                if (parts == 0 || res != 0) {
                    m_iAddressType = 1;
                } else {
                    // Each part takes 2 bytes, and the parser was limited to MAX_NODEADDR_LEN
                    // parts, so the copy fits the peer address.
                    std::memcpy(m_peerWords, bytes, 2 * parts);
                    m_ulPeerWords = parts;
                }
            }
        }
        PlcMemFree(address);
    }
    m_bClientAddressResolution = DeviceDescGetIntParam("ClientAddressResolution", 0, d);
    m_bRecallAddressInformation = DeviceDescGetIntParam("RecallAddressInformation", 0, d);
    // Recalling address information excludes resolution by the client, whatever that key says.
    if (m_bRecallAddressInformation != 0)
        m_bClientAddressResolution = 0;
    m_pszDeviceNameInProject = TextParam(d, "DeviceNameInProject");
    char* app = TextParam(d, "ApplicationName");
    // An empty name counts as not given and its copy is freed; otherwise the member takes over the
    // copy.
    if (app != nullptr && app[0] != '\0') {
        m_pszApplicationName = app;
        m_bApplicationNameGiven = 1;
    } else {
        PlcMemFree(app);
    }
    m_bDontExpandSimpleTypeArrays = DeviceDescGetIntParam("DontExpandSimpleTypeArrays", 0, d);
    m_bDontExpandComplexTypeArrays = DeviceDescGetIntParam("DontExpandComplexTypeArrays", 0, d);
    m_bDontLoadSymbolsFromPlc = DeviceDescGetIntParam("DontLoadSymbolsFromPlc", 0, d);
    m_ulMaxArrayElements = (RTS_UI32)DeviceDescGetIntParam(PLCCOM3_MAX_ARRAY_ELEMENTS_KEY,
                                                           (RTS_I32)PLCCOM3_MAX_ARRAY_ELEMENTS_DEFAULT, d);
    m_ulMaxSymbolRecords = (RTS_UI32)DeviceDescGetIntParam(PLCCOM3_MAX_SYMBOL_RECORDS_KEY,
                                                           (RTS_I32)PLCCOM3_MAX_SYMBOL_RECORDS_DEFAULT, d);
    m_ulMaxValueSize = (RTS_UI32)DeviceDescGetIntParam(PLCCOM3_MAX_VALUE_SIZE_KEY,
                                                       (RTS_I32)PLCCOM3_MAX_VALUE_SIZE_DEFAULT, d);
    RTS_UI32 timeout = (RTS_UI32)DeviceDescGetIntParam("ResolvePlcNameTimeout", (RTS_I32)PLCCOM3_RESOLVE_TIMEOUT_DEFAULT, d);
    // A negative setting such as -1 turns into 4294967295 and is cut to the maximum. 0 stays 0 and
    // makes CheckConnectResult skip its wait.
    m_ulResolveTimeout = timeout > PLCCOM3_RESOLVE_TIMEOUT_MAX ? PLCCOM3_RESOLVE_TIMEOUT_MAX : timeout;
    m_bEncryptCommunication = DeviceDescGetIntParam("EncryptCommunication", 0, d);
    if (m_bEncryptCommunication != 0)
        m_pszCipherSuite = TextParam(d, "CipherSuite");
}

CPLCComBase3::~CPLCComBase3()
{
    Log(LOG_COM, 0, "CPLCComBase3: ->::~CPLCComBase3");
    // Set before the task is stopped, so that loops and exchanges that ask for the abort flag can
    // end early.
    m_bAbort.store(true, std::memory_order_release);
    // The task may still run an exchange that reads the fields below.
    StopEncryptionTask();
    DeleteSymbols();
    MoniFree();
    delete m_pSymbolStore;
    m_pSymbolStore = nullptr;
    PlcMemFree(m_pszApplicationName);
    PlcMemFree(m_pszDeviceNameInProject);
    PlcMemFree(m_pszIpAddress);
    PlcMemFree(m_pwszDeviceName);
    PlcMemFree(m_pszCipherSuite);
    m_pszApplicationName = m_pszDeviceNameInProject = m_pszIpAddress = m_pszCipherSuite = nullptr;
    m_pwszDeviceName = nullptr;
    if (m_hTlsContext != RTS_INVALID_HANDLE) {
        TlsFreeContext(m_hTlsContext);
        m_hTlsContext = RTS_INVALID_HANDLE;
    }
    FreeRequestBuffer();
    if (m_pResolve != nullptr) {
        // Gives a running resolve a bounded time to finish, counted from its start and not from
        // here. The unsigned difference stays right when the millisecond clock wraps.
        while (m_pResolve->State() == 1 &&
               (RTS_UI32)(SysTimeGetMs() - m_pResolve->StartMs()) <= PLCCOM3_RESOLVE_WAIT_MS)
            m_pResolve->Wait(PLCCOM3_POLL_MS);
        if (m_pResolve->State() == 1)
            Log(LOG_ERROR, 0,
                "CPLCComBase3::~CPLCComBase3(): The last call of ResolveNodename was abnormally aborted because it "
                "did not terminate correctly!");
        // A late callback holds its own reference; the state outlives the transport.
        m_pResolve->Release();
        m_pResolve = nullptr;
    }
}

// ---- request buffer, resolve ----------------------------------------------------------------

RTS_I32 CPLCComBase3::AllocRequestBuffer()
{
    // An earlier buffer is wiped and released first, so a writer still set up on it must not be
    // used any more.
    FreeRequestBuffer();
    if (m_ulBufferSize < BTAG_SERVICE_HEADER_SIZE)
        return PLCCOM_FAILED;
    // PlcMemAlloc hands out blocks aligned for any type, 8 bytes at least.
    m_request.pData = static_cast<RTS_UI8*>(PlcMemAlloc(m_ulBufferSize));
    m_request.ulCount = 0;
    return m_request.pData != nullptr ? PLCCOM_OK : PLCCOM_FAILED;
}

void CPLCComBase3::FreeRequestBuffer()
{
    if (m_request.pData != nullptr) {
        // Wipes as many bytes as m_ulBufferSize says now, so that size must not change while a
        // buffer is allocated.
        PlcMemWipe(m_request.pData, m_ulBufferSize);
        PlcMemFree(m_request.pData);
    }
    m_request = DataUnit{nullptr, 0};
}

void CPLCComBase3::WipeRequest()
{
    // Clears the whole buffer and not just the last request's length, since a longer earlier
    // request may have left bytes behind it. The buffer stays allocated for the next service.
    if (m_request.pData != nullptr)
        PlcMemWipe(m_request.pData, m_ulBufferSize);
}

V3ResolveState* CPLCComBase3::StartResolve()
{
    // Drops only the transport's own reference; a callback of the earlier resolve goes on with the
    // old state and cannot count into the new one.
    if (m_pResolve != nullptr)
        m_pResolve->Release();
    m_pResolve = new (std::nothrow) V3ResolveState();
    // The returned state belongs to the transport; null means that memory ran out.
    if (m_pResolve != nullptr)
        m_pResolve->Start(SysTimeGetMs());
    return m_pResolve;
}

// ---- exchange ---------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::BeginService(BTagWriter* pWriter, RTS_UI16 usGroup, RTS_UI16 usService)
{
    if (m_request.pData == nullptr || m_ulBufferSize < BTAG_SERVICE_HEADER_SIZE)
        return PLCCOM_FAILED;
    // The writer works directly in the shared request buffer, so only one service can be under
    // construction at a time and the next BeginService overwrites it.
    if (BTagWriterInit2(pWriter, m_request.pData, m_ulBufferSize, SwapFlag()) != ERR_OK ||
        BTagWriterStartService(pWriter, m_ulSessionId, BTAG_PROTOCOL_ID, usGroup, usService) != ERR_OK)
        return PLCCOM_FAILED;
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::ExchangeService(BTagWriter* pWriter, RTS_UI16 usGroup, RTS_UI16 usService, BTagReader* pReader,
                                      bool* pbReplyOk)
{
    *pbReplyOk = false;
    // The return value tells whether the exchange took place, pbReplyOk whether the reply belongs
    // to this service. Callers that read tags need both, because a mismatched reply still returns
    // PLCCOM_OK.
    RTS_UI32 total = 0;
    if (BTagWriterFinishService(pWriter, nullptr, &total) != ERR_OK || BTagWriterFinish(pWriter, nullptr, nullptr) != ERR_OK) {
        Log(LOG_COM, 1, "CPLCComBase3: service %u/%u does not fit the request buffer", (unsigned)usGroup,
            (unsigned)usService);
        SetOutcome(PLCCOM3_EXCHANGE_FAILED);
        return PLCCOM_FAILED;
    }
    m_request.ulCount = total;
    // No buffer is supplied and no copy is requested, so the reply pointer comes from the
    // exchange, and the reader then works on those bytes in place.
    m_reply = DataUnit{nullptr, m_ulBufferSize};
    RTS_I32 r = SendServiceRequest(&m_request, &m_reply, 0);
    if (r != PLCCOM_OK)
        return r;
    BTagServiceHeader h{};
    // A reply carries the request's group with bit 0x80 set and the same service number: request
    // 1/1 expects 0x81/1.
    if (m_reply.pData == nullptr ||
        BTagReaderInitReply(pReader, m_reply.pData, m_reply.ulCount, SwapFlag(), &h) != ERR_OK ||
        h.usServiceGroup != (RTS_UI16)(usGroup | 0x80) || h.usServiceId != usService) {
        // Replaces the OK outcome that SendServiceRequest has just recorded.
        SetOutcome(PLCCOM3_EXCHANGE_REFUSED);
        return PLCCOM_OK;
    }
    *pbReplyOk = true;
    return PLCCOM_OK;
}

// Gives 1 for a tag, 0 at the end of the current level and -1 for a malformed reply. A data tag is
// already left on return, with its content in ppData. A complex tag is still open: the next call
// goes to its first child, or SkipTag passes over it.
int CPLCComBase3::NextTag(BTagReader* r, RTS_UI32* pulId, RTS_UI8** ppData, RTS_UI32* pulLength, bool* pbComplex)
{
    RTS_I32 flag = -1;
    if (BTagReaderMoveNext(r, &flag) != ERR_OK || flag < 0)
        return -1;
    if (flag != 0)
        return 0;
    RTS_UI32 isData = 0;
    if (BTagReaderGetTagId(r, pulId) != ERR_OK || BTagReaderIsDataTag(r, &isData) != ERR_OK)
        return -1;
    *pbComplex = isData == 0;
    *ppData = nullptr;
    *pulLength = 0;
    if (isData != 0) {
        if (BTagReaderGetContent(r, ppData, pulLength) != ERR_OK)
            return -1;
        // leave the data tag: its content stays in the reply buffer
        if (BTagReaderMoveNext(r, &flag) != ERR_OK || flag != 1)
            return -1;
    }
    return 1;
}

// For a complex tag just opened by NextTag: passes its children and then its end, so that the next
// NextTag finds the following sibling.
void CPLCComBase3::SkipTag(BTagReader* r)
{
    RTS_I32 flag = -1;
    BTagReaderSkipContent(r);
    BTagReaderMoveNext(r, &flag);
}

// Copied bytewise because tag content need not be aligned, then brought into the host's byte
// order. The caller must have checked that the tag holds at least 2 bytes.
RTS_UI16 CPLCComBase3::TagU16(const RTS_UI8* p) const
{
    RTS_UI16 v;
    std::memcpy(&v, p, 2);
    return Swap16(v);
}

// Same as TagU16, but needs at least 4 bytes.
RTS_UI32 CPLCComBase3::TagU32(const RTS_UI8* p) const
{
    RTS_UI32 v;
    std::memcpy(&v, p, 4);
    return Swap32(v);
}

// Both the tag services and the raw SendService pass through here, so the abort check, the choice
// of path and the recorded outcome are in one place.
RTS_I32 CPLCComBase3::SendServiceRequest(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy)
{
    RTS_I32 r;
    if (m_pEncryption == nullptr) {
        r = ExchangeAborted() ? PLCCOM_FAILED : SendService3(pRequest, pReply, bCopy);
    } else {
        r = RunOnEncryptionTask(pRequest, pReply, bCopy);
    }
    if (r != PLCCOM_OK) {
        SetOutcome(PLCCOM3_EXCHANGE_FAILED);
        RTS_UI16 group = 0, service = 0;
        // Only for the log: the group is at byte 4 and the service at byte 6 of the header, in the
        // target's byte order. A request shorter than 8 bytes is logged as 0/0.
        if (pRequest != nullptr && pRequest->pData != nullptr && pRequest->ulCount >= 8) {
            std::memcpy(&group, pRequest->pData + 4, 2);
            std::memcpy(&service, pRequest->pData + 6, 2);
        }
        Log(LOG_COM, 1, "CPLCComBase3: SendServiceRequest() of service %u/%u failed, lResult=%ld",
            (unsigned)Swap16(group), (unsigned)Swap16(service), (long)r);
    } else {
        SetOutcome(PLCCOM3_EXCHANGE_OK);
    }
    return r;
}

// The reply argument selects one of three ways. A null ppbyReply discards the reply through a
// temporary buffer. A pointer to null receives a new buffer of m_ulBufferSize bytes, which the
// caller must free even after a failed exchange. Otherwise the caller's buffer is used and
// *pulReplyLen must hold its capacity on entry.
RTS_I32 CPLCComBase3::SendService(const RTS_UI8* pbyRequest, RTS_UI32 ulRequestLen, RTS_UI8** ppbyReply,
                                  RTS_UI32* pulReplyLen)
{
    if (pbyRequest == nullptr || ulRequestLen == 0)
        return PLCCOM_INVALID_PARAMETER;
    RTS_UI8* buffer = nullptr;
    RTS_UI32 capacity = m_ulBufferSize;
    bool temporary = false;
    if (ppbyReply == nullptr) {
        temporary = true;
    } else if (*ppbyReply == nullptr) {
        // the caller owns the buffer from here on, whatever the exchange gives
    } else {
        if (pulReplyLen == nullptr)
            return PLCCOM_INVALID_PARAMETER;
        buffer = *ppbyReply;
        capacity = *pulReplyLen;
    }
    if (buffer == nullptr) {
        if (capacity == 0)
            return PLCCOM_FAILED;
        buffer = static_cast<RTS_UI8*>(PlcMemAlloc(capacity));
        if (buffer == nullptr)
            return PLCCOM_FAILED;
        if (!temporary)
            *ppbyReply = buffer;
    }
    DataUnit request{const_cast<RTS_UI8*>(pbyRequest), ulRequestLen};
    DataUnit reply{buffer, capacity};
    // Asks for a copy, unlike ExchangeService, because the reply must end up in the buffer chosen
    // above.
    RTS_I32 r = SendServiceRequest(&request, &reply, 1);
    // On failure the length is 0, so old buffer content is not taken for a reply.
    if (pulReplyLen != nullptr)
        *pulReplyLen = r == PLCCOM_OK ? reply.ulCount : 0;
    if (temporary)
        PlcMemFree(buffer);
    return r;
}

// Sends service 1/1 without content. The ok flag is deliberately not part of the result: a reply
// with an unexpected header still shows that the other side answers.
RTS_I32 CPLCComBase3::CheckConnection()
{
    Log(LOG_COM, 0, "CPLCComBase3: ->CheckConnection()");
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, 1, 1);
    if (r == PLCCOM_OK)
        r = ExchangeService(&w, 1, 1, &rd, &ok);
    if (r == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-CheckConnection() successful");
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-CheckConnection() failed, lResult=%ld", (long)r);
    return r;
}

RTS_I32 CPLCComBase3::CheckConnectResult()
{
    Log(LOG_COM, 0, "CPLCComBase3: ->CheckConnectResult()");
    V3ResolveState* s = m_pResolve;
    // Nothing to wait for: no resolve was made, it has not started, or waiting is switched off by
    // a timeout of 0.
    if (s == nullptr || s->State() == 0 || m_ulResolveTimeout == 0) {
        Log(LOG_COM, 0, "CPLCComBase3: <-CheckConnectResult() not needed");
        return PLCCOM_OK;
    }
    // Unsigned differences: the millisecond clock wraps.
    while (s->State() == 1 && (RTS_UI32)(SysTimeGetMs() - s->StartMs()) <= m_ulResolveTimeout && !ExchangeAborted())
        s->Wait(PLCCOM3_POLL_MS);
    // Read after the wait whatever ended it, so one answer is enough even if the resolve is still
    // running at the timeout.
    RTS_UI32 nodes = s->Nodes();
    if (nodes == 1) {
        Log(LOG_COM, 0, "CPLCComBase3: <-CheckConnectResult() successful");
        return PLCCOM_OK;
    }
    char name[PLCCOM3_TEXT_MAX + 1] = "";
    if (m_pwszDeviceName != nullptr) {
        RTS_SIZE i = 0;
        // The log takes narrow text, so characters outside ASCII become '?', and a long name is
        // cut to leave room for the terminator.
        for (; i < PLCCOM3_TEXT_MAX && m_pwszDeviceName[i] != 0; ++i)
            name[i] = m_pwszDeviceName[i] < 0x80 ? (char)m_pwszDeviceName[i] : '?';
        name[i] = '\0';
    }
    if (nodes == 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-CheckConnectResult() Unexpected error while resolving node name <%s>", name);
        return PLCCOM_FAILED;
    }
    // With two or more answers it is open which controller is meant, so the stored peer address is
    // cleared and none of them is picked by chance.
    std::memset(m_peerWords, 0, sizeof(m_peerWords));
    m_ulPeerWords = 0;
    Log(LOG_ERROR, 0, "CPLCComBase3: <-CheckConnectResult() Several PLCs with the same node name <%s> exist in the network",
        name);
    return PLCCOM_DUPLICATE_PLC_NAME;
}

// ---- slots that answer the same way until their services are built ---------------------------------

RTS_I32 CPLCComBase3::Open(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) { return PLCCOM_FAILED; }
RTS_I32 CPLCComBase3::Close() { return PLCCOM_FAILED; }
// Accepts the name without storing it, so callers can go on; GetProjectName still fails.
RTS_I32 CPLCComBase3::SetProjectName(const char*, void*, void*) { return PLCCOM_OK; }
RTS_I32 CPLCComBase3::GetProjectName(char*, RTS_UI32, RTS_UINTPTR) { return PLCCOM_FAILED; }
RTS_I32 CPLCComBase3::LoadSymbolsOffline() { return PLCCOM_FAILED; }
// Reports PLCCOM_NOT_SUPPORTED both in *plResult, when given, and as the return value.
RTS_I32 CPLCComBase3::CheckTarget(RTS_UI32, RTS_UI32, RTS_UI32, RTS_I32* plResult) { return NotSupported(plResult); }
// The same number that BeginService puts into each service header; 0 until a session is set.
RTS_UI32 CPLCComBase3::GetSessionId() { return m_ulSessionId; }
RTS_I32 CPLCComBase3::ReadV2DevInfo() { return PLCCOM_NOT_SUPPORTED; }

