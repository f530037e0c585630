// The TCP block driver: start-up and registration, on-demand connects, the
// framing of the stream, inactivity closing and the task.
#include "comm/CmpBlkDrvTcp/CmpBlkDrvTcpItf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "os/SysSem/RtsLock.h"
#include "os/SysSocket/SysSockWait.h"
#include "os/SysTask/RtsTask.h"
#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpByteOrder.h"
#include "runtime/CmpStd/CmpNoThrow.h"

namespace rts::blkdrvtcp {
namespace {

constexpr const char* kSection = "CmpBlkDrvTcp";
constexpr RTS_UI32 kFrameMax = BLKDRVTCP_HEADER + BLKDRVTCP_MAX_BLOCK;
constexpr RTS_UI32 kStateFree = 0, kStateConnected = 2, kStateConnecting = 6, kFlagClose = 8;
constexpr RTS_UI32 kLoopbackNet = 0x0100007F; // 127.0.0.1 in network order
constexpr int kMaxFramesPerPass = 50;
// The send area holds the frames a delivery collects: a full window of the
// largest blocks and the acknowledgement beside it.
constexpr RTS_UI32 kSendArea = 16 * kFrameMax;
constexpr RTS_UI32 kTaskWaitMs = 100;
// The longest wait of a cycle run on a waiting caller's thread: a socket that
// a sender adds meanwhile is watched from the next cycle on.
constexpr RTS_UI32 kHereWaitMs = 10;
// How long a task parked behind a waiting caller stays away from the sockets
// unless the caller leaves it work: what comes while no caller receives waits
// at most this long.
constexpr RTS_UI32 kParkMs = 5;
constexpr RTS_UI32 kStopWaitMs = 1000;
constexpr RTS_I32 kDefaultTimeoutSeconds = 60;
// The longest inactivity time-out: its milliseconds must stay an age the
// wrapping millisecond tick can tell (below 2^31).
constexpr RTS_I32 kMaxTimeoutSeconds = 2147483;

struct Connection {
    RTS_SOCKET_HANDLE hSocket = RTS_INVALID_HANDLE;
    RTS_UI32 ulLastRecv = 0;
    RTS_UI32 ulLastSend = 0; // for a connecting record: when the connect started
    RTS_UI32 ulState = kStateFree;
    // The receive area holds what one receive brought, a few frames at most:
    // the frames are taken out where they lie, from ulAreaStart on.
    RTS_UI32 ulAreaStart = 0;
    RTS_UI32 ulAreaEnd = 0;
    bool bReadable = false; // the socket may hold bytes this pass has not received yet
    RTS_I32 iWait = -1;     // the socket's entry in the task's current wait; -1 none
    RTS_I32 iWaitHere = -1; // its entry in the wait of a cycle on a waiting caller's thread
    // Frames not yet written lie in send[ulSendStart, ulSendEnd).
    RTS_UI32 ulSendStart = 0;
    RTS_UI32 ulSendEnd = 0;
    bool bCorked = false; // holds frames the current delivery collected
    // The frames pending were collected by a delivery on a waiting caller's
    // thread that handed up its reply, and wait for the next frame to the
    // same connection, so both leave in one write (nothing of them is sent yet).
    bool bHeld = false;
    // Not 0: the socket blocks, its receives bounded by this many ms (a cycle
    // on a waiting caller's thread receives there in place of a poll); every
    // other receive and send of the driver does not wait, whatever the mode.
    RTS_UI32 ulRecvWaitMs = 0;
    // Read or written with every frame: beside the other fields, ahead of the areas.
    BlkDrvAddress peer{};
    RTS_UI32 bReceived = 0;
    RTS_UI8 area[BLKDRVTCP_RECV_AREA];
    RTS_UI8 send[kSendArea];
};
static_assert(BLKDRVTCP_RECV_AREA >= 2 * kFrameMax, "room for a partial frame and a whole one behind it");

// The driver's state from CH_INIT3 to CH_EXIT3. The hooks hold one reference
// and the task another, so a task that outlives its stop still finds its
// records and sockets; they close when the last reference goes. Cache-line
// aligned, as Module.
struct alignas(64) Driver {
    // The connection table and every record in it. Taken under the router's
    // lock (the send callback); the driver never calls the router holding it.
    rts::RtsLock lock{RTS_RANK_COMM_DRIVER, "CmpBlkDrvTcp"};
    std::vector<std::unique_ptr<Connection>> table; // oldest first
    rts::SysSockWait wait; // the task's wait; any thread wakes it
    // The receiver: the one thread (the task or a waiting caller) that
    // receives into the areas, hands frames up and frees records. A task that
    // finds a caller receiving parks, watching no socket, for kParkMs at a
    // time, so a reply wakes only the caller that waits for it; a caller
    // that leaves work behind (frames, a rest to send, a connect) wakes it.
    std::atomic<bool> bReceiving{false};
    std::atomic<bool> bTaskParked{false};
    std::atomic<RTS_HANDLE> hInterface{RTS_INVALID_HANDLE};
    RTS_UI32 ulTimeoutMs = kDefaultTimeoutSeconds * 1000;
    bool bClient = true;
    SysSockInAddr ownAddr = kLoopbackNet;
    SysSockInAddr bindAddr = 0;
    SysSockInAddr peerAllowed = 0; // 0: any
    char szName[ROUTER_MAX_NAME] = "BlkDrvTcp";
    std::atomic<int> nSelectFailures{0};
    ~Driver();
};

using DriverRef = std::shared_ptr<Driver>;

// What the hooks keep. Every send reads it: on a cache line of its own, so
// no other thread's writes to a neighbour of the heap cost that read a miss.
struct alignas(64) Module {
    DriverRef driver; // CH_INIT3 to CH_EXIT3
    rts::RtsTask task;
};

// Never destroyed: the exit of the process does not stop a task.
Module& ModuleState()
{
    static Module* m = new Module;
    return *m;
}

// The driver between CH_INIT3 and CH_EXIT3, else null. The router calls the
// send callback only while the interface is registered, which is inside that
// span (CH_EXIT3 unregisters before it lets go).
DriverRef& DriverState() { return ModuleState().driver; }

struct Dotted {
    char text[20];
    explicit Dotted(SysSockInAddr a)
    {
        text[0] = 0;
        SysSockInetNtoa(&a, text, sizeof(text));
    }
};

SysSockInAddr PeerIp(const BlkDrvAddress& a)
{
    SysSockInAddr ip;
    std::memcpy(&ip, a.address + 2, 4);
    return ip;
}
int PeerPort(const BlkDrvAddress& a) { return a.address[0] * 256 + a.address[1]; }

bool SameAddress(const BlkDrvAddress& a, const BlkDrvAddress& b)
{
    return a.nLength == b.nLength && std::memcmp(a.address, b.address, a.nLength) == 0;
}

// A log line naming a peer by dotted address and port.
#define Log(cls, err, info, fmt, peer)                                                      \
    do {                                                                                    \
        Dotted d_(PeerIp(peer));                                                            \
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, cls, err, info, fmt, d_.text, PeerPort(peer)); \
    } while (0)

bool SendPending(const Connection& c) { return c.ulSendEnd > c.ulSendStart; }

// The delivery that the calling thread runs, if any: while it hands frames
// up, what the router sends back on this thread is collected in the send
// areas and written in one send per connection when the delivery ends.
thread_local const void* t_pDelivering = nullptr;
// Set inside a delivery on a waiting caller's thread once its reply went up
// (HoldCollected): what it collected is held, not written, when it ends.
thread_local bool t_bHoldAsked = false;
// The clock reading of the delivery's pass, taken before its first frame went
// up: a frame collected while it hands frames up is stamped with it.
thread_local RTS_UI32 t_ulPassNow = 0;
// Whether the records held work for the task when the last delivery on this
// thread wrote what it collected (-1: no delivery ended since the receiver
// was taken), so the receiver's end need not walk them again.
thread_local int t_iWorkAfterPass = -1;

bool HoldsFrame(const Connection& c);

// True when a record holds work for the task: a frame or bytes not yet
// received, a rest to send, a connect or a close. Held frames are no work to
// wake the task for: they leave with the caller's next frame, or with the
// next cycle of the task (it parks kParkMs at most) or of a caller.
bool HasWork(const Connection& c)
{
    return c.ulState != kStateConnected || c.bReadable || (SendPending(c) && !c.bHeld) || HoldsFrame(c);
}

// Writes what the send area holds in one send: 0 done or nothing pending,
// ERR_OVERFLOW still pending, ERR_FAILED on an error (close flag set).
RTS_RESULT Flush(Connection& c)
{
    c.bHeld = false;
    if (!SendPending(c))
        return ERR_OK;
    RTS_RESULT res = ERR_OK;
    RTS_SIZE n = SysSockSend(c.hSocket, reinterpret_cast<const char*>(c.send + c.ulSendStart),
                             c.ulSendEnd - c.ulSendStart, SOCKET_MSG_DONTWAIT, &res);
    if (res == ERR_OK) {
        c.ulSendStart += (RTS_UI32)n;
        if (c.ulSendStart >= c.ulSendEnd)
            c.ulSendStart = c.ulSendEnd = 0;
        return SendPending(c) ? ERR_OVERFLOW : ERR_OK;
    }
    if (res == ERR_SOCK_NO_BUFFERS || res == ERR_SOCK_WOULD_BLOCK)
        return ERR_OVERFLOW;
    Log(LOG_DEBUG, ERR_FAILED, 15, "Failed to send data to <ipaddress>%s</ipaddress>, port <port>%d</port>", c.peer);
    c.ulState |= kFlagClose;
    return ERR_FAILED;
}

// True when a frame of this block fits behind what the send area holds;
// the rest of a partly written send moves to the front first.
bool SendRoom(Connection& c, const DataUnit& data)
{
    if (c.ulSendStart > 0 && SendPending(c)) {
        std::memmove(c.send, c.send + c.ulSendStart, c.ulSendEnd - c.ulSendStart);
        c.ulSendEnd -= c.ulSendStart;
        c.ulSendStart = 0;
    }
    return kSendArea - c.ulSendEnd >= data.ulCount + BLKDRVTCP_HEADER;
}

// Appends a frame; the caller made sure it fits (SendRoom).
void PutFrame(Connection& c, const DataUnit& data)
{
    RTS_UI8* p = c.send + c.ulSendEnd;
    StoreLe32(p, BLKDRVTCP_TAG);
    StoreLe32(p + 4, data.ulCount + BLKDRVTCP_HEADER);
    std::memcpy(p + BLKDRVTCP_HEADER, data.pData, data.ulCount);
    c.ulSendEnd += data.ulCount + BLKDRVTCP_HEADER;
}

void CloseSocket(Connection& c)
{
    if (c.hSocket != RTS_INVALID_HANDLE)
        SysSockClose(c.hSocket);
    c.hSocket = RTS_INVALID_HANDLE;
    c.ulState = kStateFree;
}

RTS_RESULT Connect(Driver& s, const BlkDrvAddress& peer, const DataUnit& data)
{
    SysSockAddress to{};
    to.sin_family = SOCKET_AF_INET;
    to.sin_port = SysSockHtons((RTS_UI16)PeerPort(peer));
    to.sin_addr = PeerIp(peer);
    if (s.peerAllowed != 0 && s.peerAllowed != to.sin_addr) {
        Log(LOG_DEBUG, ERR_OK, 32, "Connect to banned address <ipaddress>%s</ipaddress> port <port>%d</port> suppressed",
            peer);
        return ERR_FAILED;
    }
    Log(LOG_DEBUG, ERR_OK, 31, "Try to connect to address <ipaddress>%s</ipaddress>, port <port>%d</port>...", peer);
    RTS_RESULT res = ERR_OK;
    RTS_SOCKET_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &res);
    if (h == RTS_INVALID_HANDLE) {
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 11, "Failed to create a client socket");
        return ERR_FAILED;
    }
    RTS_I32 one = 1;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, &one, sizeof(one));
    SysSockAddress local{};
    local.sin_family = SOCKET_AF_INET;
    local.sin_addr = s.bindAddr;
    RTS_UI32 nonBlocking = 1;
    if (SysSockBind(h, &local, sizeof(local)) != ERR_OK || SysSockIoctl(h, SOCKET_FIONBIO, &nonBlocking) != ERR_OK) {
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 12, "Failed to config the client socket");
        SysSockClose(h);
        return ERR_FAILED;
    }
    if ((res = SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, &one, sizeof(one))) != ERR_OK)
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_WARNING, res, 7, "Could not set socket option KEEPALIVE");
    if ((res = SysSockSetOption(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, &one, sizeof(one))) != ERR_OK)
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_WARNING, res, 8, "Could not disable the nagle algorithm");
    res = SysSockConnect(h, &to, sizeof(to));
    if (res != ERR_OK && res != ERR_SOCK_WOULD_BLOCK) {
        Log(LOG_DEBUG, res, 13, "Connect call to address <ipaddress>%s</ipaddress>, port <port>%d</port> failed", peer);
        SysSockClose(h);
        return ERR_FAILED;
    }
    auto c = std::unique_ptr<Connection>(new (std::nothrow) Connection);
    if (c == nullptr) {
        SysSockClose(h);
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_NO_MEMORY, 10, "Could not allocate memory");
        return ERR_FAILED;
    }
    c->hSocket = h;
    c->peer = peer;
    PutFrame(*c, data);
    RTS_UI32 now = SysTimeGetMs();
    c->ulLastRecv = c->ulLastSend = now;
    rts::RtsLockGuard g(s.lock);
    if (res == ERR_SOCK_WOULD_BLOCK) {
        c->ulState = kStateConnecting;
        s.table.push_back(std::move(c));
        s.wait.Wake(); // the task watches the new socket from now on
        return ERR_SOCK_WOULD_BLOCK;
    }
    Log(LOG_DEBUG, ERR_OK, 18, "Connected to address <ipaddress>%s</ipaddress>, port <port>%d</port>", peer);
    c->ulState = kStateConnected;
    RTS_RESULT flush = Flush(*c);
    s.table.push_back(std::move(c));
    s.wait.Wake();
    return flush;
}

