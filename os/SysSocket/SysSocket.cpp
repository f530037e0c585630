// Portable part of SysSocket: socket sets, address texts, the host-entry copy,
// the UDP helpers, instances of `CLASSID_CSysSocket` with the socket interface, the
// syssock2 family, the tables and the entry.
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/CmpStd/CmpScopeLock.h"
#include "os/SysMem/SysMemItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysSocket/SysSocketInternal.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CM/CmpEntryKit.h"

// ---- socket sets ------------------------------------------------------------------
RTS_RESULT SysSockFdZero(SysSockFdSet* pSet)
{
    if (pSet == nullptr)
        return ERR_PARAMETER;
    // Only the count is reset. Old handles stay in fd_array, but SysSockFdIsset reads no further
    // than the count, so they no longer belong to the set.
    pSet->fd_count = 0;
    return ERR_OK;
}

// Appends at index fd_count, so the set must have been zeroed before its first use, by
// SysSockFdZero or an empty initializer. Duplicates are not looked for: adding the same socket
// twice takes two places.
RTS_RESULT SysSockFdInit(RTS_SOCKET_HANDLE hSocket, SysSockFdSet* pSet)
{
    if (hSocket == RTS_INVALID_HANDLE || pSet == nullptr)
        return ERR_PARAMETER;
    // Must come before the append, because fd_count is the index written next. A count left beyond
    // the limit by an uninitialized set is refused here too, instead of writing outside the array.
    if (pSet->fd_count >= SOCKET_FD_SETSIZE)
        return ERR_FAILED;
    pSet->fd_array[pSet->fd_count++] = hSocket;
    return ERR_OK;
}

RTS_I32 SysSockFdIsset(RTS_SOCKET_HANDLE hSocket, SysSockFdSet* pSet)
{
    if (hSocket == RTS_INVALID_HANDLE || pSet == nullptr)
        return 0;
    // The set belongs to the caller and its count may be anything, so the search is cut to the
    // size of the array.
    RTS_UI32 n = pSet->fd_count < SOCKET_FD_SETSIZE ? pSet->fd_count : SOCKET_FD_SETSIZE;
    for (RTS_UI32 i = 0; i < n; ++i) {
        if (pSet->fd_array[i] == hSocket)
            return 1;
    }
    return 0;
}

// ---- address texts ------------------------------------------------------------------
RTS_RESULT SysSockInetAddr(const char* pszAddress, SysSockInAddr* pAddr)
{
    if (pAddr == nullptr)
        return ERR_PARAMETER;
    *pAddr = SOCKET_INADDR_NONE;
    // The output already holds SOCKET_INADDR_NONE here, so a null or malformed text leaves that
    // value and not an old address. Callers must go by the result code.
    if (pszAddress == nullptr)
        return ERR_FAILED;
    // Exactly four decimal parts; a leading zero is refused because other
    // parsers read it as octal and would reach a different host.
    RTS_UI8 parts[4];
    const char* p = pszAddress;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.')
                return ERR_FAILED;
            ++p;
        }
        // Each part needs at least one digit, which refuses "1..2.3", a sign and a leading blank.
        if (*p < '0' || *p > '9')
            return ERR_FAILED;
        unsigned v = 0;
        int digits = 0;
        const char* first = p;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (unsigned)(*p - '0');
            // Tested after every digit, so v cannot overflow: it is at most 255 before a digit is
            // added and thus at most 2559 after it. The digit limit also stops long runs of zeros
            // such as "0000", whose value would pass.
            if (++digits > 3 || v > 255)
                return ERR_FAILED;
            ++p;
        }
        // A single "0" is a valid part, while "01" and "00" are not.
        if (digits > 1 && *first == '0')
            return ERR_FAILED;
        parts[i] = (RTS_UI8)v;
    }
    if (*p != 0)
        return ERR_FAILED;
    std::memcpy(pAddr, parts, 4); // network order is the order of the text
    return ERR_OK;
}

