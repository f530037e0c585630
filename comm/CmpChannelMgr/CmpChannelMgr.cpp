// The channel manager: block protocol of every channel (sending, receiving,
// acknowledging, windows, retransmission, keep-alive, time-out).
#include "comm/CmpChannelMgr/CmpChannelMgrItf.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "comm/CmpChannelClient/CmpChannelClientItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpChecksum/CmpChecksumItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpByteOrder.h"

static_assert(sizeof(ChannelState) == CHANNEL_STATE_SIZE, "state record layout");
static_assert(sizeof(ChannelSlot) == CHANNEL_SLOT_SIZE, "slot layout");
// The channel info hands out the fields before the protocol version.
static_assert(offsetof(ChannelState, usVersion) == 144, "channel info covers the state up to the version");

namespace {

constexpr const char* kSection = "CmpChannelMgr";
constexpr RTS_UI32 kDefaultTimeout = 30000;
constexpr RTS_UI32 kAckDelayMs = 200;
constexpr RTS_UI32 kKeepAliveMs = 1000;
constexpr RTS_UI32 kBurstMs = 2;
constexpr RTS_UI32 kSenderRuns = 8; // runs of one sender, the first and those others asked for
constexpr RTS_UI32 kFreezeMs = 60000;
constexpr RTS_UI16 kMaxWindow = 15;

struct ModuleState {
    std::atomic<bool> bStarted{false};
    // Guards the state records of all channels; never held across a call to
    // the router or the channel client.
    rts::RtsLock lock{RTS_RANK_COMM, "CmpChannelMgr"};
    RTS_UI32 ulTimeoutMs = kDefaultTimeout;
    RTS_UI32 ulLogFilter = 1;
    // Once a key is present, adaptation stays off for every channel.
    std::atomic<bool> bWindowFixed{false};
    std::atomic<bool> bRtoFixed{false};
    // Every block number divisible by it logs its round trip; 0 or less: never.
    std::atomic<RTS_I32> iRtoPrintInterval{-1};
};

ModuleState& ChannelMgrState()
{
    static ModuleState s;
    return s;
}

using rts::LoadLe16;
using rts::LoadLe32;
using rts::StoreLe16;
using rts::StoreLe32;

RTS_UI32 HeaderSize(RTS_UI16 usVersion) { return usVersion >= 0x0102 ? 8 : 4; }
// Data bytes per block d of the size formula.
RTS_UI32 DataPerBlock(RTS_UI16 usMaxBlock, RTS_UI16 usVersion) { return usMaxBlock - (usVersion >= 0x0102 ? 24 : 20); }

ChannelSlot* Slots(ChannelState* s) { return reinterpret_cast<ChannelSlot*>(reinterpret_cast<RTS_UI8*>(s) + CHANNEL_STATE_SIZE); }
ChannelSlot& SlotOf(ChannelState* s, RTS_UI32 block) { return Slots(s)[block & (s->usSlots - 1u)]; }

// The time the message being sent last moved on (started, or acknowledged
// further), kept in the two halves the state record has room for.
void SetSendWait(ChannelState* s, RTS_UI32 now)
{
    s->usSendWaitLo = RTS_UI16(now);
    s->usSendWaitHi = RTS_UI16(now >> 16);
}
RTS_UI32 SendWait(const ChannelState* s) { return RTS_UI32(s->usSendWaitLo) | RTS_UI32(s->usSendWaitHi) << 16; }

std::atomic_ref<RTS_UI16> Flags(ChannelState* s) { return std::atomic_ref<RTS_UI16>(s->usFlags); }
bool Has(ChannelState* s, RTS_UI16 f) { return (Flags(s).load() & f) != 0; }

PeerAddress PeerOf(const ChannelState* s)
{
    return PeerAddress{0u, 0, s->byPeerCount, s->peer};
}

// A dropped or noted block, at debug level; bit 0 logs always, others by PackageLogFilter.
#define L4DEBUG(bit, ...)                                                               \
    do {                                                                                \
        if ((bit) == 0 || (ChannelMgrState().ulLogFilter & (bit)) != 0)                              \
            LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0, __VA_ARGS__);     \
    } while (0)

// ---- window and round trip ----------------------------------------------------------------
void WindowRule(ChannelState* s, bool bResent, RTS_UI32 now)
{
    if (s->sWindowPhase == -1 && now - s->ulFreezeTime > kFreezeMs) {
        s->usBlocksSinceChange = 0;
        s->sWindowPhase = 2;
    }
    if (!bResent) {
        if (s->usBlocksSinceChange >= 3 * s->usWindow && s->sWindowPhase != -1) {
            s->usPrevWindow = s->usWindow;
            s->usBlocksSinceChange = 0;
            if (s->usWindow < kMaxWindow)
                ++s->usWindow;
        }
    } else if (s->usBlocksSinceChange >= s->usWindow) {
        s->usBlocksSinceChange = 0;
        if (s->sWindowPhase == 2 && s->usPrevWindow == s->usRememberedWindow) {
            s->sWindowPhase = -1;
            s->usWindow = s->usRememberedWindow;
            s->ulFreezeTime = now;
        } else {
            if (s->sWindowPhase == -1 || s->usPrevWindow == 1) {
                s->usRememberedWindow = 0;
                s->sWindowPhase = 0;
            } else if (s->usPrevWindow == s->usRememberedWindow) {
                ++s->sWindowPhase;
            } else {
                s->usRememberedWindow = s->usPrevWindow;
                s->sWindowPhase = 1;
            }
            s->usPrevWindow = s->usWindow;
            s->usWindow = RTS_UI16((s->usWindow + 1) / 2);
            if (s->usWindow < 1)
                s->usWindow = 1;
        }
    }
    ++s->usBlocksSinceChange;
}