// True when `then` lies more than `limit` ms before `now`. The cycle reads
// the time before it takes the lock, so a frame that a sending thread put
// into the buffer in between is newer than `now`: that is no age at all.
bool Older(RTS_UI32 now, RTS_UI32 then, RTS_UI32 limit) { return SysTimeAgeMs(now, then) > limit; }

// The close check: at most one record is closed per cycle. Caller holds the lock.
void CloseCheckLocked(Driver& s, RTS_UI32 now)
{
    for (auto it = s.table.begin(); it != s.table.end(); ++it) {
        Connection& c = **it;
        if (c.ulState == kStateConnected && SendPending(c))
            Flush(c);
        bool closing = (c.ulState & kFlagClose) != 0;
        // A connect that never completes is given up after the inactivity
        // time-out, so the peer does not stay busy for the kernel's retries.
        bool due = closing || Older(now, c.ulLastSend, s.ulTimeoutMs) ||
                   (c.ulState == kStateConnected && Older(now, c.ulLastRecv, s.ulTimeoutMs));
        if (!due)
            continue;
        if (closing)
            Log(LOG_DEBUG, ERR_OK, 16, "Connection to <ipaddress>%s</ipaddress>, port <port>%d</port> closed", c.peer);
        else
            Log(LOG_DEBUG, ERR_OK, 17, "Connection to <ipaddress>%s</ipaddress>, port <port>%d</port> closed by timeout",
                c.peer);
        CloseSocket(c);
        s.table.erase(it);
        return;
    }
}

