// Fixed-block memory pools: the object store of the kit's components.
//
// A pool lives in a buffer the caller owns (static) or in one heap block
// (dynamic) and may be extended by chunks. Its blocks are on the free list or
// (when the caller puts them there) on the used list, never on both; the data
// address of a block is its handle. The pool lock is a recursive SysSem that
// exists once the component is enabled (CH_INIT_SYSTEM) and the pool asked for
// it; pools without lock are for one thread only.
//
// Deferred removal (the _LF functions): code that walks a used list without
// the lock holds a reference; removals meanwhile only mark the block, and
// MemPoolReleaseBlocks finishes them when no reference is left.
//
// Thread rules: any thread, for pools with a lock. MemPoolIsValidBlock returns
// with the pool locked on success. Get/put are O(1) under the lock.
#pragma once

#include "runtime/CM/CmpEntryKit.h"


// Pool flags (MemPoolCreateInfo and the pool header).
#define MEMPOOL_FLAG_STATIC 0x01
#define MEMPOOL_FLAG_DYNAMIC 0x02
#define MEMPOOL_FLAG_NO_LOCK 0x10
#define MEMPOOL_FLAG_LATE_LOCK 0x20

// Layout sizes.
#define MEMPOOL_HEADER_SIZE 64
#define MEMPOOL_BLOCK_HEADER_SIZE 24
#define MEMPOOL_CHUNK_HEADER_SIZE 16
#define MEMPOOL_STRIDE(size) ((((RTS_SIZE)(size) + 7) & ~(RTS_SIZE)7) + MEMPOOL_BLOCK_HEADER_SIZE)
// Bytes of one dynamic pool allocation for a number of blocks.
#define MEMPOOL_DYNAMIC_SIZE(count, size) ((RTS_SIZE)(count) * MEMPOOL_STRIDE(size) + 80)
// Static buffer that holds `count` blocks of `size` bytes (8-aligned buffers).
#define MEMPOOL_STATIC_SIZE(count, size) (MEMPOOL_HEADER_SIZE + (RTS_SIZE)(count) * MEMPOOL_STRIDE(size))

// Called by MemPoolPutBlock_LF with the block data and the caller's pointer.
typedef void (*PF_MEMPOOL_RELEASE)(void* pBlock, void* pUser);

typedef struct {
    RTS_UI32 ulFlags; // MEMPOOL_FLAG_STATIC or _DYNAMIC, plus pool flags
    PF_MEMPOOL_RELEASE pfRelease;
    union {
        struct {
            RTS_SIZE ulBlockSize;
            RTS_SIZE ulBufferSize;
            void* pBuffer;
        } Static;
        struct {
            const char* pszMemoryTag;
            RTS_SIZE ulBlocks;
            RTS_SIZE ulBlockSize;
        } Dynamic;
    } u;
} MemPoolCreateInfo;

// ---- creation and deletion ----------------------------------------------------
RTS_API RTS_HANDLE MemPoolCreateStatic(RTS_SIZE ulBlockSize, RTS_SIZE ulBufferSize, void* pBuffer,
                                       RTS_RESULT* pResult);
RTS_API RTS_HANDLE MemPoolCreateDynamic(const char* pszMemoryTag, RTS_SIZE ulBlocks, RTS_SIZE ulBlockSize,
                                        RTS_RESULT* pResult);
RTS_API RTS_HANDLE MemPoolCreate(const MemPoolCreateInfo* pInfo, RTS_RESULT* pResult);
RTS_API RTS_RESULT MemPoolExtendDynamic(RTS_HANDLE hPool, const char* pszMemoryTag, RTS_SIZE ulBlocks);
RTS_API RTS_RESULT MemPoolExtendStatic(RTS_HANDLE hPool, RTS_SIZE ulBufferSize, void* pBuffer);
// Logs one "**** Pool leak" line per block still on the used list.
RTS_API RTS_RESULT MemPoolDelete(RTS_HANDLE hPool, const char* pszMemoryTag);
// Frees the allocated extension chunks; afterwards the pool may only be deleted.
RTS_API RTS_RESULT MemPoolCleanup(RTS_HANDLE hPool, const char* pszMemoryTag, RTS_UI32 bDeleteLock);
RTS_API RTS_RESULT MemPoolCreateSyncObject(RTS_HANDLE hPool);
RTS_API RTS_RESULT MemPoolDeleteSyncObject(RTS_HANDLE hPool);
RTS_API void* MemPoolGetPCB(RTS_HANDLE hPool, RTS_RESULT* pResult);

// ---- blocks ---------------------------------------------------------------------
// Zero-filled block data; null with ERR_INVALID_HANDLE for an invalid or exhausted pool.
RTS_API void* MemPoolGetBlock(RTS_HANDLE hPool, RTS_RESULT* pResult);
// With bExtend an exhausted pool grows by one block first; null with ERR_NO_MEMORY.
RTS_API void* MemPoolGetBlock2(RTS_HANDLE hPool, RTS_UI32 bExtend, const char* pszMemoryTag, RTS_RESULT* pResult);
// Back to the free list, data filled with 0xAA. A block still on a used list
// is refused with ERR_PARAMETER: the one link field serves both lists.
RTS_API RTS_RESULT MemPoolPutBlock(void* pBlock);

