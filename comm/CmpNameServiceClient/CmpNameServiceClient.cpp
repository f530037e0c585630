// The name-service client: the table of pending requests, sending, reply
// validation and conversion, time-outs.
#include "comm/CmpNameServiceClient/CmpNameServiceClientItf.h"

#include <atomic>
#include <cstring>
#include <random>

#include "os/SysSem/RtsLock.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpByteOrder.h"

namespace {

// Asks nodes on the router network for their identity and hands each answer to the caller that
// waits for it. The resolve functions fill a Request for Send, which stores a Pending entry before
// it transmits. NSClientHandleData parses a reply, finds its entry by request id, converts the
// fields to the layout of the caller's callback and calls it. An entry leaves the table with a
// final answer, or through NSClientCommCycleStep, which has to run regularly for time-outs to
// happen. One lock covers the table; callbacks work on copies taken under it. Requests are refused
// until the CH_INIT2 hook has set the started flag.
enum Kind : RTS_UI32 { KIND_NAME = 0, KIND_ADDRESS = 1, KIND_ALL = 2 };

// Entries are copied by value, pResolved included, so several copies can hold the same pointer.
// The thread that takes the entry out of the table is the one that deletes it; a copy made while
// the entry stays in the table must leave the pointer alone.
struct Pending {
    RTS_UI32 ulId;
    RTS_UINTPTR ulUser;
    RTS_UI32 ulStart;
    RTS_UI32 ulKind;
    NSResolveCallback pf1;
    NSResolveCallback2 pf2;
    NSResolveCallback3 pf3;
    RTS_UI32 ulTimeoutMs;
    NodeAddress* pResolved; // owned; block-driver address requests only
    // Has an effect on KIND_NAME requests only: addressed requests end at their first answer
    // anyway, and KIND_ALL requests run until their time-out.
    RTS_UI32 bFirstAnswer;
    // Kind 1: the node asked. Only its reply is taken, as the answering
    // node's address is where the caller connects to next.
    NodeAddress asked;
    // Answers of this request being handed to the callback now, outside the
    // lock. The time-out waits for them: the call with last 1 comes after
    // every other call has returned, made by whichever thread ends last.
    RTS_UI32 nCalling;
    bool bEnded; // timed out while answers were being handed out; takes none
};

struct ModuleState {
    // Atomic because it is read without the lock on entry to the public functions.
    std::atomic<bool> bStarted{false};
    // Guards the table and the request ids; never held across a callback.
    rts::RtsLock lock{RTS_RANK_COMM, "CmpNameServiceClient"};
    // Slots 0 to nPending - 1 are in use, without gaps and in no lasting order.
    Pending table[NS_MAX_PENDING];
    RTS_UI32 nPending = 0;
    RTS_UI32 ulDefaultTimeoutMs = 10000;
};

// The state is built at the first call, so it does not depend on the order in which static objects
// of different files are initialised.
ModuleState& NameServiceState()
{
    static ModuleState s;
    return s;
}

bool Started() { return NameServiceState().bStarted; }

// Request ids a third party cannot guess, none 0 and none pending twice.
RTS_UI32 NewId()
{
    // Caller holds the lock: the search below reads the table, and the id must enter the table
    // before another thread draws one. At most NS_MAX_PENDING ids are taken, so a second draw is
    // rare.
    static std::random_device rd;
    for (;;) {
        RTS_UI32 id = rd();
        bool used = id == 0;
        for (RTS_UI32 i = 0; i < NameServiceState().nPending && !used; ++i)
            used = NameServiceState().table[i].ulId == id;
        if (!used)
            return id;
    }
}

// Fills the gap with the last entry: with three entries, removing 0 moves entry 2 into slot 0 and
// leaves nPending at 2. An index kept from before is therefore stale, and a loop that goes on
// after a removal must look at slot i again. Caller holds the lock and has copied the entry if it
// still needs it, pResolved above all, as nothing is freed here.
void RemoveAt(RTS_UI32 i)
{
    ModuleState& s = NameServiceState();
    s.table[i] = s.table[--s.nPending];
}

// The pending entry of a request id; nPending when there is none. Caller holds the lock.
RTS_UI32 IndexOf(RTS_UI32 id)
{
    ModuleState& s = NameServiceState();
    RTS_UI32 i = 0;
    while (i < s.nPending && s.table[i].ulId != id)
        ++i;
    return i;
}

// ---- replies ------------------------------------------------------------------------------
// A reply taken apart; the pointers refer to the delivered bytes.
struct Reply {
    // Version after the aliases are mapped, thus one of the four values Parse accepts. Fields that
    // a version does not carry stay 0 or null, and Convert relies on that.
    RTS_UI16 usVersion;
    RTS_UI32 ulId;
    RTS_UI16 usChannels;
    RTS_UI8 byFlags;
    RTS_UI8 byOwnPart;
    RTS_UI32 dwType, dwId, dwVersion, dwFurther;
    RTS_UI8 byBlkDrvType;
    const RTS_UI8* pParent;
    RTS_UI32 nParent; // words
    const RTS_UI8* pNode;
    RTS_UI32 nNode;   // characters
    const RTS_UI8* pDevice;
    RTS_UI32 nDevice;
    const RTS_UI8* pVendor;
    RTS_UI32 nVendor;
    const RTS_UI8* pSerial;
    RTS_UI32 nSerial; // bytes
    const RTS_UI8* pExtra;
    RTS_UI32 nExtra;
};

// A UTF-16 text of n characters with its 0 at position n and none before.
bool TextOk(const RTS_UI8* p, RTS_UI32 n)
{
    // Reads n + 1 characters, so the caller must have checked that the terminator lies within the
    // data. Loading byte by byte pairs also copes with texts at odd addresses.
    for (RTS_UI32 i = 0; i < n; ++i) {
        if (rts::LoadLe16(p + 2 * i) == 0)
            return false;
    }
    return rts::LoadLe16(p + 2 * n) == 0;
}

// Works in three steps: the fixed head, the exact total length, then the variable parts. The
// pointers are set only after the length has matched, so the later steps need no bounds checks of
// their own. On an error the contents of r are not to be used.
RTS_RESULT Parse(const RTS_UI8* p, RTS_UI32 len, Reply* r)
{
    if (p == nullptr || len < 8)
        return ERR_MALFORMED_DATA;
    // The version is judged before the magic, so data with both wrong gives ERR_PROTOCOL_VERSION.
    RTS_UI16 v = rts::LoadLe16(p + 2);
    v = v == 0x0201 ? 0x0102 : v == 0x0301 ? 0x0103 : v;
    if (v != 0x0101 && v != 0x0102 && v != 0x0103 && v != 0x0400)
        return ERR_PROTOCOL_VERSION;
    if (rts::LoadLe16(p) != NS_REPLY_MAGIC)
        return ERR_NO_SERVICE;
    *r = Reply{};
    r->usVersion = v;
    r->ulId = rts::LoadLe32(p + 4);
    RTS_UI32 head;
    if (v == 0x0101) {
        // Covers the head fields read below, the last of which ends at offset 22; the exact length
        // is settled later by total.
        if (len < 24)
            return ERR_MALFORMED_DATA;
        head = 22;
        r->dwId = rts::LoadLe32(p + 8);
        r->usChannels = rts::LoadLe16(p + 12);
        r->byFlags = p[14];
        r->byOwnPart = p[15]; // not used by this version, passed on as it is
        r->nParent = rts::LoadLe16(p + 16);
        r->nNode = rts::LoadLe16(p + 18);
        r->nDevice = rts::LoadLe16(p + 20);
    } else {
        // The 0x0400 head is the 32-byte one with 16 bytes added: the further value, three single
        // bytes and a reserved part that must be 0.
        head = v == 0x0400 ? 48 : 32;
        if (len < head + 2)
            return ERR_MALFORMED_DATA;
        r->usChannels = rts::LoadLe16(p + 8);
        r->byFlags = p[10];
        r->byOwnPart = p[11];
        r->nParent = rts::LoadLe16(p + 12);
        r->nNode = rts::LoadLe16(p + 14);
        r->nDevice = rts::LoadLe16(p + 16);
        r->nVendor = rts::LoadLe16(p + 18);
        r->dwType = rts::LoadLe32(p + 20);
        r->dwId = rts::LoadLe32(p + 24);
        r->dwVersion = rts::LoadLe32(p + 28);
        if (v == 0x0400) {
            r->dwFurther = rts::LoadLe32(p + 32);
            r->nSerial = p[36];
            r->nExtra = p[37];
            r->byBlkDrvType = p[38];
            if (p[39] != 0 || rts::LoadLe32(p + 40) != 0 || rts::LoadLe32(p + 44) != 0)
                return ERR_MALFORMED_DATA;
        }
    }
    // Example for 0x0101 with 2 parent words, a node name of 3 characters and an empty device
    // name: 22 + 4 + 8 + 2 = 36 bytes. The counts are at most 16 bits wide, so the 32-bit sum
    // cannot wrap.
    RTS_UI32 total = head + 2 * r->nParent + 2 * (r->nNode + 1) + 2 * (r->nDevice + 1);
    if (v != 0x0101)
        total += 2 * (r->nVendor + 1);
    if (v == 0x0400)
        total += r->nSerial + 1 + r->nExtra;
    // Both too short and too long data are refused. Everything read from q onwards depends on this
    // equality.
    if (total != len)
        return ERR_MALFORMED_DATA;
    if (r->nParent > MAX_NODEADDR_LEN)
        return ERR_MALFORMED_DATA;
    const RTS_UI8* q = p + head;
    r->pParent = q;
    q += 2 * r->nParent;
    r->pNode = q;
    q += 2 * (r->nNode + 1);
    r->pDevice = q;
    q += 2 * (r->nDevice + 1);
    if (!TextOk(r->pNode, r->nNode) || !TextOk(r->pDevice, r->nDevice))
        return ERR_MALFORMED_DATA;
    if (v != 0x0101) {
        r->pVendor = q;
        q += 2 * (r->nVendor + 1);
        if (!TextOk(r->pVendor, r->nVendor))
            return ERR_MALFORMED_DATA;
    }
    if (v == 0x0400) {
        r->pSerial = q;
        // The same rule as TextOk for 8-bit text: no 0 inside and one directly after. The extra
        // bytes that follow have no terminator and are not examined.
        if (std::memchr(q, 0, r->nSerial) != nullptr || q[r->nSerial] != 0)
            return ERR_MALFORMED_DATA;
        q += r->nSerial + 1;
        r->pExtra = q;
    }
    return ERR_OK;
}

// Newer replies give version-2 and -3 callers the answering node's address
// less its own part as the parent, when that is what the node announces.
void SubstituteParent(Reply& r, const PeerAddress& sender)
{
    if (r.usVersion != 0x0103 && r.usVersion != 0x0400)
        return;
    // Length in address words of the node's own part. Example: a sender address of 5 words with an
    // own part of 2 gives its first 3 words as the parent. At least 1 and at most 13 words must
    // remain, otherwise the announced parent is kept.
    RTS_UI32 k = r.byOwnPart;
    if (r.nParent == 0 || k == 0 || sender.nCount < k + 1 || sender.nCount - k > 13)
        return;
    r.nParent = sender.nCount - k;
    // Now points into the sender's address instead of the reply, so the record has to be built
    // before the router's data goes away. Clearing the own part tells the callback that it has
    // already been taken off.
    r.pParent = reinterpret_cast<const RTS_UI8*>(sender.pAddress);
    r.byOwnPart = 0;
}

// Appends bytes to the record; false when it would outgrow it.
struct Out {
    // Must have room for NS_MAX_NODEINFO bytes, the limit Put checks against.
    RTS_UI8* p;
    RTS_UI32 n = 0;
    bool ok = true;
    void Put(const void* src, RTS_UI32 len)
    {
        // The failure sticks: after one part did not fit, later shorter ones are skipped too, so a
        // record with a hole in it is never reported as good.
        if (!ok || n + len > NS_MAX_NODEINFO) {
            ok = false;
            return;
        }
        // Parts that are absent come with a null pointer and length 0, which must not reach
        // memcpy.
        if (len != 0)
            std::memcpy(p + n, src, len);
        n += len;
    }
    void Text(const RTS_UI8* src, RTS_UI32 chars)
    {
        // A text the reply did not carry becomes an empty one, so the record still has the
        // terminator its reader expects at that place.
        static const RTS_UI8 zero[2] = {0, 0};
        Put(src != nullptr ? src : zero, src != nullptr ? 2 * (chars + 1) : 2);
    }
};

// The record for a callback of that version (1, 2, 3); false when the reply
// converted does not fit into NS_MAX_NODEINFO bytes.
bool Convert(const Reply& r, int callbackVersion, RTS_UI8* buf)
{
    // The head is written first, then the variable parts in the fixed order parent, node, device,
    // vendor, serial, extra; a reader finds each part by adding up the lengths in the head.
    // Example for version 1 with 2 parent words, a 3-character node name and an empty device name:
    // 14 + 4 + 8 + 2 = 28 bytes.
    Out o{buf};
    if (callbackVersion == 1) {
        NodeInfo1 h{r.dwId, r.usChannels, r.byFlags, r.byOwnPart, (RTS_UI16)r.nParent, (RTS_UI16)r.nNode,
                    (RTS_UI16)r.nDevice};
        o.Put(&h, sizeof(h));
    } else {
        NodeInfo2 h2{r.usChannels, r.byFlags, r.byOwnPart, (RTS_UI16)r.nParent, (RTS_UI16)r.nNode,
                     (RTS_UI16)r.nDevice, (RTS_UI16)r.nVendor, r.dwType, r.dwId, r.dwVersion};
        if (callbackVersion == 2) {
            o.Put(&h2, sizeof(h2));
        } else {
            // Cleared even when SubstituteParent left the reply as it was, since version-3 records
            // do not report an own part.
            h2.byOwnPartLength = 0;
            NodeInfo h{h2, r.dwFurther, (RTS_UI8)r.nSerial, (RTS_UI8)r.nExtra, r.byBlkDrvType, 0, {0, 0}};
            o.Put(&h, sizeof(h));
        }
    }
    o.Put(r.pParent, 2 * r.nParent);
    o.Text(r.pNode, r.nNode);
    o.Text(r.pDevice, r.nDevice);
    if (callbackVersion >= 2)
        o.Text(r.pVendor, r.nVendor);
    if (callbackVersion == 3) {
        static const RTS_UI8 zero = 0;
        // Without a serial number a single 0 byte is written, matching the length 0 in the head.
        o.Put(r.pSerial != nullptr ? r.pSerial : &zero, r.pSerial != nullptr ? r.nSerial + 1 : 1);
        o.Put(r.pExtra, r.nExtra);
    }
    return o.ok;
}

// The newest callback set wins, 0 means none. Call tests in the same order, and the two must stay
// in step: the record is laid out for this version and Call casts it to the matching type.
int CallbackVersion(const Pending& e) { return e.pf3 != nullptr ? 3 : e.pf2 != nullptr ? 2 : e.pf1 != nullptr ? 1 : 0; }

// Must be entered without the lock, as the callback may start a new request. The address and the
// record belong to the caller of this function, so a callback copies what it wants to keep. The
// block-driver type reaches version-3 callbacks only.
void Call(const Pending& e, RTS_RESULT result, const NodeAddress& addr, const RTS_UI8* info, RTS_UI16 version,
          RTS_UI8 type, RTS_UI32 bLast)
{
    if (e.pf3 != nullptr)
        e.pf3(result, &addr, reinterpret_cast<const NodeInfo*>(info), version, type, e.ulUser, bLast);
    else if (e.pf2 != nullptr)
        e.pf2(result, &addr, reinterpret_cast<const NodeInfo2*>(info), version, e.ulUser, bLast);
    else if (e.pf1 != nullptr)
        e.pf1(result, &addr, reinterpret_cast<const NodeInfo1*>(info), version, e.ulUser, bLast);
}

// ---- requests -----------------------------------------------------------------------------
struct Request {
    // The resolve functions fill this struct by position, so a changed field order has to be
    // followed in each of them.
    RTS_UI32 ulKind;
    RTS_UINTPTR ulUser;
    RTS_UI32 ulTimeoutMs;
    RTS_UI32 bFirstAnswer;
    NSResolveCallback pf1;
    NSResolveCallback2 pf2;
    NSResolveCallback3 pf3;
    const NodeAddress* pTo;  // null: broadcast
    NodeAddress* pResolved;  // handed to the entry
    const RTS_WCHAR* pwszName; // by-name requests
};

// Takes over pResolved: it is deleted when the request cannot be entered, and belongs to the table
// entry afterwards. The entry is made before the packet goes out, since the reply may arrive on
// another thread before RouterSend2 has returned.
RTS_RESULT Send(const Request& q)
{
    ModuleState& s = NameServiceState();
    if (!Started()) {
        delete q.pResolved;
        return ERR_FAILED;
    }
    RTS_HANDLE hRouter = RTS_INVALID_HANDLE;
    if (RouterGetInstanceByName(nullptr, &hRouter) != ERR_OK) {
        delete q.pResolved;
        return ERR_FAILED;
    }
    RTS_UI8 buf[ROUTER_MAX_PACKET];
    // Request type, version and id take 8 bytes; an identify request consists of nothing else.
    RTS_UI32 len = 8;
    if (q.pwszName != nullptr) {
        RTS_UI32 n = 0;
        while (q.pwszName[n] != 0 && n < ROUTER_MAX_PACKET)
            ++n;
        // Room for the longest addresses a reply route can need: 15 words each.
        RTS_UI16 maxData = 0;
        // The packet needs 8 bytes of head, 2 per character and 2 for the terminator: a name of 5
        // characters gives 20. The scan above stops at ROUTER_MAX_PACKET characters, so a name
        // without an end is not followed further.
        if (RouterGetMaxMessageSizeByAddressLength(hRouter, 2 * MAX_NODEADDR_LEN, &maxData) != ERR_OK ||
            2 * n + 10 > maxData)
            return ERR_FAILED;
        for (RTS_UI32 i = 0; i <= n; ++i) {
            // Each character is cut to 16 bits and stored low byte first, which gives the wire
            // form whatever the width of RTS_WCHAR and the byte order of the host. The extra pass
            // at i == n writes the terminator.
            RTS_UI16 c = (RTS_UI16)(i < n ? q.pwszName[i] : 0);
            buf[8 + 2 * i] = (RTS_UI8)c;
            buf[9 + 2 * i] = (RTS_UI8)(c >> 8);
        }
        len += 2 * (n + 1);
    }
    // The target is copied before the entry is published: once the lock is left, the cycle may
    // expire the entry and free the address it owns.
    NodeAddress target{};
    if (q.pTo != nullptr)
        target = *q.pTo;
    RTS_UI32 id;
    {
        rts::RtsLockGuard lock(s.lock);
        if (s.nPending >= NS_MAX_PENDING) {
            delete q.pResolved;
            return ERR_NO_FREE_ENTRY;
        }
        // Drawn under the same lock that enters it, so two threads cannot end up with one id.
        id = NewId();
        Pending& e = s.table[s.nPending++];
        e = Pending{};
        e.ulId = id;
        e.ulUser = q.ulUser;
        // The time runs from here, before the packet is sent.
        e.ulStart = SysTimeGetMs();
        e.ulKind = q.ulKind;
        e.pf1 = q.pf1;
        e.pf2 = q.pf2;
        e.pf3 = q.pf3;
        e.ulTimeoutMs = q.ulTimeoutMs != 0 ? q.ulTimeoutMs : s.ulDefaultTimeoutMs;
        e.pResolved = q.pResolved;
        e.bFirstAnswer = q.bFirstAnswer;
        if (q.pTo != nullptr)
            e.asked = *q.pTo;
    }
    RTS_UI16 type = q.pwszName != nullptr ? NS_REQUEST_BY_NAME : NS_REQUEST_IDENTIFY;
    buf[0] = (RTS_UI8)type;
    buf[1] = (RTS_UI8)(type >> 8);
    buf[2] = (RTS_UI8)NS_REQUESTER_VERSION;
    buf[3] = (RTS_UI8)(NS_REQUESTER_VERSION >> 8);
    for (int i = 0; i < 4; ++i)
        buf[4 + i] = (RTS_UI8)(id >> (8 * i));
    // Stays without an address for a broadcast. Otherwise it points at the local copy, which lives
    // until RouterSend2 returns.
    PeerAddress to{0, 0, 0, nullptr};
    if (q.pTo != nullptr) {
        to.nCount = target.nCount;
        to.pAddress = target.address;
    }
    return RouterSend2(hRouter, &to, ROUTER_SERVICE_NAME_REQUEST, 0, 1, DataUnit{buf, len}, 0);
}

// The address is borrowed for the duration of the call: Send copies it into the entry, and
// pResolved stays null because there is nothing to free.
RTS_RESULT ByAddress(const NodeAddress* pAddr, RTS_UI32 timeoutMs, RTS_UINTPTR user, NSResolveCallback pf1,
                     NSResolveCallback2 pf2, NSResolveCallback3 pf3)
{
    if (pAddr == nullptr || pAddr->nCount > MAX_NODEADDR_LEN)
        return ERR_PARAMETER;
    return Send(Request{KIND_ADDRESS, user, timeoutMs, 0, pf1, pf2, pf3, pAddr, nullptr, nullptr});
}

// Computes the node address from a block-driver address and then asks that node like any addressed
// request. The started check comes first because the local answer below does not go through Send,
// which would make it otherwise.
RTS_RESULT ByBlkDrvAddress(RTS_UI8 type, RTS_UI8 flags, RTS_UI8 bits, const BlkDrvAddress* pBlk, RTS_UI32 timeoutMs,
                           RTS_UINTPTR user, NSResolveCallback2 pf2, NSResolveCallback3 pf3)
{
    if (!Started())
        return ERR_FAILED;
    auto* node = new (std::nothrow) NodeAddress{};
    if (node == nullptr)
        return ERR_NO_MEMORY;
    BlkDrvAddress blk = pBlk != nullptr ? *pBlk : BlkDrvAddress{};
    // A missing length is taken from the address width, rounded up to whole bytes: 12 bits give
    // (12 + 7) / 8 = 2.
    if (blk.nLength == 0)
        blk.nLength = (bits + 7u) / 8u;
    if (RouterCalculateNodeAddr(type, bits, &blk, node) != ERR_OK) {
        delete node;
        return ERR_FAILED;
    }
    if (type == BLKDRV_TYPE_NONE && (flags & 2) != 0) {
        // This node itself: answered here from an empty 0x0101 reply.
        Reply r{};
        r.usVersion = 0x0101;
        RTS_UI8 info[NS_MAX_NODEINFO];
        // Never enters the table; it only carries the callback and user value to Call, on the
        // caller's own thread. The callback has therefore run before this function returns.
        Pending e{};
        e.ulUser = user;
        e.pf2 = pf2;
        e.pf3 = pf3;
        Convert(r, CallbackVersion(e), info);
        Call(e, ERR_OK, *node, info, 0x0101, 0, 1);
        delete node;
        return ERR_OK;
    }
    // node is both the target and the object to free. It now belongs to Send and must not be
    // touched here any more.
    return Send(Request{KIND_ADDRESS, user, timeoutMs, 0, nullptr, pf2, pf3, node, node, nullptr});
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    ModuleState& s = NameServiceState();
    switch (ulHook) {
    case CH_INIT2: {
        RTS_I32 v = 10;
        SettgGetIntValue("CmpNameServiceClient", "ScanTimeSeconds", &v, 10, 0);
        // Seconds from 1 to 100 are accepted and turned into milliseconds, so 5 gives 5000. Values
        // outside, such as 0 or 200, fall back to 10 seconds.
        s.ulDefaultTimeoutMs = (v < 1 || v > 100 ? 10u : (RTS_UI32)v) * 1000u;
        if (s.lock.Handle() == RTS_INVALID_HANDLE || s.lock.Handle() == nullptr)
            return ERR_FAILED;
        {
            rts::RtsLockGuard lock(s.lock);
            s.nPending = 0;
        }
        // Set last, when the time-out, the lock and the empty table are ready for other threads.
        s.bStarted = true;
        return ERR_OK;
    }
    case CH_COMM_CYCLE:
        NSClientCommCycleStep(SysTimeGetMs());
        return ERR_OK;
    case CH_EXIT3:
        // Frees what the entries own without calling their callbacks, so these requests get no
        // closing call. It acts only while the started flag is set and thus has to come before
        // CH_EXIT2, which clears it.
        if (Started()) {
            rts::RtsLockGuard lock(s.lock);
            for (RTS_UI32 i = 0; i < s.nPending; ++i)
                delete s.table[i].pResolved;
            s.nPending = 0;
        }
        return ERR_OK;
    case CH_EXIT2:
        s.bStarted = false;
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace

namespace {

// Expects a copy whose entry has already left the table, with the lock released. The owned address
// is not passed on; the callback gets an empty one.
void CallTimeout(const Pending& e)
{
    delete e.pResolved;
    NodeAddress none{};
    Call(e, ERR_TIMEOUT, none, nullptr, 0, 0, 1);
}

// An answer with last 0 has been handed out; when the request timed out
// meanwhile and this was the last such call, the time-out call is made here.
void AnswerHandedOut(RTS_UI32 ulId)
{
    ModuleState& s = NameServiceState();
    Pending e;
    {
        rts::RtsLockGuard lock(s.lock);
        // Searched again by id, because the table may have been rearranged while the callback ran.
        RTS_UI32 i = IndexOf(ulId);
        if (i == s.nPending)
            return; // emptied by the exit hook
        Pending& x = s.table[i];
        // Example: two threads hand out answers, nCalling is 2, and the cycle sets bEnded. The
        // first to return leaves 1 and goes; the second reaches 0, removes the entry and makes the
        // time-out call. Without bEnded the entry simply stays for further answers.
        if (--x.nCalling != 0 || !x.bEnded)
            return;
        e = x;
        RemoveAt(i);
    }
    CallTimeout(e);
}

} // namespace

// Checks the data first, then decides under the lock what the answer means for its request, and
// calls back after the lock is left. A malformed reply is thus reported even when no request waits
// for it.
RTS_RESULT NSClientHandleData(RTS_HANDLE hRouter, RTS_HANDLE hInterface, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                              PeerAddress addrSender, PeerAddress addrReceiver, DataUnit data, RTS_I32 nExtension)
{
    ModuleState& s = NameServiceState();
    if (!Started())
        return ERR_FAILED;
    if (byServiceId != ROUTER_SERVICE_NAME_REPLY)
        return ERR_NO_SERVICE;
    Reply r;
    RTS_RESULT res = Parse(data.pData, data.ulCount, &r);
    if (res != ERR_OK)
        return res;
    // The count bounds the copy into the fixed array of NodeAddress below, and SubstituteParent
    // relies on the pointer being valid for a count above 0.
    if (addrSender.nCount > MAX_NODEADDR_LEN || (addrSender.nCount != 0 && addrSender.pAddress == nullptr))
        return ERR_MALFORMED_DATA;
    NodeAddress from{};
    from.nCount = addrSender.nCount;
    if (from.nCount != 0)
        std::memcpy(from.address, addrSender.pAddress, 2 * from.nCount);

    Pending e;
    RTS_UI32 bLast;
    // Aligned since the bytes are handed to the callback as a structure.
    alignas(8) RTS_UI8 info[NS_MAX_NODEINFO];
    {
        rts::RtsLockGuard lock(s.lock);
        RTS_UI32 i = IndexOf(r.ulId);
        if (i == s.nPending || s.table[i].bEnded)
            return ERR_OK; // late or foreign: dropped
        e = s.table[i];
        if (e.ulKind == KIND_ADDRESS && AddrEquals(e.asked, from) == 0)
            return ERR_OK; // another node cannot answer for the one asked
        int cv = CallbackVersion(e);
        // The entry stays and ends by its time-out, which then has nobody to call.
        if (cv == 0)
            return ERR_FAILED;
        // Version-1 callbacks get the parent and the own-part length as the node sent them.
        if (cv >= 2)
            SubstituteParent(r, addrSender);
        // Done before the entry is changed, so a reply that does not fit leaves the request
        // pending for another answer or its time-out.
        if (!Convert(r, cv, info))
            return ERR_MALFORMED_DATA; // converted, it outgrows the record
        bLast = e.ulKind == KIND_ADDRESS || (e.ulKind == KIND_NAME && e.bFirstAnswer != 0) ? 1 : 0;
        // Removing the entry under the lock lets just one thread deliver the final answer; a
        // second reply with the same id finds nothing. Otherwise the raised count keeps the
        // time-out call back until AnswerHandedOut lowers it.
        if (bLast != 0)
            RemoveAt(i);
        else
            ++s.table[i].nCalling;
    }
    RTS_UI8 type = 0;
    if (RouterGetBlkDrvType(hInterface, &type) != ERR_OK)
        type = 0;
    // Only after the entry was removed does this copy own the pointer.
    if (bLast != 0)
        delete e.pResolved;
    // The version passed is that of the reply, not of the record: a version-3 callback gets a
    // 0x0101 reply in the NodeInfo layout with version 0x0101 and the missing fields 0.
    Call(e, ERR_OK, from, info, r.usVersion, type, bLast);
    if (bLast == 0)
        AnswerHandedOut(e.ulId);
    return ERR_OK;
}

// Looks for the first entry past its time and makes its closing call after leaving the lock. With
// several expired at once, the others wait for later cycles.
void NSClientCommCycleStep(RTS_UI32 ulNow)
{
    ModuleState& s = NameServiceState();
    if (!Started())
        return;
    Pending e;
    {
        rts::RtsLockGuard lock(s.lock);
        RTS_UI32 i = 0;
        // Entries already marked are passed over, as AnswerHandedOut finishes them; stopping there
        // would hold up the expired ones behind. The limit itself still counts as in time: with
        // 10000 ms, an age of 10000 stays and 10001 ends.
        while (i < s.nPending &&
               (s.table[i].bEnded || SysTimeAgeMs(ulNow, s.table[i].ulStart) <= s.table[i].ulTimeoutMs))
            ++i;
        if (i == s.nPending)
            return;
        if (s.table[i].nCalling != 0) {
            s.table[i].bEnded = true; // the last answer being handed out ends it
            return;
        }
        e = s.table[i];
        RemoveAt(i);
    }
    CallTimeout(e);
}

// Includes requests that have timed out but still have an answer being handed out.
RTS_UI32 NSClientPendingCount(void)
{
    if (!Started())
        return 0;
    rts::RtsLockGuard lock(NameServiceState().lock);
    return NameServiceState().nPending;
}

// Uses the default time-out and takes answers until it has passed, so several nodes of the same
// name can all be reported.
RTS_RESULT NSResolveName(const RTS_WCHAR* pwszName, RTS_UINTPTR ulUser, NSResolveCallback pfCallback)
{
    if (pwszName == nullptr)
        return ERR_PARAMETER;
    return Send(Request{KIND_NAME, ulUser, 0, 0, pfCallback, nullptr, nullptr, nullptr, nullptr, pwszName});
}

// Any non-zero bFirstAnswer makes the first accepted answer the last call; with 0 the request
// collects answers until its time-out.
RTS_RESULT NSResolveName3(const RTS_WCHAR* pwszName, RTS_UI32 ulTimeoutMs, RTS_UI32 bFirstAnswer, RTS_UINTPTR ulUser,
                          NSResolveCallback3 pfCallback)
{
    if (pwszName == nullptr)
        return ERR_PARAMETER;
    return Send(Request{KIND_NAME, ulUser, ulTimeoutMs, bFirstAnswer != 0 ? 1u : 0u, nullptr, nullptr, pfCallback,
                        nullptr, nullptr, pwszName});
}

RTS_RESULT NSResolveAddress(const NodeAddress* pAddr, RTS_UINTPTR ulUser, NSResolveCallback pfCallback)
{
    return ByAddress(pAddr, 0, ulUser, pfCallback, nullptr, nullptr);
}

RTS_RESULT NSResolveAddress2(const NodeAddress* pAddr, RTS_UINTPTR ulUser, NSResolveCallback2 pfCallback)
{
    return ByAddress(pAddr, 0, ulUser, nullptr, pfCallback, nullptr);
}

// The answer from the node asked ends the request; replies from other nodes leave it pending.
RTS_RESULT NSResolveAddress3(const NodeAddress* pAddr, RTS_UI32 ulTimeoutMs, RTS_UINTPTR ulUser,
                             NSResolveCallback3 pfCallback)
{
    return ByAddress(pAddr, ulTimeoutMs, ulUser, nullptr, nullptr, pfCallback);
}

RTS_RESULT NSResolveBlkDrvAddress2(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddressBits,
                                   const BlkDrvAddress* pBlkAddr, RTS_UINTPTR ulUser, NSResolveCallback2 pfCallback)
{
    return ByBlkDrvAddress(byBlkDrvType, byFlags, byAddressBits, pBlkAddr, 0, ulUser, pfCallback, nullptr);
}

RTS_RESULT NSResolveBlkDrvAddress3(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddressBits,
                                   const BlkDrvAddress* pBlkAddr, RTS_UI32 ulTimeoutMs, RTS_UINTPTR ulUser,
                                   NSResolveCallback3 pfCallback)
{
    return ByBlkDrvAddress(byBlkDrvType, byFlags, byAddressBits, pBlkAddr, ulTimeoutMs, ulUser, nullptr, pfCallback);
}

// With neither a target nor a name, Send broadcasts an identify request. No answer is the last one
// here, so the closing call is always the time-out.
RTS_RESULT NSResolveAll(RTS_UINTPTR ulUser, NSResolveCallback pfCallback)
{
    return Send(Request{KIND_ALL, ulUser, 0, 0, pfCallback, nullptr, nullptr, nullptr, nullptr, nullptr});
}

RTS_RESULT NSResolveAll2(RTS_UINTPTR ulUser, NSResolveCallback2 pfCallback)
{
    return Send(Request{KIND_ALL, ulUser, 0, 0, nullptr, pfCallback, nullptr, nullptr, nullptr, nullptr});
}

RTS_RESULT NSResolveAll3(RTS_UI32 ulTimeoutMs, RTS_UINTPTR ulUser, NSResolveCallback3 pfCallback)
{
    return Send(Request{KIND_ALL, ulUser, ulTimeoutMs, 0, nullptr, nullptr, pfCallback, nullptr, nullptr, nullptr});
}

// Restarts the clock as well as setting the limit. Here 0 does not mean the default: the request
// expires in the first cycle that sees an age of at least 1 ms. If several requests share the user
// value, the one in the lowest slot is changed, which need not be the oldest.
RTS_RESULT NSAdjustResolveTimeout(RTS_UI32 ulMs, RTS_UINTPTR ulUser)
{
    ModuleState& s = NameServiceState();
    if (!Started())
        return ERR_FAILED;
    rts::RtsLockGuard lock(s.lock);
    for (RTS_UI32 i = 0; i < s.nPending; ++i) {
        if (s.table[i].ulUser == ulUser && !s.table[i].bEnded) {
            s.table[i].ulStart = SysTimeGetMs();
            s.table[i].ulTimeoutMs = ulMs;
            return ERR_OK;
        }
    }
    return ERR_NOT_FOUND;
}

// Every exported function of the component, once; no lower-case names.
#define CMPNAMESERVICECLIENT_EXPORTS(BOTH, LC, OWN, C) \
    C(NSClientHandleData)                              \
    C(NSResolveName)                                   \
    C(NSResolveName3)                                  \
    C(NSResolveAddress)                                \
    C(NSResolveAddress2)                               \
    C(NSResolveAddress3)                               \
    C(NSResolveBlkDrvAddress2)                         \
    C(NSResolveBlkDrvAddress3)                         \
    C(NSResolveAll)                                    \
    C(NSResolveAll2)                                   \
    C(NSResolveAll3)                                   \
    C(NSAdjustResolveTimeout)
// A function gets into these tables through its line in the list above, so a new one has to be
// added there too.
CMP_EXPORT_TABLES(CmpNameServiceClient, CMPNAMESERVICECLIENT_EXPORTS)

CMP_ENTRY(CmpNameServiceClient, {.pfHook = Hook})
