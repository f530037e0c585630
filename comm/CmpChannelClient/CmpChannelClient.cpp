// The channel client: pending open requests, the channel list with reference
// counts, the meta packets that open and close channels, and the calls into
// the transport's callbacks.
#include "runtime/CmpStd/CmpScopeLock.h"
#include "comm/CmpChannelClient/CmpChannelClientItf.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <random>

#include "os/SysCrypto/SysCryptoItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

constexpr RTS_UI32 kRepeatMs = 3000;
constexpr RTS_UI32 kMaxRepeats = 2;

struct Request {
    RTS_UI32 ulFirstId;
    RTS_UI32 ulId;
    RTS_UI16 peer[MAX_NODEADDR_LEN];
    RTS_UI32 nPeer;
    RTS_UI32 ulLastSend;
    RTS_UI32 ulRepeats;
    RTS_RESULT result;
    RTS_UI32 ulSize;
    RTS_UI16 usHandle;
    RTS_UI8 byFlags;
};

struct Channel {
    RTS_UI32 ulRequestId = 0;
    RTS_UI16 usHandle = 0;
    RTS_UI16 usRefs = 0;
    bool bClosing = false;
    bool bOpenerReleased = false; // the opener's reference is gone: a second close is refused
    ChannelAppInterface* pItf = nullptr;
    RTS_UI32 nCallbacks = 0;     // callbacks running now
    RTS_UI64* pBuffer = nullptr; // the channel buffer, 8-aligned
    ChannelState* State() const { return reinterpret_cast<ChannelState*>(pBuffer); }
};

struct ModuleState {
    std::atomic<bool> bStarted{false};
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    std::list<Request> requests;
    std::list<Channel> channels;
    RTS_UI16 usNextHandle = 1;
    RTS_UI16 usLastHandle = 0;
    PFNETCLIENTRANDOM pfRandom = nullptr;
    // Waiting for callbacks to end (unregister).
    std::mutex cbMutex;
    std::condition_variable cbDone;
};

ModuleState& MS()
{
    static ModuleState s;
    return s;
}

thread_local const Channel* t_inCallback = nullptr;

// The component lock for one scope.
struct Lock : rts::CmpScopeLock<SysSemEnter, SysSemLeave> {
    Lock() : CmpScopeLock(MS().hLock) {}
};

RTS_UI32 Rd32(const RTS_UI8* p) { return RTS_UI32(p[0]) | RTS_UI32(p[1]) << 8 | RTS_UI32(p[2]) << 16 | RTS_UI32(p[3]) << 24; }
RTS_UI16 Rd16(const RTS_UI8* p) { return RTS_UI16(p[0] | p[1] << 8); }
void Wr32(RTS_UI8* p, RTS_UI32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = RTS_UI8(v >> (8 * i));
}
void Wr16(RTS_UI8* p, RTS_UI16 v)
{
    p[0] = RTS_UI8(v);
    p[1] = RTS_UI8(v >> 8);
}

// Request ids come from the system random source, so a node that can reach
// this host cannot guess the id of an open in progress.
RTS_UI32 NewRequestId()
{
    ModuleState& s = MS();
    if (s.pfRandom != nullptr)
        return s.pfRandom();
    RTS_UI32 id = 0;
    RTS_UI64 bits = 0;
    if (CryptoProviderGenerateRandom(0, reinterpret_cast<RTS_UI8*>(&id), sizeof(id), &bits) != ERR_OK) {
        static std::random_device rd; // SysCrypto refused: the standard library reads the OS generator too
        id = (RTS_UI32)rd();
    }
    return id;
}

bool SamePeer(const PeerAddress& a, const RTS_UI16* words, RTS_UI32 n)
{
    return !a.bRelative && a.nCount == n && n <= MAX_NODEADDR_LEN &&
           (n == 0 || std::memcmp(a.pAddress, words, 2 * n) == 0);
}