void CloseCheck(Driver& s, RTS_UI32 now)
{
    rts::RtsLockGuard g(s.lock);
    CloseCheckLocked(s, now);
}

// State of a non-blocking connect: 0 still pending, 1 connected, -1 failed.
// A failed connect shows in the except set (never as writable), so both
// are asked at once, without waiting.
int ConnectState(RTS_SOCKET_HANDLE hSocket)
{
    SysSockFdSet writeSet{}, exceptSet{};
    SysSockFdInit(hSocket, &writeSet);
    SysSockFdInit(hSocket, &exceptSet);
    SysSockTimeout now{0, 0};
    RTS_I32 ready = 0;
    RTS_RESULT res = SysSockSelect(SOCKET_FD_SETSIZE, nullptr, &writeSet, &exceptSet, &now, &ready);
    if (res == ERR_SOCK_TIMED_OUT)
        return 0;
    if (res != ERR_OK || exceptSet.fd_count != 0)
        return -1;
    return writeSet.fd_count != 0 ? 1 : 0;
}

// Caller holds the lock.
void ConnectCheckLocked(Driver& s, RTS_UI32 now)
{
    for (auto& p : s.table) {
        Connection& c = *p;
        if (c.ulState != kStateConnecting)
            continue;
        int st = ConnectState(c.hSocket);
        if (st < 0) {
            Log(LOG_DEBUG, ERR_FAILED, 14, "Connect to address <ipaddress>%s</ipaddress>, port <port>%d</port> failed",
                c.peer);
            c.ulState |= kFlagClose;
            return;
        }
        if (st == 0)
            continue;
        Log(LOG_DEBUG, ERR_OK, 18, "Connected to address <ipaddress>%s</ipaddress>, port <port>%d</port>", c.peer);
        c.ulState = kStateConnected;
        c.ulLastRecv = c.ulLastSend = now;
        Flush(c);
    }
}

void ConnectCheck(Driver& s, RTS_UI32 now)
{
    rts::RtsLockGuard g(s.lock);
    ConnectCheckLocked(s, now);
}

// Overwrites the first 6 bytes of the receiver field with the own address and
// of the sender field with the connection's peer, so a block always reaches
// the router as sent from the far end of this very connection.
RTS_RESULT CorrectAdresses(const Driver& s, RTS_UI8* pBlock, RTS_UI32 len, const Connection& c)
{
    PeerAddress receiver{}, sender{};
    RTS_UI32 headerLen = 0;
    if (RouterGetBlkAddresses(DataUnit{pBlock, len}, &receiver, &sender, &headerLen) != ERR_OK)
        return ERR_FAILED;
    if (receiver.nCount * 2 < 6 || sender.nCount * 2 < c.peer.nLength)
        return ERR_FAILED;
    auto* pRecv = reinterpret_cast<RTS_UI8*>(const_cast<RTS_UI16*>(receiver.pAddress));
    auto* pSend = reinterpret_cast<RTS_UI8*>(const_cast<RTS_UI16*>(sender.pAddress));
    BlkDrvAddress own{};
    own.nLength = 6;
    std::memcpy(own.address + 2, &s.ownAddr, 4);
    std::memcpy(pRecv, own.address, 6);
    std::memcpy(pSend, c.peer.address, 6);
    return ERR_OK;
}

