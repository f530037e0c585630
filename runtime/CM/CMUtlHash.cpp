/*
 * Keeps a hash table of singly linked chains in a record the caller provides, plus an independent
 * binary search over sorted records. A key is reduced to a bucket index, and insert, search and
 * remove then walk that bucket's chain under the table's lock. Flag bits record what the table
 * allocated itself, and the freeing code goes by them, so caller-supplied entries, bucket arrays
 * and keys are left alone. A record must go through one of the create functions first; after
 * deletion its bucket pointer and count are zero, which the other operations check before
 * indexing.
 */
#include "runtime/CmpStd/CmpScopeLock.h"
#include "runtime/CM/CMUtlHash.h"

#include <cstring>

#include "os/SysMem/SysMemItf.h"
#include "runtime/CM/CMLock.h"

namespace {

// Holds the table's lock for one operation. When the component manager's locks
// are disabled (start-up, shutdown) the operation runs unlocked.
struct TableLock : rts::CmpScopeLock<CMLockEnter, CMLockLeave> {
    // A table created with CMUTLHASH_FLAG_NO_LOCK has no lock, its hLock stays RTS_INVALID_HANDLE,
    // so the condition passed here is false.
    explicit TableLock(CMUtlHashTable* t) : CmpScopeLock(t->hLock, !(t->ulFlags & CMUTLHASH_FLAG_NO_LOCK)) {}
};

bool Usable(const CMUtlHashTable* t) { return t->ppBuckets != nullptr && t->ulBucketCount != 0; }

// The mask drops the ownership bits before the mode is compared: an allocated entry with an inline
// key has flags 0x201, and 0x201 & 0xFF gives 0x1.
const void* EntryKey(const CMUtlHashEntry* e)
{
    return (e->ulFlags & CMUTLHASH_KEY_MODE_MASK) == CMUTLHASH_KEY_INLINE ? e->key.abyKey : e->key.pKey;
}

// Insert and remove must reach the same bucket for a key, so the result may depend on nothing but
// the key bytes, the length and the bucket count. Built-in example: bytes 34 12 (hex) fold to
// 0x1234 = 4660, which with 16 buckets gives bucket 4. Byte 8 of a longer key is XORed onto byte 0
// again.
RTS_SIZE BucketOf(const CMUtlHashTable* t, const void* pKey, RTS_SIZE nLen)
{
    if (t->ulFlags & CMUTLHASH_FLAG_FUNCTIONS)
        return (RTS_SIZE)(t->pfHash(pKey, nLen) % t->ulBucketCount);
    // XOR fold into 8 bytes, read little-endian.
    const auto* k = static_cast<const RTS_UI8*>(pKey);
    RTS_UI64 v = 0;
    for (RTS_SIZE i = 0; i < nLen; ++i)
        v ^= (RTS_UI64)k[i] << (8 * (i % 8));
    return (RTS_SIZE)(v % t->ulBucketCount);
}

bool KeyEquals(const CMUtlHashTable* t, const CMUtlHashEntry* e, const void* pKey, RTS_SIZE nLen)
{
    // The compare function sees only the stored length, so lengths are checked first.
    if (e->ulKeyLen != nLen)
        return false;
    // The result has the opposite sense to memcmp: nonzero means equal.
    if (t->ulFlags & CMUTLHASH_FLAG_FUNCTIONS)
        return t->pfCompare(EntryKey(e), 0, pKey, (RTS_SIZE)e->ulKeyLen) != 0;
    return memcmp(EntryKey(e), pKey, nLen) == 0;
}

CMUtlHashEntry* FindInChain(const CMUtlHashTable* t, RTS_SIZE bucket, const void* pKey, RTS_SIZE nLen)
{
    for (CMUtlHashEntry* e = t->ppBuckets[bucket]; e != nullptr; e = e->pNext) {
        if (KeyEquals(t, e, pKey, nLen))
            return e;
    }
    return nullptr;
}

void FreeEntry(const CMUtlHashTable* t, CMUtlHashEntry* e)
{
    // The key goes first because its pointer and the flags are stored in the entry. A referenced
    // key or a caller's entry lacks the matching flag and is not freed.
    if (e->ulFlags & CMUTLHASH_ENTRY_KEY_ALLOCATED)
        SysMemFreeData(t->pszMemTag, const_cast<void*>(e->key.pKey));
    if (e->ulFlags & CMUTLHASH_ENTRY_ALLOCATED)
        SysMemFreeData(t->pszMemTag, e);
}

} // namespace

