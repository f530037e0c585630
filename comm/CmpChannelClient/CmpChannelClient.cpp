// The channel client: pending open requests, the channel list with reference
// counts, the meta packets that open and close channels, and the calls into
// the transport's callbacks.
#include "comm/CmpChannelClient/CmpChannelClientItf.h"

#include <atomic>
#include <cstring>
#include <list>
#include <new>
#include <random>
#include <vector>

#include "os/SysCrypto/SysCryptoItf.h"
#include "os/SysEvent/SysEventItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpStd/CmpByteOrder.h"

namespace {

constexpr RTS_UI32 kRepeatMs = 3000;
constexpr RTS_UI32 kMaxRepeats = 2;
// How long an unregister sleeps between looks at the callbacks still running.
constexpr RTS_UI32 kCallbackPollMs = 10;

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
    // Raised only under the lock; dropped under it, or without it while
    // another reference stays (ReleaseRef), so only a drop under the lock
    // can reach 0 and free the record.
    std::atomic<RTS_UI32> refs{0};
    bool bClosing = false;
    bool bOpenerHeld = false; // the opener took its reference (NetClientOpenChannelResult)
    bool bClosed = false;     // NetClientCloseChannel ran: a second close is refused
    ChannelAppInterface* pItf = nullptr;
    RTS_UI32 nCallbacks = 0;     // callbacks running now
    RTS_UI64* pBuffer = nullptr; // the channel buffer, 8-aligned
    ChannelState* State() const { return reinterpret_cast<ChannelState*>(pBuffer); }
};

struct ModuleState {
    std::atomic<bool> bStarted{false};
    // Guards both lists, the reference counts, the callback counts and the
    // counters. Taken before the router's lock, never after it.
    rts::RtsLock lock{RTS_RANK_COMM, "CmpChannelClient"};
    std::list<Request> requests;
    std::list<Channel> channels;
    RTS_UI16 usNextHandle = 1;
    RTS_UI16 usLastHandle = 0;
    PFNETCLIENTRANDOM pfRandom = nullptr;
    // Set when a callback ends while an unregister waits for it (nUnregistering).
    RTS_HANDLE hCallbackDone = RTS_INVALID_HANDLE;
    RTS_UI32 nUnregistering = 0;
};

ModuleState& ChannelClientState()
{
    static ModuleState s;
    return s;
}

thread_local const Channel* t_inCallback = nullptr;

using rts::LoadLe16;
using rts::LoadLe32;
using rts::StoreLe16;
using rts::StoreLe32;