// What lies at the front of the area: not yet a whole frame, a whole frame,
// or a header the stream cannot be followed past.
enum class Front { Partial, Whole, Bad };

Front FrontOf(const Connection& c, RTS_UI32* pTag, RTS_UI32* pLen)
{
    RTS_UI32 have = c.ulAreaEnd - c.ulAreaStart;
    if (have < BLKDRVTCP_HEADER)
        return Front::Partial;
    *pTag = LoadLe32(c.area + c.ulAreaStart);
    *pLen = LoadLe32(c.area + c.ulAreaStart + 4);
    if (*pTag != BLKDRVTCP_TAG || *pLen < BLKDRVTCP_HEADER + 1 || *pLen > kFrameMax)
        return Front::Bad;
    return have >= *pLen ? Front::Whole : Front::Partial;
}

// The length of the frame at the front of the area when it is complete, else
// 0. A header is checked as soon as its 8 bytes are in; a bad one sets the
// close flag, as the stream cannot be followed past it.
RTS_UI32 BufferedFrame(Connection& c)
{
    RTS_UI32 tag = 0, len = 0;
    switch (FrontOf(c, &tag, &len)) {
    case Front::Whole:
        return len;
    case Front::Partial:
        return 0;
    case Front::Bad:
        break;
    }
    if (tag != BLKDRVTCP_TAG)
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_FAILED, 21,
               "Check of MagicTag failed, received tag: <tag>0x%08lX</tag>, synchronization lost", (unsigned long)tag);
    else
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_FAILED, 24,
               "Invalid receive message length: <length>%ld</length>", (long)len);
    c.ulState |= kFlagClose;
    return 0;
}

// True when the pass has work in the area without a receive: a whole frame,
// or a header to refuse, at its front (a pass that stopped at its limit has
// not looked at it yet).
bool HoldsFrame(const Connection& c)
{
    RTS_UI32 tag = 0, len = 0;
    return FrontOf(c, &tag, &len) != Front::Partial;
}

// Moves a partial frame left in the area to its front, to make room for one
// receive behind it (only a partial frame is left when a receive is due).
void Compact(Connection& c)
{
    if (c.ulAreaStart == 0)
        return;
    const RTS_UI32 have = c.ulAreaEnd - c.ulAreaStart;
    std::memmove(c.area, c.area + c.ulAreaStart, have);
    c.ulAreaStart = 0;
    c.ulAreaEnd = have;
}

// Takes the outcome of one receive of up to `room` bytes behind the area's
// end: true when bytes came. An error or the peer's end sets the close flag
// and logs the cause. Caller holds the lock.
bool Received(Connection& c, RTS_SIZE n, RTS_RESULT res, RTS_UI32 room)
{
    if (res == ERR_OK && n > 0) {
        c.ulAreaEnd += (RTS_UI32)n;
        // A short receive emptied the socket; what arrives later shows in the next select.
        c.bReadable = n == room;
        return true;
    }
    c.bReadable = false;
    if (res == ERR_SOCK_WOULD_BLOCK)
        return false;
    c.ulState |= kFlagClose;
    if (n == 0 && res == ERR_SOCK_CONNECTION_RESET)
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_SOCK_CONNECTION_RESET, 33, "Connection closed by peer");
    else if (c.ulAreaEnd < BLKDRVTCP_HEADER)
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_DEBUG, res, 35,
               "Receive of header failed, <expected length>%d</expected length>, <length>%d</length>, "
               "<result>%d</result>",
               (int)room, (int)n, (int)res);
    else
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_DEBUG, res, 20,
               "Receive failed, <expected length>%d</expected length>, <length>%d</length>, <result>%d</result>",
               (int)room, (int)n, (int)res);
    return false;
}

// One receive step of one record: the length of the complete frame at the
// front of its area, or 0. A frame already buffered is taken without a
// receive; otherwise one receive takes as much as the area holds.
RTS_UI32 ReceiveStep(Connection& c)
{
    RTS_UI32 len = BufferedFrame(c);
    if (len != 0 || c.ulState != kStateConnected || !c.bReadable)
        return len;
    Compact(c);
    const RTS_UI32 room = BLKDRVTCP_RECV_AREA - c.ulAreaEnd;
    RTS_RESULT res = ERR_OK;
    RTS_SIZE n = SysSockRecv(c.hSocket, reinterpret_cast<char*>(c.area + c.ulAreaEnd), room, SOCKET_MSG_DONTWAIT, &res);
    return Received(c, n, res, room) ? BufferedFrame(c) : 0;
}

// Writes what the delivery collected, one send per connection; a rest that
// would block goes out when the socket takes it (the next wait asks for it).
// With bHold what was collected stays held for the next frame instead.
// Notes in t_iWorkAfterPass whether work is left behind (HasWork).
void FlushCorked(Driver& s, bool bHold)
{
    bool work = false;
    rts::RtsLockGuard g(s.lock);
    for (auto& p : s.table) {
        if (p->bCorked && p->ulState == kStateConnected) {
            if (bHold && p->ulSendStart == 0)
                p->bHeld = true;
            else
                Flush(*p);
        }
        p->bCorked = false;
        work = work || HasWork(*p);
    }
    t_iWorkAfterPass = work ? 1 : 0;
}

