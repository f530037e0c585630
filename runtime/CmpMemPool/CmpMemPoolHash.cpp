// Hashed handles: blocks found through 32-bit numbers kept in a hash table.
//
// The table is laid out as the kit's hash-table record (56 bytes) and its
// 40-byte entries. The hash functions here are a private stand-in until the
// component manager's hash tables are available to this component.
#include <cstring>

#include "os/SysMem/SysMem.h"
#include "os/SysSem/SysSem.h"
#include "runtime/CmpMemPool/CmpMemPoolInternal.h"

using namespace rts::mempool;

namespace {

struct HashEntry {
    void* pValue;
    RTS_UI64 ulKeyLen;
    RTS_UI64 key; // inline key of at most 8 bytes
    HashEntry* pNext;
    RTS_UI32 ulFlags;
};
constexpr RTS_UI32 ENTRY_INLINE = 0x1;
constexpr RTS_UI32 ENTRY_ALLOCATED = 0x200;

struct HashTable {
    RTS_HANDLE hLock;
    HashEntry** ppBuckets;
    RTS_UI64 ulBuckets;
    const char* pszTag;
    RTS_UI32 ulFlags;
    void* pfHash;
    void* pfCompare;
};
constexpr RTS_UI32 TABLE_OWNS_BUCKETS = 0x1;

struct HashRecord {
    HashTable table;
    RTS_HANDLE hPool;
    std::atomic<RTS_UI32> ulLastHandle;
};
static_assert(sizeof(HashEntry) == 40, "hash entries are 40 bytes");
static_assert(sizeof(HashTable) == 56, "hash tables are 56 bytes");
static_assert(sizeof(HashRecord) == HASH_RECORD_SIZE, "hash-table records are 72 bytes");

RTS_UI64 Bucket(const HashTable* t, RTS_UI32 key) { return (RTS_UI64)key % t->ulBuckets; }

RTS_RESULT HashCreate(HashTable* t, RTS_SIZE count, void* pBuckets, const char* pszTag)
{
    std::memset(t, 0, sizeof(*t));
    RTS_RESULT r = ERR_OK;
    t->hLock = SysSemCreate(&r);
    if (t->hLock == RTS_INVALID_HANDLE)
        return r;
    t->ulBuckets = count;
    t->pszTag = pszTag;
    if (pBuckets == nullptr) {
        pBuckets = SysMemAllocData(pszTag, count * sizeof(HashEntry*), nullptr);
        if (pBuckets == nullptr) {
            SysSemDelete(t->hLock);
            return ERR_NO_MEMORY;
        }
        t->ulFlags |= TABLE_OWNS_BUCKETS;
    }
    t->ppBuckets = static_cast<HashEntry**>(pBuckets);
    std::memset(t->ppBuckets, 0, count * sizeof(HashEntry*));
    return ERR_OK;
}

// Inserts key -> value into pEntry (null: an entry the table allocates).
RTS_RESULT HashInsert(HashTable* t, HashEntry* pEntry, RTS_UI32 key, void* pValue)
{
    if (pEntry == nullptr) {
        pEntry = static_cast<HashEntry*>(SysMemAllocData(t->pszTag, sizeof(HashEntry), nullptr));
        if (pEntry == nullptr)
            return ERR_NO_MEMORY;
        pEntry->ulFlags = ENTRY_ALLOCATED;
    } else {
        std::memset(pEntry, 0, sizeof(*pEntry));
    }
    pEntry->ulFlags |= ENTRY_INLINE;
    pEntry->pValue = pValue;
    pEntry->ulKeyLen = sizeof(key);
    pEntry->key = key;
    SysSemEnter(t->hLock);
    HashEntry** pp = &t->ppBuckets[Bucket(t, key)];
    for (; *pp != nullptr; pp = &(*pp)->pNext) {
        if ((*pp)->key == key) {
            SysSemLeave(t->hLock);
            if (pEntry->ulFlags & ENTRY_ALLOCATED)
                SysMemFreeData(t->pszTag, pEntry);
            return ERR_DUPLICATE;
        }
    }
    *pp = pEntry;
    SysSemLeave(t->hLock);
    return ERR_OK;
}

void* HashFind(HashTable* t, RTS_UI32 key, bool bRemove)
{
    void* pValue = nullptr;
    HashEntry* pFree = nullptr;
    SysSemEnter(t->hLock);
    for (HashEntry** pp = &t->ppBuckets[Bucket(t, key)]; *pp != nullptr; pp = &(*pp)->pNext) {
        if ((*pp)->key == key) {
            pValue = (*pp)->pValue;
            if (bRemove) {
                HashEntry* e = *pp;
                *pp = e->pNext;
                if (e->ulFlags & ENTRY_ALLOCATED)
                    pFree = e;
            }
            break;
        }
    }
    SysSemLeave(t->hLock);
    if (pFree != nullptr)
        SysMemFreeData(t->pszTag, pFree);
    return pValue;
}

RTS_RESULT HashDelete(HashTable* t)
{
    for (RTS_UI64 i = 0; i < t->ulBuckets; ++i) {
        for (HashEntry* e = t->ppBuckets[i]; e != nullptr;) {
            HashEntry* next = e->pNext;
            if (e->ulFlags & ENTRY_ALLOCATED)
                SysMemFreeData(t->pszTag, e);
            e = next;
        }
        t->ppBuckets[i] = nullptr;
    }
    if (t->hLock != RTS_INVALID_HANDLE)
        SysSemDelete(t->hLock);
    t->hLock = RTS_INVALID_HANDLE;
    if (t->ulFlags & TABLE_OWNS_BUCKETS)
        return SysMemFreeData(t->pszTag, t->ppBuckets);
    return ERR_OK;
}

HashRecord* Record(RTS_HANDLE h) { return BadHandle(h) ? nullptr : static_cast<HashRecord*>(h); }

} // namespace