// Request ids come from the system random source, so a node that can reach
// this host cannot guess the id of an open in progress.
RTS_UI32 NewRequestId()
{
    ModuleState& s = ChannelClientState();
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

// Word by word: an address is a few words, shorter than a call to memcmp.
bool SamePeer(const PeerAddress& a, const RTS_UI16* words, RTS_UI32 n)
{
    if (a.bRelative || a.nCount != n || n > MAX_NODEADDR_LEN)
        return false;
    // Bytes, since a parsed address may sit at any offset of its packet.
    const auto* x = reinterpret_cast<const RTS_UI8*>(a.pAddress);
    const auto* y = reinterpret_cast<const RTS_UI8*>(words);
    for (RTS_UI32 i = 0; i < 2 * n; ++i)
        if (x[i] != y[i])
            return false;
    return true;
}

Channel* FindByHandle(RTS_UI16 h)
{
    for (Channel& c : ChannelClientState().channels)
        if (c.usHandle == h)
            return &c;
    return nullptr;
}

Channel* FindByBuffer(const void* p)
{
    for (Channel& c : ChannelClientState().channels)
        if (c.pBuffer == p)
            return &c;
    return nullptr;
}

// The open channel (not closing) of that channel id and peer.
Channel* FindById(const PeerAddress& peer, RTS_UI16 id)
{
    if (peer.nCount > MAX_NODEADDR_LEN) {
        LogAdd(nullptr, CMPID_CmpChannelClient, LOG_ERROR, ERR_FAILED, 0,
               "ChannelBufferMatchesAddress: length of peeraddress exceeds MAX_NODEADDR_LEN");
        return nullptr;
    }
    for (Channel& c : ChannelClientState().channels) {
        ChannelState* s = c.State();
        if (s->usChannelId == id && SamePeer(peer, s->peer, s->byPeerCount) && !c.bClosing)
            return &c;
    }
    return nullptr;
}

// Drops one reference; frees the channel at the last one when it is closing. Caller holds the lock.
void Release(Channel* c)
{
    if (c->refs.load() == 0) {
        LogAdd(nullptr, CMPID_CmpChannelClient, LOG_ERROR, ERR_FAILED, 0,
               "<file>%s</file> (<line>%d</line>) FATAL ERROR: Channel references already 0", "CmpChannelClient", __LINE__);
        return;
    }
    if (c->refs.fetch_sub(1) == 1 && c->bClosing) {
        for (auto it = ChannelClientState().channels.begin(); it != ChannelClientState().channels.end(); ++it)
            if (&*it == c) {
                delete[] it->pBuffer;
                ChannelClientState().channels.erase(it);
                return;
            }
    }
}

// Drops a reference the caller holds. While another one stays, nothing can be
// freed, so the common case takes no lock.
void ReleaseRef(Channel* c)
{
    RTS_UI32 v = c->refs.load(std::memory_order_relaxed);
    while (v >= 2)
        if (c->refs.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            return;
    rts::RtsLockGuard lock(ChannelClientState().lock);
    Release(c);
}

PeerAddress PeerOf(const ChannelState* s) { return PeerAddress{0u, 0, s->byPeerCount, s->peer}; }

RTS_RESULT SendClose(RTS_HANDLE hRouter, PeerAddress peer, RTS_UI16 id, RTS_UI16 reason, RTS_UI16 version, RTS_UI32 check)
{
    RTS_UI8 p[16] = {};
    p[0] = META_CLOSE;
    StoreLe16(p + 2, version);
    StoreLe16(p + 8, id);
    StoreLe16(p + 10, reason);
    RTS_UI32 len = 12;
    if (version >= 0x0102) {
        StoreLe32(p + 12, check);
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
    StoreLe16(p + 2, L4_PROTOCOL_VERSION);
    StoreLe32(p + 8, r.ulId);
    StoreLe32(p + 12, r.ulSize);
    p[16] = RTS_UI8(w);
    return NetworkSendMetaPkg(hRouter, peer, p, sizeof(p));
}

// A channel that closes before its opener has come for it: the opener's
// NetClientOpenChannelResult gives the close result, not a dead handle.
// Caller holds the lock.
void DecideOpenerAsClosed(const Channel& c, RTS_RESULT result)
{
    for (Request& r : ChannelClientState().requests)
        if (r.result == ERR_OK && r.usHandle == c.usHandle)
            r.result = result;
}

// A free channel handle; 0 (never handed out) when every value is in use.
RTS_UI16 NewHandle()
{
    ModuleState& s = ChannelClientState();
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
    RTS_UI16 version = LoadLe16(p + 2);
    if (version > 0x0102)
        return;
    RTS_UI32 need = version >= 0x0102 ? 28 : version == 0x0101 ? 24 : 20;
    if (n < need)
        return;
    RTS_UI8 pkt[28] = {};
    std::memcpy(pkt, p, need);
    RTS_UI32 reqId = LoadLe32(pkt + 8);
    RTS_UI16 result = LoadLe16(pkt + 12);
    RTS_UI16 id = LoadLe16(pkt + 14);
    RTS_UI32 granted = LoadLe32(pkt + 16);
    RTS_UI8 flags = pkt[20];
    RTS_UI8 words = pkt[21];
    RTS_UI32 check = LoadLe32(pkt + 24);
    Deferred d;
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        Request* r = nullptr;
        // The whole sender address must be the peer the request went to.
        for (Request& x : ChannelClientState().requests)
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
        if (FindById(sender, id) != nullptr) {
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
                // 0 is the manager's refusal (the buffer is not set up), even
                // for a grant of 0 bytes.
                RTS_UI32 max = h == 0 ? 0
                                      : NetworkInitChannelBuffer(buf, hRouter, size, id, sender, CHF_SENDMODE,
                                                                 granted, block, version, check);
                if (buf == nullptr) {
                    res = ERR_CHANNEL_NO_MEMORY;
                } else if (max == 0 || max < granted) {
                    delete[] buf;
                    res = ERR_FAILED;
                } else {
                    Channel& c = ChannelClientState().channels.emplace_back();
                    c.ulRequestId = reqId;
                    c.usHandle = h;
                    c.pBuffer = buf;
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
    RTS_UI16 version = LoadLe16(p + 2);
    if (version >= 0x0102 && n < 16)
        return;
    void* pBuf = nullptr;
    if (NetClientGetChannel(sender, LoadLe16(p + 8), &pBuf) != ERR_OK)
        return;
    auto* s = static_cast<ChannelState*>(pBuf);
    bool match = s->usVersion == version && (version < 0x0102 || LoadLe32(p + 12) == s->ulCheck);
    if (match)
        NetClientChannelError(pBuf, LoadLe16(p + 10));
    NetClientReleaseChannel(pBuf);
}

// The interface to call back, counted as a running callback; null when there
// is none. Caller holds the lock and a reference.
ChannelAppInterface* EnterCallback(Channel* c)
{
    ChannelAppInterface* itf = c->pItf;
    if (itf == nullptr || itf == (ChannelAppInterface*)RTS_INVALID_HANDLE)
        return nullptr;
    ++c->nCallbacks;
    return itf;
}

// Runs a callback entered with EnterCallback, with no lock held, and ends it;
// with bRelease the caller's reference is dropped in the same pass.
template <class F>
void RunCallback(Channel* c, ChannelAppInterface* itf, bool bRelease, F f)
{
    const Channel* outer = t_inCallback;
    t_inCallback = c;
    RTS_UINTPTR user = itf->pOwner ? reinterpret_cast<RTS_UINTPTR*>(itf->pOwner)[1] : 0;
    f(itf, user);
    t_inCallback = outer;
    bool wake;
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        --c->nCallbacks;
        // Read under the lock the waiter counts itself under, so a waiter that
        // looked before this decrement is woken and one after it sees it.
        wake = ChannelClientState().nUnregistering != 0;
        if (bRelease)
            Release(c);
    }
    if (wake)
        SysEventSet(ChannelClientState().hCallbackDone);
}

// Calls one callback of a channel that the caller holds a reference to, with no lock held.
template <class F>
void Callback(Channel* c, F f)
{
    ChannelAppInterface* itf;
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        itf = EnterCallback(c);
    }
    if (itf != nullptr)
        RunCallback(c, itf, false, f);
}

// Hands a whole message to the channel's interface; the caller holds a reference.
RTS_RESULT DeliverMessage(Channel* c, DataUnit msg, bool bRelease)
{
    ChannelAppInterface* itf;
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        if (c->pItf == nullptr) {
            if (bRelease)
                Release(c);
            return ERR_FAILED;
        }
        itf = EnterCallback(c);
        if (itf == nullptr) {
            if (bRelease)
                Release(c);
            return ERR_OK;
        }
    }
    RTS_UI16 h = c->usHandle;
    RunCallback(c, itf, bRelease, [&](ChannelAppInterface* i, RTS_UINTPTR user) {
        if (i->pfAppMessageReceived)
            i->pfAppMessageReceived(user, h, msg);
    });
    return ERR_OK;
}

} // namespace

void NetClientTestSetRandomSource(PFNETCLIENTRANDOM pf) { ChannelClientState().pfRandom = pf; }
void NetClientTestSetNextHandle(RTS_UI16 usNext) { ChannelClientState().usNextHandle = usNext; }

RTS_RESULT NetClientOpenChannel(PeerAddress addrPeer, RTS_UI32 ulCommBufferSize, RTS_UI32* pulRequest)
{
    if (!ChannelClientState().bStarted)
        return ERR_NOT_INITIALIZED;
    if (addrPeer.nCount == 0 || addrPeer.nCount > MAX_NODEADDR_LEN || addrPeer.pAddress == nullptr || pulRequest == nullptr)
        return ERR_PARAMETER;
    Request r{};
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        r.ulId = NewRequestId();
        r.ulFirstId = r.ulId;
        std::memcpy(r.peer, addrPeer.pAddress, 2 * addrPeer.nCount);
        r.nPeer = addrPeer.nCount;
        r.ulLastSend = SysTimeGetMs();
        r.result = ERR_REQUEST_PENDING;
        r.ulSize = ulCommBufferSize;
        try {
            ChannelClientState().requests.push_back(r);
        } catch (...) {
            return ERR_OVERFLOW;
        }
    }
    *pulRequest = r.ulFirstId;
    RTS_RESULT res = SendOpen(r);
    if (res != ERR_OK) {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        ChannelClientState().requests.remove_if([&](const Request& x) { return x.ulFirstId == r.ulFirstId; });
        return res;
    }
    return ERR_REQUEST_PENDING;
}

