// Routing decisions per packet, sending on an interface with its queue, loop
// detection, the rewrite between parallel router instances and local delivery.
#include <cstring>

#include "comm/CmpRouter/CmpRouterInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CmpChecksum/CmpChecksumItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpStd/CmpByteOrder.h"

namespace rts::router {

namespace {

// The low bits of this node's own loop-detection ids count its broadcasts, so
// two sent in the same millisecond differ. There are more of them than the
// loop table has entries: a sender always finds one the table does not hold.
constexpr RTS_UI16 OWN_ID_COUNTER_MASK = 0x001F;
static_assert(OWN_ID_COUNTER_MASK + 1u > LOOP_ENTRIES, "an own broadcast always finds an id not remembered");

// The longest header a packet from this node has: 4 fixed words and two full addresses.
constexpr RTS_UI32 kMaxHeader = (2 * (4 + 2 * MAX_NODEADDR_LEN) + 3) & ~3u;
static_assert(kMaxHeader <= ROUTER_MAX_PACKET, "a header fits a packet");

// Data of the packet behind its header.
struct Payload {
    RTS_UI8* p;
    RTS_UI32 len;
};
// A bare header may lack its padding: the data then starts at the packet's end.
Payload PayloadOf(const RTS_UI8* p, RTS_UI32 len, const Header& h)
{
    RTS_UI8* d = const_cast<RTS_UI8*>(p);
    if (len <= h.ulLength)
        return {d + len, 0};
    return {d + h.ulLength, len - h.ulLength};
}

void SetHopField(Packet& pkt, RTS_UI32 value) { pkt.data[1] = (RTS_UI8)((pkt.data[1] & 7) | ((value & 0x1F) << 3)); }

// Bits of the first 16-bit word of a network address of that many bits.
RTS_UI32 FirstWordBits(RTS_UI32 bits) { return bits % 16 == 0 ? 16 : bits % 16; }

bool HasParent(const Router& r) { return r.parentBlk.nLength > 0 || r.parent.nCount > 0; }

// The network address held in an interface's W words (from its byte offset on,
// with the subnet nibble cleared); false when it does not fit a BlkDrvAddress.
bool NetAddressFromWords(const RTS_UI8* words, const Interface& itf, BlkDrvAddress* pTo)
{
    RTS_UI32 len = itf.desc.addrOwn.nLength;
    if (len > MAX_BLKDRV_ADDR_LEN || itf.nOffset < 0)
        return false;
    std::memset(pTo, 0, sizeof(*pTo));
    pTo->nLength = len;
    std::memcpy(pTo->address, words + itf.nOffset, len);
    if (len > 0)
        pTo->address[0] &= (RTS_UI8)~itf.byMask;
    return true;
}

// ---- loop detection -------------------------------------------------------------------
bool LoopSeen(RTS_UI16 id, RTS_UI32 now)
{
    for (const LoopEntry& e : RouterState().loop)
        if (e.bUsed && e.usId == id && now - e.ulTime < LOOP_MAX_AGE_MS)
            return true;
    return false;
}

void LoopEnter(RTS_UI16 id, RTS_UI32 now)
{
    LoopEntry* pick = nullptr;
    for (LoopEntry& e : RouterState().loop) {
        if (!e.bUsed || now - e.ulTime >= LOOP_MAX_AGE_MS) {
            pick = &e;
            break;
        }
        if (pick == nullptr || now - e.ulTime > now - pick->ulTime)
            pick = &e;
    }
    *pick = {id, now, true};
}

void LoopRemove(RTS_UI16 id)
{
    for (LoopEntry& e : RouterState().loop)
        if (e.bUsed && e.usId == id)
            e.bUsed = false;
}

// ---- local delivery ---------------------------------------------------------------------
// The router lock is given up while a service above handles the packet, so that
// it can send (and re-enter the router) from its handler.
PFROUTERHANDLEDATA LocalService(std::atomic<PFROUTERHANDLEDATA>& slot, const char* pszName)
{
    PFROUTERHANDLEDATA pf = slot.load();
    if (pf == nullptr) {
        RTS_VOID_FCTPTR found = nullptr;
        if (CMGetAPI(pszName, &found, 0) == ERR_OK && found != nullptr) {
            pf = reinterpret_cast<PFROUTERHANDLEDATA>(found);
            slot.store(pf);
        }
    }
    return pf;
}

// A receiver of n words (at recv) that is this node itself.
bool IsOwnNode(Router& r, const RTS_UI8* recv, RTS_UI32 n)
{
    return n == r.own.nCount && std::memcmp(recv, WordBytes(r.own), 2 * n) == 0;
}

bool Owns(const Router& r, const Interface* itf)
{
    return itf != nullptr && (itf == &r.main || (itf >= r.subnets && itf < r.subnets + r.nSubnets));
}

// The packet is read where it lies (the router's copy, or a received block
// delivered in place); nothing in it is written.
RTS_RESULT Deliver(Router& r, const RTS_UI8* p, RTS_UI32 len, const Header& h, const RouteCtx& ctx)
{
    Payload d = PayloadOf(p, len, h);
    RTS_I32 ext = 0;
    if (p[2] & 0x20) {
        // The extension value is read high byte first, as every header field.
        ext = d.len < 2 ? 1 : LoadBe16(d.p);
        if (d.len < 4)
            d.len = 0;
        else {
            d.p += 4;
            d.len -= 4;
        }
    }
    switch (h.byService) {
    case ROUTER_SERVICE_ADDRESS_REQUEST:
    case ROUTER_SERVICE_ADDRESS_NOTIFICATION: {
        // Only from a network of this very instance (not passed over from a parallel one).
        if (!Owns(r, ctx.pFrom) || ctx.pFrom->ulUpdateInterval == 0)
            return ERR_OK;
        BlkDrvAddress none{};
        RTS_RESULT res = HandleAddressService(r, *ctx.pFrom, h, ctx.pSenderBlk ? *ctx.pSenderBlk : none, d.p, d.len);
        if (res == ERR_OVERFLOW)
            ctx.pFrom->bUpdateDue = true;
        return res == ERR_NO_SERVICE ? ERR_NO_SERVICE : ERR_OK;
    }
    case ROUTER_SERVICE_NAME_REPLY:
    case ROUTER_SERVICE_CHANNEL: {
        PFROUTERHANDLEDATA pf = h.byService == ROUTER_SERVICE_CHANNEL
                                    ? LocalService(RouterState().pfChannelMgr, "ChannelMgrHandleData")
                                    : LocalService(RouterState().pfNameService, "NSClientHandleData");
        if (pf == nullptr)
            return ERR_NO_SERVICE;
        PeerAddress receiver{h.bRelative ? 1u : 0u, h.iOffset, h.nReceiver,
                             reinterpret_cast<const RTS_UI16*>(p + h.ulReceiverPos)};
        PeerAddress sender{h.bRelative ? 1u : 0u, -h.iOffset, h.nSender,
                           reinterpret_cast<const RTS_UI16*>(p + h.ulSenderPos)};
        RTS_HANDLE hItf = ctx.pFrom ? HandleOf(ctx.pFrom->ulHandle) : RTS_INVALID_HANDLE;
        RTS_HANDLE hRouter = RouterHandle(r);
        const RTS_UI8 byMessageId = p[4];
        // Everything of the router's own state the service needs is read by
        // now. Under an outer hold of this thread (a driver that hands a packet
        // up from its send callback) the service runs under that one, as with
        // LockRelease.
        if (ctx.pTail != nullptr) {
            ctx.pTail->End();
            return pf(hRouter, hItf, h.byService, byMessageId, sender, receiver, DataUnit{d.p, d.len}, ext);
        }
        LockRelease unlocked;
        return pf(hRouter, hItf, h.byService, byMessageId, sender, receiver, DataUnit{d.p, d.len}, ext);
    }
    default:
        return ERR_NO_SERVICE;
    }
}

// ---- parallel instances -------------------------------------------------------------------
// The sender part of a packet passed from instance a to instance b: b's own
// address, a word for the nibble when a needs one, then the old sender with
// the nibble (offset + a's index) in the high half of its first byte.
bool RewriteSender(const Router& a, const Router& b, const RTS_UI8* oldSender, RTS_UI32 nOld, RTS_UI8* out,
                   RTS_UI32* pnOut)
{
    RTS_UI32 nibble = RouterState().ulParallelOffset + a.ulIndex;
    if (nibble >= 16 || nOld == 0)
        return false;
    bool extra = NeedsNibbleWord(a);
    RTS_UI32 n = b.own.nCount + (extra ? 1 : 0) + nOld;
    if (n > MAX_NODEADDR_LEN)
        return false;
    RTS_UI8* w = out;
    std::memcpy(w, WordBytes(b.own), 2 * b.own.nCount);
    w += 2 * b.own.nCount;
    if (extra) {
        w[0] = (RTS_UI8)(nibble << 4);
        w[1] = 0;
        w += 2;
        std::memcpy(w, oldSender, 2 * nOld);
    } else {
        std::memcpy(w, oldSender, 2 * nOld);
        w[0] = (RTS_UI8)(w[0] | (nibble << 4));
    }
    *pnOut = n;
    return true;
}

// Assembles a packet with the header fields of `src` and new addresses.
bool Reassemble(const Packet& src, const Header& h, const RTS_UI8* recv, RTS_UI32 nRecv, const RTS_UI8* send,
                RTS_UI32 nSend, Packet* pOut)
{
    RTS_UI32 hdr = HeaderLength(h.ulFixedWords, nRecv + nSend);
    RTS_UI32 dataLen = src.len > h.ulLength ? src.len - h.ulLength : 0;
    if (hdr + dataLen > ROUTER_MAX_PACKET)
        return false;
    std::memset(pOut->data, 0, hdr);
    std::memcpy(pOut->data, src.data, 2 * h.ulFixedWords);
    pOut->data[5] = (RTS_UI8)((nSend << 4) | nRecv);
    RTS_UI8* w = pOut->data + 2 * h.ulFixedWords;
    if (nRecv > 0)
        std::memcpy(w, recv, 2 * nRecv);
    if (nSend > 0)
        std::memcpy(w + 2 * nRecv, send, 2 * nSend);
    std::memcpy(pOut->data + hdr, src.data + h.ulLength, dataLen);
    pOut->len = hdr + dataLen;
    return true;
}

RTS_RESULT ParallelUnicast(Router& a, Router& b, Packet& pkt, const Header& h, const RouteCtx& ctx)
{
    if (h.bRelative)
        return ERR_NO_ROUTE;
    // The receiver loses a's address and the nibble: a word of its own, or the
    // high half of the first byte that follows.
    const RTS_UI8* rest = pkt.data + h.ulReceiverPos + 2 * a.own.nCount;
    RTS_UI32 nRest = h.nReceiver - a.own.nCount;
    RTS_UI8 recv[2 * MAX_NODEADDR_LEN];
    bool skip = NeedsNibbleWord(b);
    if (skip) {
        rest += 2;
        nRest -= 1;
    }
    if (nRest == 0)
        return ERR_NO_ROUTE;
    std::memcpy(recv, rest, 2 * nRest);
    if (!skip)
        recv[0] &= 0x0F;
    RTS_UI8 send[2 * MAX_NODEADDR_LEN];
    RTS_UI32 nSend = 0;
    if (!RewriteSender(a, b, pkt.data + h.ulSenderPos, h.nSender, send, &nSend))
        return ERR_NO_ROUTE;
    Packet out;
    if (!Reassemble(pkt, h, recv, nRest, send, nSend, &out))
        return ERR_NO_ROUTE;
    // The interface it came in on stays known to the services above.
    RouteCtx next{ctx.pFrom, ctx.pSenderBlk, ctx.ulFlags | ROUTE_HOP_DONE, ctx.pTail};
    return Route(b, out, next);
}

bool InstanceActive(const Router& r)
{
    if (r.bConfigured || r.main.bInUse)
        return true;
    for (RTS_UI32 m = 0; m < r.nSubnets; ++m)
        if (r.subnets[m].bInUse)
            return true;
    return false;
}

// ---- broadcasts -------------------------------------------------------------------------
// Sends a broadcast to the main network and the subnets in use of an instance,
// except the interface it came in on; notes whether any took it.
void SendToAll(Router& r, const Packet& pkt, const Interface* pFrom, RTS_RESULT* pFirstError, bool* pAny)
{
    static const BlkDrvAddress broadcast{};
    auto one = [&](Interface& itf) {
        if (!itf.bInUse || &itf == pFrom)
            return;
        RTS_RESULT res = SendOnInterface(itf, broadcast, pkt.data, pkt.len, true);
        if (res == ERR_OK)
            *pAny = true;
        else if (*pFirstError == ERR_OK)
            *pFirstError = res;
    };
    for (RTS_UI32 m = 0; m < r.nSubnets; ++m)
        one(r.subnets[m]);
    one(r.main);
}

RTS_RESULT RouteBroadcast(Router& r, Packet& pkt, const Header& h, const RouteCtx& ctx, bool mayPass)
{
    ModuleState& s = RouterState();
    RTS_UI32 now = SysTimeGetMs();
    bool entered = false;
    RTS_UI16 id = 0;
    bool sentHere = (ctx.ulFlags & ROUTE_SENT_HERE) != 0;
    if (h.ulFixedWords == 4 && s.iLoopDetection) {
        id = LoadBe16(pkt.data + 6);
        if (LoopSeen(id, now))
            return sentHere ? ERR_DUPLICATE : ERR_OK; // this node's own packet is not sent: never a success
        LoopEnter(id, now);
        entered = true;
    }
    RTS_RESULT firstError = ERR_OK;
    bool any = false;
    if (mayPass)
        SendToAll(r, pkt, ctx.pFrom, &firstError, &any);
    if (h.byService != ROUTER_SERVICE_CHANNEL) {
        // The lock is needed again behind the delivery (loop table, parallel instances).
        RouteCtx here = ctx;
        here.pTail = nullptr;
        RTS_RESULT res = Deliver(r, pkt.data, pkt.len, h, here);
        if (res != ERR_OK && res != ERR_MALFORMED_DATA && res != ERR_NO_SERVICE && res != ERR_PROTOCOL_VERSION &&
            entered)
            LoopRemove(id);
    }
    if (mayPass && (s.iParallelRouting == 1 || (s.iParallelRouting == 2 && sentHere))) {
        for (RTS_UI32 k = 0; k < s.nRouters; ++k) {
            Router& b = s.pRouters[k];
            if (&b == &r || !InstanceActive(b))
                continue;
            RTS_UI8 send[2 * MAX_NODEADDR_LEN];
            RTS_UI32 nSend = 0;
            Packet copy;
            if (!RewriteSender(r, b, pkt.data + h.ulSenderPos, h.nSender, send, &nSend) ||
                !Reassemble(pkt, h, nullptr, 0, send, nSend, &copy))
                continue;
            SendToAll(b, copy, ctx.pFrom, &firstError, &any);
        }
    }
    if (!sentHere || any)
        return ERR_OK;
    // Nothing took a broadcast this node sent: the first refusal, or no route.
    return firstError != ERR_OK ? firstError : ERR_NO_ROUTE;
}

// ---- queue ---------------------------------------------------------------------------------
RTS_RESULT Enqueue(Interface& itf, const BlkDrvAddress& to, const RTS_UI8* p, RTS_UI32 len)
{
    if (len > ROUTER_MAX_PACKET || itf.nQueued >= QUEUE_PER_INTERFACE)
        return ERR_OVERFLOW;
    auto* q = static_cast<QueuedPacket*>(MemPoolGetBlock(RouterState().hPool, nullptr));
    if (q == nullptr)
        return ERR_OVERFLOW;
    q->addrReceiver = to;
    q->ulTime = SysTimeGetMs();
    q->ulLength = len;
    std::memcpy(q->data, p, len);
    itf.queue[itf.nQueued++] = q;
    return ERR_OK;
}

void Dequeue(Interface& itf, RTS_UI32 i)
{
    MemPoolPutBlock(itf.queue[i]);
    for (RTS_UI32 j = i + 1; j < itf.nQueued; ++j)
        itf.queue[j - 1] = itf.queue[j];
    itf.queue[--itf.nQueued] = nullptr;
}

void WalkQueue(Interface& itf, RTS_UI32 now)
{
    RTS_UI32 i = 0;
    while (i < itf.nQueued) {
        QueuedPacket* q = itf.queue[i];
        if (!itf.bInUse || itf.desc.pfBlkDrvSend == nullptr || SysTimeAgeMs(now, q->ulTime) >= QUEUE_MAX_AGE_MS) {
            Dequeue(itf, i);
            continue;
        }
        if (itf.desc.pfBlkDrvSend(itf.desc.hBlkDrv, q->addrReceiver, DataUnit{q->data, q->ulLength}) == ERR_OK)
            Dequeue(itf, i);
        else
            ++i;
    }
}

} // namespace

bool NeedsNibbleWord(const Router& r)
{
    if (HasParent(r))
        return r.bySpareBits < 4;
    return FirstWordBits(r.main.desc.ulAddressSize) > PARALLEL_NIBBLE_BITS;
}

void DropQueue(Interface& itf)
{
    while (itf.nQueued > 0)
        Dequeue(itf, itf.nQueued - 1);
}

void WalkQueues(RTS_UI32 now)
{
    ModuleState& s = RouterState();
    for (RTS_UI32 k = 0; k < s.nRouters; ++k) {
        Router& r = s.pRouters[k];
        WalkQueue(r.main, now);
        for (RTS_UI32 m = 0; m < r.nSubnets; ++m)
            WalkQueue(r.subnets[m], now);
    }
}

RTS_RESULT SendOnInterface(Interface& itf, const BlkDrvAddress& to, const RTS_UI8* p, RTS_UI32 len, bool bQueue)
{
    Header h;
    if (!itf.bInUse || itf.desc.pfBlkDrvSend == nullptr || !CheckPacket(p, len, &h))
        return ERR_NO_ROUTE;
    if (!h.bRelative && h.nReceiver > 0 && IsBroadcastAddress(to, itf.desc.ulAddressSize, itf.desc.usType))
        return ERR_NO_ROUTE;
    if (bQueue && itf.nQueued > 0)
        return Enqueue(itf, to, p, len);
    RTS_RESULT res = itf.desc.pfBlkDrvSend(itf.desc.hBlkDrv, to, DataUnit{const_cast<RTS_UI8*>(p), len});
    if (res == ERR_OVERFLOW && bQueue)
        return Enqueue(itf, to, p, len);
    return res;
}

RTS_RESULT Route(Router& r, Packet& pkt, const RouteCtx& ctx)
{
    Header h;
    if (!ParseHeader(pkt.data, pkt.len, &h))
        return ERR_NO_ROUTE;
    bool bQueue = (ctx.ulFlags & ROUTE_QUEUE) != 0;
    const RTS_UI8* recv = pkt.data + h.ulReceiverPos;
    RTS_UI32 n = h.nReceiver;

    if (h.bRelative) {
        if (h.iOffset < 0 || h.iOffset > (RTS_I32)n)
            return ERR_NO_ROUTE;
        RTS_UI32 off = (RTS_UI32)h.iOffset;
        if (off == n)
            return Deliver(r, pkt.data, pkt.len, h, ctx);
        RTS_UI32 m = recv[2 * off] >> 4;
        if (m >= r.nSubnets)
            return ERR_NO_ROUTE;
        Interface& sub = r.subnets[m];
        BlkDrvAddress to;
        if (!sub.bInUse || off + sub.nWords != n || !NetAddressFromWords(recv + 2 * off, sub, &to))
            return ERR_NO_ROUTE;
        SetHopField(pkt, n);
        return SendOnInterface(sub, to, pkt.data, pkt.len, bQueue);
    }

    bool mayPass = true;
    if (!(ctx.ulFlags & ROUTE_HOP_DONE)) {
        if (h.nHop == 0)
            mayPass = false;
        else {
            SetHopField(pkt, h.nHop - 1);
            mayPass = h.nHop - 1 > 0;
        }
    }
    if (n == 0)
        return RouteBroadcast(r, pkt, h, ctx, mayPass);
    RTS_UI32 c = r.own.nCount;
    if (IsOwnNode(r, recv, n))
        return Deliver(r, pkt.data, pkt.len, h, ctx);
    if (!mayPass)
        return ERR_OK;

    Interface* itf = nullptr;
    BlkDrvAddress to{};
    if (c < n && c <= MAX_NODEADDR_LEN && std::memcmp(recv, WordBytes(r.own), 2 * c) == 0) {
        RTS_UI32 nibble = recv[2 * c] >> 4;
        ModuleState& s = RouterState();
        if (nibble >= s.ulParallelOffset) {
            RTS_UI32 k = nibble - s.ulParallelOffset;
            // With the default offset 0 the own index would select this very
            // instance; it is never selected.
            if (k >= s.nRouters || k == r.ulIndex || c > MAX_NODEADDR_LEN - 1)
                return ERR_NO_ROUTE;
            if (s.pRouters[k].main.desc.addrOwn.nLength > MAX_BLKDRV_ADDR_LEN)
                return ERR_OVERFLOW;
            return ParallelUnicast(r, s.pRouters[k], pkt, h, ctx);
        }
        if (nibble >= r.nSubnets)
            return ERR_NO_ROUTE;
        Interface& sub = r.subnets[nibble];
        if (!sub.bInUse || n < c + sub.nWords)
            return ERR_NO_ROUTE;
        if (!NetAddressFromWords(recv + 2 * c, sub, &to))
            return ERR_OVERFLOW;
        itf = &sub;
    } else {
        if (!r.main.bInUse)
            return ERR_NO_ROUTE;
        if (HasParent(r)) {
            to = r.parentBlk;
        } else {
            // A peer on the main network: its network address in the first W words.
            if (n < r.main.nWords)
                return ERR_NO_ROUTE;
            if (!NetAddressFromWords(recv, r.main, &to))
                return ERR_OVERFLOW;
        }
        itf = &r.main;
        if (ctx.pFrom == &r.main)
            return ERR_NO_ROUTE;
    }
    return SendOnInterface(*itf, to, pkt.data, pkt.len, bQueue);
}

RTS_RESULT SendFromHere(Router& router, const PeerAddress& receiver, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                        RTS_UI8 byPriority, DataUnit data, bool bQueue, Lock* pTail)
{
    const PeerAddress* a = &receiver;
    Router* r = &router;
    if (a->nCount > MAX_NODEADDR_LEN || (a->nCount > 0 && a->pAddress == nullptr) ||
        (data.ulCount > 0 && data.pData == nullptr))
        return ERR_PARAMETER;
    bool broadcast = !a->bRelative && a->nCount == 0;
    if (broadcast && byServiceId != ROUTER_SERVICE_NAME_REQUEST)
        return ERR_PARAMETER;
    if (data.ulCount > ROUTER_MAX_PACKET)
        return ERR_MSGSIZE;

    const RTS_UI8* recv = reinterpret_cast<const RTS_UI8*>(a->pAddress);
    RTS_UI32 n = a->nCount;
    const RTS_UI8* send = WordBytes(r->own);
    RTS_UI32 nSend = r->own.nCount;
    RTS_UI32 fixed = 3;
    Packet pkt;
    // The header's bytes, padding included, start as 0; the data overwrites
    // the rest and nothing reads past the length.
    std::memset(pkt.data, 0, kMaxHeader);
    pkt.data[2] = (RTS_UI8)((byPriority & 3) << 6);
    if (a->bRelative) {
        RTS_I32 off = a->nRelativeOffset;
        // Below -15 no node address has the words for a sender (and the
        // negation below stays defined).
        if (off < -(RTS_I32)MAX_NODEADDR_LEN)
            return ERR_BAD_RELATIVE_ADDRESS;
        if (off > 0) {
            if ((RTS_UI32)off > n)
                return ERR_BAD_RELATIVE_ADDRESS;
            recv += 2 * off;
            n -= (RTS_UI32)off;
            off = 0;
        }
        // The sender is the last -offset words of the own address; an offset
        // reaching further up than this node's address has no sender.
        nSend = (RTS_UI32)-off;
        if (nSend > r->own.nCount)
            return ERR_BAD_RELATIVE_ADDRESS;
        send = WordBytes(r->own) + 2 * (r->own.nCount - nSend);
        pkt.data[1] = (RTS_UI8)(3 | ((off & 0x1F) << 3));
        pkt.data[2] |= 0x10;
    } else if (!broadcast) {
        pkt.data[1] = 3 | (15 << 3);
    } else {
        fixed = 4;
        pkt.data[1] = 4 | (15 << 3);
        RTS_UI32 now = SysTimeGetMs();
        RTS_UI8 buf[4 + 2 * MAX_NODEADDR_LEN];
        std::memcpy(buf, &now, 4);
        std::memcpy(buf + 4, send, 2 * nSend);
        RTS_UI16 base = CRC16Update(CRC16Init(), buf, 4 + 2 * nSend);
        if (base == 0)
            base = (RTS_UI16)((now & 0xFFFF) | 1);
        // The counter in the low bits, skipping 0 and ids the table holds.
        RTS_UI16 id = 0;
        for (RTS_UI32 i = 0; i <= OWN_ID_COUNTER_MASK; ++i) {
            id = (RTS_UI16)((base & ~OWN_ID_COUNTER_MASK) | (RouterState().ulBroadcasts++ & OWN_ID_COUNTER_MASK));
            if (id != 0 && !LoopSeen(id, now))
                break;
        }
        if (id == 0)
            id = 1;
        StoreBe16(pkt.data + 6, id);
    }
    pkt.data[0] = 0xC5;
    pkt.data[3] = byServiceId;
    pkt.data[4] = byMessageId;
    pkt.data[5] = (RTS_UI8)((nSend << 4) | n);
    RTS_UI32 hdr = HeaderLength(fixed, n + nSend);
    if (hdr + data.ulCount > ROUTER_MAX_PACKET)
        return ERR_MSGSIZE;
    if (n > 0)
        std::memcpy(pkt.data + 2 * fixed, recv, 2 * n);
    if (nSend > 0)
        std::memcpy(pkt.data + 2 * fixed + 2 * n, send, 2 * nSend);
    if (data.ulCount > 0)
        std::memcpy(pkt.data + hdr, data.pData, data.ulCount);
    pkt.len = hdr + data.ulCount;
    RouteCtx ctx{nullptr, nullptr, ROUTE_SENT_HERE | (bQueue ? ROUTE_QUEUE : 0), pTail};
    return Route(*r, pkt, ctx);
}

} // namespace rts::router