void TakeAck(ChannelState* s, RTS_UI32 n, RTS_UI32 now)
{
    if (!(s->ulOldestUnacked <= n && n < s->ulNextBlock))
        return;
    ChannelSlot& sl = SlotOf(s, n);
    if (!ChannelMgrState().bRtoFixed && sl.ulBlock == n && (sl.usFlags & CHSLOT_SENT) && !(sl.usFlags & CHSLOT_RESENT)) {
        s->ulRtt = now - sl.ulTime;
        RTS_UI32 fixed = HeaderSize(s->usVersion) + 8 + (sl.ulPos == 0 ? 8 : 0);
        if ((sl.usLength + fixed) * 4 >= 3u * s->usMaxBlockSize) {
            RTS_UI32 rto = 3 * ((s->ulRtt + 4 * (s->ulRto / 3)) / 5);
            s->ulRto = rto < 400 ? 400 : (rto > 4000 ? 4000 : rto);
        }
        RTS_I32 every = ChannelMgrState().iRtoPrintInterval;
        if (every > 0 && n % (RTS_UI32)every == 0)
            LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0,
                   "# Received ACK for block <block>%d</block>: RTT <rtt>%d</rtt> ms, new RTO <rto>%d</rto> ms", (int)n,
                   (int)s->ulRtt, (int)s->ulRto);
    }
    for (RTS_UI32 b = s->ulOldestUnacked; b <= n; ++b) {
        ChannelSlot& x = SlotOf(s, b);
        if (x.ulBlock == b && (x.usFlags & CHSLOT_SENT))
            x = ChannelSlot{};
    }
    s->ulOldestUnacked = n + 1;
    SetSendWait(s, now);
    if (s->ulOldestUnacked == s->ulNextBlock && s->pSendMessage != nullptr && s->ulSendAssigned >= s->ulSendSize) {
        s->pSendMessage = nullptr;
        s->ulRecvStored = 0;
        s->ulRecvSize = 0;
        Flags(s).fetch_and(RTS_UI16(~CHF_SENDMODE));
    }
}

// ---- sending ------------------------------------------------------------------------------
void Header(ChannelState* s, RTS_UI8* p, RTS_UI8 type, RTS_UI8 flags)
{
    p[0] = type;
    p[1] = RTS_UI8(flags | (Has(s, CHF_SERVER) ? 0 : L4_PTF_CLIENT));
    StoreLe16(p + 2, s->usChannelId);
    if (s->usVersion >= 0x0102)
        StoreLe32(p + 4, s->ulCheck);
}

// Builds the data block starting at pos into p; its length, 0 when it cannot be built.
RTS_UI32 PrepareBlock(ChannelState* s, RTS_UI8* p, RTS_UI32 block, RTS_UI32 pos, RTS_UI32* pulData)
{
    RTS_UI32 h = HeaderSize(s->usVersion);
    RTS_UI32 fixed = h + 8 + (pos == 0 ? 8 : 0);
    if (s->usMaxBlockSize <= fixed) {
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_FAILED, 0,
               "L4Base-PrepareBlock: Invalid lSendSize (<maxblock>%hu</maxblock>, <msgsize>%lu</msgsize>, <startbyte>%lu</startbyte>)",
               s->usMaxBlockSize, (unsigned long)s->ulSendSize, (unsigned long)pos);
        return 0;
    }
    if (pos > s->ulSendSize) {
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_FAILED, 0,
               "L4Base-PrepareBlock: <startbyte>%lu</startbyte> is greater then the message size <size>%lu</size>",
               (unsigned long)pos, (unsigned long)s->ulSendSize);
        return 0;
    }
    RTS_UI32 n = s->usMaxBlockSize - fixed;
    if (n > s->ulSendSize - pos)
        n = s->ulSendSize - pos;
    if (fixed + n > ROUTER_MAX_PACKET) {
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_FAILED, 0,
               "L4Base-PrepareBlock: BufferSize <buffersize>%lu</buffersize> to small for send size <sendsize>%lu</sendsize>",
               (unsigned long)ROUTER_MAX_PACKET, (unsigned long)(fixed + n));
        return 0;
    }
    Header(s, p, L4_PT_DATA, pos == 0 ? L4_PTF_FIRSTPACKAGE : 0);
    StoreLe32(p + h, block);
    StoreLe32(p + h + 4, s->ulLastInOrder);
    if (pos == 0) {
        StoreLe32(p + h + 8, s->ulSendSize);
        StoreLe32(p + h + 12, s->ulSendCrc);
    }
    if (n > 0)
        std::memcpy(p + fixed, s->pSendMessage + pos, n);
    s->ulLastAckSent = s->ulLastInOrder;
    *pulData = n;
    return fixed + n;
}

// Chooses the next packet under the lock. 0: nothing to send.
struct Choice {
    RTS_UI32 len = 0;
    bool bNewBlock = false;
    // After a new block: another choice right away may find something (more
    // of the message, or older blocks whose resend may be due).
    bool bMore = false;
    RTS_UI32 ulPrevLastSend = 0;
    RTS_UI32 ulPrevAssigned = 0;
    RTS_UI32 ulPrevNext = 0;
};

