// The list of network adapters of SysSocket: records, refresh, queries, the
// lower-case copies, and address and gateway changes with their events.
//
// One lock guards the list: the refresh writes records under it, readers copy
// under it (SysSockCopyAdapterInfo, the lower-case copies, GetSubnetMask).
// Refreshes are serialised by a second lock, so a query from a task before
// CH_INIT_TASKS and the cycle cannot interleave. Texts sit in fixed buffers of
// the record and are never replaced by new storage.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "os/SysSocket/SysSocketInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

constexpr const char* kSection = "SysSocket";
// Shortest gap between two refreshes started by the communication cycle. Queries and explicit
// refreshes do not wait for it, but they restart it because Refresh stamps the time on every run
// past its existence check.
constexpr RTS_UI32 kRefreshMs = 5000;
constexpr int kAttempts = 5;

struct AdapterRecord {
    AdapterRecord* pNext;
    // Set on every record at the start of a refresh and cleared when the adapter is met again;
    // whatever still carries it at the end loses its PRESENT flag.
    bool bUnseen;
    bool bHasDetail;
    RTS_UI32 ulOsIfIndex;
    SysSockInAddr ulContext; // the address added last (0 none)
    // System name without the ":n" suffix. The record "eth0:1" holds "eth0" here, and this is the
    // name handed to the address and route operations.
    char szIf[SYSSOCK_OS_NAME_LEN];
    char szId[SYSSOCK_OS_NAME_LEN];
    // Identity of the record: a refresh finds an existing record by this text, so an adapter that
    // vanishes and returns gets its old record and number back.
    RTS_WCHAR wszName[SYSSOCK_ADAPTER_MAX_TEXT + 1];
    RTS_WCHAR wszDescription[SYSSOCK_ADAPTER_MAX_TEXT + 1];
    RTS_WCHAR wszDnsSuffix[SYSSOCK_ADAPTER_MAX_TEXT + 1];
    // Embedded, not pointed to. Callers receive the address of this member, and RecordOf computes
    // the enclosing record from it.
    SysSockAdapterInfo info;
};

struct AdapterState {
    std::mutex lock;        // the records' fields and the chain
    std::mutex refreshLock; // one refresh at a time
    // True between Create and Destroy. Refresh and the first/next queries answer
    // ERR_NOT_INITIALIZED while it is false.
    bool bExists = false;
    // True from CH_INIT_SYSTEM to CH_INIT_TASKS. In that span SysSockGetFirstAdapterInfo refreshes
    // by itself; later the communication cycle does it.
    bool bQueriesRefresh = false;
    AdapterRecord* pFirst = nullptr;
    // Number for the next new record. Records stay in the chain until Destroy, so a number is not
    // given out twice during one lifetime of the list.
    RTS_I32 iNextNumber = 0;
    RTS_UI32 ulLastRefresh = 0;
    const SysSockAdapterOps* pOps = nullptr;
    // Fixed order that Post relies on: before and after the address change, then before and after
    // the gateway change.
    RTS_HANDLE hEvents[4] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
};

// The function-local static is built on first use, so the state is ready whatever the order in
// which other static objects are initialised.
AdapterState& State()
{
    static AdapterState s;
    return s;
}

const SysSockAdapterOps* Ops()
{
    AdapterState& s = State();
    return s.pOps != nullptr ? s.pOps : SysSockOSAdapterOps();
}

// Steps back from the embedded info to its record by the member's offset. The result is meaningful
// only for a pointer that lies inside an AdapterRecord, so pointers from callers need IsRecord
// first.
AdapterRecord* RecordOf(const SysSockAdapterInfo* p)
{
    return reinterpret_cast<AdapterRecord*>(reinterpret_cast<char*>(const_cast<SysSockAdapterInfo*>(p)) -
                                            offsetof(AdapterRecord, info));
}

// Is p one of our records? Callers hold the lock.
bool IsRecord(const SysSockAdapterInfo* p)
{
    for (AdapterRecord* r = State().pFirst; r != nullptr; r = r->pNext)
        if (&r->info == p)
            return true;
    return false;
}

// Widens byte by byte without decoding any multi-byte encoding. The cast through unsigned char
// stops sign extension: byte 0xE4 becomes 0x00E4. The target needs SYSSOCK_ADAPTER_MAX_TEXT + 1
// elements; longer text is cut.
void ToW(const char* psz, RTS_WCHAR* pw)
{
    RTS_SIZE i = 0;
    for (; psz[i] != 0 && i < SYSSOCK_ADAPTER_MAX_TEXT; ++i)
        pw[i] = (RTS_WCHAR)(unsigned char)psz[i];
    pw[i] = 0;
}