Channel* FindByHandle(RTS_UI16 h)
{
    for (Channel& c : MS().channels)
        if (c.usHandle == h)
            return &c;
    return nullptr;
}

Channel* FindByBuffer(const void* p)
{
    for (Channel& c : MS().channels)
        if (c.pBuffer == p)
            return &c;
    return nullptr;
}

Channel* FindById(const PeerAddress& peer, RTS_UI16 id, bool bClosingToo)
{
    if (peer.nCount > MAX_NODEADDR_LEN) {
        LogAdd(nullptr, CMPID_CmpChannelClient, LOG_ERROR, ERR_FAILED, 0,
               "ChannelBufferMatchesAddress: length of peeraddress exceeds MAX_NODEADDR_LEN");
        return nullptr;
    }
    for (Channel& c : MS().channels) {
        ChannelState* s = c.State();
        if (s->usChannelId == id && SamePeer(peer, s->peer, s->byPeerCount) && (bClosingToo || !c.bClosing))
            return &c;
    }
    return nullptr;
}

// Drops one reference; frees the channel at the last one when it is closing. Caller holds the lock.
void Release(Channel* c)
{
    if (c->usRefs == 0) {
        LogAdd(nullptr, CMPID_CmpChannelClient, LOG_ERROR, ERR_FAILED, 0,
               "<file>%s</file> (<line>%d</line>) FATAL ERROR: Channel references already 0", "CmpChannelClient", __LINE__);
        return;
    }
    if (--c->usRefs == 0 && c->bClosing) {
        for (auto it = MS().channels.begin(); it != MS().channels.end(); ++it)
            if (&*it == c) {
                delete[] it->pBuffer;
                MS().channels.erase(it);
                return;
            }
    }
}

PeerAddress PeerOf(const ChannelState* s) { return PeerAddress{0u, 0, s->byPeerCount, s->peer}; }

RTS_RESULT SendClose(RTS_HANDLE hRouter, PeerAddress peer, RTS_UI16 id, RTS_UI16 reason, RTS_UI16 version, RTS_UI32 check)
{
    RTS_UI8 p[16] = {};
    p[0] = META_CLOSE;
    Wr16(p + 2, version);
    Wr16(p + 8, id);
    Wr16(p + 10, reason);
    RTS_UI32 len = 12;
    if (version >= 0x0102) {
        Wr32(p + 12, check);
        len = 16;
    }
    return NetworkSendMetaPkg(hRouter, peer, p, len);
}

RTS_RESULT SendOpen(const Request& r)
{
    RTS_HANDLE hRouter = RTS_INVALID_HANDLE;
    if (RouterGetInstanceByName(nullptr, &hRouter) != ERR_OK)
        return ERR_FAILED;
    PeerAddress peer{0u, 0, r.nPeer, r.peer};
    RTS_UI8 words = 0;
    RTS_UI32 w = RouterGetMaxAddressSize(hRouter, &peer, &words) == ERR_OK ? words + 2u : 2u;
    RTS_UI8 p[20] = {};
    p[0] = META_OPEN_REQUEST;
    Wr16(p + 2, L4_PROTOCOL_VERSION);
    Wr32(p + 8, r.ulId);
    Wr32(p + 12, r.ulSize);
    p[16] = RTS_UI8(w);
    return NetworkSendMetaPkg(hRouter, peer, p, sizeof(p));
}

// A free channel handle; 0 (never handed out) when every value is in use.
RTS_UI16 NewHandle()
{
    ModuleState& s = MS();
    for (RTS_UI32 i = 0; i < 0x10000; ++i) {
        RTS_UI16 h = s.usNextHandle++;
        if (h == 0)
            continue; // 0 means failure and "no channel" to the callers
        if (FindByHandle(h) == nullptr) {
            s.usLastHandle = h;
            return h;
        }
    }
    return 0;
}