RTS_RESULT CMUtlHashCreate4(CMUtlHashTable* pTable, RTS_SIZE nBuckets, CMUtlHashEntry** ppBuckets, RTS_UI32 ulFlags,
                            PF_CMUtlHashFunction pfHash, PF_CMUtlHashCompare pfCompare, const char* pszMemTag)
{
    // A bucket count of 0 would divide by zero on every later access.
    if (pTable == nullptr || nBuckets == 0 || (pfHash == nullptr) != (pfCompare == nullptr))
        return ERR_PARAMETER;
    // Keeps the byte count below from wrapping. With a 64-bit RTS_SIZE and 8-byte pointers, 2^61
    // buckets would multiply to 0 bytes.
    if (ppBuckets == nullptr && nBuckets > ((RTS_SIZE)-1) / sizeof(CMUtlHashEntry*))
        return ERR_PARAMETER;
    memset(pTable, 0, sizeof(*pTable));
    pTable->hLock = RTS_INVALID_HANDLE;
    if (!(ulFlags & CMUTLHASH_FLAG_NO_LOCK)) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = CMLockCreate(&r);
        if (h == RTS_INVALID_HANDLE || h == nullptr)
            return r != ERR_OK ? r : ERR_FAILED;
        pTable->hLock = h;
    }
    // Just the pointer is kept, and it is used again for later allocations and frees, so the tag
    // string must outlive the table.
    pTable->pszMemTag = pszMemTag;
    pTable->ulBucketCount = nBuckets;
    // These two bits describe what this function decides itself. Taken from the caller, they could
    // make deletion free a caller's array or make BucketOf call a null function.
    pTable->ulFlags = ulFlags & ~(RTS_UI32)(CMUTLHASH_FLAG_BUCKETS_ALLOCATED | CMUTLHASH_FLAG_FUNCTIONS);
    if (pfHash != nullptr) {
        pTable->ulFlags |= CMUTLHASH_FLAG_FUNCTIONS;
        pTable->pfHash = pfHash;
        pTable->pfCompare = pfCompare;
    }
    if (ppBuckets == nullptr) {
        RTS_RESULT r = ERR_OK;
        ppBuckets = static_cast<CMUtlHashEntry**>(SysMemAllocData(pszMemTag, nBuckets * sizeof(CMUtlHashEntry*), &r));
        if (ppBuckets == nullptr) {
            CMLockDelete(pTable->hLock);
            // Wiping the record leaves no buckets, so later operations refuse it.
            memset(pTable, 0, sizeof(*pTable));
            pTable->hLock = RTS_INVALID_HANDLE;
            return ERR_NO_MEMORY;
        }
        pTable->ulFlags |= CMUTLHASH_FLAG_BUCKETS_ALLOCATED;
    }
    // A caller's array is cleared too; its old contents are not read.
    memset(ppBuckets, 0, nBuckets * sizeof(CMUtlHashEntry*));
    pTable->ppBuckets = ppBuckets;
    return ERR_OK;
}

RTS_RESULT CMUtlHashCreate3(CMUtlHashTable* pTable, RTS_SIZE nBuckets, CMUtlHashEntry** ppBuckets, RTS_UI32 ulFlags,
                            const char* pszMemTag)
{
    // The flags are deliberately not passed on: callers rely on the table's own lock.
    return CMUtlHashCreate2(pTable, nBuckets, ppBuckets, pszMemTag);
}