// The loop stops at the first difference or at the end of a, and the final comparison decides.
// "eth0" against "eth0:1" stops at 0 versus ':' and is unequal, so a prefix does not match.
bool WEqual(const RTS_WCHAR* a, const RTS_WCHAR* b)
{
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// Overwrites a record with address n of a system adapter. The caller holds the list lock and
// guarantees that n is below the adapter's address count.
void Update(AdapterRecord* r, const SysSockOSAdapter& a, RTS_UI32 n)
{
    SysSockAdapterInfo& i = r->info;
    // The first four MAC bytes are copied raw into the 32-bit field and the last two into the
    // 16-bit one, so the numeric values depend on the byte order of the machine.
    std::memcpy(&i.ulMacLow, a.mac, 4);
    std::memcpy(&i.usMacHigh, a.mac + 4, 2);
    i.usType = a.usType;
    i.ulAddress = a.addresses[n];
    i.ulNetMask = a.masks[n];
    i.ulGateway = a.ulGateway;
    r->bHasDetail = true;
    r->ulOsIfIndex = a.ulIfIndex;
    r->ulContext = a.addresses[n];
    std::snprintf(r->szIf, sizeof r->szIf, "%s", a.szName);
    std::snprintf(r->szId, sizeof r->szId, "%s", a.szId);
    // Only these two flags survive a refresh. The others are rebuilt from zero, so that DHCP or
    // DOWN disappears once the system no longer reports it.
    RTS_UI32 f = i.ulFlags & (SYSSOCK_ADAPTER_FLAG_CONFIGURABLE | SYSSOCK_ADAPTER_FLAG_FIXED);
    f |= SYSSOCK_ADAPTER_FLAG_ADDRESS_VALID | SYSSOCK_ADAPTER_FLAG_LINK_VALID | SYSSOCK_ADAPTER_FLAG_DNS_VALID |
         SYSSOCK_ADAPTER_FLAG_PRESENT;
    if (a.bDhcp)
        f |= SYSSOCK_ADAPTER_FLAG_DHCP;
    if (n > 0)
        f |= SYSSOCK_ADAPTER_FLAG_EXTRA_ADDRESS;
    if (a.bDown)
        f |= SYSSOCK_ADAPTER_FLAG_DOWN;
    i.ulFlags = f;
    i.ulDns1 = a.ulDns1;
    // A second DNS server is reported only together with a first one.
    i.ulDns2 = a.ulDns1 != 0 ? a.ulDns2 : 0;
    i.ulDhcpServer = 0;
    i.ulInterfaceIndex = a.ulIfIndex;
}

RTS_RESULT IsConfigurable(const RTS_WCHAR* pwszName);

// One attempt: the system's list is taken before any record changes.
RTS_RESULT RefreshOnce()
{
    std::vector<SysSockOSAdapter> list;
    if (Ops()->pfQuery(&list) != ERR_OK)
        return ERR_FAILED;
    // The query ran without the list lock, so a slow system call does not block readers. A failed
    // query returns before this point and leaves the records as they were.
    AdapterState& s = State();
    RTS_RESULT result = ERR_OK;
    std::lock_guard<std::mutex> g(s.lock);
    for (AdapterRecord* r = s.pFirst; r != nullptr; r = r->pNext)
        r->bUnseen = true;
    // Points at the link that ends the chain. New records are appended there, which keeps existing
    // records in place and in order for a walk that is under way.
    AdapterRecord** ppTail = &s.pFirst;
    while (*ppTail != nullptr)
        ppTail = &(*ppTail)->pNext;
    for (const SysSockOSAdapter& a : list) {
        // One record per address. An adapter with addresses but no record gets one here; an
        // adapter with no address never enters this loop, so its former records end up not
        // present.
        for (RTS_UI32 n = 0; n < a.nAddresses && n < SYSSOCK_OS_MAX_ADDRESSES; ++n) {
            char szName[SYSSOCK_OS_NAME_LEN + 16];
            // The first address carries the plain adapter name and the further ones a suffix:
            // three addresses on eth0 give "eth0", "eth0:1" and "eth0:2".
            if (n == 0)
                std::snprintf(szName, sizeof szName, "%s", a.szName);
            else
                std::snprintf(szName, sizeof szName, "%s:%u", a.szName, (unsigned)n);
            RTS_WCHAR wszName[SYSSOCK_ADAPTER_MAX_TEXT + 1];
            ToW(szName, wszName);
            AdapterRecord* r = s.pFirst;
            while (r != nullptr && !WEqual(r->wszName, wszName))
                r = r->pNext;
            if (r == nullptr) {
                // At the end of the number range only new records are refused. Known ones are
                // still updated, and the first error met is kept as the result.
                if (s.iNextNumber == 0x7FFFFFFF) {
                    if (result == ERR_OK)
                        result = ERR_LIMIT_REACHED;
                    continue;
                }
                // The braces zero the whole record, so the flags start at 0 and the DNS suffix is
                // an empty text.
                r = new (std::nothrow) AdapterRecord{};
                if (r == nullptr) {
                    if (result == ERR_OK)
                        result = ERR_NO_MEMORY;
                    continue;
                }
                std::memcpy(r->wszName, wszName, sizeof wszName);
                ToW(a.szName, r->wszDescription);
                r->info.ulSize = sizeof(SysSockAdapterInfo);
                r->info.ulVersion = 3;
                r->info.iAdapterNumber = s.iNextNumber++;
                // These pointers refer to the record's own buffers. They hold for as long as the
                // record does, which is until Destroy.
                r->info.pwszName = r->wszName;
                r->info.pwszDescription = r->wszDescription;
                r->info.pwszDnsSuffix = r->wszDnsSuffix;
                if (IsConfigurable(r->wszName) == ERR_OK)
                    r->info.ulFlags |= SYSSOCK_ADAPTER_FLAG_CONFIGURABLE;
                *ppTail = r;
                ppTail = &r->pNext;
            }
            Update(r, a, n);
            r->bUnseen = false;
        }
    }
    // Vanished adapters are only marked, not deleted, because callers may still hold pointers to
    // their info.
    for (AdapterRecord* r = s.pFirst; r != nullptr; r = r->pNext)
        if (r->bUnseen)
            r->info.ulFlags &= ~SYSSOCK_ADAPTER_FLAG_PRESENT;
    return result;
}

// Runs up to kAttempts attempts back to back and returns the result of the last one. Locks are
// taken in the order refreshLock, then lock; Destroy uses the same order, and reversing it in one
// place could deadlock.
RTS_RESULT Refresh()
{
    AdapterState& s = State();
    std::lock_guard<std::mutex> g(s.refreshLock);
    if (!s.bExists)
        return ERR_NOT_INITIALIZED;
    // Stamped before the attempts, so a failing refresh also waits the full interval before the
    // cycle tries again.
    s.ulLastRefresh = SysTimeGetMs();
    RTS_RESULT r = ERR_FAILED;
    for (int i = 0; i < kAttempts && r != ERR_OK; ++i)
        r = RefreshOnce();
    return r;
}

// The name of settings entry n (NameUnicode, else Name); false when neither exists.
bool EntryName(int n, RTS_WCHAR* pwsz)
{
    char szKey[64];
    std::snprintf(szKey, sizeof szKey, "%s.%d.%s", "Adapter", n, "NameUnicode");
    // The size goes in as the capacity of the buffer and is passed by pointer, so it is set anew
    // before the second read, which uses a different buffer.
    RTS_I32 size = SYSSOCK_ADAPTER_MAX_TEXT + 1;
    if (SettgGetWStringValue(kSection, szKey, pwsz, &size, nullptr, 0) == ERR_OK)
        return true;
    std::snprintf(szKey, sizeof szKey, "%s.%d.%s", "Adapter", n, "Name");
    char sz[SYSSOCK_ADAPTER_MAX_TEXT + 1];
    size = sizeof sz;
    if (SettgGetStringValue(kSection, szKey, sz, &size, nullptr, 0) != ERR_OK)
        return false;
    CMUtlStrToW(sz, pwsz, SYSSOCK_ADAPTER_MAX_TEXT + 1);
    return true;
}

// Searches the settings entries for the name and reads their permission. Entries must be numbered
// from 0 without a gap: with Adapter.0 and Adapter.2 the search ends at 1 and never sees the
// third. If a name occurs twice, the lowest number decides.
RTS_RESULT IsConfigurable(const RTS_WCHAR* pwszName)
{
    if (pwszName == nullptr)
        return ERR_PARAMETER;
    RTS_WCHAR wsz[SYSSOCK_ADAPTER_MAX_TEXT + 1];
    for (int n = 0;; ++n) {
        if (!EntryName(n, wsz))
            return ERR_ACCESS_DENIED;
        if (WEqual(wsz, pwszName)) {
            char szKey[64];
            std::snprintf(szKey, sizeof szKey, "%s.%d.%s", "Adapter", n, "EnableSetIpAndMask");
            // Stays 0 as the default, and only the exact value 1 permits changes.
            RTS_I32 v = 0;
            SettgGetIntValue(kSection, szKey, &v, 0, 0);
            return v == 1 ? ERR_OK : ERR_ACCESS_DENIED;
        }
    }
}

// Copy of the present record of that name, with its detail; false when none.
bool FindPresent(const RTS_WCHAR* pwszName, AdapterRecord* pCopy)
{
    AdapterState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    for (AdapterRecord* r = s.pFirst; r != nullptr; r = r->pNext) {
        // The copy's own arrays are independent of the list, but the text pointers inside its info
        // still refer to the buffers of the original record.
        if ((r->info.ulFlags & SYSSOCK_ADAPTER_FLAG_PRESENT) != 0 && WEqual(r->wszName, pwszName)) {
            *pCopy = *r;
            return true;
        }
    }
    return false;
}

// Records a change the system has accepted, so the next change deletes the right address without
// waiting for a refresh. Does nothing if the adapter is no longer present.
void StoreAddress(const RTS_WCHAR* pwszName, SysSockInAddr addr, SysSockInAddr mask, SysSockInAddr context)
{
    AdapterState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    for (AdapterRecord* r = s.pFirst; r != nullptr; r = r->pNext) {
        if ((r->info.ulFlags & SYSSOCK_ADAPTER_FLAG_PRESENT) != 0 && WEqual(r->wszName, pwszName)) {
            r->info.ulAddress = addr;
            r->info.ulNetMask = mask;
            r->ulContext = context;
            return;
        }
    }
}

// The checks both changes make on the adapter: present, known to the system, not DHCP.
RTS_RESULT Changeable(const RTS_WCHAR* pwszName, AdapterRecord* pRec)
{
    if (!FindPresent(pwszName, pRec))
        return ERR_NOT_FOUND;
    if (!pRec->bHasDetail)
        return ERR_FAILED;
    // Besides DHCP adapters, those flagged FIXED are refused as well.
    if ((pRec->info.ulFlags & (SYSSOCK_ADAPTER_FLAG_DHCP | SYSSOCK_ADAPTER_FLAG_FIXED)) != 0)
        return ERR_ADAPTER_NOT_CONFIGURABLE;
    return ERR_OK;
}

// Keeps the low byte of at most 15 characters, so psz needs room for 16 including the terminator.
void NameForLog(const RTS_WCHAR* pwsz, char* psz)
{
    int i = 0;
    for (; i < 15 && pwsz[i] != 0; ++i)
        psz[i] = (char)(pwsz[i] & 0xFF);
    psz[i] = 0;
}

bool IsContiguousMask(SysSockInAddr maskNet)
{
    RTS_UI32 inverted = ~SysSockNtohl(maskNet);
    return (inverted & (inverted + 1)) == 0;
}

// Replaces the address in two steps, delete then add, and puts the old one back if the add fails.
// Address 0 means remove only. The checks come before the first system call, so a refused request
// leaves the adapter untouched.
RTS_RESULT OSSetIpAddressAndNetMask(const RTS_WCHAR* pwszName, SysSockInAddr addr, SysSockInAddr mask)
{
    char szLog[16];
    NameForLog(pwszName, szLog);
    LogAdd(RTS_INVALID_HANDLE, CMPID_SysSocket, LOG_DEBUG, ERR_OK, 0,
           "SysSockOSSetIpAddressAndNetMask. Name: %s, Addr: %X, Mask: %X", szLog, (unsigned)addr, (unsigned)mask);
    // A snapshot, so the list lock is not held during the system calls. It also keeps the old
    // address and mask for the way back after StoreAddress has cleared them in the list.
    AdapterRecord rec;
    if (RTS_RESULT r = Changeable(pwszName, &rec); r != ERR_OK)
        return r;
    if (rec.info.ulAddress == addr && rec.info.ulNetMask == mask)
        return ERR_OK;
    // The system takes a prefix length: a mask with holes cannot be set.
    if (addr != 0 && !IsContiguousMask(mask))
        return ERR_PARAMETER;
    const SysSockAdapterOps* ops = Ops();
    // Zero means that no address is recorded as set, so there is nothing to delete.
    if (rec.ulContext != 0) {
        if (ops->pfDeleteAddress(rec.szIf, rec.ulContext, rec.info.ulNetMask) != ERR_OK) {
            LogAdd(RTS_INVALID_HANDLE, CMPID_SysSocket, LOG_ERROR, ERR_FAILED, 4,
                   "Failed to delete IP address. Please check if runtime is executed with administrator privileges.");
            return ERR_FAILED;
        }
        // The old address is gone from the system now. Clearing the record at once keeps it true
        // even if neither the add nor the restore succeeds.
        StoreAddress(pwszName, 0, 0, 0);
    }
    if (addr == 0)
        return ERR_OK;
    if (ops->pfAddAddress(rec.szIf, addr, mask) != ERR_OK) {
        // The caller still gets ERR_FAILED when the old address is restored; the record then shows
        // the old values again.
        if (rec.ulContext != 0 && ops->pfAddAddress(rec.szIf, rec.ulContext, rec.info.ulNetMask) == ERR_OK)
            StoreAddress(pwszName, rec.info.ulAddress, rec.info.ulNetMask, rec.ulContext);
        LogAdd(RTS_INVALID_HANDLE, CMPID_SysSocket, LOG_ERROR, ERR_FAILED, 3,
               "Failed to add IP address. Please check if runtime is executed with administrator privileges.");
        return ERR_FAILED;
    }
    StoreAddress(pwszName, addr, mask, addr);
    return ERR_OK;
}

// Deletes the known default route, then adds the new one. Gateway 0 stops after the deletion and
// so leaves the adapter without a default route.
RTS_RESULT OSSetDefaultGateway(const RTS_WCHAR* pwszName, SysSockInAddr gateway)
{
    char szLog[16];
    NameForLog(pwszName, szLog);
    LogAdd(RTS_INVALID_HANDLE, CMPID_SysSocket, LOG_DEBUG, ERR_OK, 0,
           "SysSockOSSetDefaultGateway. Name: %s, GatewayAddr: %X", szLog, (unsigned)gateway);
    AdapterRecord rec;
    if (RTS_RESULT r = Changeable(pwszName, &rec); r != ERR_OK)
        return r;
    const SysSockAdapterOps* ops = Ops();
    const SysSockInAddr old = rec.info.ulGateway;
    // Only a route that exists can be deleted; an adapter without one is free to get one.
    if (old != 0 && ops->pfDeleteDefaultRoute(rec.szIf, old) != ERR_OK) {
        LogAdd(RTS_INVALID_HANDLE, CMPID_SysSocket, LOG_ERROR, ERR_FAILED, 6,
               "Failed to delete the default gateway. Please check if runtime is executed with administrator "
               "privileges.");
        return ERR_NOT_PERMITTED;
    }
    if (gateway == 0)
        return ERR_OK;
    if (ops->pfAddDefaultRoute(rec.szIf, gateway) != ERR_OK) {
        // A failed add must not leave the adapter without its default route.
        if (old != 0)
            ops->pfAddDefaultRoute(rec.szIf, old);
        LogAdd(RTS_INVALID_HANDLE, CMPID_SysSocket, LOG_ERROR, ERR_FAILED, 5,
               "Failed to set the default gateway. Please check if runtime is executed with administrator "
               "privileges.");
        return ERR_NOT_PERMITTED;
    }
    return ERR_OK;
}

// Index i follows the order of hEvents. Handles are invalid until Create has finished with the
// settings, so changes applied from the settings raise no events.
void Post(int i, RTS_UI16 usParamId, void* pParam)
{
    RTS_HANDLE h = State().hEvents[i];
    if (h != RTS_INVALID_HANDLE && h != nullptr)
        EventPost2(h, usParamId, EVTVERSION_SysSock, pParam);
}

// Distinguishes three cases. A missing key gives false with *pbExists false; an empty text gives
// true with address 0, which asks for removal; a text that is not an address gives false with
// *pbExists true.
bool ParseSetting(int n, const char* pszKey, SysSockInAddr* pAddr, bool* pbExists)
{
    char szKey[64];
    std::snprintf(szKey, sizeof szKey, "%s.%d.%s", "Adapter", n, pszKey);
    char sz[64];
    RTS_I32 size = sizeof sz;
    *pbExists = SettgGetStringValue(kSection, szKey, sz, &size, nullptr, 0) == ERR_OK;
    if (!*pbExists)
        return false;
    if (sz[0] == 0) {
        *pAddr = 0;
        return true;
    }
    return SysSockInetAddr(sz, pAddr) == ERR_OK;
}

// The adapters given in the settings, applied once at start-up.
void ApplySettingsAdapters()
{
    bool bAny = false;
    RTS_WCHAR wsz[SYSSOCK_ADAPTER_MAX_TEXT + 1];
    for (int n = 0; EntryName(n, wsz); ++n) {
        bAny = true;
        // An entry with an empty name is skipped but does not end the list; only a missing entry
        // does.
        if (wsz[0] == 0)
            continue;
        bool bExists = false;
        SysSockInAddr addr = 0, mask = 0, gw = 0;
        // Without an ipaddress key the whole entry is left alone, gateway included. If the key
        // exists but cannot be parsed, the address stays as it is and the gateway is still
        // handled.
        bool bAddr = ParseSetting(n, "ipaddress", &addr, &bExists);
        if (!bExists)
            continue;
        if (bAddr) {
            bool bMaskExists = false;
            if (ParseSetting(n, "subnetmask", &mask, &bMaskExists))
                OSSetIpAddressAndNetMask(wsz, addr, mask);
        }
        bool bGwExists = false;
        if (ParseSetting(n, "gateway", &gw, &bGwExists))
            SysSockSetDefaultGateway(wsz, &gw);
    }
    // Reads back what the system made of the changes; a new gateway reaches the records only
    // through a refresh.
    if (bAny)
        Refresh();
}

void Create()
{
    AdapterState& s = State();
    {
        // The block releases refreshLock before Refresh takes it again; the mutex is not
        // recursive. bExists must already be true, or Refresh would refuse to run.
        std::lock_guard<std::mutex> g(s.refreshLock);
        s.bExists = true;
        s.iNextNumber = 0;
    }
    Refresh();
    ApplySettingsAdapters();
    static const RTS_UI32 ids[4] = {EVT_SysSockBeforeSetIpAndMask, EVT_SysSockAfterSetIpAndMask,
                                    EVT_SysSockBeforeSetGateway, EVT_SysSockAfterSetGateway};
    for (int i = 0; i < 4; ++i)
        s.hEvents[i] = EventCreate(ids[i], CMPID_SysSocket, nullptr);
}

// Deletes the events and then the records. Every info pointer and handle given out earlier is
// invalid afterwards.
void Destroy()
{
    AdapterState& s = State();
    for (RTS_HANDLE& h : s.hEvents) {
        if (h != RTS_INVALID_HANDLE && h != nullptr)
            EventDelete(h);
        h = RTS_INVALID_HANDLE;
    }
    std::lock_guard<std::mutex> g1(s.refreshLock);
    std::lock_guard<std::mutex> g2(s.lock);
    for (AdapterRecord* r = s.pFirst; r != nullptr;) {
        AdapterRecord* next = r->pNext;
        delete r;
        r = next;
    }
    s.pFirst = nullptr;
    s.iNextNumber = 0;
    s.bExists = false;
}

// Returns the first present record at or after r, or null. A null start is allowed, which covers
// the link after the last record. Callers hold the list lock.
SysSockAdapterInfo* FirstPresentFrom(AdapterRecord* r)
{
    for (; r != nullptr; r = r->pNext)
        if ((r->info.ulFlags & SYSSOCK_ADAPTER_FLAG_PRESENT) != 0)
            return &r->info;
    return nullptr;
}

void CopyIec(const SysSockAdapterInfo* p, SysSockAdapterInfoIec* pIec, RTS_UI32 size)
{
    // Assembled in full first, so one code path serves all three sizes. Only the leading size
    // bytes reach the caller, and the copy into the caller's memory happens after the lock is
    // released.
    SysSockAdapterInfoIec full{};
    {
        std::lock_guard<std::mutex> g(State().lock);
        const AdapterRecord* r = RecordOf(p);
        full.iAdapterNumber = p->iAdapterNumber;
        // The texts are copied by value from the record, where SysSockAdapterInfo only carries
        // pointers to them.
        std::memcpy(full.wszName, r->wszName, sizeof full.wszName);
        std::memcpy(full.wszDescription, r->wszDescription, sizeof full.wszDescription);
        full.ulMacLow = p->ulMacLow;
        full.usMacHigh = p->usMacHigh;
        full.usType = p->usType;
        full.ulFlags = p->ulFlags;
        full.ulAddress = p->ulAddress;
        full.ulNetMask = p->ulNetMask;
        full.ulGateway = p->ulGateway;
        full.ulDns1 = p->ulDns1;
        full.ulDns2 = p->ulDns2;
        std::memcpy(full.wszDnsSuffix, r->wszDnsSuffix, sizeof full.wszDnsSuffix);
        full.ulDhcpServer = p->ulDhcpServer;
        full.ulInterfaceIndex = p->ulInterfaceIndex;
    }
    // Size and version describe the form actually delivered. PrepareIec has already reduced size
    // to one of the three known values, so the copy cannot run past full.
    full.ulSize = size;
    full.ulVersion = size == SYSSOCK_ADAPTER_IEC_SIZE3 ? 3 : size == SYSSOCK_ADAPTER_IEC_SIZE2 ? 2 : 1;
    std::memcpy(pIec, &full, size);
}

// Shared by both lower-case walks: checks and sizes the buffer, then copies.
bool PrepareIec(SysSockAdapterInfoIec* pIec, RTS_UI32* pSize, RTS_RESULT* pResult)
{
    RTS_RESULT r = ERR_OK;
    if (pIec == nullptr || pSize == nullptr)
        r = ERR_PARAMETER;
    else {
        // Clears the number of bytes the caller states, even if that turns out to be too small, so
        // *pSize must not exceed the real buffer.
        std::memset(pIec, 0, *pSize);
        if (*pSize < SYSSOCK_ADAPTER_IEC_SIZE1)
            r = ERR_BUFFER_TOO_SMALL;
        else
            *pSize = *pSize >= SYSSOCK_ADAPTER_IEC_SIZE3   ? SYSSOCK_ADAPTER_IEC_SIZE3
                     : *pSize >= SYSSOCK_ADAPTER_IEC_SIZE2 ? SYSSOCK_ADAPTER_IEC_SIZE2
                                                           : SYSSOCK_ADAPTER_IEC_SIZE1;
    }
    if (pResult != nullptr)
        *pResult = r;
    return r == ERR_OK;
}

// The handle returned is the info pointer itself, which the next-call takes back as hPrevious.
// When no adapter was found the buffer stays zeroed.
RTS_HANDLE FinishIec(SysSockAdapterInfo* p, RTS_RESULT r, SysSockAdapterInfoIec* pIec, RTS_UI32 size,
                     RTS_RESULT* pResult)
{
    if (pResult != nullptr)
        *pResult = r;
    if (p == nullptr)
        return RTS_INVALID_HANDLE;
    CopyIec(p, pIec, size);
    return (RTS_HANDLE)p;
}

} // namespace