RTS_HANDLE MemPoolCreateHashTable(RTS_HANDLE hPool, RTS_SIZE ulBuckets, const char* pszMemoryTag,
                                  RTS_RESULT* pResult)
{
    return MemPoolCreateHashTable2(hPool, ulBuckets, nullptr, pszMemoryTag, pResult);
}

RTS_HANDLE MemPoolCreateHashTable2(RTS_HANDLE hPool, RTS_SIZE ulBuckets, void* pBuckets, const char* pszMemoryTag,
                                   RTS_RESULT* pResult)
{
    if (BadHandle(hPool) || pszMemoryTag == nullptr || ulBuckets == 0) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    auto* rec = static_cast<HashRecord*>(MemPoolGetBlock2(HashRecordPool(), 1, "CmpMemPool", nullptr));
    if (rec == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r = HashCreate(&rec->table, ulBuckets, pBuckets, pszMemoryTag);
    if (r != ERR_OK) {
        MemPoolPutBlock(rec);
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    rec->hPool = hPool;
    rec->ulLastHandle.store(0);
    RTS_SETRESULT(pResult, ERR_OK);
    return rec;
}

RTS_UI32 MemPoolGetBlockHashed(RTS_HANDLE hTable, RTS_UI32 ulExtend, RTS_RESULT* pResult)
{
    return MemPoolGetBlockHashed2(hTable, ulExtend, (RTS_UI32)-1, pResult);
}

// The block goes onto its pool's used list, so leak reports and validity
// checks see it; MemPoolRemoveBlockHashed takes it off again and the caller
// puts it back with MemPoolPutBlock.
RTS_UI32 MemPoolGetBlockHashed2(RTS_HANDLE hTable, RTS_UI32 ulExtend, RTS_UI32 ulEntryOffset, RTS_RESULT* pResult)
{
    HashRecord* rec = Record(hTable);
    if (rec == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return (RTS_UI32)-1;
    }
    PoolHeader* pool = Pool(rec->hPool);
    if (ulEntryOffset != (RTS_UI32)-1 &&
        (ulEntryOffset > pool->ulBlockSize || pool->ulBlockSize - ulEntryOffset < sizeof(HashEntry))) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return (RTS_UI32)-1;
    }
    RTS_UI32 handle = rec->ulLastHandle.fetch_add(1) + 1;
    void* pBlock = MemPoolGetBlock(rec->hPool, nullptr);
    if (pBlock == nullptr && ulExtend != 0 &&
        MemPoolExtendDynamic(rec->hPool, rec->table.pszTag, ulExtend) == ERR_OK)
        pBlock = MemPoolGetBlock(rec->hPool, nullptr);
    if (pBlock == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return (RTS_UI32)-1;
    }
    HashEntry* pEntry = ulEntryOffset == (RTS_UI32)-1
                            ? nullptr
                            : reinterpret_cast<HashEntry*>(static_cast<unsigned char*>(pBlock) + ulEntryOffset);
    RTS_RESULT r = HashInsert(&rec->table, pEntry, handle, pBlock);
    if (r == ERR_OK)
        r = MemPoolAppendUsedBlock(pBlock);
    if (r != ERR_OK) {
        HashFind(&rec->table, handle, true);
        MemPoolPutBlock(pBlock);
        RTS_SETRESULT(pResult, r);
        return (RTS_UI32)-1;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return handle;
}

void* MemPoolGetBlockByHash(RTS_HANDLE hTable, RTS_UI32 ulHandle, RTS_RESULT* pResult)
{
    HashRecord* rec = Record(hTable);
    if (rec == nullptr || ulHandle == (RTS_UI32)-1) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    void* p = HashFind(&rec->table, ulHandle, false);
    RTS_SETRESULT(pResult, p != nullptr ? ERR_OK : ERR_NOT_FOUND);
    return p;
}

RTS_RESULT MemPoolRemoveBlockHashed(RTS_HANDLE hTable, RTS_UI32 ulHandle)
{
    HashRecord* rec = Record(hTable);
    if (rec == nullptr || ulHandle == (RTS_UI32)-1)
        return ERR_PARAMETER;
    void* p = HashFind(&rec->table, ulHandle, true);
    if (p == nullptr)
        return ERR_NOT_FOUND;
    return MemPoolRemoveUsedBlock_LF(p);
}

RTS_RESULT MemPoolDeleteHashTable(RTS_HANDLE hTable)
{
    HashRecord* rec = Record(hTable);
    if (rec == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = HashDelete(&rec->table);
    MemPoolPutBlock(rec);
    return r;
}