RTS_RESULT CMUtlHashCreate2(CMUtlHashTable* pTable, RTS_SIZE nBuckets, CMUtlHashEntry** ppBuckets,
                            const char* pszMemTag)
{
    return CMUtlHashCreate4(pTable, nBuckets, ppBuckets, 0, nullptr, nullptr, pszMemTag);
}

RTS_RESULT CMUtlHashCreate(CMUtlHashTable* pTable, RTS_SIZE nBuckets, const char* pszMemTag)
{
    return CMUtlHashCreate2(pTable, nBuckets, nullptr, pszMemTag);
}

RTS_RESULT CMUtlHashInsert2(CMUtlHashTable* pTable, CMUtlHashEntry* pEntry, const void* pKey, RTS_SIZE nKeyLen,
                            RTS_BOOL bCopy, void* pUserValue)
{
    if (pTable == nullptr || pKey == nullptr || nKeyLen == 0 || !Usable(pTable))
        return ERR_PARAMETER;
    RTS_RESULT r = ERR_OK;
    // This early check returns before pEntry is wiped or memory is allocated. When the key is
    // absent it leaves r at ERR_NOT_FOUND, which is why the code below tests r against
    // ERR_DUPLICATE and not ERR_OK.
    if (CMUtlHashSearch(pTable, pKey, nKeyLen, &r) != nullptr)
        return ERR_DUPLICATE;

    CMUtlHashEntry* e = pEntry;
    if (e != nullptr) {
        memset(e, 0, sizeof(*e));
    } else {
        e = static_cast<CMUtlHashEntry*>(SysMemAllocData(pTable->pszMemTag, sizeof(CMUtlHashEntry), &r));
        if (e == nullptr)
            return ERR_NO_MEMORY;
        memset(e, 0, sizeof(*e));
        e->ulFlags = CMUTLHASH_ENTRY_ALLOCATED;
    }
    e->pUserValue = pUserValue;
    e->ulKeyLen = nKeyLen;
    if (pTable->ulFlags & CMUTLHASH_FLAG_FUNCTIONS) {
        e->ulFlags |= CMUTLHASH_KEY_FUNCTIONS;
        e->key.pKey = pKey;
    } else if (bCopy && nKeyLen <= CMUTLHASH_INLINE_KEY) {
        // abyKey and pKey share storage, so the mode flag must match the member written. A copied
        // key of 8 bytes lands here; one of 9 bytes gets its own allocation below.
        e->ulFlags |= CMUTLHASH_KEY_INLINE;
        memcpy(e->key.abyKey, pKey, nKeyLen);
    } else {
        e->ulFlags |= CMUTLHASH_KEY_POINTER;
        e->key.pKey = pKey;
        if (bCopy) {
            void* copy = SysMemAllocData(pTable->pszMemTag, nKeyLen, &r);
            if (copy == nullptr) {
                // CMUTLHASH_ENTRY_KEY_ALLOCATED is not set yet, so this leaves the caller's key
                // alone although key.pKey still points at it.
                FreeEntry(pTable, e);
                return ERR_NO_MEMORY;
            }
            memcpy(copy, pKey, nKeyLen);
            e->key.pKey = copy;
            e->ulFlags |= CMUTLHASH_ENTRY_KEY_ALLOCATED;
        }
    }

    // The bucket can be worked out before locking because the bucket count stays fixed until the
    // table is deleted.
    RTS_SIZE b = BucketOf(pTable, pKey, nKeyLen);
    {
        TableLock lock(pTable);
        // Another thread may have inserted the key since the search above.
        CMUtlHashEntry** pp = &pTable->ppBuckets[b];
        // pp addresses the link, not the entry. A walk without a match ends on the null link at
        // the tail, or on the bucket slot itself when the chain is empty, and storing e there
        // appends it.
        for (; *pp != nullptr; pp = &(*pp)->pNext) {
            if (KeyEquals(pTable, *pp, pKey, nKeyLen)) {
                r = ERR_DUPLICATE;
                break;
            }
        }
        if (r != ERR_DUPLICATE)
            *pp = e;
    }
    if (r == ERR_DUPLICATE) {
        // Releases the entry and key copy made here; a caller's pEntry stays with the caller, but
        // its contents have been overwritten.
        FreeEntry(pTable, e);
        return ERR_DUPLICATE;
    }
    return ERR_OK;
}