RTS_RESULT NetClientOpenChannelResult(RTS_UI32 ulRequest, RTS_UI16* pusChannelHandle, RTS_UI32* pulCommBufferSize,
                                      RTS_UI8* pbyByteOrder)
{
    if (!ChannelClientState().bStarted)
        return ERR_NOT_INITIALIZED;
    Request copy{};
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        auto it = ChannelClientState().requests.begin();
        for (; it != ChannelClientState().requests.end(); ++it)
            if (it->ulFirstId == ulRequest)
                break;
        if (it == ChannelClientState().requests.end())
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
            Channel* c = res == ERR_OK ? FindByHandle(it->usHandle) : nullptr;
            if (res == ERR_OK && (c == nullptr || c->bClosing))
                res = ERR_FAILED; // closed before its opener came for it (kept in the request otherwise)
            if (res == ERR_OK) {
                ++c->refs; // the opener's reference
                c->bOpenerHeld = true;
                if (pusChannelHandle)
                    *pusChannelHandle = it->usHandle;
                if (pulCommBufferSize)
                    *pulCommBufferSize = it->ulSize;
                if (pbyByteOrder)
                    *pbyByteOrder = it->byFlags & 1;
            }
            ChannelClientState().requests.erase(it);
            return res;
        }
    }
    SendOpen(copy);
    return ERR_REQUEST_PENDING;
}