Choice Choose(ChannelState* s, RTS_UI8* p, RTS_UI32 now)
{
    Choice c;
    c.ulPrevLastSend = s->ulLastSend;
    if (Has(s, CHF_SENDMODE) && s->pSendMessage != nullptr) {
        ChannelSlot& old = SlotOf(s, s->ulOldestUnacked);
        if (s->ulOldestUnacked < s->ulNextBlock && old.ulBlock == s->ulOldestUnacked && (old.usFlags & CHSLOT_SENT) &&
            SysTimeAgeMs(now, old.ulTime) > s->ulRto) {
            RTS_UI32 n = 0;
            c.len = PrepareBlock(s, p, old.ulBlock, old.ulPos, &n);
            if (c.len != 0) {
                old.ulTime = now;
                old.usFlags |= CHSLOT_RESENT;
                if (!ChannelMgrState().bWindowFixed)
                    WindowRule(s, true, now);
                s->ulLastSend = now;
                return c;
            }
        } else if (s->ulNextBlock - s->ulOldestUnacked < s->usWindow && s->ulSendAssigned < s->ulSendSize) {
            RTS_UI32 n = 0;
            c.ulPrevAssigned = s->ulSendAssigned;
            c.ulPrevNext = s->ulNextBlock;
            RTS_UI32 block = s->ulNextBlock;
            c.len = PrepareBlock(s, p, block, s->ulSendAssigned, &n);
            if (c.len != 0) {
                SlotOf(s, block) = ChannelSlot{now, s->ulSendAssigned, block, RTS_UI16(n), CHSLOT_SENT};
                s->ulSendAssigned += n;
                ++s->ulNextBlock;
                if (!ChannelMgrState().bWindowFixed)
                    WindowRule(s, false, now);
                c.bNewBlock = true;
                // Else the block ends the message and is the only one out: it
                // is not due for a resend, it carried the acknowledgement and
                // stamped the send time, so a second look would find nothing.
                c.bMore = s->ulSendAssigned < s->ulSendSize || s->ulOldestUnacked != block;
                s->ulLastSend = now;
                return c;
            }
        }
    }
    if (s->ulLastInOrder != s->ulLastAckSent &&
        (s->ulLastInOrder - s->ulLastAckSent >= 2 || now - s->ulAckDue >= kAckDelayMs)) {
        Header(s, p, L4_PT_ACK, 0);
        RTS_UI32 h = HeaderSize(s->usVersion);
        StoreLe32(p + h, s->ulLastInOrder);
        s->ulLastAckSent = s->ulLastInOrder;
        c.len = h + 4;
        s->ulLastSend = now;
        return c;
    }
    // Ages, not differences: `now` may have been read before another sender
    // stamped the channel.
    if (SysTimeAgeMs(now, s->ulLastSend) >= kKeepAliveMs) {
        Header(s, p, L4_PT_KEEPALIVE, 0);
        c.len = HeaderSize(s->usVersion);
        s->ulLastSend = now;
    }
    return c;
}

// One run of the sender by the thread that holds CHF_SENDING, from `start`.
// One clock read a packet: the one after a send bounds the burst and is the
// next choice's time. pFirst: the first choice, made already under the lock
// at `start` by the caller (its packet in pkt).
void SendBurst(ChannelState* s, RTS_UI32 start, const Choice* pFirst, RTS_UI8* pkt)
{
    RTS_UI32 now = start;
    for (;;) {
        Choice c;
        if (pFirst != nullptr) {
            c = *pFirst;
            pFirst = nullptr;
        } else {
            rts::RtsLockGuard lock(ChannelMgrState().lock);
            c = Choose(s, pkt, now);
        }
        if (c.len == 0)
            break;
        PeerAddress peer = PeerOf(s);
        RTS_RESULT res = RouterSend2(s->hRouter, &peer, ROUTER_SERVICE_CHANNEL, 0, 1, DataUnit{pkt, c.len}, 0);
        if (res != ERR_OK) {
            rts::RtsLockGuard lock(ChannelMgrState().lock);
            s->ulLastSend = c.ulPrevLastSend;
            if (res == ERR_OVERFLOW && c.bNewBlock) {
                SlotOf(s, c.ulPrevNext) = ChannelSlot{};
                s->ulSendAssigned = c.ulPrevAssigned;
                s->ulNextBlock = c.ulPrevNext;
            }
            if (res == ERR_MSGSIZE)
                LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_ERROR, res, 0,
                       "L4Base-CheckSendBuffer: Router refused package (ERR_MSGSIZE)");
            break;
        }
        if (!c.bNewBlock || !c.bMore)
            break;
        now = SysTimeGetMs();
        if (now - start >= kBurstMs)
            break;
    }
}

// A second sender of the same channel returns at once, but not without a
// trace: it marks CHF_SENDAGAIN, and the sender holding CHF_SENDING runs once
// more before it lets go. Else what the second one came for (a message just
// handed over, an acknowledgement just taken) would wait for the next
// communication cycle. The runs are bounded, so a peer whose packets keep
// marking cannot hold the caller's thread; a mark left over is the cycle's.
// Each run reads the clock as it starts, but for a first run given the time
// its caller has just read (pulNow).
//
// A caller that holds the lock already takes the flag with TakeSender, which
// makes the first choice under that lock, and goes on with RunSenderHeld once
// it has let go of the lock.

// Marks the sender due and takes CHF_SENDING; false when another thread
// holds it (the mark makes that one run again) or the manager is stopped.
bool TakeSendingFlag(ChannelState* s)
{
    if (!ChannelMgrState().bStarted)
        return false;
    return (Flags(s).fetch_or(RTS_UI16(CHF_SENDING | CHF_SENDAGAIN)) & CHF_SENDING) == 0;
}