// The calling thread delivers for the driver while this lives; at its end
// what the delivery collected is written, however the delivery left.
class Delivery {
  public:
    Delivery(Driver& s, bool bHere) : m_s(s), m_outer(t_pDelivering), m_bHere(bHere)
    {
        t_pDelivering = &s;
        t_bHoldAsked = false;
    }
    ~Delivery()
    {
        t_pDelivering = m_outer;
        const bool hold = m_bHere && t_bHoldAsked;
        t_bHoldAsked = false;
        FlushCorked(m_s, hold);
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

  private:
    Driver& m_s;
    const void* m_outer;
    bool m_bHere;
};

// The outcome of a receive made in place of a wait, taken in by the pass
// under its first hold of the lock.
struct Got {
    Connection* pConn;
    RTS_SIZE n;
    RTS_RESULT res;
    RTS_UI32 room;
};

// Which wait a pass takes its readiness from, and each record's entry in it.
struct WaitOf {
    const rts::SysSockWait* pWait; // null: no wait, only what the areas hold
    RTS_I32 Connection::*pEntry;   // null: each record's readiness is set already
    const Got* pGot = nullptr;     // a receive made in place of the wait
    // The cycle's clock reading, taken before its wait (kHereWaitMs at most,
    // nothing to the inactivity time-out); null: the pass reads the clock.
    const RTS_UI32* pNow = nullptr;
};

RTS_RESULT ReceiveFrames(Driver& s, WaitOf waited);

// The receive pass: ERR_FAILED no frame handed up, ERR_OK for 1 to 49
// frames, ERR_REQUEST_PENDING for 50. With a wait the sockets it found
// readable are received from; without, only what the areas hold goes up.
// Frames left in an area when the pass stops at 50 go up in the next pass.
// What the router sends back on this thread meanwhile leaves when it ends.
// Only the receiver runs it.
RTS_RESULT ReceivePass(Driver& s, WaitOf waited, bool bHere)
{
    Delivery delivery(s, bHere);
    return ReceiveFrames(s, waited);
}

RTS_RESULT ReceiveFrames(Driver& s, WaitOf waited)
{
    int frames = 0;
    bool firstWalk = waited.pEntry != nullptr; // without an entry the readiness is set already
    RTS_UI32 now = waited.pNow != nullptr ? *waited.pNow : 0;
    bool haveNow = waited.pNow != nullptr;
    const Got* pGot = waited.pGot;
    for (;;) {
        Connection* pDone = nullptr;
        DataUnit block{};
        bool ok = false;
        // Whether a record may still give a frame once this one went up: only
        // the receiver (this thread) fills the areas and sets their readiness,
        // so what it sees here holds after the hand-up.
        bool more = false;
        {
            rts::RtsLockGuard g(s.lock);
            if (pGot != nullptr) {
                Received(*pGot->pConn, pGot->n, pGot->res, pGot->room);
                pGot = nullptr;
            }
            if (firstWalk) {
                for (auto& p : s.table) {
                    const RTS_I32 entry = (*p).*waited.pEntry;
                    p->bReadable = waited.pWait != nullptr && entry >= 0 &&
                                   (waited.pWait->Ready((RTS_UI32)entry) & (SYSSOCK_WAIT_READ | SYSSOCK_WAIT_ERROR)) != 0;
                }
            }
            for (auto& p : s.table) {
                Connection& c = *p;
                if (c.ulState != kStateConnected)
                    continue;
                RTS_UI32 len = ReceiveStep(c);
                if (len == 0)
                    continue;
                block = DataUnit{c.area + c.ulAreaStart + BLKDRVTCP_HEADER, len - BLKDRVTCP_HEADER};
                c.ulAreaStart += len;
                if (c.ulAreaStart == c.ulAreaEnd)
                    c.ulAreaStart = c.ulAreaEnd = 0; // the next receive starts at the front
                if (!haveNow) {
                    now = SysTimeGetMs(); // one clock read a pass is close enough for the inactivity time-out
                    haveNow = true;
                }
                c.ulLastRecv = now;
                RTS_RESULT res = CorrectAdresses(s, block.pData, block.ulCount, c);
                if (res != ERR_OK) {
                    c.ulState |= kFlagClose;
                    LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_FAILED, 36,
                           "Receive failed in CorrectAdresses(), <result>%d</result>", (int)res);
                } else {
                    c.bReceived = 1;
                    ok = true;
                }
                pDone = &c;
                break;
            }
            if (pDone != nullptr)
                for (auto& p : s.table)
                    more = more || (p->ulState == kStateConnected && (p->bReadable || HoldsFrame(*p)));
        }
        firstWalk = false;
        if (pDone == nullptr)
            break;
        ++frames;
        // Only the receiver frees records and writes receive areas, and the
        // next receive into this one comes after the router returns, so the
        // block is read here without the lock (the router may send from it).
        t_ulPassNow = now;
        if (ok)
            RouterHandleData(s.hInterface.load(), pDone->peer, block, 0);
        if (frames >= kMaxFramesPerPass)
            return ERR_REQUEST_PENDING;
        if (!more)
            break;
    }
    return frames == 0 ? ERR_FAILED : ERR_OK;
}

void OwnAddressFromHost(Driver& s)
{
    char host[128] = {0};
    SysSockHostent he{};
    if (SysSockGetHostName(host, sizeof(host)) != ERR_OK || SysSockGetHostByName(host, &he) != ERR_OK ||
        he.h_addr_list == nullptr) {
        s.ownAddr = kLoopbackNet;
        return;
    }
    for (char** p = he.h_addr_list; *p != nullptr; ++p) {
        auto* b = reinterpret_cast<const RTS_UI8*>(*p);
        if (b[0] != 127 && b[0] != 144) {
            std::memcpy(&s.ownAddr, b, 4);
            return;
        }
    }
    for (char** p = he.h_addr_list; *p != nullptr; ++p) {
        SysSockInAddr a;
        std::memcpy(&a, *p, 4);
        if (a == kLoopbackNet)
            continue;
        s.ownAddr = a != 0 ? a : kLoopbackNet;
        return;
    }
    s.ownAddr = kLoopbackNet;
}

// Reads a dotted address setting: 1 valid, 0 absent, -1 invalid.
int ReadAddress(const char* key, SysSockInAddr* pAddr, char* text, RTS_I32 size)
{
    text[0] = 0;
    if (SettgGetStringValue(kSection, key, text, &size, "", 0) != ERR_OK || text[0] == 0)
        return 0;
    return SysSockInetAddr(text, pAddr) == ERR_OK && *pAddr != SOCKET_INADDR_NONE ? 1 : -1;
}