// ---- lower-case forms (records differ from the C functions') -------------------
RTS_HANDLE SysSockLcGetFirstAdapterInfo(SysSockAdapterInfoIec* pIec, RTS_UI32* pSize, RTS_RESULT* pResult)
{
    if (!PrepareIec(pIec, pSize, pResult))
        return RTS_INVALID_HANDLE;
    RTS_RESULT r = ERR_OK;
    // The list lock is released between this call and the copy. The pointer survives a refresh in
    // between because refreshes do not delete records.
    SysSockAdapterInfo* p = SysSockGetFirstAdapterInfo(&r);
    return FinishIec(p, r, pIec, *pSize, pResult);
}

RTS_HANDLE SysSockLcGetNextAdapterInfo(RTS_HANDLE hPrevious, SysSockAdapterInfoIec* pIec, RTS_UI32* pSize,
                                       RTS_RESULT* pResult)
{
    if (!PrepareIec(pIec, pSize, pResult))
        return RTS_INVALID_HANDLE;
    RTS_RESULT r = ERR_OK;
    SysSockAdapterInfo* p = SysSockGetNextAdapterInfo((SysSockAdapterInfo*)hPrevious, &r);
    return FinishIec(p, r, pIec, *pSize, pResult);
}

// ---- C functions -----------------------------------------------------------------
SysSockAdapterInfo* SysSockGetFirstAdapterInfo(RTS_RESULT* pResult)
{
    AdapterState& s = State();
    // Must come before the lock below, since RefreshOnce takes the same lock. The result is
    // ignored: after a failed refresh the query answers from the records already there.
    if (s.bQueriesRefresh)
        Refresh();
    std::lock_guard<std::mutex> g(s.lock);
    RTS_RESULT r = ERR_OK;
    SysSockAdapterInfo* p = nullptr;
    if (!s.bExists)
        r = ERR_NOT_INITIALIZED;
    else if ((p = FirstPresentFrom(s.pFirst)) == nullptr)
        r = ERR_FAILED;
    if (pResult != nullptr)
        *pResult = r;
    return p;
}