// Takes CHF_SENDING and, on success, makes the first run's choice at `now`
// into pkt. Caller holds the lock.
bool TakeSender(ChannelState* s, RTS_UI8* pkt, RTS_UI32 now, Choice* pFirst)
{
    if (!TakeSendingFlag(s))
        return false;
    Flags(s).fetch_and(RTS_UI16(~CHF_SENDAGAIN));
    *pFirst = Choose(s, pkt, now);
    return true;
}

// The runs of a sender whose flag this thread holds; the first one starts at
// *pulStart (or the clock's time), from pFirst when it was chosen already
// (TakeSender). Each run drops the mark before it reads the clock.
void RunSenderHeld(ChannelState* s, const RTS_UI32* pulStart, const Choice* pFirst, RTS_UI8* pkt)
{
    for (RTS_UI32 run = 1;; ++run) {
        if (run == 1 && pFirst != nullptr) {
            SendBurst(s, *pulStart, pFirst, pkt);
        } else {
            Flags(s).fetch_and(RTS_UI16(~CHF_SENDAGAIN));
            SendBurst(s, run == 1 && pulStart != nullptr ? *pulStart : SysTimeGetMs(), nullptr, pkt);
        }
        Flags(s).fetch_and(RTS_UI16(~CHF_SENDING));
        // A mark left after the last look: take the flag again, unless the
        // one who left it already holds it.
        if (run >= kSenderRuns || !(Flags(s).load() & CHF_SENDAGAIN) || (Flags(s).fetch_or(CHF_SENDING) & CHF_SENDING))
            break;
    }
}

void RunSender(ChannelState* s, const RTS_UI32* pulNow = nullptr)
{
    if (!TakeSendingFlag(s))
        return;
    RTS_UI8 pkt[ROUTER_MAX_PACKET];
    RunSenderHeld(s, pulNow, nullptr, pkt);
}

// ---- receiving ----------------------------------------------------------------------------
enum class Outcome { None, Delivered, Complete };

// Copies an in-order block and pulls in stored blocks after it. Caller holds the lock.
bool StoreInOrder(ChannelState* s, RTS_UI32 b, RTS_UI8 flags, const RTS_UI8* body, RTS_UI32 len, RTS_UI32 now)
{
    RTS_UI32 h = HeaderSize(s->usVersion);
    const RTS_UI32 full = s->usMaxBlockSize - h - 8;
    if (flags & L4_PTF_FIRSTPACKAGE) {
        if (s->ulRecvStored != 0) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Unexpected flag PTF_FIRSTPACKAGE for block nr <block>%d<block>", b);
            return false;
        }
        if (len < 8) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Invalid package size <size>%d</size> for the first package", len + h + 8);
            return false;
        }
        RTS_UI32 size = LoadLe32(body);
        if (size > s->ulMaxMessageSize) {
            L4DEBUG(0, "L4Base->StoreInOrderDataChecked: Message size <size>%d</size> exceeds communication buffer", size);
            return false;
        }
        RTS_UI32 dataLen = len - 8;
        // Sound form: the data must lie inside the announced message, and a
        // block that does not end it must be a full one.
        if (dataLen > size || (dataLen < size && dataLen != full - 8)) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Block <block>%d</block> has wrong size <size>%d</size>", b, len + h + 8);
            return false;
        }
        s->ulRecvSize = size;
        s->ulRecvCrc = LoadLe32(body + 4);
        body += 8;
        len = dataLen;
    } else {
        if (s->ulRecvStored == 0) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Expected flag PTF_FIRSTPACKAGE not set for block nr <block>%d</block>", b);
            return false;
        }
        RTS_UI32 rest = s->ulRecvSize - s->ulRecvStored;
        if (len > rest || (len < rest && len != full)) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Block <block>%d</block> has wrong size <size>%d</size>", b, len + h + 8);
            return false;
        }
    }
    if (s->ulLastAckSent == s->ulLastInOrder)
        s->ulAckDue = now; // the oldest block not yet acknowledged arrived now
    if (len > 0)
        std::memcpy(s->pReceiveArea + s->ulRecvStored, body, len);
    s->ulRecvStored += len;
    s->ulLastInOrder = b;
    // Pull in what was stored out of order behind it.
    for (;;) {
        ChannelSlot& sl = SlotOf(s, s->ulLastInOrder + 1);
        if (!(sl.usFlags & CHSLOT_RECEIVED) || sl.ulBlock != s->ulLastInOrder + 1)
            break;
        ChannelSlot x = sl;
        sl = ChannelSlot{};
        if (x.ulPos < s->ulRecvStored) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Fatal error - start byte of out of order block overlaps with data of previous received block");
            break;
        }
        RTS_UI32 rest = s->ulRecvSize - s->ulRecvStored;
        if (x.usLength > rest || (x.usLength < rest && x.usLength != full)) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Block <block>%d</block> exceeds message size <size>%d</size>", x.ulBlock, s->ulRecvSize);
            break;
        }
        if (x.ulPos != s->ulRecvStored)
            std::memmove(s->pReceiveArea + s->ulRecvStored, s->pReceiveArea + x.ulPos, x.usLength);
        s->ulRecvStored += x.usLength;
        s->ulLastInOrder = x.ulBlock;
    }
    return true;
}