// LocalAddress (bLocal) or PeerAddress: logged when set, 0 (any) when invalid.
void ReadLimit(bool bLocal, SysSockInAddr* pAddr)
{
    char text[64];
    int r = ReadAddress(bLocal ? "LocalAddress" : "PeerAddress", pAddr, text, sizeof(text));
    if (r < 0)
        *pAddr = 0;
    if (r > 0 && bLocal)
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 29,
               "Local ip address of the only used network adapter: <ipaddress>%s</ipaddress>", text);
    else if (r > 0)
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 30,
               "Only allowed peer ip address: <ipaddress>%s</ipaddress>", text);
    else if (r < 0 && bLocal)
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 25,
               "Invalid local ip address <ipaddress>%s</ipaddress> configured", text);
    else if (r < 0)
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 26,
               "Invalid peer ip address <ipaddress>%s</ipaddress> configured", text);
}

// The inactivity time-out in seconds: a value the driver cannot keep (0 would
// close every connection at once, a negative one never) is replaced by the
// default and logged.
RTS_UI32 ReadTimeoutMs()
{
    RTS_I32 v = kDefaultTimeoutSeconds;
    SettgGetIntValue(kSection, "InactivityTimeout", &v, kDefaultTimeoutSeconds, 0);
    if (v < 1 || v > kMaxTimeoutSeconds) {
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_WARNING, ERR_PARAMETER, 3,
               "Invalid inactivity timeout <timeout>%ld</timeout> s configured, using %ld s", (long)v,
               (long)kDefaultTimeoutSeconds);
        v = kDefaultTimeoutSeconds;
    }
    return (RTS_UI32)v * 1000;
}

RTS_RESULT Startup()
{
    if (DriverState() != nullptr)
        return ERR_FAILED;
    RTS_I32 v = 0;
    SettgGetIntValue(kSection, "MaxServerConnections", &v, 1, 0); // read; the driver never listens
    auto pDriver = std::make_shared<Driver>();
    Driver& s = *pDriver;
    if (!s.wait.Valid())
        return ERR_NO_MEMORY;
    SettgGetIntValue(kSection, "EnableClient", &v, 1, 0);
    s.bClient = v != 0;
    s.ulTimeoutMs = ReadTimeoutMs();
    SettgGetIntValue(kSection, "LocalAccessOnly", &v, 0, 0);
    s.bindAddr = 0;
    s.peerAllowed = 0;
    char text[64];
    if (v != 0) {
        s.bindAddr = s.peerAllowed = kLoopbackNet;
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 29,
               "Local ip address of the only used network adapter: <ipaddress>127.0.0.1</ipaddress>");
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 30,
               "Only allowed peer ip address: <ipaddress>127.0.0.1</ipaddress>");
    } else {
        ReadLimit(true, &s.bindAddr);
        ReadLimit(false, &s.peerAllowed);
    }
    SysSockInAddr ip = 0;
    int r = ReadAddress("ipaddress", &ip, text, sizeof(text));
    if (r < 0)
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 2,
               "Invalid ip address <ipaddress>%s</ipaddress> configured", text);
    if (r > 0)
        s.ownAddr = ip;
    else if (s.bindAddr != 0)
        s.ownAddr = s.bindAddr;
    else
        OwnAddressFromHost(s);
    Dotted own(s.ownAddr);
    LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 6, "Local network address: <ipaddress>%s</ipaddress>",
           own.text);
    RTS_I32 size = sizeof(text);
    if (SettgGetStringValue(kSection, "Name", text, &size, "BlkDrvTcp", 0) != ERR_OK)
        std::strcpy(text, "BlkDrvTcp");
    std::memset(s.szName, 0, sizeof(s.szName));
    std::memcpy(s.szName, text, std::min<size_t>(std::strlen(text), ROUTER_MAX_NAME - 1));
    if (!s.bClient)
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 28, "Client is disabled");
    LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 27, "Server is disabled");
    // In place before the router can call the send callback.
    DriverState() = pDriver;
    if (!s.bClient)
        return ERR_OK;
    NetworkInterfaceDesc d{};
    d.pfBlkDrvSend = RTS_NOTHROW_FN(BlkDrvSend);
    d.hBlkDrv = BLKDRVTCP_INSTANCE;
    d.ulMaxBlockSize = BLKDRVTCP_MAX_BLOCK;
    d.ulAddressSize = 48;
    d.addrOwn.nLength = 6;
    std::memcpy(d.addrOwn.address + 2, &s.ownAddr, 4);
    std::memcpy(d.szName, s.szName, sizeof(d.szName));
    d.usType = BLKDRV_TYPE_TCP;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (RouterRegisterNetworkInterface2(&d, &h) != ERR_OK) {
        LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 5, "Failed to register block driver instance");
        h = RTS_INVALID_HANDLE;
    }
    s.hInterface.store(h);
    return ERR_OK;
}

Driver::~Driver()
{
    for (auto& c : table)
        CloseSocket(*c);
}

// CH_EXIT3. Once the interface is unregistered no send comes; the records and
// sockets go with the last reference, which a task that did not stop in time
// still holds until it ends.
void Shutdown()
{
    Module& m = ModuleState();
    m.task.Stop(kStopWaitMs);
    DriverRef d = std::move(m.driver);
    if (d == nullptr)
        return;
    RTS_HANDLE h = d->hInterface.exchange(RTS_INVALID_HANDLE);
    if (h != RTS_INVALID_HANDLE)
        RouterUnregisterNetworkInterface(h);
}

void TaskCycle(Driver& s, RTS_UI32 ulWaitMs);