struct Deferred {
    bool bClose = false;
    RTS_UI16 usId = 0, usVersion = 0;
    RTS_UI32 ulCheck = 0;
    bool bResend = false;
    Request resend{};
};

void HandleOpenResponse(RTS_HANDLE hRouter, const PeerAddress& sender, const RTS_UI8* p, RTS_UI32 n)
{
    RTS_UI16 version = Rd16(p + 2);
    if (version > 0x0102)
        return;
    RTS_UI32 need = version >= 0x0102 ? 28 : version == 0x0101 ? 24 : 20;
    if (n < need)
        return;
    RTS_UI8 pkt[28] = {};
    std::memcpy(pkt, p, need);
    RTS_UI32 reqId = Rd32(pkt + 8);
    RTS_UI16 result = Rd16(pkt + 12);
    RTS_UI16 id = Rd16(pkt + 14);
    RTS_UI32 granted = Rd32(pkt + 16);
    RTS_UI8 flags = pkt[20];
    RTS_UI8 words = pkt[21];
    RTS_UI32 check = Rd32(pkt + 24);
    Deferred d;
    {
        Lock lock;
        Request* r = nullptr;
        // The whole sender address must be the peer the request went to.
        for (Request& x : MS().requests)
            if (x.ulId == reqId && SamePeer(sender, x.peer, x.nPeer))
                r = &x;
        if (r == nullptr)
            return;
        if (result != 0) {
            if (r->result == ERR_REQUEST_PENDING)
                r->result = result == 1 ? ERR_CHANNEL_REFUSED : result == 2 ? ERR_CHANNEL_NO_RESOURCES : ERR_FAILED;
            return;
        }
        if (r->result != ERR_REQUEST_PENDING)
            return;
        if (FindById(sender, id, true) != nullptr) {
            r->ulId = NewRequestId();
            r->ulLastSend = SysTimeGetMs();
            d = Deferred{true, id, version, check, true, *r};
        } else {
            RTS_RESULT res = ERR_OK;
            RTS_UI16 block = 0;
            if (granted > r->ulSize) {
                LogAdd(nullptr, CMPID_CmpChannelClient, LOG_ERROR, ERR_COMMBUFFER_MISMATCH, 0,
                       "Response to open channel request: Reserved commbuffer is greater then requested (<request>%d</request>, <assigned>%d</assigned>)",
                       (int)r->ulSize, (int)granted);
                res = ERR_COMMBUFFER_MISMATCH;
            } else {
                RTS_UI8 own = 0;
                if (RouterGetMaxMessageSize(hRouter, &sender, &block) != ERR_OK ||
                    RouterGetMaxAddressSize(hRouter, &sender, &own) != ERR_OK)
                    res = ERR_FAILED;
                else if (words > own && RouterGetMaxMessageSizeByAddressLength(hRouter, words, &block) != ERR_OK)
                    res = ERR_FAILED;
            }
            if (res == ERR_OK) {
                RTS_UI32 size = NetworkGetChBufferSize(granted, block, version, nullptr);
                RTS_UI64* buf = new (std::nothrow) RTS_UI64[(size + 7) / 8];
                RTS_UI16 h = buf ? NewHandle() : 0;
                if (buf == nullptr) {
                    res = ERR_CHANNEL_NO_MEMORY;
                } else if (h == 0 ||
                           NetworkInitChannelBuffer(buf, hRouter, size, id, sender, CHF_SENDMODE, granted, block,
                                                    version, check) < granted) {
                    delete[] buf;
                    res = ERR_FAILED;
                } else {
                    Channel c;
                    c.ulRequestId = reqId;
                    c.usHandle = h;
                    c.pBuffer = buf;
                    MS().channels.push_back(c);
                    r->result = ERR_OK;
                    r->usHandle = h;
                    r->ulSize = granted;
                    r->byFlags = flags;
                }
            }
            if (res != ERR_OK) {
                r->result = res;
                d = Deferred{true, id, version, check, false, {}};
            }
        }
    }
    if (d.bClose)
        SendClose(hRouter, sender, d.usId, 1, d.usVersion, d.ulCheck);
    if (d.bResend)
        SendOpen(d.resend);
}

