// Hashed handles: blocks found through 32-bit numbers kept in a hash table of
// the component manager.
#include <cstring>

#include "runtime/CM/CMUtlHash.h"
#include "runtime/CmpMemPool/CmpMemPoolInternal.h"

using namespace rts::mempool;

namespace {

// Gives pool blocks 32-bit numbers and finds them again by number. Each record joins one hash
// table to one block pool, and its address serves as the table handle. A get draws a number from
// the record's counter, takes a block from the pool, enters it in the table and appends it to the
// used list. Removal undoes the last two steps and leaves the block with the caller.
struct HashRecord {
    CMUtlHashTable table;
    RTS_HANDLE hPool;
    std::atomic<RTS_UI32> ulLastHandle;
};
static_assert(sizeof(HashRecord) == HASH_RECORD_SIZE, "hash-table records are 72 bytes");

// Null means either that the key is absent or that the table refused the removal.
void* Find(HashRecord* rec, RTS_UI32 key, bool bRemove)
{
    RTS_RESULT r = ERR_OK;
    CMUtlHashEntry* e = CMUtlHashSearch(&rec->table, &key, sizeof(key), &r);
    if (e == nullptr)
        return nullptr;
    // Read first, because the entry is not touched again after CMUtlHashRemove.
    void* p = e->pUserValue;
    if (bRemove && CMUtlHashRemove(&rec->table, e) != ERR_OK)
        return nullptr;
    return p;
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
    RTS_RESULT r =
        CMUtlHashCreate2(&rec->table, ulBuckets, static_cast<CMUtlHashEntry**>(pBuckets), pszMemoryTag);
    if (r != ERR_OK) {
        // The record was never put on a used list, so MemPoolPutBlock accepts it directly.
        MemPoolPutBlock(rec);
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // Only the handle is kept: deleting the table leaves the pool alone, and the pool must outlive
    // every hashed get.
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
    // Two tests, because the subtraction is unsigned: with 64-byte blocks and offset 72, 64 - 72
    // would wrap to a huge value and pass the size test.
    if (ulEntryOffset != (RTS_UI32)-1 &&
        (ulEntryOffset > pool->ulBlockSize || pool->ulBlockSize - ulEntryOffset < sizeof(CMUtlHashEntry))) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return (RTS_UI32)-1;
    }
    // The counter starts at 0, so the first handle is 1. A get that fails later does not return
    // its number, which leaves gaps.
    RTS_UI32 handle = rec->ulLastHandle.fetch_add(1) + 1;
    void* pBlock;
    {
        PoolGuard g(pool); // across the extension, so no other thread takes the new blocks first
        pBlock = MemPoolGetBlock(rec->hPool, nullptr);
        if (pBlock == nullptr && ulExtend != 0 &&
            MemPoolExtendDynamic(rec->hPool, rec->table.pszMemTag, ulExtend) == ERR_OK)
            pBlock = MemPoolGetBlock(rec->hPool, nullptr);
    }
    if (pBlock == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return (RTS_UI32)-1;
    }
    CMUtlHashEntry* pEntry =
        ulEntryOffset == (RTS_UI32)-1
            ? nullptr
            : reinterpret_cast<CMUtlHashEntry*>(static_cast<unsigned char*>(pBlock) + ulEntryOffset);
    RTS_RESULT r = CMUtlHashInsert2(&rec->table, pEntry, &handle, sizeof(handle), 1, pBlock);
    if (r == ERR_OK)
        r = MemPoolAppendUsedBlock(pBlock);
    if (r != ERR_OK) {
        // Must come before the put, which fills the data with 0xAA and would overwrite an entry
        // embedded in the block. The result is ignored, as a failed insert may have left nothing
        // to find.
        Find(rec, handle, true);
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
    // (RTS_UI32)-1 is what a failed get returns, so it is refused here instead of being looked up.
    if (rec == nullptr || ulHandle == (RTS_UI32)-1) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    void* p = Find(rec, ulHandle, false);
    RTS_SETRESULT(pResult, p != nullptr ? ERR_OK : ERR_NOT_FOUND);
    return p;
}

RTS_RESULT MemPoolRemoveBlockHashed(RTS_HANDLE hTable, RTS_UI32 ulHandle)
{
    HashRecord* rec = Record(hTable);
    if (rec == nullptr || ulHandle == (RTS_UI32)-1)
        return ERR_PARAMETER;
    void* p = Find(rec, ulHandle, true);
    if (p == nullptr)
        return ERR_NOT_FOUND;
    // The number is already gone here, even if references defer the unlinking and the result is
    // ERR_REQUEST_PENDING. Only a code comes back, so the caller needs the block's address from
    // MemPoolGetBlockByHash beforehand.
    return MemPoolRemoveUsedBlock_LF(p);
}

RTS_RESULT MemPoolDeleteHashTable(RTS_HANDLE hTable)
{
    HashRecord* rec = Record(hTable);
    if (rec == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = CMUtlHashDelete(&rec->table);
    // The record goes back whatever the table deletion returned, so the handle is dead even on an
    // error.
    MemPoolPutBlock(rec);
    return r;
}