RTS_RESULT StartTask()
{
    Module& m = ModuleState();
    DriverRef d = m.driver;
    if (d == nullptr || m.task.Running())
        return ERR_OK;
    rts::RtsTaskConfig cfg;
    cfg.pszName = "BlkDrvTcp";
    cfg.cmpId = CMPID_CmpBlkDrvTcp;
    cfg.ulExceptionInfoId = 1;
    return m.task.Start(
        cfg,
        [d] {
            TaskCycle(*d, kTaskWaitMs);
            return true;
        },
        [d] { d->wait.Wake(); });
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT3:
        return Startup();
    case CH_INIT_COMM:
        StartTask();
        return ERR_OK;
    case CH_EXIT_COMM:
        ModuleState().task.Stop(kStopWaitMs);
        return ERR_OK;
    case CH_EXIT3:
        Shutdown();
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace

RTS_RESULT BlkDrvSend(RTS_UINTPTR hBlkDrv, BlkDrvAddress addr, DataUnit data)
{
    if (hBlkDrv != BLKDRVTCP_INSTANCE || (addr.nLength != 0 && addr.nLength != 6))
        return ERR_PARAMETER;
    bool broadcast = true;
    for (RTS_UI32 i = 0; i < addr.nLength; ++i)
        broadcast = broadcast && addr.address[i] == 0xFF;
    if (broadcast) // also the empty address: TCP has no broadcast
        return ERR_OK;
    if (data.pData == nullptr || data.ulCount == 0 || data.ulCount > BLKDRVTCP_MAX_BLOCK)
        return ERR_PARAMETER;
    Driver* pDriver = DriverState().get();
    if (pDriver == nullptr)
        return ERR_FAILED;
    Driver& s = *pDriver;
    {
        rts::RtsLockGuard g(s.lock);
        for (auto& p : s.table) {
            Connection& c = *p;
            if ((c.ulState != kStateConnected && c.ulState != kStateConnecting) || !SameAddress(c.peer, addr))
                continue;
            if (c.ulState == kStateConnecting)
                return ERR_OVERFLOW;
            // Inside a delivery on this thread the frame joins the ones
            // collected so far; the area is written when it is full and at
            // the end of the delivery. Anywhere else a frame goes out at
            // once, behind nothing: a rest that did not go out makes it wait.
            const bool corked = t_pDelivering == &s;
            // Held frames wait for this one, to leave with it.
            const bool joins = c.bHeld && SendRoom(c, data);
            if (!joins && (!corked || !SendRoom(c, data))) {
                RTS_RESULT res = Flush(c);
                if (SendPending(c) && (!corked || !SendRoom(c, data)))
                    return res == ERR_FAILED ? ERR_FAILED : ERR_OVERFLOW;
            }
            SendRoom(c, data);
            PutFrame(c, data);
            // A frame collected while frames go up on this thread takes the
            // clock reading of their pass.
            c.ulLastSend = corked ? t_ulPassNow : SysTimeGetMs();
            if (corked) {
                c.bCorked = true;
                return ERR_OK;
            }
            // The frame is ours now: a rest that would block goes out on the
            // task, so the caller must not offer it again.
            RTS_RESULT res = Flush(c);
            if (SendPending(c))
                s.wait.Wake();
            return res == ERR_FAILED ? ERR_FAILED : ERR_OK;
        }
    }
    if (!s.bClient)
        return ERR_FAILED;
    RTS_RESULT res = Connect(s, addr, data);
    return res == ERR_OK || res == ERR_SOCK_WOULD_BLOCK || res == ERR_OVERFLOW ? ERR_OK : ERR_FAILED;
}

namespace {

bool TakeReceiver(Driver& s)
{
    bool expected = false;
    return s.bReceiving.compare_exchange_strong(expected, true);
}

// True when a record holds work for the task (HasWork).
bool WorkLeft(Driver& s)
{
    rts::RtsLockGuard g(s.lock);
    for (auto& p : s.table)
        if (HasWork(*p))
            return true;
    return false;
}

// Holds the receiver from a successful take to its end. A waiting caller that
// lets go wakes a parked task when it leaves work behind. The task sets its
// parked flag before it reads the receiver, a caller clears the receiver
// before it reads the flag: one of the two sees the other.
class ReceiverHold {
  public:
    ReceiverHold(Driver& s, bool bTask) : m_s(s), m_bTask(bTask) { t_iWorkAfterPass = -1; }
    ~ReceiverHold()
    {
        // A cycle that ended with a delivery found out what is left when it
        // wrote what it collected: nothing of the records changed on this
        // thread since.
        const int known = t_iWorkAfterPass;
        t_iWorkAfterPass = -1;
        const bool wake = !m_bTask && (known >= 0 ? known != 0 : WorkLeft(m_s));
        m_s.bReceiving.store(false);
        if (wake && m_s.bTaskParked.load())
            m_s.wait.Wake();
    }
    ReceiverHold(const ReceiverHold&) = delete;
    ReceiverHold& operator=(const ReceiverHold&) = delete;

  private:
    Driver& m_s;
    bool m_bTask;
};

// The task while a caller receives: it waits on its wake-up alone, so what
// arrives wakes the caller only.
void Park(Driver& s, RTS_UI32 ulWaitMs)
{
    s.bTaskParked.store(true);
    if (s.bReceiving.load()) {
        s.wait.Clear();
        s.wait.Wait(std::min(ulWaitMs, kParkMs));
    }
    s.bTaskParked.store(false);
}

// The wait a cycle sleeps in (the task's, or a waiting caller's own) and
// each record's entry in it.
struct CycleOn {
    rts::SysSockWait& w;
    RTS_I32 Connection::*pEntry;
    bool bTask;
};

// Puts every socket into the cycle's wait; true when a whole frame already
// waits in an area, so the cycle must not wait.
bool Watch(Driver& s, const CycleOn& on)
{
    bool buffered = false;
    on.w.Clear();
    rts::RtsLockGuard g(s.lock);
    for (auto& p : s.table) {
        Connection& c = *p;
        RTS_UI32 events = 0;
        if (c.ulState == kStateConnected)
            events |= SYSSOCK_WAIT_READ;
        // Wake when a connect completes or a partly sent frame can go on.
        if (c.ulState == kStateConnecting || (c.ulState == kStateConnected && SendPending(c)))
            events |= SYSSOCK_WAIT_WRITE;
        c.*on.pEntry = events != 0 ? (RTS_I32)on.w.Add(c.hSocket, events) : -1;
        buffered = buffered || (c.ulState == kStateConnected && HoldsFrame(c));
    }
    return buffered;
}

// The checks of a cycle on a waiting caller's thread, under one lock: the
// close check and the connect check, then the record to receive from in place
// of a wait, if there is one: the only record, connected, with nothing to
// send and no whole frame in its area (its partial frame moved to the front).
Connection* CallerChecks(Driver& s, RTS_UI32 now)
{
    rts::RtsLockGuard g(s.lock);
    CloseCheckLocked(s, now);
    ConnectCheckLocked(s, now);
    if (s.table.size() != 1)
        return nullptr;
    Connection& c = *s.table.front();
    if (c.ulState != kStateConnected || SendPending(c) || HoldsFrame(c))
        return nullptr;
    Compact(c);
    return &c;
}

// The wait of a caller's cycle on its only connection: one receive that
// blocks for ulWaitMs at most (0: does not block) takes what comes, so the
// reply costs no poll before its receive. The lock is not held while it
// blocks: only the receiver writes the area behind its end, and frees
// records; the pass takes the outcome in (pGot) under its first hold.
// False when the socket cannot be set to block with that bound: the cycle
// waits the usual way.
bool ReceiveInPlaceOfWait(Connection& c, RTS_UI32 ulWaitMs, Got* pGot)
{
    if (ulWaitMs != 0 && c.ulRecvWaitMs != ulWaitMs) {
        // The bound first: a socket that blocks without one could hold the caller.
        RTS_UI32 blocking = 0;
        if (SysSockSetOption(c.hSocket, SOCKET_SOL, SOCKET_SO_RCVTIMEO, &ulWaitMs, sizeof(ulWaitMs)) != ERR_OK ||
            (c.ulRecvWaitMs == 0 && SysSockIoctl(c.hSocket, SOCKET_FIONBIO, &blocking) != ERR_OK))
            return false;
        c.ulRecvWaitMs = ulWaitMs;
    }
    const RTS_UI32 room = BLKDRVTCP_RECV_AREA - c.ulAreaEnd;
    RTS_RESULT res = ERR_OK;
    RTS_SIZE n = SysSockRecv(c.hSocket, reinterpret_cast<char*>(c.area + c.ulAreaEnd), room,
                             ulWaitMs == 0 ? SOCKET_MSG_DONTWAIT : 0, &res);
    *pGot = Got{&c, n, res, room};
    return true;
}

// One cycle: close check, connect check, a wait of at most ulWaitMs for
// readiness, the receive pass. The close check and the pass run as the
// receiver: a waiting caller holds it through its whole cycle, the task takes
// it for each of the two and lets it go while it sleeps (a task that cannot
// take it parks).
void Cycle(Driver& s, const CycleOn& on, RTS_UI32 ulWaitMs)
{
    if (on.bTask) {
        if (!TakeReceiver(s)) {
            Park(s, ulWaitMs);
            return;
        }
        ReceiverHold hold(s, true);
        CloseCheck(s, SysTimeGetMs());
    }
    // A caller's cycle reads the clock once, before its wait.
    const RTS_UI32 now = on.bTask ? 0 : SysTimeGetMs();
    if (!on.bTask) {
        Connection* sole = CallerChecks(s, now);
        Got got{};
        if (sole != nullptr && ReceiveInPlaceOfWait(*sole, ulWaitMs, &got)) {
            ReceivePass(s, WaitOf{nullptr, nullptr, &got, &now}, true);
            return;
        }
    }
    if (on.bTask)
        ConnectCheck(s, SysTimeGetMs());
    const bool buffered = Watch(s, on);
    RTS_RESULT res = on.w.Wait(buffered ? 0 : ulWaitMs);
    if (res != ERR_OK && res != ERR_SOCK_TIMED_OUT) {
        if (s.nSelectFailures.fetch_add(1) < 5)
            LogAdd(nullptr, CMPID_CmpBlkDrvTcp, LOG_WARNING, res, 23,
                   "CAL_SysSockSelect failed, this may decrease the communication performance");
        if (on.bTask)
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 20);
        return;
    }
    if (res == ERR_SOCK_TIMED_OUT && !buffered)
        return;
    // After a time-out only what the areas hold goes up: nothing new to receive.
    WaitOf waited{res == ERR_OK ? &on.w : nullptr, on.pEntry};
    if (!on.bTask) {
        waited.pNow = &now;
        ReceivePass(s, waited, true);
        return;
    }
    if (!TakeReceiver(s))
        return; // a waiting caller receives what came; the next cycle parks
    ReceiverHold hold(s, true);
    ReceivePass(s, waited, false);
}

void TaskCycle(Driver& s, RTS_UI32 ulWaitMs) { Cycle(s, CycleOn{s.wait, &Connection::iWait, true}, ulWaitMs); }

} // namespace