// Used lists; a block already on a used list is refused with ERR_PARAMETER.
RTS_API RTS_RESULT MemPoolAddUsedBlock(void* pBlock);
RTS_API RTS_RESULT MemPoolAppendUsedBlock(void* pBlock);
RTS_API RTS_RESULT MemPoolInsertUsedBlock(void* pPrevBlock, void* pBlock);
RTS_API RTS_RESULT MemPoolAddUsedBlockToPool(void* pBlock, RTS_HANDLE hPool);
RTS_API RTS_RESULT MemPoolAppendUsedBlockToPool(void* pBlock, RTS_HANDLE hPool);
RTS_API RTS_RESULT MemPoolRemoveUsedBlock(void* pBlock);
RTS_API RTS_RESULT MemPoolRemoveUsedBlockFromPool(void* pBlock, RTS_HANDLE hPool);

// ERR_NOT_INITIALIZED while the component is disabled; ERR_NOT_IMPLEMENTED for
// a pool without lock.
RTS_API RTS_RESULT MemPoolLock(RTS_HANDLE hPool);
RTS_API RTS_RESULT MemPoolUnlock(RTS_HANDLE hPool);
RTS_API RTS_RESULT MemPoolLockBlock(void* pBlock);
RTS_API RTS_RESULT MemPoolUnlockBlock(void* pBlock);

// First used block whose data at ulOffset equals the given bytes; null with ERR_PARAMETER
// (also when offset + length lies beyond the block data).
RTS_API void* MemPoolFindBlock(RTS_HANDLE hPool, RTS_SIZE ulOffset, RTS_SIZE ulLength, const void* pData,
                               RTS_RESULT* pResult);
// ERR_OK when the block is on the pool's used list; the pool then STAYS LOCKED
// and the caller unlocks it with MemPoolUnlock. ERR_FAILED (unlocked) when not.
RTS_API RTS_RESULT MemPoolIsValidBlock(RTS_HANDLE hPool, void* pBlock);
RTS_API void* MemPoolGetFirstBlock(RTS_HANDLE hPool, RTS_RESULT* pResult);
RTS_API void* MemPoolGetNextBlock(RTS_HANDLE hPool, void* pBlock, RTS_RESULT* pResult);

// ---- reference-counted deferred removal ------------------------------------------
// References count also while the component is disabled (pools without lock),
// so a removal from inside a walk is deferred in every phase.
// The count after the change goes to *piCount (may be null); the result is a
// code, so counts and codes never collide.
RTS_API RTS_RESULT MemPoolAddRef_LF(RTS_HANDLE hPool, RTS_I32* piCount);
RTS_API RTS_RESULT MemPoolReleaseRef_LF(RTS_HANDLE hPool, RTS_I32* piCount);
// The lock is held after the call in both cases; ERR_IN_USE while references exist.
RTS_API RTS_RESULT MemPoolLock_LF(RTS_HANDLE hPool);
RTS_API RTS_RESULT MemPoolUnlock_LF(RTS_HANDLE hPool);
// ERR_OK with one reference taken (give it back with MemPoolReleaseRef_LF)
// when the block is used and not marked; ERR_PARAMETER otherwise.
RTS_API RTS_RESULT MemPoolIsValidBlock_LF(RTS_HANDLE hPool, void* pBlock);
// Removed from the used list, or marked and ERR_REQUEST_PENDING while
// references exist.
RTS_API RTS_RESULT MemPoolRemoveUsedBlock_LF(void* pBlock);
RTS_API RTS_RESULT MemPoolRemoveUsedBlockFromPool_LF(void* pBlock, RTS_HANDLE hPool);
// The release callback of the block's pool, then MemPoolPutBlock.
RTS_API RTS_RESULT MemPoolPutBlock_LF(void* pBlock, void* pUser);
// Removes and releases every used block (or only the marked ones) of the
// list of hPool; ERR_REQUEST_PENDING while references exist or the list is empty.
RTS_API RTS_RESULT MemPoolReleaseBlocks(RTS_HANDLE hPool, RTS_UI32 bMarkedOnly, void* pUser);

// ---- hashed handles ---------------------------------------------------------------
RTS_API RTS_HANDLE MemPoolCreateHashTable(RTS_HANDLE hPool, RTS_SIZE ulBuckets, const char* pszMemoryTag,
                                          RTS_RESULT* pResult);
RTS_API RTS_HANDLE MemPoolCreateHashTable2(RTS_HANDLE hPool, RTS_SIZE ulBuckets, void* pBuckets,
                                           const char* pszMemoryTag, RTS_RESULT* pResult);
RTS_API RTS_UI32 MemPoolGetBlockHashed(RTS_HANDLE hTable, RTS_UI32 ulExtend, RTS_RESULT* pResult);
RTS_API RTS_UI32 MemPoolGetBlockHashed2(RTS_HANDLE hTable, RTS_UI32 ulExtend, RTS_UI32 ulEntryOffset,
                                        RTS_RESULT* pResult);
RTS_API void* MemPoolGetBlockByHash(RTS_HANDLE hTable, RTS_UI32 ulHandle, RTS_RESULT* pResult);
RTS_API RTS_RESULT MemPoolRemoveBlockHashed(RTS_HANDLE hTable, RTS_UI32 ulHandle);
RTS_API RTS_RESULT MemPoolDeleteHashTable(RTS_HANDLE hTable);

// ---- the component -------------------------------------------------------------------
CMP_DECLARE_ENTRY(CmpMemPool)
// 1 between CH_INIT_SYSTEM and CH_EXIT_SYSTEM of this component.
int MemPoolIsEnabled(void);