RTS_RESULT CMUtlHashInsert(CMUtlHashTable* pTable, const void* pKey, RTS_SIZE nKeyLen, RTS_BOOL bCopy,
                           void* pUserValue)
{
    return CMUtlHashInsert2(pTable, nullptr, pKey, nKeyLen, bCopy, pUserValue);
}

// The lock is released before the entry is returned, so the caller must make sure nobody removes
// it while it is in use.
CMUtlHashEntry* CMUtlHashSearch(CMUtlHashTable* pTable, const void* pKey, RTS_SIZE nKeyLen, RTS_RESULT* pResult)
{
    if (pTable == nullptr || pKey == nullptr || nKeyLen == 0 || !Usable(pTable)) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RTS_SIZE b = BucketOf(pTable, pKey, nKeyLen);
    CMUtlHashEntry* e;
    {
        TableLock lock(pTable);
        e = FindInChain(pTable, b, pKey, nKeyLen);
    }
    RTS_SETRESULT(pResult, e != nullptr ? ERR_OK : ERR_NOT_FOUND);
    return e;
}

RTS_RESULT CMUtlHashRemove(CMUtlHashTable* pTable, CMUtlHashEntry* pEntry)
{
    if (pTable == nullptr || pEntry == nullptr || !Usable(pTable))
        return ERR_PARAMETER;
    {
        TableLock lock(pTable);
        // The stored key merely selects the chain; the match below is by entry address. A
        // referenced key changed since insertion can select another chain and end in
        // ERR_NOT_FOUND.
        RTS_SIZE b = BucketOf(pTable, EntryKey(pEntry), (RTS_SIZE)pEntry->ulKeyLen);
        CMUtlHashEntry** pp = &pTable->ppBuckets[b];
        while (*pp != nullptr && *pp != pEntry)
            pp = &(*pp)->pNext;
        if (*pp == nullptr)
            return ERR_NOT_FOUND;
        *pp = pEntry->pNext;
        pEntry->pNext = nullptr;
    }
    // The entry is already unlinked, so freeing can wait until this function's lock scope has
    // ended. User values are left to the caller.
    FreeEntry(pTable, pEntry);
    return ERR_OK;
}

RTS_RESULT CMUtlHashRemove2(CMUtlHashTable* pTable, const void* pKey, RTS_SIZE nKeyLen)
{
    if (pTable == nullptr || pKey == nullptr || nKeyLen == 0 || !Usable(pTable))
        return ERR_PARAMETER;
    // Held across both calls so that no other thread can remove and free e between them. Both take
    // the lock again, which relies on it being recursive.
    TableLock lock(pTable);
    RTS_RESULT r = ERR_OK;
    CMUtlHashEntry* e = CMUtlHashSearch(pTable, pKey, nKeyLen, &r);
    if (e == nullptr)
        return r;
    return CMUtlHashRemove(pTable, e);
}

RTS_RESULT CMUtlHashIterate(CMUtlHashTable* pTable, PF_CMUtlHashIterateCallback pfCallback, void* pUser)
{
    if (pTable == nullptr || pfCallback == nullptr)
        return ERR_PARAMETER;
    if (!Usable(pTable))
        return ERR_OK;
    TableLock lock(pTable);
    for (RTS_UI64 b = 0; b < pTable->ulBucketCount; ++b) {
        CMUtlHashEntry* e = pTable->ppBuckets[b];
        while (e != nullptr) {
            // Read before the callback, which may free e. The callback must not remove this next
            // entry, since the walk continues with it.
            CMUtlHashEntry* next = e->pNext;
            // An early stop also returns ERR_OK; a callback that needs to report it has to do so
            // through pUser.
            if (pfCallback(e, pUser) != 0)
                return ERR_OK;
            e = next;
        }
    }
    return ERR_OK;
}