RTS_RESULT NetClientCloseChannel(RTS_UI16 usChannelHandle)
{
    if (!ChannelClientState().bStarted)
        return ERR_NOT_INITIALIZED;
    RTS_HANDLE hRouter;
    PeerAddress peer;
    RTS_UI16 id, version;
    RTS_UI32 check;
    ChannelState* s;
    Channel* c;
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        c = FindByHandle(usChannelHandle);
        // A channel closed already is unknown: dropping the opener's
        // reference twice would free it under a running callback.
        if (c == nullptr || c->bClosed)
            return ERR_FAILED;
        c->bClosing = true;
        c->bClosed = true;
        ++c->refs;
        DecideOpenerAsClosed(*c, ERR_FAILED);
        s = c->State();
        hRouter = s->hRouter;
        peer = PeerOf(s);
        id = s->usChannelId;
        version = s->usVersion;
        check = s->ulCheck;
    }
    // From here on no block is taken from the caller's message, even by a
    // sender that runs on another thread now.
    ChannelMgrDropMessage(c->pBuffer);
    SendClose(hRouter, peer, id, 0, version, check);
    rts::RtsLockGuard lock(ChannelClientState().lock);
    bool opener = c->bOpenerHeld;
    c->bOpenerHeld = false;
    Release(c);
    if (opener)
        Release(c);
    return ERR_OK;
}

RTS_RESULT NetClientSend(RTS_UI16 usChannelHandle, DataUnit msg)
{
    if (!ChannelClientState().bStarted)
        return ERR_NOT_INITIALIZED;
    Channel* c;
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        c = FindByHandle(usChannelHandle);
        if (c == nullptr || c->bClosing)
            return ERR_FAILED;
        ++c->refs;
    }
    RTS_RESULT res = NetworkSendMessage(c->pBuffer, msg);
    ReleaseRef(c);
    return res;
}

