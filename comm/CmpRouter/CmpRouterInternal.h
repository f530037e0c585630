// The router's module state and what its files share. Not for other components.
// Lock order: the router lock is taken after any lock of a layer above and
// never held while calling the channel manager or the name service; the
// memory pool's own lock nests inside it.
#pragma once

#include <atomic>

#include "comm/CmpRouter/CmpRouterItf.h"
#include "os/SysSem/RtsLock.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"

namespace rts::router {

// ---- limits -------------------------------------------------------------------------------
constexpr RTS_UI32 MAX_ROUTERS = 16;           // router instances
constexpr RTS_UI32 MAX_SUBNETS = 15;           // subnets of one instance
constexpr RTS_UI32 QUEUE_PER_INTERFACE = 3;    // queued packets of one interface
constexpr RTS_UI32 QUEUE_POOL_BLOCKS = 5;      // queued packets of the whole router
constexpr RTS_UI32 QUEUE_MAX_AGE_MS = 3001;    // a queued packet is dropped at this age
constexpr RTS_UI32 LOOP_ENTRIES = 20;          // broadcast ids remembered
constexpr RTS_UI32 LOOP_MAX_AGE_MS = 10000;    // a remembered id expires at this age
constexpr RTS_UI32 ADDRESS_ROUND_MS = 1000;    // least time between address rounds
constexpr RTS_UI32 DEFAULT_UPDATE_MS = 60000;  // update interval of serial and shared-memory networks
constexpr RTS_UI32 NOTIFICATION_SIZE = 42;     // bytes of an address notification
constexpr RTS_UI32 MAIN_NET = 0xFFFF;          // subnet part of a main network's handle
constexpr int PARALLEL_NIBBLE_BITS = 12;       // first-word bits that leave room for a nibble

// One queued packet: one block of the router's packet pool.
struct QueuedPacket {
    BlkDrvAddress addrReceiver;
    RTS_UI32 ulTime;
    RTS_UI32 ulLength;
    RTS_UI8 data[ROUTER_MAX_PACKET];
};
static_assert(sizeof(QueuedPacket) == 532, "queued packets are 532-byte blocks");
// The lower-case address getters hand out a 36-byte record; a queued packet
// keeps the 12-byte receiver record.
static_assert(sizeof(NodeAddress) == 36, "node address record");
static_assert(sizeof(BlkDrvAddress) == 12, "block-driver address record");

// One main network or subnet slot.
struct Interface {
    NetworkInterfaceDesc desc;     // copied at registration
    RTS_UI32 nWords;               // address words W of this network
    RTS_I32 nOffset;               // byte offset of the network address in those words
    RTS_UI8 byMask;                // nibble mask of the first network-address byte
    RTS_UI8 subnetByte[4];         // subnet index << 4, then 0
    RTS_UI32 ulLastUpdate;         // time of the last address update
    RTS_UI32 ulUpdateInterval;     // ms, 0 = no updates
    bool bUpdateDue;               // an update is due whatever the time
    RTS_UI32 nQueued;
    QueuedPacket* queue[QUEUE_PER_INTERFACE]; // oldest first
    bool bInUse;
    bool bEverUsed;                // has carried an interface once
    RTS_UI32 ulHandle;             // router index << 16 | subnet index (MAIN_NET)
    char szConfigName[ROUTER_MAX_NAME]; // the setting that assigns an interface here
    RTS_UI32 ulUnregistered;       // time of the last unregistration
    RTS_I32 iConfigInterval;       // ms, -1 when not configured
};

// What every packet's routing reads comes first, next to the main network,
// so a packet touches few cache lines; the subnets follow.
struct Router {
    Interface main;
    NodeAddress own;
    BlkDrvAddress parentBlk;       // length 0 without parent
    RTS_UI32 nSubnets;
    RTS_UI32 ulIndex;
    NodeAddress parent;
    RTS_UI8 bySpareBits;           // from the parent's notification
    bool bConfigured;
    char szName[ROUTER_MAX_NAME];
    Interface subnets[MAX_SUBNETS];
};

struct LoopEntry {
    RTS_UI16 usId;
    RTS_UI32 ulTime;
    bool bUsed;
};

// What every packet reads (the lock, the instances, the local services)
// shares the first cache line; the packet pool's area comes last.
struct alignas(64) ModuleState {
    std::atomic<bool> bInitialized{false};
    // The router lock: routing, the interfaces, the queues and the loop table.
    rts::RtsLock lock{RTS_RANK_COMM, "CmpRouter"};
    Router* pRouters = nullptr;
    // Local services, found by name when first needed.
    std::atomic<PFROUTERHANDLEDATA> pfChannelMgr{nullptr};
    std::atomic<PFROUTERHANDLEDATA> pfNameService{nullptr};
    RTS_UI32 nRouters = 0;        // instances
    RTS_UI32 nConfigured = 0;     // configured instances
    RTS_UI32 ulParallelOffset = 0;
    RTS_I32 iLoopDetection = 1;
    RTS_I32 iParallelRouting = 2;
    LoopEntry loop[LOOP_ENTRIES];
    RTS_UI32 ulBroadcasts = 0;    // this node's broadcasts: the low bits of their loop-detection ids
    RTS_UI32 ulLastRound = 0;
    bool bRoundDue = true;
    bool bTasksStarted = false;   // addresses are logged from now on
    RTS_HANDLE hPool = RTS_INVALID_HANDLE;
    alignas(8) unsigned char poolArea[2880]; // QUEUE_POOL_BLOCKS queued packets and their headers
};

static_assert(MEMPOOL_STATIC_SIZE(QUEUE_POOL_BLOCKS, sizeof(QueuedPacket)) <= 2880 &&
                  MEMPOOL_STATIC_SIZE(QUEUE_POOL_BLOCKS + 1, sizeof(QueuedPacket)) > 2880,
              "the packet pool's area holds exactly QUEUE_POOL_BLOCKS packets");

ModuleState& RouterState();

// Takes the router lock for a scope, counting this thread's holds for LockRelease.
struct Lock {
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // Ends this scope's hold before the scope does; an outer hold of this
    // thread stays, as the outer caller's state needs it.
    void End();
    bool m_held = true;
};
// Gives the router lock up for a scope when this thread holds it once (a call
// to a service above); a nested hold stays, as the caller's state needs it.
struct LockRelease {
    LockRelease();
    ~LockRelease();
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;
    bool m_released;
};

// Handle checks, one per kind, so a handle table can take their place.
Router* RouterFromHandle(RTS_HANDLE hRouter, bool bNullIsRouter0);
Interface* InterfaceFromHandle(RTS_HANDLE hInterface, Router** ppRouter);
inline RTS_HANDLE HandleOf(RTS_UI32 ulHandle) { return (RTS_HANDLE)(RTS_UINTPTR)ulHandle; }
inline RTS_HANDLE RouterHandle(const Router& r) { return HandleOf(r.main.ulHandle); }

// ---- packets (CmpRouterPacket.cpp) --------------------------------------------------------
struct Header {
    RTS_UI32 ulFixedWords;
    RTS_UI32 ulLength;     // header length, padding included
    RTS_UI32 nHop;         // bits 3-7 of byte 1
    bool bRelative;
    RTS_I32 iOffset;       // relative offset (sign-extended)
    RTS_UI8 byService;
    RTS_UI32 nReceiver;
    RTS_UI32 nSender;
    RTS_UI32 ulReceiverPos; // byte position of the receiver words
    RTS_UI32 ulSenderPos;
};
// false when the bytes are no router packet.
bool ParseHeader(const RTS_UI8* p, RTS_UI32 len, Header* pH);
RTS_UI32 HeaderLength(RTS_UI32 fixedWords, RTS_UI32 words);
// The checks every received packet and every packet handed to an interface
// pass; the second form hands out the header it parsed.
bool CheckPacket(const RTS_UI8* p, RTS_UI32 len);
bool CheckPacket(const RTS_UI8* p, RTS_UI32 len, Header* pH);
bool IsBroadcastAddress(const BlkDrvAddress& addr, RTS_UI32 bits, RTS_UI16 type);
// Words of a node address, byte by byte (the words are held high byte first).
inline RTS_UI8* WordBytes(NodeAddress& a) { return reinterpret_cast<RTS_UI8*>(a.address); }
inline const RTS_UI8* WordBytes(const NodeAddress& a) { return reinterpret_cast<const RTS_UI8*>(a.address); }
// The bytes right-aligned in ceil(len / 2) words (a leading zero byte for an
// odd length); false when they do not fit.
bool NodeFromBytes(const RTS_UI8* p, RTS_UI32 len, NodeAddress* pOut);

// ---- routing (CmpRouterRouting.cpp) -------------------------------------------------------
// A packet on its way: a router-owned copy.
struct Packet {
    RTS_UI8 data[ROUTER_MAX_PACKET];
    RTS_UI32 len;
};
constexpr RTS_UI32 ROUTE_SENT_HERE = 0x1; // sent by this node
constexpr RTS_UI32 ROUTE_QUEUE = 0x2;     // a busy driver's packet is queued
constexpr RTS_UI32 ROUTE_HOP_DONE = 0x4;  // the hop count is not decreased (again)
struct RouteCtx {
    Interface* pFrom;               // interface it came in on; null when sent here
    const BlkDrvAddress* pSenderBlk; // the sender on that interface's network
    RTS_UI32 ulFlags;
    // The outermost caller's hold when nothing after a local delivery needs
    // the router lock: the delivery ends it for good rather than giving it up
    // around the service and taking it back. Null: given up and taken back.
    Lock* pTail = nullptr;
};
// Routes one packet on a router instance. Called with the router lock held.
RTS_RESULT Route(Router& r, Packet& pkt, const RouteCtx& ctx);
// Builds a packet from this node and routes it. Called with the router lock
// held; pTail as in RouteCtx.
RTS_RESULT SendFromHere(Router& r, const PeerAddress& receiver, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                        RTS_UI8 byPriority, DataUnit data, bool bQueue, Lock* pTail = nullptr);
RTS_RESULT SendOnInterface(Interface& itf, const BlkDrvAddress& to, const RTS_UI8* p, RTS_UI32 len, bool bQueue);
void WalkQueues(RTS_UI32 now);
void DropQueue(Interface& itf);
// True when the instance needs a word of its own for a parallel nibble.
bool NeedsNibbleWord(const Router& r);

// ---- interfaces and addresses (CmpRouterInterfaces.cpp) ----------------------------------
RTS_RESULT Setup();
void Teardown();
void InitTimes(RTS_UI32 now);
void StartTasks();
void AddressRound(RTS_UI32 now);
// The address service's handling of a received service 1 or 2 packet.
RTS_RESULT HandleAddressService(Router& r, Interface& from, const Header& h, const BlkDrvAddress& sender,
                                const RTS_UI8* pData, RTS_UI32 len);
// Sends an address notification into a subnet of the instance.
RTS_RESULT SendNotification(Router& r, Interface& subnet);
void LogAddress(const Router& r);

} // namespace rts::router