void StoreOutOfOrder(ChannelState* s, RTS_UI32 b, RTS_UI8 flags, const RTS_UI8* body, RTS_UI32 len, RTS_UI32 now)
{
    RTS_UI32 h = HeaderSize(s->usVersion);
    const RTS_UI32 full = s->usMaxBlockSize - h - 8;
    RTS_UI32 r = s->ulLastInOrder;
    if (flags & L4_PTF_FIRSTPACKAGE) {
        L4DEBUG(0, "L4Base-StoreOutOfOrderDataChecked: Unexpected flag PTF_FIRSTPACKAGE for block nr <block>%d</block>", b);
        return;
    }
    if (b - r + 1 > s->usSlots) {
        L4DEBUG(0, "L4Base-StoreOutOfOrderDataChecked: Sender exceeded window of <blocks>%d<blocks> unacknowledged blocks", s->usSlots);
        return;
    }
    RTS_UI64 pos = RTS_UI64(s->ulRecvStored) + RTS_UI64(b - r - 1) * full - (s->ulRecvStored == 0 ? 8 : 0);
    // Sound form: the block must lie inside the announced message (or the
    // channel's largest message while the size is unknown), and only the last
    // block of a message may be short.
    bool known = s->ulRecvStored != 0;
    RTS_UI64 limit = known ? s->ulRecvSize : s->ulMaxMessageSize;
    if (pos + len > limit || len > full || (known && pos + len < limit && len != full)) {
        L4DEBUG(0, "L4Base-StoreOutOfOrderDataChecked: Block <block>%d</block> data exceeds the channel buffer <size>%d</size>", b, (RTS_UI32)limit);
        return;
    }
    if (len > 0)
        std::memcpy(s->pReceiveArea + pos, body, len);
    SlotOf(s, b) = ChannelSlot{now, RTS_UI32(pos), b, RTS_UI16(len), CHSLOT_RECEIVED};
    L4DEBUG(0x100, "L4Base: stored block <block>%d</block> out of order at <pos>%d</pos>", b, RTS_UI32(pos));
}

// Handles one layer-4 packet for a found channel. Caller holds a reference and the lock.
Outcome HandleBlock(ChannelState* s, const RTS_UI8* p, RTS_UI32 n, RTS_UI32 now)
{
    RTS_UI32 h = HeaderSize(s->usVersion);
    s->ulLastRecv = now;
    if (p[0] == L4_PT_ACK) {
        TakeAck(s, LoadLe32(p + h), now);
        return Outcome::None;
    }
    if (p[0] != L4_PT_DATA)
        return Outcome::None;
    RTS_UI32 b = LoadLe32(p + h);
    TakeAck(s, LoadLe32(p + h + 4), now);
    RTS_UI32 r = s->ulLastInOrder;
    if (b <= r) {
        s->ulLastAckSent = b - 1;
        s->ulAckDue = now - kAckDelayMs; // forces the acknowledgement in the next sender run
        L4DEBUG(1, "Received duplicate of block <block>%d</block>, last ack=<lastack>%d</lastack>, ts=<ts>%d</ts>", b, r, now);
        return Outcome::None;
    }
    if (Has(s, CHF_SENDMODE)) {
        L4DEBUG(0, "Received block <block>%d</block> while in sendmode. Dropping package. (Last ack=<lastack>%d</lastack>, ts=<ts>%d</ts>)", b, r, now);
        return Outcome::None;
    }
    const RTS_UI8* body = p + h + 8;
    RTS_UI32 len = n - h - 8;
    if (b == r + 1) {
        if (!StoreInOrder(s, b, p[1], body, len, now))
            return Outcome::None;
    } else {
        StoreOutOfOrder(s, b, p[1], body, len, now);
        return Outcome::None;
    }
    if (s->ulRecvStored == s->ulRecvSize) {
        Flags(s).fetch_or(CHF_SENDMODE);
        return Outcome::Complete;
    }
    return Outcome::None;
}

RTS_RESULT HandleL4(const PeerAddress& sender, const RTS_UI8* p, RTS_UI32 n)
{
    if (n < 4 || (p[1] & L4_PTF_CLIENT) || !ChannelMgrState().bStarted)
        return ERR_FAILED;
    void* pBuf = nullptr;
    NetClientChannelRef* ref = NetClientGetChannelRef(sender, LoadLe16(p + 2), &pBuf);
    if (ref == nullptr)
        return ERR_FAILED;
    auto* s = static_cast<ChannelState*>(pBuf);
    RTS_UI32 h = HeaderSize(s->usVersion);
    RTS_UI32 need = p[0] == L4_PT_DATA ? h + 8 : p[0] == L4_PT_ACK ? h + 4 : h;
    if (p[0] < L4_PT_DATA || p[0] > L4_PT_KEEPALIVE) {
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_FAILED, 0,
               "L4Base-HandleL4Data: Unexpected package type <type>%d</type>", (int)p[0]);
        NetClientReleaseChannelRef(ref);
        return ERR_FAILED;
    }
    if (n < need || n < h || (h == 8 && LoadLe32(p + 4) != s->ulCheck)) {
        NetClientReleaseChannelRef(ref);
        return ERR_FAILED;
    }
    RTS_UI32 now = SysTimeGetMs();
    RTS_UI8 pkt[ROUTER_MAX_PACKET];
    Choice first;
    bool held = false;
    bool complete;
    {
        rts::RtsLockGuard lock(ChannelMgrState().lock);
        complete = HandleBlock(s, p, n, now) == Outcome::Complete;
        // A block that ends no message: the sender's first look (an
        // acknowledgement due, a block the acknowledgement let through) is
        // made under the same lock, at the block's time.
        if (!complete)
            held = TakeSender(s, pkt, now, &first);
    }
    if (complete) {
        RTS_UI32 crc = ChannelMgrCrc32(s->pReceiveArea, s->ulRecvSize);
        if (crc == s->ulRecvCrc)
            NetClientMessageReceivedRef(ref, DataUnit{s->pReceiveArea, s->ulRecvSize});
        else
            NetClientChannelError(pBuf, ERR_MESSAGE_CRC);
        // A callback ran since the block's time.
        RunSender(s);
    } else if (held) {
        RunSenderHeld(s, &now, &first, pkt);
    }
    NetClientReleaseChannelRef(ref);
    return ERR_OK;
}

