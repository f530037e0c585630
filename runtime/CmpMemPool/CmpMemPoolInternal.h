// Layout of pools, blocks and chunks, shared by the files of CmpMemPool only.
#pragma once

#include <atomic>
#include <cstddef>

#include "os/SysSem/SysSemItf.h"
#include "runtime/CmpStd/CmpScopeLock.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"

// In the AddressSanitizer build, free blocks and every block header are
// poisoned, so an overrun out of a block or a use of a block that went back
// is reported. The pool's own code is built without the sanitizer's checks
// (it reads the headers); what it hands out is unpoisoned.
#if defined(RTS_ASAN_BUILD)
#define RTS_POOL_POISON 1
#else
#define RTS_POOL_POISON 0
#endif

namespace rts::mempool {

struct PoolHeader;

// Block flags (the atomic word) and the spare word.
constexpr RTS_UI32 BLOCK_MARKED = 0x1;  // marked for deferred removal
constexpr RTS_UI32 SPARE_ON_USED = 0x1; // on a used list (written under the pool lock)

struct BlockHeader {
    // Release on insert, acquire on a walk without the lock (deferred-removal walkers).
    std::atomic<BlockHeader*> pNext;
    PoolHeader* pPool;
    std::atomic<RTS_UI32> ulFlags;
    RTS_UI32 ulSpare;
};

struct PoolHeader {
    RTS_SIZE ulBlockSize; // rounded up to 8
    PF_MEMPOOL_RELEASE pfRelease;
    std::atomic<RTS_I32> iRefCount;
    RTS_UI32 ulFlags;
    std::atomic<RTS_HANDLE> hLock;
    struct ChunkHeader* pChunks;
    BlockHeader* pFree;
    std::atomic<BlockHeader*> pUsedHead;
    std::atomic<BlockHeader*> pUsedTail;
};

struct ChunkHeader {
    RTS_UI32 ulFlags; // CHUNK_ALLOCATED: freed by the pool
    RTS_UI32 ulReserved;
    ChunkHeader* pNext;
};
constexpr RTS_UI32 CHUNK_ALLOCATED = 0x2;

static_assert(sizeof(BlockHeader) == MEMPOOL_BLOCK_HEADER_SIZE, "block header is 24 bytes");
static_assert(offsetof(BlockHeader, pPool) == 8 && offsetof(BlockHeader, ulFlags) == 16, "block header layout");
static_assert(sizeof(PoolHeader) == MEMPOOL_HEADER_SIZE, "pool header is 64 bytes");
static_assert(offsetof(PoolHeader, pfRelease) == 8 && offsetof(PoolHeader, iRefCount) == 16 &&
                  offsetof(PoolHeader, ulFlags) == 20 && offsetof(PoolHeader, hLock) == 24 &&
                  offsetof(PoolHeader, pChunks) == 32 && offsetof(PoolHeader, pFree) == 40 &&
                  offsetof(PoolHeader, pUsedHead) == 48 && offsetof(PoolHeader, pUsedTail) == 56,
              "pool header layout");
static_assert(sizeof(ChunkHeader) == MEMPOOL_CHUNK_HEADER_SIZE, "chunk header is 16 bytes");

// The pool of 72-byte hash-table records (created at CH_INIT_SYSTEM).
constexpr RTS_SIZE HASH_RECORD_SIZE = 72;
RTS_HANDLE& HashRecordPool();

inline bool BadHandle(const void* h) { return h == nullptr || h == RTS_INVALID_HANDLE; }
inline PoolHeader* Pool(RTS_HANDLE h) { return static_cast<PoolHeader*>(h); }
inline BlockHeader* Header(void* pData)
{
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(pData) - MEMPOOL_BLOCK_HEADER_SIZE);
}
inline void* Data(BlockHeader* b) { return reinterpret_cast<unsigned char*>(b) + MEMPOOL_BLOCK_HEADER_SIZE; }

// Takes the pool's lock, when it has one and the component is enabled, for
// one scope; remembers the handle so that a lock created meanwhile is not
// left unbalanced.
// Holds the pool's own lock while locking is enabled.
struct PoolGuard : CmpScopeLock<SysSemEnter, SysSemLeave> {
    explicit PoolGuard(PoolHeader* p);
};

} // namespace rts::mempool