RTS_RESULT CMUtlHashDelete(CMUtlHashTable* pTable)
{
    if (pTable == nullptr)
        return ERR_PARAMETER;
    if (pTable->ppBuckets != nullptr) {
        TableLock lock(pTable);
        for (RTS_UI64 b = 0; b < pTable->ulBucketCount; ++b) {
            CMUtlHashEntry* e = pTable->ppBuckets[b];
            pTable->ppBuckets[b] = nullptr;
            while (e != nullptr) {
                CMUtlHashEntry* next = e->pNext;
                FreeEntry(pTable, e);
                e = next;
            }
        }
    }
    // The scope above has ended, so the lock is no longer held when it is deleted. Resetting hLock
    // afterwards makes a second delete of the same record do nothing and return ERR_OK.
    if (pTable->hLock != RTS_INVALID_HANDLE && pTable->hLock != nullptr)
        CMLockDelete(pTable->hLock);
    pTable->hLock = RTS_INVALID_HANDLE;
    RTS_RESULT r = ERR_OK;
    if ((pTable->ulFlags & CMUTLHASH_FLAG_BUCKETS_ALLOCATED) && pTable->ppBuckets != nullptr)
        r = SysMemFreeData(pTable->pszMemTag, pTable->ppBuckets);
    // A deleted table refuses further use instead of reaching freed buckets.
    pTable->ppBuckets = nullptr;
    pTable->ulBucketCount = 0;
    pTable->ulFlags &= ~(RTS_UI32)CMUTLHASH_FLAG_BUCKETS_ALLOCATED;
    return r;
}

// Records must be in ascending unsigned key order. nArraySize is in bytes: 100 bytes of 16-byte
// records make 6 records, and the last 4 bytes are ignored. The index returned counts from the
// array's start, not from nFirstIndex. Among equal keys the first one probed wins, so 5, 5, 5
// yields index 1.
RTS_INTPTR CMUtlBinarySearch_UI32(const void* pArray, RTS_SIZE nArraySize, RTS_SIZE nRecordSize, RTS_SIZE nKeyOffset,
                                  RTS_SIZE nFirstIndex, RTS_UI32 ulKey, RTS_RESULT* pResult)
{
    // The whole u32 key must lie inside the record, or the last record's key
    // would be read past the array.
    if (pArray == nullptr || nRecordSize == 0 || nRecordSize > nArraySize || nKeyOffset >= nRecordSize ||
        nRecordSize - nKeyOffset < sizeof(RTS_UI32)) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return -1;
    }
    const auto* base = static_cast<const RTS_UI8*>(pArray);
    RTS_SIZE count = nArraySize / nRecordSize;
    RTS_SIZE low = nFirstIndex;
    // The size check above guarantees at least one record, so this cannot wrap. An nFirstIndex
    // past the last record skips the loop and gives ERR_NOT_FOUND.
    RTS_SIZE high = count - 1;
    while (low <= high) {
        RTS_SIZE mid = low + (high - low) / 2;
        RTS_UI32 v;
        // Copied bytewise because the key offset need not be aligned for a u32; the value is read
        // in the machine's byte order.
        memcpy(&v, base + mid * nRecordSize + nKeyOffset, sizeof(v));
        if (v == ulKey) {
            RTS_SETRESULT(pResult, ERR_OK);
            return (RTS_INTPTR)mid;
        }
        if (v < ulKey) {
            low = mid + 1;
        } else {
            // Indexes are unsigned, so mid - 1 would wrap to a huge value here. Searching 10, 20
            // for 5 probes index 0 first and stops at this point.
            if (mid == 0)
                break;
            high = mid - 1;
        }
    }
    RTS_SETRESULT(pResult, ERR_NOT_FOUND);
    return -1;
}