RTS_RESULT TimeoutVisitor(void* pBuf, RTS_UINTPTR ulNow)
{
    auto* s = static_cast<ChannelState*>(pBuf);
    RTS_UI32 now = RTS_UI32(ulNow);
    RTS_UI32 last;
    bool stuck;
    {
        rts::RtsLockGuard lock(ChannelMgrState().lock);
        last = s->ulLastRecv;
        // A peer that keeps the channel alive but never acknowledges holds
        // the message as surely as one that has gone silent.
        stuck = s->pSendMessage != nullptr && SysTimeAgeMs(now, SendWait(s)) > ChannelMgrState().ulTimeoutMs;
        if (stuck)
            last = SendWait(s);
    }
    // The cycle took its time before it looked: a packet that arrived on a
    // driver's task since then is newer than that time, not 49 days old.
    if (!stuck && SysTimeAgeMs(now, last) <= ChannelMgrState().ulTimeoutMs)
        return ERR_OK;
    LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_INFO, ERR_OK, 0, "Channel timeout (<curtime>%u</curtime>, <lasttime>%u</lasttime>)",
           (unsigned)now, (unsigned)last);
    char addr[80];
    size_t pos = 0;
    for (RTS_UI32 i = 0; i < s->byPeerCount && pos + 6 < sizeof(addr); ++i)
        pos += (size_t)std::snprintf(addr + pos, sizeof(addr) - pos, i ? ":%02x%02x" : "%02x%02x",
                                     reinterpret_cast<const RTS_UI8*>(&s->peer[i])[0],
                                     reinterpret_cast<const RTS_UI8*>(&s->peer[i])[1]);
    LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_INFO, ERR_OK, 0, "Closing connection to <address>%s</address>",
           pos > 75 ? "INVALID" : addr);
    if (!Has(s, CHF_SERVER))
        NetClientChannelError(pBuf, ERR_CHANNEL_TIMEOUT);
    return ERR_OK;
}

RTS_RESULT SenderVisitor(void* pBuf, RTS_UINTPTR)
{
    RunSender(static_cast<ChannelState*>(pBuf));
    return ERR_OK;
}

RTS_I32 ReadInt(const char* key, RTS_I32 def, bool* pbPresent)
{
    RTS_I32 v = def;
    RTS_RESULT r = SettgGetIntValue(kSection, key, &v, def, 0);
    if (pbPresent)
        *pbPresent = r == ERR_OK;
    return r == ERR_OK ? v : def;
}

} // namespace

RTS_UI32 ChannelMgrCrc32(const void* pData, RTS_UI32 ulSize)
{
    return CRC32Finish2(CRC32Update2(CRC32Init(), pData, ulSize));
}

RTS_UI32 NetworkGetChBufferSize(RTS_UI32 ulCommBufferSize, RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion,
                                RTS_UI32* pulSlots)
{
    RTS_UI32 d = usMaxBlockSize > 24 ? DataPerBlock(usMaxBlockSize, usVersion) : 1;
    RTS_UI64 blocks = (RTS_UI64(ulCommBufferSize) + d - 1) / d;
    RTS_UI32 slots = 2;
    while (slots < blocks && slots < 0x8000)
        slots <<= 1;
    if (pulSlots)
        *pulSlots = slots;
    return CHANNEL_STATE_SIZE + CHANNEL_SLOT_SIZE * slots + ulCommBufferSize;
}