void HandleClosedByPeer(const PeerAddress& sender, const RTS_UI8* p, RTS_UI32 n)
{
    if (n < 12)
        return;
    RTS_UI16 version = Rd16(p + 2);
    if (version >= 0x0102 && n < 16)
        return;
    void* pBuf = nullptr;
    if (NetClientGetChannel(sender, Rd16(p + 8), &pBuf) != ERR_OK)
        return;
    auto* s = static_cast<ChannelState*>(pBuf);
    bool match = s->usVersion == version && (version < 0x0102 || Rd32(p + 12) == s->ulCheck);
    if (match)
        NetClientChannelError(pBuf, Rd16(p + 10));
    NetClientReleaseChannel(pBuf);
}

// Calls one callback of a channel that the caller holds a reference to, with no lock held.
template <class F>
void Callback(Channel* c, F f)
{
    ChannelAppInterface* itf;
    {
        Lock lock;
        itf = c->pItf;
        if (itf == nullptr || itf == (ChannelAppInterface*)RTS_INVALID_HANDLE)
            return;
        std::lock_guard<std::mutex> g(MS().cbMutex);
        ++c->nCallbacks;
    }
    const Channel* outer = t_inCallback;
    t_inCallback = c;
    RTS_UINTPTR user = itf->pOwner ? reinterpret_cast<RTS_UINTPTR*>(itf->pOwner)[1] : 0;
    f(itf, user);
    t_inCallback = outer;
    {
        std::lock_guard<std::mutex> g(MS().cbMutex);
        --c->nCallbacks;
    }
    MS().cbDone.notify_all();
}

} // namespace

void NetClientTestSetRandomSource(PFNETCLIENTRANDOM pf) { MS().pfRandom = pf; }
void NetClientTestSetNextHandle(RTS_UI16 usNext) { MS().usNextHandle = usNext; }

RTS_RESULT NetClientOpenChannel(PeerAddress addrPeer, RTS_UI32 ulCommBufferSize, RTS_UI32* pulRequest)
{
    if (!MS().bStarted)
        return ERR_NOT_INITIALIZED;
    if (addrPeer.nCount == 0 || addrPeer.nCount > MAX_NODEADDR_LEN || addrPeer.pAddress == nullptr || pulRequest == nullptr)
        return ERR_PARAMETER;
    Request r{};
    {
        Lock lock;
        r.ulId = NewRequestId();
        r.ulFirstId = r.ulId;
        std::memcpy(r.peer, addrPeer.pAddress, 2 * addrPeer.nCount);
        r.nPeer = addrPeer.nCount;
        r.ulLastSend = SysTimeGetMs();
        r.result = ERR_REQUEST_PENDING;
        r.ulSize = ulCommBufferSize;
        try {
            MS().requests.push_back(r);
        } catch (...) {
            return ERR_OVERFLOW;
        }
    }
    *pulRequest = r.ulFirstId;
    RTS_RESULT res = SendOpen(r);
    if (res != ERR_OK) {
        Lock lock;
        MS().requests.remove_if([&](const Request& x) { return x.ulFirstId == r.ulFirstId; });
        return res;
    }
    return ERR_REQUEST_PENDING;
}