RTS_RESULT NetClientGetStatus(RTS_UI16 usChannelHandle, RTS_I16* psState, RTS_UI8* pbyScale, RTS_I32* piProgress,
                              RTS_UI32* pulTotal)
{
    if (!ChannelClientState().bStarted)
        return ERR_NOT_INITIALIZED;
    Channel* c;
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        c = FindByHandle(usChannelHandle);
        if (c == nullptr)
            return ERR_CHANNEL_UNKNOWN;
        if (c->bClosing)
            return ERR_FAILED;
        ++c->refs;
    }
    RTS_RESULT res = NetworkGetStatus(c->pBuffer, psState, pbyScale, piProgress, pulTotal);
    rts::RtsLockGuard lock(ChannelClientState().lock);
    Release(c);
    return res;
}

RTS_RESULT NetClientRegisterAppInterface(RTS_UI16 usChannelHandle, ChannelAppInterface* pItf)
{
    if (pItf == nullptr || !ChannelClientState().bStarted)
        return ERR_PARAMETER;
    rts::RtsLockGuard lock(ChannelClientState().lock);
    Channel* c = FindByHandle(usChannelHandle);
    if (c == nullptr)
        return ERR_PARAMETER;
    c->pItf = pItf;
    return ERR_OK;
}

RTS_RESULT NetClientUnregisterAppInterface(RTS_UI16 usChannelHandle, ChannelAppInterface* pItf)
{
    if (pItf == nullptr || !ChannelClientState().bStarted)
        return ERR_PARAMETER;
    Channel* c;
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        c = FindByHandle(usChannelHandle);
        if (c == nullptr)
            return ERR_PARAMETER;
        c->pItf = nullptr;
        ++c->refs; // keeps the record while waiting
    }
    // The caller may free what its callbacks write to once this returns, so
    // wait until no callback of this channel runs on another thread. Each
    // wait is bounded; the event only cuts it short.
    const RTS_UI32 own = t_inCallback == c ? 1 : 0;
    bool counted = false;
    for (;;) {
        {
            rts::RtsLockGuard lock(ChannelClientState().lock);
            if (c->nCallbacks <= own) {
                if (counted)
                    --ChannelClientState().nUnregistering;
                Release(c);
                return ERR_OK;
            }
            if (!counted)
                ++ChannelClientState().nUnregistering;
            counted = true;
        }
        SysEventWait(ChannelClientState().hCallbackDone, kCallbackPollMs);
    }
}

RTS_RESULT NetClientGetChannel(PeerAddress addrPeer, RTS_UI16 usChannelId, void** ppChBuffer)
{
    if (!ChannelClientState().bStarted)
        return ERR_NOT_INITIALIZED;
    if (ppChBuffer == nullptr)
        return ERR_PARAMETER;
    return NetClientGetChannelRef(addrPeer, usChannelId, ppChBuffer) != nullptr ? ERR_OK : ERR_FAILED;
}

NetClientChannelRef* NetClientGetChannelRef(PeerAddress addrPeer, RTS_UI16 usChannelId, void** ppChBuffer)
{
    if (!ChannelClientState().bStarted || ppChBuffer == nullptr)
        return nullptr;
    rts::RtsLockGuard lock(ChannelClientState().lock);
    Channel* c = FindById(addrPeer, usChannelId);
    if (c == nullptr)
        return nullptr;
    ++c->refs;
    *ppChBuffer = c->pBuffer;
    return reinterpret_cast<NetClientChannelRef*>(c);
}

void NetClientReleaseChannelRef(NetClientChannelRef* pRef)
{
    if (pRef != nullptr)
        ReleaseRef(reinterpret_cast<Channel*>(pRef));
}

RTS_RESULT NetClientMessageReceivedRef(NetClientChannelRef* pRef, DataUnit msg)
{
    if (!ChannelClientState().bStarted)
        return ERR_NOT_INITIALIZED;
    if (pRef == nullptr)
        return ERR_OK;
    return DeliverMessage(reinterpret_cast<Channel*>(pRef), msg, false);
}