// Does not refresh. The previous record need not be present any more: its link is still valid, so
// a walk continues even if that adapter has vanished meanwhile. ERR_NO_MORE_ENTRIES is the normal
// end.
SysSockAdapterInfo* SysSockGetNextAdapterInfo(SysSockAdapterInfo* pPrevious, RTS_RESULT* pResult)
{
    AdapterState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    RTS_RESULT r = ERR_OK;
    SysSockAdapterInfo* p = nullptr;
    if (!s.bExists)
        r = ERR_NOT_INITIALIZED;
    else if (pPrevious == nullptr || pPrevious == (SysSockAdapterInfo*)RTS_INVALID_HANDLE || !IsRecord(pPrevious))
        r = ERR_PARAMETER;
    else if ((p = FirstPresentFrom(RecordOf(pPrevious)->pNext)) == nullptr)
        r = ERR_NO_MORE_ENTRIES;
    if (pResult != nullptr)
        *pResult = r;
    return p;
}

// Gives a consistent snapshot, as no refresh can write during the copy. The text pointers in the
// copy still refer to the list's buffers and end with Destroy.
RTS_RESULT SysSockCopyAdapterInfo(const SysSockAdapterInfo* pRecord, SysSockAdapterInfo* pCopy)
{
    if (pRecord == nullptr || pCopy == nullptr)
        return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(State().lock);
    if (!IsRecord(pRecord))
        return ERR_PARAMETER;
    *pCopy = *pRecord;
    return ERR_OK;
}