RTS_RESULT SysSockInetNtoa(SysSockInAddr* pAddr, char* pszBuffer, RTS_I32 iSize)
{
    if (pAddr == nullptr || pszBuffer == nullptr || iSize <= 0)
        return ERR_PARAMETER;
    RTS_UI8 b[4];
    std::memcpy(b, pAddr, 4);
    int n = std::snprintf(pszBuffer, (size_t)iSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    pszBuffer[iSize - 1] = 0;
    return n < 0 ? ERR_FAILED : ERR_OK;
}

// ---- host entries ---------------------------------------------------------------------
namespace {

// What one lookup leaves for the calling thread.
struct HostStorage {
    char szName[256];
    // Holds nothing but the terminating null: the alias list handed out is empty, yet callers can
    // walk it like a filled one.
    char* aliases[1];
    SysSockInAddr addrs[SOCKET_MAX_HOST_ADDRESSES];
    // Points into addrs; the additional element leaves room for the terminating null when all
    // addresses are in use.
    char* addrList[SOCKET_MAX_HOST_ADDRESSES + 1];
};
// SysSockFillHostent hands out pointers into this storage. They stay good until the same thread
// fills it again or ends, so a caller that needs the result longer, or in another thread, must
// copy it.
thread_local HostStorage t_host;

} // namespace

// Orders the addresses by numeric value, lowest first, whatever order the lookup gave. The four
// address bytes are exchanged and the pointers stay where they are, so the memory behind
// h_addr_list must be writable.
void SysSockSortHostAddresses(SysSockHostent* pHost)
{
    if (pHost == nullptr || pHost->h_addr_list == nullptr || pHost->h_length != 4)
        return;
    RTS_SIZE n = 0;
    // The bound keeps the count within the fixed table even if the terminating null is missing.
    while (n < SOCKET_MAX_HOST_ADDRESSES && pHost->h_addr_list[n] != nullptr)
        ++n;
    auto value = [&](RTS_SIZE i) {
        RTS_UI32 a;
        std::memcpy(&a, pHost->h_addr_list[i], 4);
        return SysSockNtohl(a);
    };
    bool swapped = true;
    while (swapped) {
        swapped = false;
        // Written as i + 1 < n because n is unsigned: with an empty list n - 1 would wrap to a
        // huge number.
        for (RTS_SIZE i = 0; i + 1 < n; ++i) {
            // Must stay a strict comparison. Equal addresses would otherwise be swapped in every
            // pass and the outer loop would never end.
            if (value(i) > value(i + 1)) {
                char tmp[4];
                std::memcpy(tmp, pHost->h_addr_list[i], 4);
                std::memcpy(pHost->h_addr_list[i], pHost->h_addr_list[i + 1], 4);
                std::memcpy(pHost->h_addr_list[i + 1], tmp, 4);
                swapped = true;
            }
        }
    }
}

void SysSockFillHostent(const char* pszName, const SysSockInAddr* pAddresses, RTS_SIZE count, SysSockHostent* pHost)
{
    HostStorage& s = t_host;
    // A null name becomes an empty text, and a name longer than 255 characters is cut, always with
    // a terminator.
    std::snprintf(s.szName, sizeof(s.szName), "%s", pszName != nullptr ? pszName : "");
    s.aliases[0] = nullptr;
    if (count > SOCKET_MAX_HOST_ADDRESSES)
        count = SOCKET_MAX_HOST_ADDRESSES;
    // The addresses are copied into the thread's storage, so the caller's array may go away after
    // the call. Those beyond SOCKET_MAX_HOST_ADDRESSES are dropped before sorting, so the ones
    // kept are the first of the input and not the lowest.
    for (RTS_SIZE i = 0; i < count; ++i) {
        s.addrs[i] = pAddresses[i];
        s.addrList[i] = reinterpret_cast<char*>(&s.addrs[i]);
    }
    s.addrList[count] = nullptr;
    pHost->h_name = s.szName;
    pHost->h_aliases = s.aliases;
    pHost->h_addrtype = SOCKET_AF_INET;
    pHost->h_length = 4;
    pHost->h_addr_list = s.addrList;
    // Has to be last: the sort reads through h_addr_list and does nothing unless h_length is
    // already 4.
    SysSockSortHostAddresses(pHost);
}

// ---- UDP helpers ------------------------------------------------------------------------
RTS_SOCKET_HANDLE SysSockCreateUdp(RTS_SOCKET_HANDLE hNotUsed, RTS_I32 iPort, RTS_RESULT* pResult)
{
    RTS_SOCKET_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, nullptr);
    if (h == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RTS_I32 on = 1;
    // Sockets refuse to send to a broadcast address until this option is set, so it is switched on
    // for every socket made here, with or without a port.
    bool ok = SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_BROADCAST, &on, (RTS_I32)sizeof(on)) == ERR_OK;
    // Port 0 leaves the socket unbound, which suits a pure sender: the system picks a local port
    // when the first datagram goes out.
    if (ok && iPort != 0) {
        SysSockAddress a{};
        a.sin_family = SOCKET_AF_INET;
        a.sin_port = SysSockHtons((RTS_UI16)iPort);
        a.sin_addr = SOCKET_INADDR_ANY;
        ok = SysSockBind(h, &a, (RTS_I32)sizeof(a)) == ERR_OK;
    }
    // One exit for a failed option and a failed bind. The socket is closed here because the caller
    // gets no handle with which to close it, and either cause is reported as ERR_FAILED.
    if (!ok) {
        SysSockClose(h);
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return h;
}

// The result does not depend on SysSockClose: the answer is ERR_OK for any handle.
RTS_RESULT SysSockCloseUdp(RTS_SOCKET_HANDLE hSocket)
{
    SysSockClose(hSocket);
    return ERR_OK;
}

RTS_SIZE SysSockSendToUdp(RTS_SOCKET_HANDLE hSocket, RTS_I32 iPort, const char* pszAddress, const char* pData,
                          RTS_SIZE size, RTS_RESULT* pResult)
{
    SysSockAddress to{};
    // A text that is no address must not turn into the broadcast address.
    if (hSocket == RTS_INVALID_HANDLE || SysSockInetAddr(pszAddress, &to.sin_addr) != ERR_OK) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    // SysSockInetAddr has already stored the address in network order, so only the port still
    // needs converting.
    to.sin_family = SOCKET_AF_INET;
    to.sin_port = SysSockHtons((RTS_UI16)iPort);
    return SysSockSendTo(hSocket, pData, size, 0, &to, (RTS_I32)sizeof(to), pResult);
}

namespace {

// Shared by both receive calls. Their peer structures differ in whether they have a port field, so
// the port goes through its own pointer, and null means the caller has no place for it.
template <typename Peer>
RTS_SIZE RecvFromUdp(RTS_SOCKET_HANDLE hSocket, char* pBuffer, RTS_SIZE size, Peer* pPeer, RTS_UI16* pusPort,
                     RTS_RESULT* pResult)
{
    // The bytes-received field is written on every call, a refused one too.
    if (pPeer != nullptr)
        pPeer->ulRecvBytes = 0;
    if (hSocket == RTS_INVALID_HANDLE || pBuffer == nullptr || size == 0 || pPeer == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    SysSockAddress from{};
    // A local result is needed because pResult may be null, while the code below must still know
    // whether the address in from was filled in.
    RTS_RESULT r = ERR_OK;
    RTS_SIZE n = SysSockRecvFrom(hSocket, pBuffer, size, 0, &from, (RTS_I32)sizeof(from), &r);
    pPeer->ulRecvBytes = n;
    // After a failed receive the address, its text and the port keep what the caller had there;
    // only the byte count is updated.
    if (r == ERR_OK) {
        pPeer->ulAddress = from.sin_addr;
        SysSockInetNtoa(&from.sin_addr, pPeer->szAddress, (RTS_I32)sizeof(pPeer->szAddress));
        if (pusPort != nullptr)
            *pusPort = SysSockNtohs(from.sin_port);
    }
    RTS_SETRESULT(pResult, r);
    return n;
}

} // namespace

RTS_SIZE SysSockRecvFromUdp(RTS_SOCKET_HANDLE hSocket, char* pBuffer, RTS_SIZE size, SysSockUdpPeer* pPeer,
                            RTS_RESULT* pResult)
{
    // The address of the port field is formed only for a peer that exists. A null peer is passed
    // on as it is, and RecvFromUdp refuses it with ERR_PARAMETER.
    return RecvFromUdp(hSocket, pBuffer, size, pPeer, pPeer != nullptr ? &pPeer->usPort : nullptr, pResult);
}

// Exported as syssockrecvfromudp, whose peer structure has no port; syssockrecvfromudp2 is the
// variant that delivers it.
static RTS_SIZE SysSockRecvFromUdpNoPort(RTS_SOCKET_HANDLE hSocket, char* pBuffer, RTS_SIZE size,
                                         SysSockUdpPeerNoPort* pPeer, RTS_RESULT* pResult)
{
    return RecvFromUdp(hSocket, pBuffer, size, pPeer, nullptr, pResult);
}

RTS_SIZE SysSockGetRecvSizeUdp(RTS_SOCKET_HANDLE hSocket, RTS_I32 iTimeoutMs, RTS_RESULT* pResult)
{
    if (hSocket == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    // A timeout of 0 skips the select and asks for the pending size at once. Otherwise the call
    // first waits for the socket to become readable, and -1 passes no time limit at all.
    if (iTimeoutMs != 0) {
        SysSockFdSet set{};
        SysSockFdInit(hSocket, &set);
        // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
        SysSockTimeout tv{iTimeoutMs / 1000, (iTimeoutMs % 1000) * 1000};
        RTS_I32 ready = 0;
        RTS_RESULT r = SysSockSelect(1, &set, nullptr, nullptr, iTimeoutMs == -1 ? nullptr : &tv, &ready);
        if (r != ERR_OK) {
            RTS_SETRESULT(pResult, r);
            return 0;
        }
    }
    RTS_UI32 n = 0;
    RTS_RESULT r = SysSockIoctl(hSocket, SOCKET_FIONREAD, &n);
    RTS_SETRESULT(pResult, r);
    // A size is reported only together with ERR_OK. A return of 0 can therefore mean an error or
    // no data, and pResult tells which.
    return r == ERR_OK ? n : 0;
}

RTS_RESULT SysSockSetIPAddress(char* pszCard, char* pszAddress) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SysSockSetSubnetMask(char* pszCard, char* pszSubnetMask) { return ERR_NOT_IMPLEMENTED; }

// ---- instances of CLASSID_CSysSocket -----------------------------------------------------------
CMP_DECLARE_ENTRY(SysSocket)

namespace {

// Slot order of the log-backend interface (22): instance, open, close, add.
struct SockLogBackendItf {
    void* pInstance;
    RTS_HANDLE (*pfOpen)(void* pInstance, CLASSID classId, void* pOptions);
    RTS_RESULT (*pfClose)(RTS_HANDLE hBackend);
    RTS_HANDLE (*pfAdd)(RTS_HANDLE hBackend, void* pOptions, void* pEntry, RTS_RESULT* pResult);
};

// One block of the instance pool; live instances are on its used list.
struct SockInstance {
    CmpInstanceBase base; // first: the instance pointer is the block
    // RTS_INVALID_HANDLE from creation until Bind records the socket that a create or accept
    // delivered.
    RTS_SOCKET_HANDLE hSocket;
    CLASSID classId;
    // Lives inside the block, so its address is the interface pointer callers hold. It is filled
    // by InstQueryInterface and ends with the block.
    SysSockItf itf;
    SockLogBackendItf logItf;
};
// The pool starts in a static area and grows one block at a time.
constexpr RTS_SIZE kPoolArea = 2528;

// An interface handed out by syssock2create/syssock2accept, of any class;
// it stays taken until syssock2close releases it.
struct Binding {
    SysSockItf* pItf;
    // Lets SysSockDeleteInstance find and drop the bindings that belong to an instance.
    void* pInstance;
    CLASSID classId;
    RTS_SOCKET_HANDLE hSocket;
};

// Creates the lock and gives it its rank in one step, so it can serve as a member initializer and
// no one can enter the lock before it is ranked.
RTS_HANDLE RankedLock()
{
    RTS_HANDLE h = SysSemCreate(nullptr);
    SysSemSetRank(h, RTS_RANK_OS, "SysSocket module");
    return h;
}

// Module state; the lock guards the pool and the bindings and is never held
// while a slot of an interface runs.
struct SockModule {
    RTS_HANDLE hLock = RankedLock();
    RTS_HANDLE hPool = RTS_INVALID_HANDLE;
    // Handed to MemPoolCreateStatic as the first memory of the pool. It must outlive the pool,
    // which it does as part of the static module state.
    alignas(8) unsigned char poolArea[kPoolArea];
    std::vector<Binding> bindings;
};

SockModule& Module()
{
    // Built on the first call, and the language makes that first call thread-safe. The lock thus
    // exists before its first use, even if that comes before the init hook.
    static SockModule m;
    return m;
}

struct Locked : rts::CmpScopeLock<SysSemEnter, SysSemLeave> {
    Locked() : CmpScopeLock(Module().hLock) {}
};

// Under the lock. Compares addresses only: a caller's pointer is never read
// before it is known to be a live block (or its interface).
SockInstance* FindUsed(const void* p)
{
    RTS_HANDLE hPool = Module().hPool;
    if (hPool == RTS_INVALID_HANDLE || p == nullptr)
        return nullptr;
    // A linear walk over the used list. Both the lock and the list are needed: without the lock a
    // block could leave the list in the middle of the walk.
    for (void* b = MemPoolGetFirstBlock(hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(hPool, b, nullptr)) {
        auto* inst = static_cast<SockInstance*>(b);
        // Accepts the block address and the address of its socket interface. Callers that allow
        // only one of the two compare the pointer again afterwards.
        if (inst == p || &inst->itf == p)
            return inst;
    }
    return nullptr;
}

// Under the lock.
RTS_RESULT PoolCreateLocked()
{
    SockModule& m = Module();
    // Repeated calls are harmless, which lets both the init hook and SysSockCreateInstance call
    // this. After a failure hPool stays invalid, so the next call tries again.
    if (m.hPool != RTS_INVALID_HANDLE)
        return ERR_OK;
    RTS_RESULT r = ERR_FAILED;
    m.hPool = MemPoolCreateStatic(sizeof(SockInstance), sizeof(m.poolArea), m.poolArea, &r);
    return m.hPool != RTS_INVALID_HANDLE ? ERR_OK : r;
}

void PoolCreate()
{
    Locked lock;
    // The result can be dropped because SysSockCreateInstance repeats the attempt and reports a
    // failure there.
    PoolCreateLocked();
}

void PoolDelete()
{
    Locked lock;
    SockModule& m = Module();
    if (m.hPool != RTS_INVALID_HANDLE)
        MemPoolDelete(m.hPool, "SysSocket");
    // Makes FindUsed answer null from now on and lets a later PoolCreate build a new pool. The
    // bindings go as well, since they may point into blocks of the pool just deleted.
    m.hPool = RTS_INVALID_HANDLE;
    m.bindings.clear();
}

// Returns the new count, or 0 if the pointer is no live instance of this pool.
RTS_I32 InstAddRef(void* pInstance)
{
    Locked lock;
    SockInstance* b = FindUsed(pInstance);
    return b != nullptr ? (RTS_I32)++b->base.iRefCount : 0;
}

// Only counts down and never frees the block; that is left to SysSockDeleteInstance. A new
// instance starts at 1, so one release gives 0 and further ones stay at 0.
RTS_I32 InstRelease(void* pInstance)
{
    Locked lock;
    SockInstance* b = FindUsed(pInstance);
    if (b == nullptr || b->base.iRefCount <= 0)
        return 0;
    return (RTS_I32)--b->base.iRefCount;
}

// ---- slots of the socket interface for plain sockets ----
RTS_SOCKET_HANDLE ItfCreate(void* pInstance, CLASSID classId, SysSockCreateParams* pParams, RTS_RESULT* pResult)
{
    // Refuses without writing pResult, which may still hold the success of an earlier step.
    // SysSock2Create turns that into a failure through FailedSlot.
    if ((classId != CMPID_SysSocket && classId != CLASSID_CSysSocket) || pParams == nullptr ||
        pParams->ulKind != SYSSOCK_KIND_PLAIN)
        return RTS_INVALID_HANDLE;
    return SysSockCreate(pParams->u.plain.iFamily, pParams->u.plain.iType, pParams->u.plain.iProtocol, pResult);
}

RTS_RESULT ItfClose(RTS_SOCKET_HANDLE hSocket)
{
    if (hSocket == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    return SysSockClose(hSocket);
}

// The class and the listening interface are not needed for a plain socket: SysSock2Accept has
// already made the new instance and ties the accepted handle to it.
RTS_SOCKET_HANDLE ItfAccept(SysSockItf* pListenItf, CLASSID classId, RTS_SOCKET_HANDLE hListen,
                            SysSockAddress* pAddress, RTS_I32* piSize, RTS_RESULT* pResult)
{
    return SysSockAccept(hListen, pAddress, piSize, pResult);
}

// The first argument exists only to match the slot; the sets alone decide which sockets are
// watched.
RTS_RESULT ItfSelect(RTS_SOCKET_HANDLE, RTS_I32 iCount, SysSockFdSet* pRead, SysSockFdSet* pWrite,
                     SysSockFdSet* pExcept, SysSockTimeout* pTimeout, RTS_I32* piReady)
{
    return SysSockSelect(iCount, pRead, pWrite, pExcept, pTimeout, piReady);
}

CLASSID ItfGetClass(RTS_SOCKET_HANDLE hSocket, RTS_RESULT* pResult)
{
    // Null is refused along with the invalid handle. The class 0 returned here makes
    // SysSock2Accept give up before it creates an instance.
    if (hSocket == nullptr || hSocket == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return CLASSID_CSysSocket;
}

// ---- log backend: nothing to write to here ----
RTS_HANDLE LogOpen(void*, CLASSID, void*) { return (RTS_HANDLE)1; }
RTS_RESULT LogClose(RTS_HANDLE) { return ERR_OK; }
RTS_HANDLE LogAddEntry(RTS_HANDLE hBackend, void*, void*, RTS_RESULT* pResult)
{
    // The component manager's debug output does nothing on this system.
    RTS_SETRESULT(pResult, ERR_NOT_SUPPORTED);
    return hBackend;
}

// Declared ahead of its definition because the throw rule below and InitBase both name it.
void* InstQueryInterface(void* pInstance, RTS_UI32 itfId, RTS_RESULT* pResult);

} // namespace

// How the functions whose type leaves it open answer a throw, for the export
// rows and the instance tables alike.
RTS_ON_THROW(SysSockAccept, Handle)
RTS_ON_THROW(SysSockCreate, Handle)
RTS_ON_THROW(SysSockCreateUdp, Handle)
RTS_ON_THROW(SysSockGetOSHandle, Handle)
RTS_ON_THROW(SysSockLcGetFirstAdapterInfo, Handle)
RTS_ON_THROW(SysSockLcGetNextAdapterInfo, Handle)
RTS_ON_THROW(ItfCreate, Handle)
RTS_ON_THROW(ItfAccept, Handle)
RTS_ON_THROW(ItfGetClass, Value)
RTS_ON_THROW(LogOpen, Handle)
RTS_ON_THROW(LogAddEntry, Handle)
RTS_ON_THROW(InstQueryInterface, Value)

namespace {

// Leaves iRefCount alone on purpose: interface id 0 runs this again on a live instance, and
// resetting the count there would lose references already taken.
void InitBase(SockInstance* b)
{
    b->base.pReserved = nullptr;
    b->base.pfAddRef = reinterpret_cast<void*>(RTS_NOTHROW_FN(InstAddRef));
    b->base.pfRelease = reinterpret_cast<void*>(RTS_NOTHROW_FN(InstRelease));
    b->base.pfQueryInterface = RTS_NOTHROW_FN(InstQueryInterface);
}

void* InstQueryInterface(void* pInstance, RTS_UI32 itfId, RTS_RESULT* pResult)
{
    Locked lock;
    SockInstance* b = FindUsed(pInstance);
    // FindUsed also matches the interface address, but a query must come with the instance pointer
    // itself.
    if (b == nullptr || pInstance != b) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    switch (itfId) {
    case ITFID_ISysSocket: {
        // The table is written anew on each query, always in the same place, so repeated queries
        // return the same pointer. A query does not raise the reference count.
        SysSockItf& i = b->itf;
        i.pInstance = b;
        i.pfCreate = RTS_NOTHROW_FN(ItfCreate);
        i.pfClose = RTS_NOTHROW_FN(ItfClose);
        i.pfSetOption = RTS_NOTHROW_FN(SysSockSetOption);
        i.pfGetOption = RTS_NOTHROW_FN(SysSockGetOption);
        i.pfBind = RTS_NOTHROW_FN(SysSockBind);
        i.pfListen = RTS_NOTHROW_FN(SysSockListen);
        i.pfAccept = RTS_NOTHROW_FN(ItfAccept);
        i.pfConnect = RTS_NOTHROW_FN(SysSockConnect);
        i.pfSelect = RTS_NOTHROW_FN(ItfSelect);
        i.pfShutdown = RTS_NOTHROW_FN(SysSockShutdown);
        i.pfIoctl = RTS_NOTHROW_FN(SysSockIoctl);
        i.pfFdIsset = RTS_NOTHROW_FN(SysSockFdIsset);
        i.pfFdInit = RTS_NOTHROW_FN(SysSockFdInit);
        i.pfRecv = RTS_NOTHROW_FN(SysSockRecv);
        i.pfSend = RTS_NOTHROW_FN(SysSockSend);
        i.pfRecvFrom = RTS_NOTHROW_FN(SysSockRecvFrom);
        i.pfSendTo = RTS_NOTHROW_FN(SysSockSendTo);
        i.pfGetPeerName = RTS_NOTHROW_FN(SysSockGetPeerName);
        i.pfGetSockName = RTS_NOTHROW_FN(SysSockGetSockName);
        i.pfGetClass = RTS_NOTHROW_FN(ItfGetClass);
        RTS_SETRESULT(pResult, ERR_OK);
        return &b->itf;
    }
    case ITFID_ILogBackend:
        b->logItf = SockLogBackendItf{b, RTS_NOTHROW_FN(LogOpen), RTS_NOTHROW_FN(LogClose), RTS_NOTHROW_FN(LogAddEntry)};
        RTS_SETRESULT(pResult, ERR_OK);
        return &b->logItf;
    // Id 0 asks for the base interface, which is the start of the block and so equals the instance
    // pointer.
    case 0:
        InitBase(b);
        RTS_SETRESULT(pResult, ERR_OK);
        return &b->base;
    default:
        RTS_SETRESULT(pResult, ERR_NOT_SUPPORTED);
        return nullptr;
    }
}

void* SysSockCreateInstance(CLASSID classId, RTS_RESULT* pResult)
{
    if (classId != CLASSID_CSysSocket) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    Locked lock;
    SockModule& m = Module();
    // Creates the pool if the init hook has not run yet or failed to do so.
    RTS_RESULT r = PoolCreateLocked();
    auto* b = r == ERR_OK ? static_cast<SockInstance*>(MemPoolGetBlock2(m.hPool, 1, "SysSocket", &r)) : nullptr;
    if (b == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    // From here on FindUsed knows the block. The fields are still being set, but the lock is held
    // until the return, so no other thread sees a half-filled instance.
    MemPoolAddUsedBlock(b);
    InitBase(b);
    b->base.iRefCount = 1;
    b->hSocket = RTS_INVALID_HANDLE;
    b->classId = CLASSID_CSysSocket;
    RTS_SETRESULT(pResult, ERR_OK);
    return b;
}

RTS_RESULT SysSockDeleteInstance(void* pInstance)
{
    Locked lock;
    SockModule& m = Module();
    SockInstance* b = FindUsed(pInstance);
    // An interface pointer is refused here; only the instance pointer may be deleted.
    if (b == nullptr || pInstance != b)
        return ERR_PARAMETER;
    --b->base.iRefCount;
    // All bindings of the instance must go before its block returns to the pool. A binding left
    // behind would let Resolve read slots from a block that may already serve another instance.
    for (auto it = m.bindings.begin(); it != m.bindings.end();) {
        it = it->pInstance == pInstance ? m.bindings.erase(it) : it + 1;
    }
    MemPoolRemoveUsedBlock(b);
    // The block is given back whatever the reference count says, so outstanding references do not
    // keep an instance alive.
    return MemPoolPutBlock(b);
}

// ---- the syssock2 family ----
// Instances come from the component manager once it is wired; until then (or
// when this component was entered without it) `CLASSID_CSysSocket` is served here.
void* CreateInstanceOf(CLASSID classId, RTS_RESULT* pResult)
{
    if (g_SysSocket_CM.pfCMCreateInstance != nullptr)
        return g_SysSocket_CM.pfCMCreateInstance(classId, pResult);
    return classId == CLASSID_CSysSocket ? SysSockCreateInstance(classId, pResult) : nullptr;
}

// Mirrors CreateInstanceOf: the component manager's function is used if it is there, otherwise
// only the class served here can be deleted.
RTS_RESULT DeleteInstanceOf(CLASSID classId, void* pInstance)
{
    if (g_SysSocket_CM.pfCMDeleteInstance2 != nullptr)
        return g_SysSocket_CM.pfCMDeleteInstance2(classId, pInstance);
    return classId == CLASSID_CSysSocket ? SysSockDeleteInstance(pInstance) : ERR_FAILED;
}

SysSockItf* QuerySockItf(void* pInstance)
{
    auto* base = static_cast<CmpInstanceBase*>(pInstance);
    if (base->pfQueryInterface == nullptr)
        return nullptr;
    // No result is requested; a null pointer is the only sign that the instance has no socket
    // interface.
    return static_cast<SysSockItf*>(base->pfQueryInterface(pInstance, ITFID_ISysSocket, nullptr));
}

// A caller's interface pointer is used only when it is one this component
// handed out, or a live instance of its own pool; the slots are copied under
// the lock and called after it.
struct Resolved {
    SysSockItf slots;
    void* pInstance;
    CLASSID classId;
    RTS_SOCKET_HANDLE hSocket;
};

bool Resolve(SysSockItf* pItf, Resolved* pOut)
{
    // The invalid marker is a value callers may well pass on from a failed create, so it is sorted
    // out with null before the lock is taken.
    if (pItf == nullptr || pItf == SYSSOCK_INVALID_ITF)
        return false;
    Locked lock;
    // Bindings are searched first because they cover instances of other classes, which the pool
    // walk below cannot know. The interface is read only after its address has matched an entry.
    for (const Binding& b : Module().bindings) {
        if (b.pItf == pItf) {
            *pOut = Resolved{*pItf, b.pInstance, b.classId, b.hSocket};
            return true;
        }
    }
    SockInstance* inst = FindUsed(pItf);
    // This path serves an instance whose interface was obtained by a query without syssock2create.
    // The instance pointer itself does not count as an interface, and an empty pfCreate means the
    // table has not been filled.
    if (inst == nullptr || &inst->itf != pItf || inst->itf.pfCreate == nullptr)
        return false;
    *pOut = Resolved{inst->itf, inst, inst->classId, inst->hSocket};
    return true;
}

void Bind(SysSockItf* pItf, void* pInstance, CLASSID classId, RTS_SOCKET_HANDLE hSocket)
{
    Locked lock;
    // An instance from this pool also stores the socket and class itself, so Resolve gives the
    // same answer through its pool path. Instances of other classes are known only through the
    // binding added below.
    SockInstance* own = FindUsed(pInstance);
    if (own != nullptr && own == pInstance) {
        own->hSocket = hSocket;
        own->classId = classId;
    }
    Module().bindings.push_back(Binding{pItf, pInstance, classId, hSocket});
}

// A step that gave nothing without saying why must not leave an earlier
// success behind.
void FailedSlot(RTS_RESULT* pResult)
{
    // Example: creating the instance sets ERR_OK, then the create slot returns an invalid handle
    // without touching the result; the caller would read success. A specific error already stored
    // is kept.
    if (pResult != nullptr && *pResult == ERR_OK)
        *pResult = ERR_FAILED;
}

void Unbind(SysSockItf* pItf)
{
    Locked lock;
    auto& v = Module().bindings;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->pItf == pItf) {
            v.erase(it);
            // Leaves at once, since erase has invalidated the iterator the loop would advance.
            return;
        }
    }
}

} // namespace

SysSockItf* SysSock2Create(SysSockCreateParamsIec* pParams, RTS_RESULT* pResult)
{
    if (pParams == nullptr || pResult == nullptr)
        return SYSSOCK_INVALID_ITF;
    // The class follows from the kind: plain sockets are served by this component, both TLS kinds
    // by the TLS class. Only the matching half of the union is filled, and the TLS parameters are
    // passed on as a pointer, not copied here.
    CLASSID classId;
    SysSockCreateParams cp{};
    cp.ulKind = (RTS_UI32)pParams->sKind;
    if (pParams->sKind == SYSSOCK_KIND_PLAIN) {
        classId = CLASSID_CSysSocket;
        cp.u.plain.iFamily = pParams->u.plain.sFamily;
        cp.u.plain.iType = pParams->u.plain.iType;
        cp.u.plain.iProtocol = pParams->u.plain.iProtocol;
    } else if (pParams->sKind == SYSSOCK_KIND_TLS || pParams->sKind == SYSSOCK_KIND_TLS_STARTTLS) {
        classId = CLASSID_CTlsSocket;
        cp.u.pTlsParams = pParams->u.pTlsParams;
    } else {
        return SYSSOCK_INVALID_ITF;
    }
    *pResult = ERR_FAILED;
    void* inst = CreateInstanceOf(classId, pResult);
    if (inst == nullptr)
        return SYSSOCK_INVALID_ITF;
    SysSockItf* pItf = QuerySockItf(inst);
    // Each failure from here on has to delete the instance again, because the caller receives no
    // pointer through which it could be released.
    if (pItf == nullptr || pItf->pfCreate == nullptr) {
        DeleteInstanceOf(classId, inst);
        *pResult = ERR_NOT_SUPPORTED;
        return SYSSOCK_INVALID_ITF;
    }
    RTS_SOCKET_HANDLE h = pItf->pfCreate(inst, classId, &cp, pResult);
    if (h == RTS_INVALID_HANDLE) {
        FailedSlot(pResult);
        DeleteInstanceOf(classId, inst);
        return SYSSOCK_INVALID_ITF;
    }
    // Binding is the last step, so a failed create leaves no entry behind. From here on the other
    // syssock2 calls can find the socket by the interface pointer.
    Bind(pItf, inst, classId, h);
    return pItf;
}

SysSockItf* SysSock2Accept(SysSockItf* pItf, SysSockAddress* pAddress, RTS_I32* piSize, RTS_RESULT* pResult)
{
    Resolved r;
    if (!Resolve(pItf, &r)) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return SYSSOCK_INVALID_ITF;
    }
    // Starts as a failure, so a listener without a pfGetClass slot is turned down by the check
    // below.
    RTS_RESULT res = ERR_FAILED;
    // The listener decides the class of the accepted socket, so a connection accepted on a TLS
    // listener gets an instance of the class that listener reports.
    CLASSID classId = r.slots.pfGetClass != nullptr ? r.slots.pfGetClass(r.hSocket, &res) : 0;
    if (res != ERR_OK || classId == 0) {
        RTS_SETRESULT(pResult, res != ERR_OK ? res : ERR_FAILED);
        return SYSSOCK_INVALID_ITF;
    }
    // The instance is made before the accept: if none can be had, the connection has not been
    // taken from the listener's queue.
    void* inst = CreateInstanceOf(classId, pResult);
    if (inst == nullptr) {
        FailedSlot(pResult);
        return SYSSOCK_INVALID_ITF;
    }
    SysSockItf* pNew = QuerySockItf(inst);
    if (pNew == nullptr || r.slots.pfAccept == nullptr) {
        DeleteInstanceOf(classId, inst);
        RTS_SETRESULT(pResult, ERR_NOT_SUPPORTED);
        return SYSSOCK_INVALID_ITF;
    }
    // Runs through the copied slots without the module lock, so an accept that blocks does not
    // hold up other threads using this component.
    RTS_SOCKET_HANDLE h = r.slots.pfAccept(pItf, classId, r.hSocket, pAddress, piSize, pResult);
    if (h == RTS_INVALID_HANDLE) {
        FailedSlot(pResult);
        DeleteInstanceOf(classId, inst);
        return SYSSOCK_INVALID_ITF;
    }
    Bind(pNew, inst, classId, h);
    return pNew;
}

RTS_RESULT SysSock2Close(SysSockItf* pItf)
{
    Resolved r;
    if (!Resolve(pItf, &r))
        return ERR_PARAMETER;
    // If the close fails, binding and instance both stay, and the interface can still be used or
    // closed again.
    if (r.slots.pfClose == nullptr || r.slots.pfClose(r.hSocket) != ERR_OK)
        return ERR_FAILED;
    // For instances of other classes this is the step that removes the binding, as their deletion
    // need not pass through SysSockDeleteInstance. The class and instance used below come from the
    // copy in r.
    Unbind(pItf);
    return DeleteInstanceOf(r.classId, r.pInstance);
}

// The remaining members forward to the slot of the same name with the
// instance's socket.
#define SYSSOCK2_FORWARD(slot, fail, ...)            \
    Resolved r;                                      \
    if (!Resolve(pItf, &r) || r.slots.slot == nullptr) \
        return fail;                                 \
    return r.slots.slot(r.hSocket, __VA_ARGS__);

RTS_RESULT SysSock2Bind(SysSockItf* pItf, SysSockAddress* pAddress, RTS_I32 iSize)
{
    // The macro declares r and returns by itself, so it has to be the whole body. It also expects
    // the interface parameter to be named pItf.
    SYSSOCK2_FORWARD(pfBind, ERR_PARAMETER, pAddress, iSize)
}
RTS_RESULT SysSock2Connect(SysSockItf* pItf, SysSockAddress* pAddress, RTS_I32 iSize)
{
    SYSSOCK2_FORWARD(pfConnect, ERR_PARAMETER, pAddress, iSize)
}
RTS_RESULT SysSock2FdInit(SysSockItf* pItf, SysSockFdSet* pSet) { SYSSOCK2_FORWARD(pfFdInit, ERR_PARAMETER, pSet) }
// Fails with 0 and not with an error code, because the return value is a flag: an interface that
// is not live counts as not in the set.
RTS_I32 SysSock2FdIsset(SysSockItf* pItf, SysSockFdSet* pSet) { SYSSOCK2_FORWARD(pfFdIsset, 0, pSet) }
RTS_RESULT SysSock2GetOption(SysSockItf* pItf, RTS_I32 iLevel, RTS_I32 iOption, void* pValue, RTS_I32* piLength)
{
    SYSSOCK2_FORWARD(pfGetOption, ERR_PARAMETER, iLevel, iOption, pValue, piLength)
}
RTS_RESULT SysSock2GetPeerName(SysSockItf* pItf, SysSockAddress* pAddress, RTS_I32* piSize)
{
    SYSSOCK2_FORWARD(pfGetPeerName, ERR_PARAMETER, pAddress, piSize)
}
RTS_RESULT SysSock2GetSockName(SysSockItf* pItf, SysSockAddress* pAddress, RTS_I32* piSize)
{
    SYSSOCK2_FORWARD(pfGetSockName, ERR_PARAMETER, pAddress, piSize)
}
RTS_RESULT SysSock2Ioctl(SysSockItf* pItf, RTS_I32 iCommand, RTS_UI32* pulArg)
{
    SYSSOCK2_FORWARD(pfIoctl, ERR_PARAMETER, iCommand, pulArg)
}
RTS_RESULT SysSock2Listen(SysSockItf* pItf, RTS_I32 iBacklog) { SYSSOCK2_FORWARD(pfListen, ERR_PARAMETER, iBacklog) }
RTS_RESULT SysSock2Select(SysSockItf* pItf, RTS_I32 iCount, SysSockFdSet* pRead, SysSockFdSet* pWrite,
                          SysSockFdSet* pExcept, SysSockTimeout* pTimeout, RTS_I32* piReady)
{
    // May wait for as long as the timeout allows; the lock was released when Resolve returned, so
    // other calls go on meanwhile.
    SYSSOCK2_FORWARD(pfSelect, ERR_PARAMETER, iCount, pRead, pWrite, pExcept, pTimeout, piReady)
}
RTS_RESULT SysSock2SetOption(SysSockItf* pItf, RTS_I32 iLevel, RTS_I32 iOption, void* pValue, RTS_I32 iLength)
{
    SYSSOCK2_FORWARD(pfSetOption, ERR_PARAMETER, iLevel, iOption, pValue, iLength)
}
RTS_RESULT SysSock2Shutdown(SysSockItf* pItf, RTS_I32 iHow) { SYSSOCK2_FORWARD(pfShutdown, ERR_PARAMETER, iHow) }

// Transfers answer 0 bytes with ERR_PARAMETER for an interface that is not live.
#define SYSSOCK2_TRANSFER(slot, ...)                        \
    Resolved r;                                             \
    if (!Resolve(pItf, &r) || r.slots.slot == nullptr) {    \
        RTS_SETRESULT(pResult, ERR_PARAMETER);              \
        return 0;                                           \
    }                                                       \
    return r.slots.slot(r.hSocket, __VA_ARGS__, pResult);

RTS_SIZE SysSock2Recv(SysSockItf* pItf, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags, RTS_RESULT* pResult)
{
    // Takes pItf and pResult from the parameters by name and appends pResult as the last argument
    // of the slot, so it is not listed here.
    SYSSOCK2_TRANSFER(pfRecv, pBuffer, size, iFlags)
}
RTS_SIZE SysSock2Send(SysSockItf* pItf, const char* pData, RTS_SIZE size, RTS_I32 iFlags, RTS_RESULT* pResult)
{
    SYSSOCK2_TRANSFER(pfSend, pData, size, iFlags)
}
RTS_SIZE SysSock2RecvFrom(SysSockItf* pItf, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags, SysSockAddress* pFrom,
                          RTS_I32 iFromSize, RTS_RESULT* pResult)
{
    SYSSOCK2_TRANSFER(pfRecvFrom, pBuffer, size, iFlags, pFrom, iFromSize)
}
RTS_SIZE SysSock2SendTo(SysSockItf* pItf, const char* pData, RTS_SIZE size, RTS_I32 iFlags, SysSockAddress* pTo,
                        RTS_I32 iToSize, RTS_RESULT* pResult)
{
    SYSSOCK2_TRANSFER(pfSendTo, pData, size, iFlags, pTo, iToSize)
}

// ---- lower-case functions --------------------------------------------------------------

namespace {

RTS_RESULT SysSockHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    // The adapter part sees each hook first, including those that this function does not handle
    // itself.
    SysSockAdapterHook(ulHook);
    switch (ulHook) {
    case CH_INIT_SYSTEM2:
        // A failure does not stop the start: the hook still answers ERR_OK, and the first instance
        // created tries the pool again.
        PoolCreate();
        break;
    case CH_EXIT_SYSTEM:
        // Takes all remaining instances and bindings with it, so interface pointers still held by
        // callers no longer resolve afterwards.
        PoolDelete();
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // namespace

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
// (declared above, before the instance tables that use the same barriers)

#define SYSSOCKET_EXPORTS(BOTH, LC, OWN, C)              \
    BOTH(syssockaccept, SysSockAccept)                 \
    BOTH(syssockbind, SysSockBind)                     \
    BOTH(syssockclose, SysSockClose)                   \
    BOTH(syssockcloseudp, SysSockCloseUdp)             \
    BOTH(syssockconnect, SysSockConnect)               \
    BOTH(syssockcreate, SysSockCreate)                 \
    BOTH(syssockcreateudp, SysSockCreateUdp)           \
    BOTH(syssockfdinit, SysSockFdInit)                 \
    BOTH(syssockfdisset, SysSockFdIsset)               \
    BOTH(syssockfdzero, SysSockFdZero)                 \
    BOTH(syssockgethostbyname, SysSockGetHostByName)   \
    BOTH(syssockgethostname, SysSockGetHostName)       \
    LC(syssockgetfirstadapterinfo, SysSockLcGetFirstAdapterInfo) \
    C(SysSockGetFirstAdapterInfo)                      \
    LC(syssockgetnextadapterinfo, SysSockLcGetNextAdapterInfo) \
    C(SysSockGetNextAdapterInfo)                       \
    BOTH(syssockgetsubnetmask, SysSockGetSubnetMask)   \
    BOTH(syssocksetipaddressandnetmask, SysSockSetIpAddressAndNetMask) \
    BOTH(syssocksetdefaultgateway, SysSockSetDefaultGateway) \
    BOTH(syssockgetoption, SysSockGetOption)           \
    BOTH(syssockgetoshandle, SysSockGetOSHandle)       \
    BOTH(syssockgetpeername, SysSockGetPeerName)       \
    BOTH(syssockgetrecvsizeudp, SysSockGetRecvSizeUdp) \
    BOTH(syssockgetsockname, SysSockGetSockName)       \
    BOTH(syssockhtonl, SysSockHtonl)                   \
    BOTH(syssockhtons, SysSockHtons)                   \
    BOTH(syssockinetaddr, SysSockInetAddr)             \
    BOTH(syssockinetntoa, SysSockInetNtoa)             \
    BOTH(syssockioctl, SysSockIoctl)                   \
    BOTH(syssocklisten, SysSockListen)                 \
    BOTH(syssockntohl, SysSockNtohl)                   \
    BOTH(syssockntohs, SysSockNtohs)                   \
    BOTH(syssockping, SysSockPing)                     \
    BOTH(syssockrecv, SysSockRecv)                     \
    BOTH(syssockrecvfrom, SysSockRecvFrom)             \
    LC(syssockrecvfromudp, SysSockRecvFromUdpNoPort)   \
    BOTH(syssockrecvfromudp2, SysSockRecvFromUdp)      \
    BOTH(syssockselect, SysSockSelect)                 \
    BOTH(syssocksend, SysSockSend)                     \
    BOTH(syssocksendto, SysSockSendTo)                 \
    BOTH(syssocksendtoudp, SysSockSendToUdp)           \
    BOTH(syssocksetipaddress, SysSockSetIPAddress)     \
    BOTH(syssocksetoption, SysSockSetOption)           \
    BOTH(syssocksetsubnetmask, SysSockSetSubnetMask)   \
    BOTH(syssockshutdown, SysSockShutdown)             \
    LC(syssock2accept, SysSock2Accept)                 \
    LC(syssock2bind, SysSock2Bind)                     \
    LC(syssock2close, SysSock2Close)                   \
    LC(syssock2connect, SysSock2Connect)               \
    LC(syssock2create, SysSock2Create)                 \
    LC(syssock2fdinit, SysSock2FdInit)                 \
    LC(syssock2fdisset, SysSock2FdIsset)               \
    LC(syssock2getoption, SysSock2GetOption)           \
    LC(syssock2getpeername, SysSock2GetPeerName)       \
    LC(syssock2getsockname, SysSock2GetSockName)       \
    LC(syssock2ioctl, SysSock2Ioctl)                   \
    LC(syssock2listen, SysSock2Listen)                 \
    LC(syssock2recv, SysSock2Recv)                     \
    LC(syssock2recvfrom, SysSock2RecvFrom)             \
    LC(syssock2select, SysSock2Select)                 \
    LC(syssock2send, SysSock2Send)                     \
    LC(syssock2sendto, SysSock2SendTo)                 \
    LC(syssock2setoption, SysSock2SetOption)           \
    LC(syssock2shutdown, SysSock2Shutdown)
// Builds the export tables from the single list above, so a new function needs one row there. LC
// rows give only a lower-case name, C rows only the function's own name, and BOTH rows carry the
// two together.
CMP_EXPORT_TABLES(SysSocket, SYSSOCKET_EXPORTS)

CMP_ENTRY(SysSocket, {
    .pfHook = SysSockHook,
    .pfCreate = SysSockCreateInstance,
    .pfDelete = SysSockDeleteInstance,
    .classes = {CLASSID_CSysSocket},
})