void CycleStep(RTS_UI32 ulWaitMs)
{
    DriverRef d = DriverState();
    if (d != nullptr)
        TaskCycle(*d, ulWaitMs);
}

RTS_RESULT ReceiveHere(RTS_UI32 ulWaitMs)
{
    DriverRef d = DriverState();
    if (d == nullptr)
        return ERR_NOT_INITIALIZED;
    if (!TakeReceiver(*d))
        return ERR_IN_USE;
    ReceiverHold hold(*d, false);
    // A task that still watches the sockets is sent to park, so the reply
    // does not wake it too.
    if (!d->bTaskParked.load())
        d->wait.Wake();
    // Each thread keeps its wait, and the memory of its list, from call to call.
    thread_local rts::SysSockWait t_wait;
    Cycle(*d, CycleOn{t_wait, &Connection::iWaitHere, false}, std::min(ulWaitMs, kHereWaitMs));
    return ERR_OK;
}

void HoldCollected() { t_bHoldAsked = t_pDelivering != nullptr; }

RTS_HANDLE InterfaceHandle()
{
    Driver* d = DriverState().get();
    return d != nullptr ? d->hInterface.load() : RTS_INVALID_HANDLE;
}

RTS_UI32 ConnectionCount()
{
    Driver* d = DriverState().get();
    if (d == nullptr)
        return 0;
    rts::RtsLockGuard g(d->lock);
    return (RTS_UI32)d->table.size();
}

} // namespace rts::blkdrvtcp

// The driver exports no function.
#define CMPBLKDRVTCP_EXPORTS(BOTH, LC, OWN, C)
CMP_EXPORT_TABLES(CmpBlkDrvTcp, CMPBLKDRVTCP_EXPORTS)

CMP_ENTRY(CmpBlkDrvTcp, {.pfHook = rts::blkdrvtcp::Hook})