RTS_RESULT SysSockGetSubnetMask(char* pszAddress, char* pszBuffer, RTS_I32 iSize)
{
    SysSockInAddr addr = 0;
    if (pszAddress == nullptr || pszBuffer == nullptr || iSize <= 0 || SysSockInetAddr(pszAddress, &addr) != ERR_OK)
        return ERR_PARAMETER;
    SysSockInAddr mask = 0;
    bool bFound = false;
    {
        std::lock_guard<std::mutex> g(State().lock);
        for (AdapterRecord* r = State().pFirst; r != nullptr && !bFound; r = r->pNext) {
            if ((r->info.ulFlags & SYSSOCK_ADAPTER_FLAG_PRESENT) != 0 && r->info.ulAddress == addr) {
                mask = r->info.ulNetMask;
                bFound = true;
            }
        }
    }
    if (!bFound)
        return ERR_FAILED;
    return SysSockInetNtoa(&mask, pszBuffer, iSize);
}

RTS_RESULT SysSockSetIpAddressAndNetMask(RTS_WCHAR* pwszAdapterName, SysSockInAddr* pAddress, SysSockInAddr* pNetMask)
{
    if (pwszAdapterName == nullptr || pAddress == nullptr || pNetMask == nullptr)
        return ERR_PARAMETER;
    // The result starts with the permission from the settings and travels by pointer through the
    // event, so a handler can change it. ERR_OK lets the system change run, ERR_ALREADY_DONE skips
    // it and counts as success, and other values are returned as a refusal.
    EVTPARAM_SysSockIpAndMask param{pwszAdapterName, pAddress, pNetMask, IsConfigurable(pwszAdapterName)};
    Post(0, EVTPARAMID_SysSockIpAndMask, &param);
    // The address and mask are read only now, so values a handler wrote through the pointers are
    // the ones applied.
    if (param.result == ERR_OK)
        param.result = OSSetIpAddressAndNetMask(pwszAdapterName, *pAddress, *pNetMask);
    else if (param.result == ERR_ALREADY_DONE)
        param.result = ERR_OK;
    // Posted after a refusal or failure too; the handler learns the outcome from param.result,
    // which is also what the caller receives.
    Post(1, EVTPARAMID_SysSockIpAndMask, &param);
    return param.result;
}