RTS_UI32 NetworkInitChannelBuffer(void* pChBuffer, RTS_HANDLE hRouter, RTS_UI32 ulBufferSize, RTS_UI16 usChannelId,
                                  PeerAddress addrPeer, RTS_UI16 usFlags, RTS_UI32 ulCommBufferSize,
                                  RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion, RTS_UI32 ulCheck)
{
    if (pChBuffer == nullptr)
        return 0;
    if (((RTS_UINTPTR)pChBuffer & 3) != 0) {
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_ERROR, ERR_PARAMETER, 0,
               "pChBuffer not aligned on a <boundary>%d</boundary> boundary. Refusing to create the channel", 4);
        return 0;
    }
    if (addrPeer.nCount > MAX_NODEADDR_LEN || ulBufferSize <= CHANNEL_STATE_SIZE - 1 ||
        (addrPeer.nCount > 0 && addrPeer.pAddress == nullptr))
        return 0;
    if (usMaxBlockSize == 0 && RouterGetMaxMessageSize(hRouter, &addrPeer, &usMaxBlockSize) != ERR_OK)
        return 0;
    if (usMaxBlockSize <= 24 || usMaxBlockSize > ROUTER_MAX_PACKET)
        return 0;
    RTS_UI32 d = DataPerBlock(usMaxBlockSize, usVersion);
    RTS_UI32 k = 2, best = 0, bestK = 0;
    for (;; k <<= 1) {
        RTS_I64 room = RTS_I64(ulBufferSize) - CHANNEL_STATE_SIZE - RTS_I64(CHANNEL_SLOT_SIZE) * k;
        RTS_UI64 cap = room > 0 ? RTS_UI64(room) : 0;
        if (cap > RTS_UI64(d) * k)
            cap = RTS_UI64(d) * k;
        if (bestK != 0 && cap <= best)
            break;
        best = RTS_UI32(cap);
        bestK = k;
        if (k >= 0x8000)
            break;
    }
    RTS_UI32 maxMsg = ulCommBufferSize < best ? ulCommBufferSize : best;
    auto* s = static_cast<ChannelState*>(pChBuffer);
    std::memset(pChBuffer, 0, ulBufferSize);
    s->byPeerOffset = RTS_UI8(addrPeer.bRelative ? addrPeer.nRelativeOffset : 0);
    s->byPeerCount = RTS_UI8(addrPeer.nCount);
    if (addrPeer.nCount > 0)
        std::memcpy(s->peer, addrPeer.pAddress, 2 * addrPeer.nCount);
    s->usChannelId = usChannelId;
    s->hRouter = hRouter;
    s->ulMaxMessageSize = maxMsg;
    s->usSlots = RTS_UI16(bestK);
    s->usMaxBlockSize = usMaxBlockSize;
    s->usFlags = RTS_UI16(usFlags | (addrPeer.bRelative ? CHF_RELATIVE : 0));
    bool present = false;
    RTS_I32 w = ReadInt("WindowSize", 2, &present);
    if (present)
        ChannelMgrState().bWindowFixed = true;
    s->usWindow = RTS_UI16(w < 1 ? 1 : (w > kMaxWindow ? kMaxWindow : w));
    RTS_I32 rto = ReadInt("RetransmissionTimeout", 2000, &present);
    if (present)
        ChannelMgrState().bRtoFixed = true;
    s->ulRto = RTS_UI32(rto < 1 ? 2000 : rto);
    ChannelMgrState().iRtoPrintInterval = ReadInt("RtoPrintInterval", -1, nullptr);
    s->ulOldestUnacked = 1;
    s->ulNextBlock = 1;
    RTS_UI32 now = SysTimeGetMs();
    s->ulLastSend = now;
    s->ulLastRecv = now;
    s->pReceiveArea = reinterpret_cast<RTS_UI8*>(s) + CHANNEL_STATE_SIZE + CHANNEL_SLOT_SIZE * bestK;
    s->usVersion = usVersion;
    s->ulCheck = ulCheck;
    return maxMsg;
}

RTS_RESULT NetworkSendMessage(void* pChBuffer, DataUnit msg)
{
    if (pChBuffer == nullptr || msg.ulCount == 0 || msg.pData == nullptr)
        return ERR_PARAMETER; // an empty message has no first block to carry it
    auto* s = static_cast<ChannelState*>(pChBuffer);
    bool server = Has(s, CHF_SERVER);
    RTS_UI32 now = 0;
    RTS_UI8 pkt[ROUTER_MAX_PACKET];
    Choice first;
    bool held;
    {
        rts::RtsLockGuard lock(ChannelMgrState().lock);
        if (!Has(s, CHF_SENDMODE) || s->pSendMessage != nullptr)
            return server ? ERR_CHANNEL_SERVER_BUSY : ERR_CHANNEL_BUSY;
        if (msg.ulCount > s->ulMaxMessageSize)
            return server ? ERR_CHANNEL_SERVER_MSG_TOO_LARGE : ERR_CHANNEL_MSG_TOO_LARGE;
        s->ulSendCrc = ChannelMgrCrc32(msg.pData, msg.ulCount);
        s->ulSendSize = msg.ulCount;
        s->ulSendAssigned = 0;
        s->pSendMessage = msg.pData;
        now = SysTimeGetMs();
        SetSendWait(s, now);
        // The first block is chosen under the same lock.
        held = TakeSender(s, pkt, now, &first);
    }
    if (held)
        RunSenderHeld(s, &now, &first, pkt);
    return ERR_OK;
}

RTS_RESULT NetworkSendMetaPkg(RTS_HANDLE hRouter, PeerAddress addrPeer, RTS_UI8* pPacket, RTS_UI32 ulLength)
{
    if (pPacket == nullptr || ulLength < 8)
        return ERR_PARAMETER;
    StoreLe32(pPacket + 4, 0);
    StoreLe32(pPacket + 4, ChannelMgrCrc32(pPacket, ulLength));
    return RouterSend2(hRouter, &addrPeer, ROUTER_SERVICE_CHANNEL, 0, 1, DataUnit{pPacket, ulLength}, 1);
}

RTS_RESULT NetworkGetStatus(void* pChBuffer, RTS_I16* psState, RTS_UI8* pbyScale, RTS_I32* piProgress,
                            RTS_UI32* pulTotal)
{
    if (pChBuffer == nullptr || psState == nullptr || pbyScale == nullptr || piProgress == nullptr || pulTotal == nullptr)
        return ERR_PARAMETER;
    auto* s = static_cast<ChannelState*>(pChBuffer);
    rts::RtsLockGuard lock(ChannelMgrState().lock);
    bool server = Has(s, CHF_SERVER);
    RTS_UI32 progress = 0, total = 0;
    if (s->pSendMessage != nullptr) {
        *psState = 16;
        progress = s->ulSendAssigned;
        total = s->ulSendSize;
    } else if (!Has(s, CHF_SENDMODE) && s->ulRecvStored != 0) {
        *psState = 17;
        progress = s->ulRecvStored;
        total = s->ulRecvSize;
    } else {
        bool myTurn = Has(s, CHF_SENDMODE);
        *piProgress = 0;
        *pulTotal = 0xFFFFFFFFu;
        *pbyScale = 0;
        *psState = RTS_I16((myTurn != server) ? 1 : 4096);
        return ERR_OK;
    }
    RTS_UI8 scale = total >= 0x40000000u ? 3 : 0;
    *pbyScale = scale;
    *piProgress = RTS_I32(progress >> scale);
    *pulTotal = total >> scale;
    return ERR_OK;
}