RTS_RESULT NetClientOpenChannelResult(RTS_UI32 ulRequest, RTS_UI16* pusChannelHandle, RTS_UI32* pulCommBufferSize,
                                      RTS_UI8* pbyByteOrder)
{
    if (!MS().bStarted)
        return ERR_NOT_INITIALIZED;
    Request copy{};
    {
        Lock lock;
        auto it = MS().requests.begin();
        for (; it != MS().requests.end(); ++it)
            if (it->ulFirstId == ulRequest)
                break;
        if (it == MS().requests.end())
            return ERR_PARAMETER;
        if (it->result == ERR_REQUEST_PENDING) {
            RTS_UI32 now = SysTimeGetMs();
            if (now - it->ulLastSend < kRepeatMs)
                return ERR_REQUEST_PENDING;
            if (it->ulRepeats >= kMaxRepeats) {
                it->result = ERR_CHANNEL_TIMEOUT;
            } else {
                ++it->ulRepeats;
                it->ulLastSend = now;
                copy = *it;
            }
        }
        if (it->result != ERR_REQUEST_PENDING) {
            RTS_RESULT res = it->result;
            if (res == ERR_OK) {
                Channel* c = FindByHandle(it->usHandle);
                if (c != nullptr)
                    ++c->usRefs; // the opener's reference
                if (pusChannelHandle)
                    *pusChannelHandle = it->usHandle;
                if (pulCommBufferSize)
                    *pulCommBufferSize = it->ulSize;
                if (pbyByteOrder)
                    *pbyByteOrder = it->byFlags & 1;
            }
            MS().requests.erase(it);
            return res;
        }
    }
    SendOpen(copy);
    return ERR_REQUEST_PENDING;
}

RTS_RESULT NetClientCloseChannel(RTS_UI16 usChannelHandle)
{
    if (!MS().bStarted)
        return ERR_NOT_INITIALIZED;
    RTS_HANDLE hRouter;
    PeerAddress peer;
    RTS_UI16 id, version;
    RTS_UI32 check;
    ChannelState* s;
    Channel* c;
    {
        Lock lock;
        c = FindByHandle(usChannelHandle);
        // A channel whose opener has closed it already is unknown: dropping the
        // opener's reference twice would free it under a running callback.
        if (c == nullptr || c->bOpenerReleased)
            return ERR_FAILED;
        c->bClosing = true;
        c->bOpenerReleased = true;
        ++c->usRefs;
        s = c->State();
        hRouter = s->hRouter;
        peer = PeerOf(s);
        id = s->usChannelId;
        version = s->usVersion;
        check = s->ulCheck;
    }
    SendClose(hRouter, peer, id, 0, version, check);
    Lock lock;
    bool opener = c->usRefs >= 2;
    Release(c);
    if (opener)
        Release(c);
    return ERR_OK;
}

RTS_RESULT NetClientSend(RTS_UI16 usChannelHandle, DataUnit msg)
{
    if (!MS().bStarted)
        return ERR_NOT_INITIALIZED;
    Channel* c;
    {
        Lock lock;
        c = FindByHandle(usChannelHandle);
        if (c == nullptr || c->bClosing)
            return ERR_FAILED;
        ++c->usRefs;
    }
    RTS_RESULT res = NetworkSendMessage(c->pBuffer, msg);
    Lock lock;
    Release(c);
    return res;
}

RTS_RESULT NetClientGetStatus(RTS_UI16 usChannelHandle, RTS_I16* psState, RTS_UI8* pbyScale, RTS_I32* piProgress,
                              RTS_UI32* pulTotal)
{
    if (!MS().bStarted)
        return ERR_NOT_INITIALIZED;
    Channel* c;
    {
        Lock lock;
        c = FindByHandle(usChannelHandle);
        if (c == nullptr)
            return ERR_CHANNEL_UNKNOWN;
        if (c->bClosing)
            return ERR_FAILED;
        ++c->usRefs;
    }
    RTS_RESULT res = NetworkGetStatus(c->pBuffer, psState, pbyScale, piProgress, pulTotal);
    Lock lock;
    Release(c);
    return res;
}

RTS_RESULT NetClientRegisterAppInterface(RTS_UI16 usChannelHandle, ChannelAppInterface* pItf)
{
    if (pItf == nullptr || !MS().bStarted)
        return ERR_PARAMETER;
    Lock lock;
    Channel* c = FindByHandle(usChannelHandle);
    if (c == nullptr)
        return ERR_PARAMETER;
    c->pItf = pItf;
    return ERR_OK;
}