using namespace rts::router;

RTS_RESULT RouterSend2(RTS_HANDLE hRouter, const PeerAddress* pAddrReceiver, RTS_UI8 byServiceId,
                       RTS_UI8 byMessageId, RTS_UI8 byPriority, DataUnit data, RTS_UI32 bQueue)
{
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    if (pAddrReceiver == nullptr)
        return ERR_PARAMETER;
    Lock lock;
    Router* r = RouterFromHandle(hRouter, false);
    if (r == nullptr)
        return ERR_PARAMETER;
    return SendFromHere(*r, *pAddrReceiver, byServiceId, byMessageId, byPriority, data, bQueue != 0, &lock);
}

RTS_RESULT RouterSend(RTS_HANDLE hRouter, const PeerAddress* pAddrReceiver, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                      RTS_UI8 byPriority, DataUnit data)
{
    return RouterSend2(hRouter, pAddrReceiver, byServiceId, byMessageId, byPriority, data, 0);
}

RTS_RESULT RouterHandleData(RTS_HANDLE hInterface, BlkDrvAddress addrSender, DataUnit data, RTS_UI32 ulReserved)
{
    (void)ulReserved;
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    Header h;
    if (data.pData == nullptr || !CheckPacket(data.pData, data.ulCount, &h))
        return ERR_OK;
    Lock lock;
    Router* r = nullptr;
    Interface* itf = InterfaceFromHandle(hInterface, &r);
    if (itf == nullptr || !itf->bInUse)
        return ERR_OK;
    if (addrSender.nLength > MAX_BLKDRV_ADDR_LEN)
        addrSender.nLength = MAX_BLKDRV_ADDR_LEN;
    RouteCtx ctx{itf, &addrSender, 0, &lock};
    // A packet to this very node goes up where it lies: delivery writes
    // nothing into it (what routing would change, the hop count, matters
    // only to a packet passed on).
    if (!h.bRelative && h.nReceiver > 0 && IsOwnNode(*r, data.pData + h.ulReceiverPos, h.nReceiver)) {
        Deliver(*r, data.pData, data.ulCount, h, ctx);
        return ERR_OK;
    }
    // Routed on a copy: the block driver's buffer stays untouched.
    Packet pkt;
    std::memcpy(pkt.data, data.pData, data.ulCount);
    pkt.len = data.ulCount;
    Route(*r, pkt, ctx);
    return ERR_OK;
}