RTS_RESULT NetworkGetChannelInfo(void* pChBuffer, void* pInfo, RTS_UI64* pullSize)
{
    if (pChBuffer == nullptr || pInfo == nullptr || pullSize == nullptr || *pullSize < CHANNEL_INFO_SIZE)
        return ERR_PARAMETER;
    std::memset(pInfo, 0, CHANNEL_INFO_SIZE);
    rts::RtsLockGuard lock(ChannelMgrState().lock);
    std::memcpy(pInfo, pChBuffer, 144);
    *pullSize = CHANNEL_INFO_SIZE;
    return ERR_OK;
}

RTS_RESULT ChannelMgrHandleData(RTS_HANDLE hRouter, RTS_HANDLE, RTS_UI8, RTS_UI8, PeerAddress addrSender, PeerAddress,
                                DataUnit data, RTS_I32)
{
    if (data.pData == nullptr || data.ulCount <= 1)
        return ERR_MALFORMED_DATA;
    if (addrSender.bRelative)
        return ERR_FAILED;
    const RTS_UI8* p = data.pData;
    if (p[0] < 0x80) {
        HandleL4(addrSender, p, data.ulCount);
        return ERR_OK;
    }
    if (data.ulCount <= 7)
        return ERR_MALFORMED_DATA;
    RTS_UI8 copy[ROUTER_MAX_PACKET];
    if (data.ulCount > sizeof(copy))
        return ERR_MALFORMED_DATA;
    std::memcpy(copy, p, data.ulCount);
    RTS_UI32 want = LoadLe32(copy + 4);
    StoreLe32(copy + 4, 0);
    if (ChannelMgrCrc32(copy, data.ulCount) != want)
        return ERR_MALFORMED_DATA;
    if (p[0] >= 0xC0 || !ChannelMgrState().bStarted)
        return ERR_OK;
    NetClientHandleMetaResponse(hRouter, addrSender, data);
    return ERR_OK;
}

void ChannelMgrDropMessage(void* pChBuffer)
{
    if (pChBuffer == nullptr)
        return;
    auto* s = static_cast<ChannelState*>(pChBuffer);
    // Blocks are copied out of the message only under this lock (PrepareBlock).
    rts::RtsLockGuard lock(ChannelMgrState().lock);
    s->pSendMessage = nullptr;
    s->ulSendSize = 0;
    s->ulSendAssigned = 0;
}

void ChannelMgrRunSender(void* pChBuffer)
{
    if (pChBuffer != nullptr)
        RunSender(static_cast<ChannelState*>(pChBuffer));
}

void ChannelMgrCommCycleStep(RTS_UI32 ulNow)
{
    if (!ChannelMgrState().bStarted)
        return;
    // The walk holds a reference on every channel until each visit returns.
    NetClientForEachChannel(RTS_NOTHROW_FN(TimeoutVisitor), ulNow);
    NetClientForEachChannel(RTS_NOTHROW_FN(SenderVisitor), 0);
}

namespace {

RTS_RESULT ChannelMgrHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    ModuleState& s = ChannelMgrState();
    switch (ulHook) {
    case CH_INIT2: {
        if (s.bStarted)
            return ERR_OK;
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_INFO, ERR_OK, 0, "Running as network client");
        bool present = false;
        RTS_I32 t = ReadInt("ChannelTimeoutMs", (RTS_I32)kDefaultTimeout, &present);
        if (t < 5000 || t > 600000) {
            LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_INFO, ERR_OK, 0,
                   "Invalid configuration of channel timeout. Using default of <timeout>%d</timeout> ms", (int)kDefaultTimeout);
            t = (RTS_I32)kDefaultTimeout;
        } else if (present) {
            LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_INFO, ERR_OK, 0, "Setting custom channel timeout to <timeout>%d</timeout> ms", (int)t);
        }
        s.ulTimeoutMs = (RTS_UI32)t;
        s.ulLogFilter = (RTS_UI32)ReadInt("PackageLogFilter", 1, nullptr);
        s.bWindowFixed = false;
        s.bRtoFixed = false;
        if (s.lock.Handle() == RTS_INVALID_HANDLE || s.lock.Handle() == nullptr)
            return ERR_FAILED;
        s.bStarted = true;
        return ERR_OK;
    }
    case CH_COMM_CYCLE:
        ChannelMgrCommCycleStep(SysTimeGetMs());
        return ERR_OK;
    case CH_EXIT2:
        s.bStarted = false;
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace

// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(NetworkGetChBufferSize, Zero)

#define CMPCHANNELMGR_EXPORTS(BOTH, LC, OWN, C) \
    C(ChannelMgrHandleData)                     \
    C(NetworkGetChBufferSize)                   \
    C(NetworkInitChannelBuffer)                 \
    C(NetworkSendMetaPkg)                       \
    C(NetworkSendMessage)                       \
    C(NetworkGetStatus)                         \
    C(NetworkGetChannelInfo)
CMP_EXPORT_TABLES(CmpChannelMgr, CMPCHANNELMGR_EXPORTS)

CMP_ENTRY(CmpChannelMgr, {.pfHook = ChannelMgrHook})