RTS_RESULT NetClientUnregisterAppInterface(RTS_UI16 usChannelHandle, ChannelAppInterface* pItf)
{
    if (pItf == nullptr || !MS().bStarted)
        return ERR_PARAMETER;
    Channel* c;
    {
        Lock lock;
        c = FindByHandle(usChannelHandle);
        if (c == nullptr)
            return ERR_PARAMETER;
        c->pItf = nullptr;
        ++c->usRefs; // keeps the record while waiting
    }
    // The caller may free what its callbacks write to once this returns, so
    // wait until no callback of this channel runs on another thread.
    {
        std::unique_lock<std::mutex> g(MS().cbMutex);
        RTS_UI32 own = t_inCallback == c ? 1 : 0;
        MS().cbDone.wait(g, [&] { return c->nCallbacks <= own; });
    }
    Lock lock;
    Release(c);
    return ERR_OK;
}

RTS_RESULT NetClientGetChannel(PeerAddress addrPeer, RTS_UI16 usChannelId, void** ppChBuffer)
{
    if (!MS().bStarted)
        return ERR_NOT_INITIALIZED;
    if (ppChBuffer == nullptr)
        return ERR_PARAMETER;
    Lock lock;
    Channel* c = FindById(addrPeer, usChannelId, false);
    if (c == nullptr)
        return ERR_FAILED;
    ++c->usRefs;
    *ppChBuffer = c->pBuffer;
    return ERR_OK;
}

RTS_RESULT NetClientReleaseChannel(void* pChBuffer)
{
    if (!MS().bStarted)
        return ERR_NOT_INITIALIZED;
    Lock lock;
    Channel* c = FindByBuffer(pChBuffer);
    if (c == nullptr) {
        LogAdd(nullptr, CMPID_CmpChannelClient, LOG_ERROR, ERR_FAILED, 0,
               "<file>%s</file> (<line>%d</line>) FATAL ERROR: Channel to release does not exist", "CmpChannelClient", __LINE__);
        return ERR_FAILED;
    }
    Release(c);
    return ERR_OK;
}

RTS_RESULT NetClientHandleMetaResponse(RTS_HANDLE hRouter, PeerAddress addrSender, DataUnit packet)
{
    if (!MS().bStarted)
        return ERR_NOT_INITIALIZED;
    if (packet.pData == nullptr || packet.ulCount < 8)
        return ERR_FAILED;
    if (hRouter == nullptr || hRouter == RTS_INVALID_HANDLE)
        RouterGetInstanceByName(nullptr, &hRouter);
    if (packet.pData[0] == META_OPEN_RESPONSE)
        HandleOpenResponse(hRouter, addrSender, packet.pData, packet.ulCount);
    else if (packet.pData[0] == META_CLOSED_BY_PEER)
        HandleClosedByPeer(addrSender, packet.pData, packet.ulCount);
    return ERR_OK;
}

RTS_RESULT NetClientForEachChannel(PFCHANNELVISITOR pfVisit, RTS_UINTPTR ulUser)
{
    if (!MS().bStarted || pfVisit == nullptr)
        return ERR_OK;
    // Take a reference on every open channel, then visit each without the lock.
    std::vector<Channel*> open;
    {
        Lock lock;
        for (Channel& c : MS().channels)
            if (!c.bClosing) {
                ++c.usRefs;
                open.push_back(&c);
            }
    }
    for (Channel* c : open) {
        bool closing;
        {
            Lock lock;
            closing = c->bClosing;
        }
        if (!closing)
            pfVisit(c->pBuffer, ulUser);
        Lock lock;
        Release(c);
    }
    return ERR_OK;
}