// Follows the same protocol as SysSockSetIpAddressAndNetMask, with events 2 and 3 and the same
// EnableSetIpAndMask permission.
RTS_RESULT SysSockSetDefaultGateway(RTS_WCHAR* pwszAdapterName, SysSockInAddr* pGateway)
{
    if (pwszAdapterName == nullptr || pGateway == nullptr)
        return ERR_PARAMETER;
    EVTPARAM_SysSockGateway param{pwszAdapterName, pGateway, IsConfigurable(pwszAdapterName)};
    Post(2, EVTPARAMID_SysSockGateway, &param);
    if (param.result == ERR_OK)
        param.result = OSSetDefaultGateway(pwszAdapterName, *pGateway);
    else if (param.result == ERR_ALREADY_DONE)
        param.result = ERR_OK;
    Post(3, EVTPARAMID_SysSockGateway, &param);
    return param.result;
}

// ---- internal ----------------------------------------------------------------------
void SysSockSetAdapterOps(const SysSockAdapterOps* pOps) { State().pOps = pOps; }

RTS_RESULT SysSockRefreshAdapters() { return Refresh(); }

// Drives the lifetime: queries start to refresh at CH_INIT_SYSTEM, the list is created at
// CH_INIT2, the cycle takes over at CH_INIT_TASKS, and CH_EXIT2 frees everything.
void SysSockAdapterHook(RTS_UI32 ulHook)
{
    AdapterState& s = State();
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        s.bQueriesRefresh = true;
        break;
    case CH_INIT2:
        Create();
        break;
    case CH_INIT_TASKS:
        s.bQueriesRefresh = false;
        break;
    // Example across the wrap: last refresh at 0xFFFFFC18, now 4000. The unsigned difference is
    // 5000, which reaches kRefreshMs and starts a refresh.
    case CH_COMM_CYCLE:
        // Signed difference, so the wrap of the millisecond counter does no harm.
        if (s.bExists && (RTS_I32)(SysTimeGetMs() - s.ulLastRefresh) >= (RTS_I32)kRefreshMs)
            Refresh();
        break;
    case CH_EXIT2:
        Destroy();
        break;
    default:
        break;
    }
}