RTS_RESULT NetClientReleaseChannel(void* pChBuffer)
{
    if (!ChannelClientState().bStarted)
        return ERR_NOT_INITIALIZED;
    rts::RtsLockGuard lock(ChannelClientState().lock);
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
    if (!ChannelClientState().bStarted)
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
    if (!ChannelClientState().bStarted || pfVisit == nullptr)
        return ERR_OK;
    // Take a reference on every open channel, then visit each without the
    // lock. The usual few fit on the stack, so the cycle allocates nothing.
    constexpr size_t kOnStack = 16;
    Channel* local[kOnStack];
    std::vector<Channel*> more;
    size_t n = 0;
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        for (Channel& c : ChannelClientState().channels) {
            if (c.bClosing)
                continue;
            if (n < kOnStack) {
                local[n] = &c;
            } else {
                try {
                    more.push_back(&c);
                } catch (const std::bad_alloc&) {
                    break; // the rest waits for the next walk
                }
            }
            ++c.refs;
            ++n;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        Channel* c = i < kOnStack ? local[i] : more[i - kOnStack];
        bool closing;
        {
            rts::RtsLockGuard lock(ChannelClientState().lock);
            closing = c->bClosing;
        }
        if (!closing)
            pfVisit(c->pBuffer, ulUser);
        ReleaseRef(c);
    }
    return ERR_OK;
}

RTS_RESULT NetClientMessageReceived(void* pChBuffer, DataUnit msg)
{
    if (!ChannelClientState().bStarted)
        return ERR_NOT_INITIALIZED;
    Channel* c;
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        c = FindByBuffer(pChBuffer);
        if (c == nullptr)
            return ERR_OK;
        if (c->pItf == nullptr)
            return ERR_FAILED;
        ++c->refs;
    }
    return DeliverMessage(c, msg, true);
}

RTS_RESULT NetClientChannelError(void* pChBuffer, RTS_UI32 ulError)
{
    if (!ChannelClientState().bStarted)
        return ERR_NOT_INITIALIZED;
    Channel* c;
    ChannelState* s;
    {
        rts::RtsLockGuard lock(ChannelClientState().lock);
        c = FindByBuffer(pChBuffer);
        if (c == nullptr || c->bClosing)
            return ERR_FAILED;
        c->bClosing = true;
        ++c->refs;
        DecideOpenerAsClosed(*c, ulError != ERR_OK ? ulError : ERR_FAILED);
        s = c->State();
    }
    SendClose(s->hRouter, PeerOf(s), s->usChannelId, RTS_UI16(ulError), s->usVersion, s->ulCheck);
    RTS_UI16 h = c->usHandle;
    Callback(c, [&](ChannelAppInterface* itf, RTS_UINTPTR user) {
        if (itf->pfAppChannelError)
            itf->pfAppChannelError(user, h, ulError, itf);
    });
    rts::RtsLockGuard lock(ChannelClientState().lock);
    Release(c);
    return ERR_OK;
}

namespace {

RTS_RESULT ChannelClientHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    ModuleState& s = ChannelClientState();
    switch (ulHook) {
    case CH_INIT2: {
        if (s.bStarted)
            return ERR_OK;
        if (s.lock.Handle() == RTS_INVALID_HANDLE || s.lock.Handle() == nullptr)
            return ERR_FAILED;
        RTS_RESULT res = ERR_OK;
        s.hCallbackDone = SysEventCreate(nullptr, &res);
        if (s.hCallbackDone == RTS_INVALID_HANDLE || s.hCallbackDone == nullptr) {
            s.hCallbackDone = RTS_INVALID_HANDLE;
            return res != ERR_OK ? res : ERR_FAILED;
        }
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
            rts::RtsLockGuard lock(ChannelClientState().lock);
            for (Channel& c : s.channels)
                delete[] c.pBuffer;
            s.channels.clear();
            s.requests.clear();
        }
        SysEventDelete(s.hCallbackDone);
        s.hCallbackDone = RTS_INVALID_HANDLE;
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