RTS_RESULT NetClientMessageReceived(void* pChBuffer, DataUnit msg)
{
    if (!MS().bStarted)
        return ERR_NOT_INITIALIZED;
    Channel* c;
    {
        Lock lock;
        c = FindByBuffer(pChBuffer);
        if (c == nullptr)
            return ERR_OK;
        if (c->pItf == nullptr)
            return ERR_FAILED;
        ++c->usRefs;
    }
    RTS_UI16 h = c->usHandle;
    Callback(c, [&](ChannelAppInterface* itf, RTS_UINTPTR user) {
        if (itf->pfAppMessageReceived)
            itf->pfAppMessageReceived(user, h, msg);
    });
    Lock lock;
    Release(c);
    return ERR_OK;
}

RTS_RESULT NetClientChannelError(void* pChBuffer, RTS_UI32 ulError)
{
    if (!MS().bStarted)
        return ERR_NOT_INITIALIZED;
    Channel* c;
    ChannelState* s;
    {
        Lock lock;
        c = FindByBuffer(pChBuffer);
        if (c == nullptr || c->bClosing)
            return ERR_FAILED;
        c->bClosing = true;
        ++c->usRefs;
        s = c->State();
    }
    SendClose(s->hRouter, PeerOf(s), s->usChannelId, RTS_UI16(ulError), s->usVersion, s->ulCheck);
    RTS_UI16 h = c->usHandle;
    Callback(c, [&](ChannelAppInterface* itf, RTS_UINTPTR user) {
        if (itf->pfAppChannelError)
            itf->pfAppChannelError(user, h, ulError, itf);
    });
    Lock lock;
    Release(c);
    return ERR_OK;
}

namespace {

RTS_RESULT ChannelClientHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    ModuleState& s = MS();
    switch (ulHook) {
    case CH_INIT2: {
        if (s.bStarted)
            return ERR_OK;
        RTS_RESULT res = ERR_OK;
        s.hLock = SysSemCreate(&res);
        if (s.hLock == RTS_INVALID_HANDLE || s.hLock == nullptr) {
            s.hLock = RTS_INVALID_HANDLE;
            return res != ERR_OK ? res : ERR_FAILED;
        }
        // Taken before the router's lock (both of the communication layer).
        SysSemSetRank(s.hLock, RTS_RANK_COMM, "CmpChannelClient");
        s.usNextHandle = 1;
        s.usLastHandle = 0;
        s.bStarted = true;
        return ERR_OK;
    }
    case CH_EXIT3:
        if (s.bStarted)
            for (RTS_UI32 h = 1; h <= s.usLastHandle; ++h)
                NetClientCloseChannel(RTS_UI16(h));
        return ERR_OK;
    case CH_EXIT2:
        if (!s.bStarted)
            return ERR_OK;
        s.bStarted = false;
        {
            Lock lock;
            for (Channel& c : s.channels)
                delete[] c.pBuffer;
            s.channels.clear();
            s.requests.clear();
        }
        SysSemDelete(s.hLock);
        s.hLock = RTS_INVALID_HANDLE;
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace

#define CMPCHANNELCLIENT_EXPORTS(BOTH, LC, OWN, C) \
    C(NetClientOpenChannel)                        \
    C(NetClientOpenChannelResult)                  \
    C(NetClientCloseChannel)                       \
    C(NetClientSend)                               \
    C(NetClientGetStatus)                          \
    C(NetClientRegisterAppInterface)               \
    C(NetClientUnregisterAppInterface)             \
    C(NetClientGetChannel)                         \
    C(NetClientReleaseChannel)                     \
    C(NetClientHandleMetaResponse)                 \
    C(NetClientForEachChannel)                     \
    C(NetClientMessageReceived)                    \
    C(NetClientChannelError)
CMP_EXPORT_TABLES(CmpChannelClient, CMPCHANNELCLIENT_EXPORTS)

CMP_ENTRY(CmpChannelClient, {.pfHook = ChannelClientHook})
