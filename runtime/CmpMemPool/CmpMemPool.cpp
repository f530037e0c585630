/*
 * Hands out fixed-size memory blocks from pools laid out in a caller's buffer or on the heap,
 * optionally extended by further chunks. Each block has a header in front of its data, and the
 * header's one link field chains the block either in the free list or in a used list, not in both.
 * A block is taken from the free list, may be linked into a used list for searching and walking,
 * and must leave that list before it is put back. While references on a pool are counted, the _LF
 * removals just mark blocks, and MemPoolReleaseBlocks frees them later. Pool locks work only while
 * the component is enabled.
 */
#include "runtime/CmpMemPool/CmpMemPoolItf.h"

#include <cstring>
#include <new>
#include <vector>

#include "os/SysMem/SysMemItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysSem/RtsStaticLock.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolInternal.h"

#if RTS_POOL_POISON
#include <sanitizer/asan_interface.h>
#endif

using namespace rts::mempool;

namespace {

// MemPoolPutBlock writes this over returned data, so code that still reads a block after giving it
// back sees the pattern instead of plausible old values.
constexpr unsigned char FREE_FILL = 0xAA;

struct ModuleState {
    // Set and cleared by MemPoolHook. While it is 0, PoolGuard takes no lock and
    // MemPoolCreateSyncObject refuses to make one.
    std::atomic<int> bEnabled{0};
};

// The state is built on first use, so a pool created while other files' static objects are still
// being constructed finds it ready.
ModuleState& S()
{
    static ModuleState s;
    return s;
}

// Rounds up to the next multiple of 8 and leaves multiples as they are: 13 becomes 20 & ~7 = 16,
// 16 stays 16, 0 stays 0.
RTS_SIZE Round8(RTS_SIZE v) { return (v + 7) & ~(RTS_SIZE)7; }

// ---- poisoning (sanitizer build) --------------------------------------------------------
// The memory areas each pool laid out, so that all of it is unpoisoned again
// when the pool gives it up (the caller may reuse a static buffer).
#if RTS_POOL_POISON
struct Area {
    // Serves as a key for comparison and is not dereferenced here. A pool has one entry for its
    // first memory and one more for each chunk added.
    const PoolHeader* pool;
    unsigned char* mem;
    RTS_SIZE size;
};
// A leaf: it calls nothing, so it ranks lowest and may be taken under any lock.
rts::RtsStaticLock g_areaLock{RTS_RANK_OS, "memory pool areas"};
// Guarded by g_areaLock.
std::vector<Area> g_areas;

// The functions, not the macros: this file is built without the sanitizer.
void Poison(const void* p, RTS_SIZE n) { __asan_poison_memory_region(p, n); }
// Must come before a memset on pool memory: the sanitizer runtime intercepts memset, so it checks
// the range even when the calling file is not instrumented.
void Unpoison(const void* p, RTS_SIZE n) { __asan_unpoison_memory_region(p, n); }

// Called with the whole range before the blocks are chained, so that every later poisoning lies
// inside a recorded area.
void AreaAdd(const PoolHeader* pool, void* mem, RTS_SIZE size)
{
    rts::RtsLockGuard g(g_areaLock);
    g_areas.push_back({pool, static_cast<unsigned char*>(mem), size});
}

// Unpoisons and forgets the pool's areas; with pInside only the one holding it.
void AreaRelease(const PoolHeader* pool, const void* pInside = nullptr)
{
    rts::RtsLockGuard g(g_areaLock);
    // Counting down keeps the index right while erasing: erase moves just the entries behind i,
    // and those have been looked at already.
    for (size_t i = g_areas.size(); i-- > 0;) {
        const Area& a = g_areas[i];
        auto* in = static_cast<const unsigned char*>(pInside);
        // The range is half open: an address equal to mem + size belongs to the next area, not to
        // this one.
        if (a.pool != pool || (in != nullptr && (in < a.mem || in >= a.mem + a.size)))
            continue;
        Unpoison(a.mem, a.size);
        g_areas.erase(g_areas.begin() + (std::ptrdiff_t)i);
    }
}
#else
void Poison(const void*, RTS_SIZE) {}
void Unpoison(const void*, RTS_SIZE) {}
void AreaAdd(const PoolHeader*, void*, RTS_SIZE) {}
void AreaRelease(const PoolHeader*, const void* = nullptr) {}
#endif

// A free block: header and data.
void PoisonBlock(const PoolHeader* pool, BlockHeader* b) { Poison(b, MEMPOOL_BLOCK_HEADER_SIZE + pool->ulBlockSize); }

// Chains `count` blocks from `first` in address order in front of `pFreeRest`.
BlockHeader* ChainBlocks(PoolHeader* pool, unsigned char* first, RTS_SIZE count, BlockHeader* pFreeRest)
{
    const RTS_SIZE stride = pool->ulBlockSize + MEMPOOL_BLOCK_HEADER_SIZE;
    // Running from the last block to the first makes the lowest address the head. With count 3,
    // block 2 points to pFreeRest, block 1 to block 2, block 0 to block 1, and block 0 is
    // returned. With count 0 the result is pFreeRest itself.
    for (RTS_SIZE i = count; i-- > 0;) {
        auto* b = new (first + i * stride) BlockHeader{};
        b->pPool = pool;
        b->pNext.store(pFreeRest, std::memory_order_relaxed);
        // Poison after the header is written. MemPoolGetBlock later unpoisons the data but not the
        // header, so instrumented code that runs past the end of a block hits the poisoned header
        // of its neighbour.
        PoisonBlock(pool, b);
        pFreeRest = b;
    }
    return pFreeRest;
}

// Lays a new pool out in zero-filled memory [mem, mem + size). For `count` of
// 0 the count is what the memory holds.
PoolHeader* Layout(void* mem, RTS_SIZE size, RTS_SIZE blockSize, RTS_SIZE count, RTS_UI32 flags)
{
    auto start = reinterpret_cast<RTS_UINTPTR>(mem);
    RTS_UINTPTR end = start + size;
    // The pool header needs just 4-byte alignment here: a buffer at 0x1001 gets its header at
    // 0x1004. The returned handle can therefore differ from the buffer address.
    RTS_UINTPTR hdr = (start + 3) & ~(RTS_UINTPTR)3;
    // The size is tested first, then the end after rounding, so nothing is written to a buffer
    // that cannot hold the pool header.
    if (size < MEMPOOL_HEADER_SIZE || hdr + MEMPOOL_HEADER_SIZE > end)
        return nullptr;
    Unpoison(mem, size); // a buffer a pool had before
    std::memset(mem, 0, size);
    // Blocks start on a multiple of 8 even if the pool header does not. The rounding can push this
    // past the end of a tight buffer, hence the test against end below, without which the unsigned
    // subtraction would wrap to a huge count.
    RTS_UINTPTR first = Round8(hdr + MEMPOOL_HEADER_SIZE);
    RTS_SIZE stride = Round8(blockSize) + MEMPOOL_BLOCK_HEADER_SIZE;
    // A count given by the caller is not checked against the size, so the caller must have sized
    // the memory for it. A computed count of 0 still gives a valid pool, whose free list is empty
    // until it is extended.
    if (count == 0)
        count = first <= end ? (end - first) / stride : 0;
    auto* pool = new (reinterpret_cast<void*>(hdr)) PoolHeader{};
    pool->ulBlockSize = Round8(blockSize);
    pool->ulFlags = flags;
    pool->hLock.store(RTS_INVALID_HANDLE);
    // This has to stand before AreaAdd, which would otherwise lose its fresh entry, and before
    // ChainBlocks, whose poisoning it would undo.
    AreaRelease(pool); // a pool laid out here before and never deleted
    AreaAdd(pool, mem, size);
    pool->pFree = ChainBlocks(pool, reinterpret_cast<unsigned char*>(first), count, nullptr);
    return pool;
}

// The sync-object step of a new pool: ERR_OK and ERR_NOT_INITIALIZED (component not enabled yet)
// are accepted.
bool FinishCreate(PoolHeader* pool)
{
    // Such a pool starts without a lock and gets one from a later MemPoolCreateSyncObject call.
    // The same holds for a pool made before the component is enabled, which passes through the
    // ERR_NOT_INITIALIZED case below.
    if (pool->ulFlags & MEMPOOL_FLAG_LATE_LOCK)
        return true;
    RTS_RESULT r = MemPoolCreateSyncObject(pool);
    if (r == ERR_OK || r == ERR_NOT_INITIALIZED)
        return true;
    // The cast cuts the pool address to its low 32 bits to fit the %x in the format.
    LogAdd(nullptr, CMPID_CmpMemPool, LOG_ERROR, ERR_FAILED, 0, "Could not create mempool sync object: Cmp=%s, hPool=0x%x",
           "CmpMemPool", (unsigned)(RTS_UINTPTR)pool);
    return false;
}

// Builds the pool inside the caller's buffer, which stays the caller's property and must outlive
// the pool. The number of blocks follows from the buffer size, after the pool header and the
// alignment are taken off.
RTS_HANDLE CreateStaticPool(RTS_SIZE blockSize, RTS_SIZE bufferSize, void* pBuffer, RTS_UI32 flags,
                            PF_MEMPOOL_RELEASE pfRelease, RTS_RESULT* pResult)
{
    if (pBuffer == nullptr || bufferSize == 0) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    PoolHeader* pool = Layout(pBuffer, bufferSize, blockSize, 0, flags | MEMPOOL_FLAG_STATIC);
    if (pool == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    // Set after Layout, because Layout clears the memory and constructs the header anew.
    pool->pfRelease = pfRelease;
    if (!FinishCreate(pool)) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return pool;
}

// Allocates header and blocks in one piece and gives that piece back when any later step fails, so
// a failed call leaves nothing allocated.
RTS_HANDLE CreateDynamicPool(const char* pszTag, RTS_SIZE count, RTS_SIZE blockSize, RTS_UI32 flags,
                             PF_MEMPOOL_RELEASE pfRelease, RTS_RESULT* pResult)
{
    RTS_SIZE size = MEMPOOL_DYNAMIC_SIZE(count, blockSize);
    void* mem = SysMemAllocData(pszTag, size, nullptr);
    PoolHeader* pool = mem != nullptr ? Layout(mem, size, blockSize, count, flags | MEMPOOL_FLAG_DYNAMIC) : nullptr;
    // The comma expression stores the release callback on the way, and is reached just when the
    // layout succeeded.
    if (pool == nullptr || (pool->pfRelease = pfRelease, !FinishCreate(pool))) {
        // Unpoison before freeing, so that the heap does not get back memory that still counts as
        // forbidden.
        if (pool != nullptr)
            AreaRelease(pool);
        if (mem != nullptr)
            SysMemFreeData(pszTag, mem);
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return pool;
}

// Walks the used list by address; the caller holds the pool's guard. On a hit *ppPrev gets the
// predecessor, null when b is the head; on a miss it is left unwritten.
bool OnList(PoolHeader* pool, BlockHeader* b, BlockHeader** ppPrev)
{
    BlockHeader* prev = nullptr;
    for (BlockHeader* it = pool->pUsedHead.load(std::memory_order_relaxed); it != nullptr;
         prev = it, it = it->pNext.load(std::memory_order_relaxed)) {
        if (it == b) {
            if (ppPrev != nullptr)
                *ppPrev = prev;
            return true;
        }
    }
    return false;
}

// The listed block whose data address is pData, or null. Compares addresses
// only: a stale or foreign address is never read (nor offset to a header).
BlockHeader* FindUsed(PoolHeader* pool, const void* pData)
{
    for (BlockHeader* b = pool->pUsedHead.load(std::memory_order_relaxed); b != nullptr;
         b = b->pNext.load(std::memory_order_relaxed))
        if (Data(b) == pData)
            return b;
    return nullptr;
}

// Links b behind prev (null: at the head) of the used list of pool.
void LinkUsed(PoolHeader* pool, BlockHeader* prev, BlockHeader* b)
{
    // The flag says that the block is on some used list, not on which one. AddUsed and
    // MemPoolPutBlock test it, which keeps the shared link field from being used by two lists at
    // once.
    b->ulSpare |= SPARE_ON_USED;
    if (prev == nullptr) {
        // The new block's link is set before the release store that publishes the block, so a
        // reader that loads the head with acquire finds a complete block behind it.
        b->pNext.store(pool->pUsedHead.load(std::memory_order_relaxed), std::memory_order_relaxed);
        pool->pUsedHead.store(b, std::memory_order_release);
    } else {
        b->pNext.store(prev->pNext.load(std::memory_order_relaxed), std::memory_order_relaxed);
        prev->pNext.store(b, std::memory_order_release);
    }
    // A block without successor is the new tail. In an empty list it becomes head and tail in the
    // same call.
    if (b->pNext.load(std::memory_order_relaxed) == nullptr)
        pool->pUsedTail.store(b, std::memory_order_relaxed);
}

// The pool whose used list a block operation works on: the given one, or the
// block's own; null for a null block or a block without pool.
PoolHeader* ListPool(void* pBlock, PoolHeader* pool)
{
    if (pBlock == nullptr)
        return nullptr;
    // This reads the header in front of pBlock, so the address must be that of a real block; a
    // foreign address is not detected here.
    if (pool == nullptr)
        pool = Header(pBlock)->pPool;
    return BadHandle(pool) ? nullptr : pool;
}

enum class Where { Head, Tail };

// Links a block into the used list of the given pool, or of its own pool for null. The guard is
// that of the pool owning the list, also when the block comes from another pool.
RTS_RESULT AddUsed(void* pBlock, PoolHeader* pool, Where where)
{
    if ((pool = ListPool(pBlock, pool)) == nullptr)
        return ERR_PARAMETER;
    BlockHeader* b = Header(pBlock);
    PoolGuard g(pool);
    if (b->ulSpare & SPARE_ON_USED)
        return ERR_PARAMETER;
    // An empty list has a null tail, so appending to it passes null for the predecessor and
    // LinkUsed puts the block at the head.
    LinkUsed(pool, where == Where::Head ? nullptr : pool->pUsedTail.load(std::memory_order_relaxed), b);
    return ERR_OK;
}

// Unlinks b while the caller holds the guard. The search is linear, and a block listed in another
// pool gives ERR_PARAMETER. The block keeps its own link, so a walk standing on it can still go on
// until the block is put back or linked again.
RTS_RESULT RemoveUsedLocked(PoolHeader* pool, BlockHeader* b)
{
    BlockHeader* prev = nullptr;
    if (!OnList(pool, b, &prev))
        return ERR_PARAMETER;
    BlockHeader* next = b->pNext.load(std::memory_order_relaxed);
    if (prev == nullptr)
        pool->pUsedHead.store(next, std::memory_order_release);
    else
        prev->pNext.store(next, std::memory_order_release);
    // Keeps the tail right down to the empty list: with A and B listed, removing B makes A the
    // tail, and removing A then sets head and tail to null.
    if (pool->pUsedTail.load(std::memory_order_relaxed) == b)
        pool->pUsedTail.store(prev, std::memory_order_relaxed);
    b->ulSpare &= ~SPARE_ON_USED;
    return ERR_OK;
}

RTS_RESULT RemoveUsed(void* pBlock, PoolHeader* pool)
{
    if ((pool = ListPool(pBlock, pool)) == nullptr)
        return ERR_PARAMETER;
    PoolGuard g(pool);
    return RemoveUsedLocked(pool, Header(pBlock));
}

// Unlinks at once when no references are counted; otherwise it marks the block and leaves it in
// the list for whoever is walking it. ERR_REQUEST_PENDING means that the block is still listed, so
// the caller must leave freeing it to MemPoolReleaseBlocks.
RTS_RESULT RemoveUsedLF(void* pBlock, PoolHeader* pool)
{
    if ((pool = ListPool(pBlock, pool)) == nullptr)
        return ERR_PARAMETER;
    BlockHeader* b = Header(pBlock);
    PoolGuard g(pool);
    // ChangeRef counts under the same guard, so on a pool with a lock no reference can appear
    // between this test and the unlinking.
    if (pool->iRefCount.load() <= 0)
        return RemoveUsedLocked(pool, b);
    b->ulFlags.fetch_or(BLOCK_MARKED);
    return ERR_REQUEST_PENDING;
}

// Empties the chunk list. Chunks from the heap are freed with the one tag given here, whatever tag
// they were allocated with; a caller's buffer is just unpoisoned and forgotten.
void FreeChunks(PoolHeader* pool, const char* pszTag)
{
    ChunkHeader* c = pool->pChunks;
    pool->pChunks = nullptr;
    while (c != nullptr) {
        // Read before the chunk is freed, since the link lives inside the chunk.
        ChunkHeader* next = c->pNext;
        AreaRelease(pool, c);
        // The header's address is passed as the allocation. That holds as long as the heap returns
        // memory aligned to 8, because AddChunk rounds the header up to 8.
        if (c->ulFlags & CHUNK_ALLOCATED)
            SysMemFreeData(pszTag, c);
        c = next;
    }
}

// A pool whose newest chunk is a caller's buffer is not extended any more.
bool EndsInStaticChunk(PoolHeader* pool)
{
    PoolGuard g(pool);
    return pool->pChunks != nullptr && !(pool->pChunks->ulFlags & CHUNK_ALLOCATED);
}

// Turns memory into a chunk header followed by blocks and adds them to the pool. A count of 0
// means as many as fit; a given count is not checked against the size.
RTS_RESULT AddChunk(PoolHeader* pool, void* mem, RTS_SIZE size, RTS_SIZE count, bool allocated)
{
    auto start = reinterpret_cast<RTS_UINTPTR>(mem);
    RTS_UINTPTR chunkAt = Round8(start);
    RTS_UINTPTR first = Round8(chunkAt + MEMPOOL_CHUNK_HEADER_SIZE);
    RTS_UINTPTR end = start + size;
    RTS_SIZE stride = pool->ulBlockSize + MEMPOOL_BLOCK_HEADER_SIZE;
    if (count == 0)
        count = first <= end ? (end - first) / stride : 0;
    // Leaves before the memory is touched, so a buffer too small for a single block keeps its
    // contents.
    if (count == 0)
        return ERR_NO_MEMORY;
    Unpoison(mem, size);
    std::memset(mem, 0, size);
    auto* chunk = new (reinterpret_cast<void*>(chunkAt)) ChunkHeader{};
    chunk->ulFlags = allocated ? CHUNK_ALLOCATED : 0;
    AreaAdd(pool, mem, size);
    // Nobody else knows the new memory yet, so the guard is needed just for hooking it into the
    // free list and the chunk list. The new blocks go in front and are handed out first.
    PoolGuard g(pool);
    pool->pFree = ChainBlocks(pool, reinterpret_cast<unsigned char*>(first), count, pool->pFree);
    chunk->pNext = pool->pChunks;
    pool->pChunks = chunk;
    return ERR_OK;
}

} // namespace

namespace rts::mempool {

// Picks the lock for the scope, or RTS_INVALID_HANDLE when the component is disabled or the pool
// has no lock; in that state a pool must stay with one thread. Several functions here take the
// guard again while they hold it, as MemPoolGetBlock2 does through MemPoolGetBlock, so the lock
// must allow re-entry by its holder.
PoolGuard::PoolGuard(PoolHeader* p)
    : CmpScopeLock(S().bEnabled.load(std::memory_order_acquire) ? p->hLock.load(std::memory_order_acquire)
                                                                   : RTS_INVALID_HANDLE)
{
}

} // namespace rts::mempool

int MemPoolIsEnabled(void) { return S().bEnabled.load(); }

// ---- creation and deletion -----------------------------------------------------------

RTS_HANDLE MemPoolCreateStatic(RTS_SIZE ulBlockSize, RTS_SIZE ulBufferSize, void* pBuffer, RTS_RESULT* pResult)
{
    return CreateStaticPool(ulBlockSize, ulBufferSize, pBuffer, 0, nullptr, pResult);
}

RTS_HANDLE MemPoolCreateDynamic(const char* pszMemoryTag, RTS_SIZE ulBlocks, RTS_SIZE ulBlockSize,
                                RTS_RESULT* pResult)
{
    return CreateDynamicPool(pszMemoryTag, ulBlocks, ulBlockSize, 0, nullptr, pResult);
}

// Chooses the kind of pool from the flags; if both kinds are set, static wins. Null info, neither
// kind set and any failure in the creators all come back as ERR_NO_MEMORY, because the inner
// result is not passed on.
RTS_HANDLE MemPoolCreate(const MemPoolCreateInfo* pInfo, RTS_RESULT* pResult)
{
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (pInfo != nullptr) {
        // The kind bits are stripped and set again by the creator, so a pool carries exactly one
        // of them, which MemPoolDelete relies on.
        RTS_UI32 poolFlags = pInfo->ulFlags & ~(RTS_UI32)(MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_DYNAMIC);
        if (pInfo->ulFlags & MEMPOOL_FLAG_STATIC)
            h = CreateStaticPool(pInfo->u.Static.ulBlockSize, pInfo->u.Static.ulBufferSize, pInfo->u.Static.pBuffer,
                                 poolFlags, pInfo->pfRelease, nullptr);
        else if (pInfo->ulFlags & MEMPOOL_FLAG_DYNAMIC)
            h = CreateDynamicPool(pInfo->u.Dynamic.pszMemoryTag, pInfo->u.Dynamic.ulBlocks,
                                  pInfo->u.Dynamic.ulBlockSize, poolFlags, pInfo->pfRelease, nullptr);
    }
    RTS_SETRESULT(pResult, h != RTS_INVALID_HANDLE ? ERR_OK : ERR_NO_MEMORY);
    return h;
}

// Adds a heap chunk of ulBlocks blocks, to a static pool as well. Rejecting 0 blocks up front
// matters, because AddChunk would take 0 as a request to fill the memory.
RTS_RESULT MemPoolExtendDynamic(RTS_HANDLE hPool, const char* pszMemoryTag, RTS_SIZE ulBlocks)
{
    if (ulBlocks == 0)
        return ERR_PARAMETER;
    if (BadHandle(hPool))
        return ERR_INVALID_HANDLE;
    PoolHeader* pool = Pool(hPool);
    if (EndsInStaticChunk(pool))
        return ERR_INVALID_HANDLE;
    // AddChunk does not check a given count, so the extra bytes must cover the chunk header and
    // the alignment in front of the first block.
    RTS_SIZE size = ulBlocks * (pool->ulBlockSize + MEMPOOL_BLOCK_HEADER_SIZE) + 32;
    void* mem = SysMemAllocData(pszMemoryTag, size, nullptr);
    if (mem == nullptr)
        return ERR_NO_MEMORY;
    return AddChunk(pool, mem, size, ulBlocks, true);
}

// The buffer stays the caller's and must outlive its use by the pool. Once it is added, both
// extend functions refuse the pool until the chunk list is emptied.
RTS_RESULT MemPoolExtendStatic(RTS_HANDLE hPool, RTS_SIZE ulBufferSize, void* pBuffer)
{
    if (BadHandle(hPool))
        return ERR_INVALID_HANDLE;
    PoolHeader* pool = Pool(hPool);
    if (EndsInStaticChunk(pool))
        return ERR_INVALID_HANDLE;
    if (pBuffer == nullptr)
        return ERR_NO_MEMORY;
    return AddChunk(pool, pBuffer, ulBufferSize, 0, false);
}

// Takes no guard, so no other thread may use the pool any more. The handle is dead afterwards; the
// buffer of a static pool returns to the caller.
RTS_RESULT MemPoolDelete(RTS_HANDLE hPool, const char* pszMemoryTag)
{
    if (BadHandle(hPool))
        return ERR_INVALID_HANDLE;
    PoolHeader* pool = Pool(hPool);
    // Reports blocks still in the used list. This runs before the chunks are freed, since listed
    // blocks may lie in them. A block that was taken but not linked into the list does not show
    // up.
    for (BlockHeader* b = pool->pUsedHead.load(); b != nullptr; b = b->pNext.load())
        LogAdd(nullptr, CMPID_CmpMemPool, LOG_DEBUG, ERR_FAILED, 0,
               "**** Pool leak: Cmp=%s, hPool=0x%x, pBlock=0x%x, Size=%ld",
               pszMemoryTag != nullptr ? pszMemoryTag : "", (unsigned)(RTS_UINTPTR)pool,
               (unsigned)(RTS_UINTPTR)Data(b), (long)pool->ulBlockSize);
    FreeChunks(pool, pszMemoryTag);
    RTS_HANDLE hLock = pool->hLock.exchange(RTS_INVALID_HANDLE);
    if (hLock != RTS_INVALID_HANDLE)
        SysSemDelete(hLock);
    // Must precede the free below, as it still uses the pool's address and unpoisons the memory
    // that is given back.
    AreaRelease(pool);
    if (pool->ulFlags & MEMPOOL_FLAG_DYNAMIC) {
        // The header may sit a few bytes behind the allocation (rounded to 4);
        // heap blocks are aligned, so the header is the allocation.
        return SysMemFreeData(pszMemoryTag, pool);
    }
    return ERR_OK;
}

RTS_RESULT MemPoolCleanup(RTS_HANDLE hPool, const char* pszMemoryTag, RTS_UI32 bDeleteLock)
{
    if (BadHandle(hPool))
        return ERR_INVALID_HANDLE;
    PoolHeader* pool = Pool(hPool);
    {
        PoolGuard g(pool);
        FreeChunks(pool, pszMemoryTag);
    }
    // The guard's scope has ended above, so this call no longer holds the lock it deletes.
    if (bDeleteLock)
        return MemPoolDeleteSyncObject(hPool);
    return ERR_OK;
}

// May be called repeatedly: a pool that has a lock, or is flagged to have none, answers ERR_OK
// without change. Pools created before the component was enabled get their lock through this call.
RTS_RESULT MemPoolCreateSyncObject(RTS_HANDLE hPool)
{
    if (BadHandle(hPool))
        return ERR_PARAMETER;
    if (!S().bEnabled.load())
        return ERR_NOT_INITIALIZED;
    PoolHeader* pool = Pool(hPool);
    if (pool->hLock.load() != RTS_INVALID_HANDLE || (pool->ulFlags & MEMPOOL_FLAG_NO_LOCK))
        return ERR_OK;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSemCreate(&r);
    // Covers a creation that gives no handle yet reports no error; the caller then gets ERR_FAILED
    // instead of a false ERR_OK.
    if (h == RTS_INVALID_HANDLE)
        return r != ERR_OK ? r : ERR_FAILED;
    // Pools serve every layer above the runtime; their locks rank as the
    // runtime's, so an operating-system lock held across a pool call shows.
    SysSemSetRank(h, RTS_RANK_RUNTIME, "memory pool");
    RTS_HANDLE expected = RTS_INVALID_HANDLE;
    // Two threads may both get this far. The exchange lets one handle in; the other thread deletes
    // its own and also returns ERR_OK, as the pool has a lock either way.
    if (!pool->hLock.compare_exchange_strong(expected, h, std::memory_order_acq_rel))
        SysSemDelete(h); // another thread was first
    return ERR_OK;
}

RTS_RESULT MemPoolDeleteSyncObject(RTS_HANDLE hPool)
{
    if (BadHandle(hPool))
        return ERR_PARAMETER;
    // The exchange hands the lock to one caller, so two concurrent calls do not delete it twice.
    // From here on PoolGuard finds no lock for this pool.
    RTS_HANDLE h = Pool(hPool)->hLock.exchange(RTS_INVALID_HANDLE);
    if (h == RTS_INVALID_HANDLE)
        return ERR_OK;
    return SysSemDelete(h);
}

void* MemPoolGetPCB(RTS_HANDLE hPool, RTS_RESULT* pResult)
{
    if (BadHandle(hPool)) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    // The handle is the address of the pool header itself.
    return hPool;
}

// ---- blocks --------------------------------------------------------------------------

void* MemPoolGetBlock(RTS_HANDLE hPool, RTS_RESULT* pResult)
{
    if (BadHandle(hPool)) {
        RTS_SETRESULT(pResult, ERR_INVALID_HANDLE);
        return nullptr;
    }
    PoolHeader* pool = Pool(hPool);
    BlockHeader* b;
    {
        PoolGuard g(pool);
        // Takes the head of the free list and returns it zero-filled with its flags cleared. The
        // block is then on no list; the caller links it into a used list if it is to be found or
        // walked. An exhausted pool is reported with ERR_INVALID_HANDLE, the same code as a bad
        // handle.
        b = pool->pFree;
        if (b != nullptr) {
            pool->pFree = b->pNext.load(std::memory_order_relaxed);
            b->pNext.store(nullptr, std::memory_order_relaxed);
            b->pPool = pool;
            b->ulFlags.store(0, std::memory_order_relaxed);
            b->ulSpare = 0;
            Unpoison(Data(b), pool->ulBlockSize);
            std::memset(Data(b), 0, pool->ulBlockSize);
        }
    }
    if (b == nullptr) {
        RTS_SETRESULT(pResult, ERR_INVALID_HANDLE);
        return nullptr;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return Data(b);
}

void* MemPoolGetBlock2(RTS_HANDLE hPool, RTS_UI32 bExtend, const char* pszMemoryTag, RTS_RESULT* pResult)
{
    if (BadHandle(hPool)) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    // Held across the extension, so that another thread cannot take the new block.
    PoolGuard g(Pool(hPool));
    void* p = MemPoolGetBlock(hPool, nullptr);
    // Grows an exhausted pool by a chunk of a single block and tries again. A pool whose newest
    // chunk is a caller's buffer cannot grow, so the call then ends with ERR_NO_MEMORY.
    if (p == nullptr && bExtend && !BadHandle(hPool) && MemPoolExtendDynamic(hPool, pszMemoryTag, 1) == ERR_OK)
        p = MemPoolGetBlock(hPool, nullptr);
    RTS_SETRESULT(pResult, p != nullptr ? ERR_OK : ERR_NO_MEMORY);
    return p;
}

RTS_RESULT MemPoolPutBlock(void* pBlock)
{
    if (pBlock == nullptr)
        return ERR_PARAMETER;
    BlockHeader* b = Header(pBlock);
    PoolHeader* pool = b->pPool;
    if (BadHandle(pool))
        return ERR_PARAMETER;
    PoolGuard g(pool);
    // A listed block must be removed first; putting it on the free list now would overwrite the
    // link that the used list runs through.
    if (b->ulSpare & SPARE_ON_USED)
        return ERR_PARAMETER;
    b->ulFlags.store(0, std::memory_order_relaxed);
    // Fill first, then poison, as the fill itself would otherwise be reported.
    std::memset(pBlock, FREE_FILL, pool->ulBlockSize);
    Poison(pBlock, pool->ulBlockSize);
    // The block goes back to the pool it came from, whichever pool's used list it was on, and will
    // be the next one handed out.
    b->pNext.store(pool->pFree, std::memory_order_relaxed);
    pool->pFree = b;
    return ERR_OK;
}

RTS_RESULT MemPoolAddUsedBlock(void* pBlock) { return AddUsed(pBlock, nullptr, Where::Head); }
RTS_RESULT MemPoolAppendUsedBlock(void* pBlock) { return AddUsed(pBlock, nullptr, Where::Tail); }

RTS_RESULT MemPoolAddUsedBlockToPool(void* pBlock, RTS_HANDLE hPool)
{
    if (BadHandle(hPool))
        return ERR_PARAMETER;
    return AddUsed(pBlock, Pool(hPool), Where::Head);
}

RTS_RESULT MemPoolAppendUsedBlockToPool(void* pBlock, RTS_HANDLE hPool)
{
    if (BadHandle(hPool))
        return ERR_PARAMETER;
    return AddUsed(pBlock, Pool(hPool), Where::Tail);
}

RTS_RESULT MemPoolInsertUsedBlock(void* pPrevBlock, void* pBlock)
{
    if (pPrevBlock == nullptr || pBlock == nullptr)
        return ERR_PARAMETER;
    BlockHeader* prev = Header(pPrevBlock);
    BlockHeader* b = Header(pBlock);
    PoolHeader* pool = b->pPool;
    // Both blocks must come from the same pool, and the predecessor must be in that pool's own
    // used list; blocks listed in another pool through the ToPool functions are refused.
    if (BadHandle(pool) || prev->pPool != pool)
        return ERR_PARAMETER;
    PoolGuard g(pool);
    if ((b->ulSpare & SPARE_ON_USED) || !OnList(pool, prev, nullptr))
        return ERR_PARAMETER;
    LinkUsed(pool, prev, b);
    return ERR_OK;
}

RTS_RESULT MemPoolRemoveUsedBlock(void* pBlock) { return RemoveUsed(pBlock, nullptr); }

RTS_RESULT MemPoolRemoveUsedBlockFromPool(void* pBlock, RTS_HANDLE hPool)
{
    if (BadHandle(hPool))
        return ERR_PARAMETER;
    return RemoveUsed(pBlock, Pool(hPool));
}

// The pool's lock for MemPoolLock and MemPoolUnlock: ERR_OK, or why there is none.
static RTS_RESULT LockOf(RTS_HANDLE hPool, RTS_HANDLE* phLock)
{
    // Unlike PoolGuard, which quietly goes without a lock, the explicit lock calls tell the caller
    // why nothing was locked.
    if (!S().bEnabled.load())
        return ERR_NOT_INITIALIZED;
    if (BadHandle(hPool))
        return ERR_PARAMETER;
    *phLock = Pool(hPool)->hLock.load(std::memory_order_acquire);
    return *phLock != RTS_INVALID_HANDLE ? ERR_OK : ERR_NOT_IMPLEMENTED;
}

RTS_RESULT MemPoolLock(RTS_HANDLE hPool)
{
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RTS_RESULT r = LockOf(hPool, &h);
    return r == ERR_OK ? SysSemEnter(h) : r;
}

RTS_RESULT MemPoolUnlock(RTS_HANDLE hPool)
{
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RTS_RESULT r = LockOf(hPool, &h);
    return r == ERR_OK ? SysSemLeave(h) : r;
}

RTS_RESULT MemPoolLockBlock(void* pBlock)
{
    if (pBlock == nullptr)
        return ERR_PARAMETER;
    // This locks the pool the block came from, which is not the pool of the list if the block was
    // added to another one.
    return MemPoolLock(Header(pBlock)->pPool);
}

RTS_RESULT MemPoolUnlockBlock(void* pBlock)
{
    if (pBlock == nullptr)
        return ERR_PARAMETER;
    return MemPoolUnlock(Header(pBlock)->pPool);
}

void* MemPoolFindBlock(RTS_HANDLE hPool, RTS_SIZE ulOffset, RTS_SIZE ulLength, const void* pData,
                       RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_PARAMETER);
    if (BadHandle(hPool) || pData == nullptr)
        return nullptr;
    PoolHeader* pool = Pool(hPool);
    // Written as a subtraction so that a large offset plus length cannot wrap. With 16-byte
    // blocks, offset 12 and length 8 fail because 8 > 16 - 12. The size compared is the one
    // rounded up to 8.
    if (ulOffset > pool->ulBlockSize || ulLength > pool->ulBlockSize - ulOffset)
        return nullptr;
    PoolGuard g(pool);
    for (BlockHeader* b = pool->pUsedHead.load(std::memory_order_relaxed); b != nullptr;
         b = b->pNext.load(std::memory_order_relaxed)) {
        // A length of 0 matches the first used block. When nothing matches, the result stays at
        // the ERR_PARAMETER set on entry.
        if (std::memcmp(static_cast<unsigned char*>(Data(b)) + ulOffset, pData, ulLength) == 0) {
            RTS_SETRESULT(pResult, ERR_OK);
            return Data(b);
        }
    }
    return nullptr;
}

// Checks by address whether pBlock is in the pool's used list. On ERR_OK the lock taken here is
// still held, so that the block cannot be removed before the caller has used it; the caller ends
// that with MemPoolUnlock. On ERR_FAILED it has been released.
RTS_RESULT MemPoolIsValidBlock(RTS_HANDLE hPool, void* pBlock)
{
    if (BadHandle(hPool) || pBlock == nullptr)
        return ERR_PARAMETER;
    MemPoolLock(hPool);
    if (FindUsed(Pool(hPool), pBlock) != nullptr)
        return ERR_OK;
    MemPoolUnlock(hPool);
    return ERR_FAILED;
}

void* MemPoolGetFirstBlock(RTS_HANDLE hPool, RTS_RESULT* pResult)
{
    if (BadHandle(hPool)) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // The guard covers this one step. For a whole walk the caller holds MemPoolLock, or a
    // reference that defers the _LF removals.
    PoolGuard g(Pool(hPool));
    BlockHeader* b = Pool(hPool)->pUsedHead.load(std::memory_order_acquire);
    RTS_SETRESULT(pResult, b != nullptr ? ERR_OK : ERR_NOT_FOUND);
    return b != nullptr ? Data(b) : nullptr;
}

void* MemPoolGetNextBlock(RTS_HANDLE hPool, void* pBlock, RTS_RESULT* pResult)
{
    if (BadHandle(hPool) || pBlock == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    PoolGuard g(Pool(hPool));
    BlockHeader* next = Header(pBlock)->pNext.load(std::memory_order_acquire);
    // The end of the list is ERR_OK with a null pointer, whereas MemPoolGetFirstBlock reports an
    // empty list as ERR_NOT_FOUND.
    RTS_SETRESULT(pResult, ERR_OK);
    return next != nullptr ? Data(next) : nullptr;
}

// ---- deferred removal ------------------------------------------------------------------

// References are counted whether or not the component is enabled: a pool
// without lock is used by one thread, but a callback run from a walk may still
// remove blocks of the list being walked, and that removal must be deferred.
static RTS_RESULT ChangeRef(RTS_HANDLE hPool, RTS_I32 delta, RTS_I32* piCount)
{
    if (BadHandle(hPool))
        return ERR_PARAMETER;
    PoolGuard g(Pool(hPool));
    // fetch_add returns the old value, so delta is added once more to report the new one:
    // releasing the last reference reads 1 and reports 0.
    RTS_I32 n = Pool(hPool)->iRefCount.fetch_add(delta) + delta;
    if (piCount != nullptr)
        *piCount = n;
    return ERR_OK;
}

RTS_RESULT MemPoolAddRef_LF(RTS_HANDLE hPool, RTS_I32* piCount) { return ChangeRef(hPool, 1, piCount); }

RTS_RESULT MemPoolReleaseRef_LF(RTS_HANDLE hPool, RTS_I32* piCount) { return ChangeRef(hPool, -1, piCount); }

RTS_RESULT MemPoolLock_LF(RTS_HANDLE hPool)
{
    RTS_RESULT r = MemPoolLock(hPool);
    // The lock is held with ERR_IN_USE too, so both answers need a MemPoolUnlock_LF. The code
    // tells the caller that removals are being deferred at the moment.
    if (r == ERR_OK && Pool(hPool)->iRefCount.load() > 0)
        return ERR_IN_USE;
    return r;
}

RTS_RESULT MemPoolUnlock_LF(RTS_HANDLE hPool) { return MemPoolUnlock(hPool); }

// On ERR_OK the pool's reference count has gone up by one instead of the lock staying held, and
// the caller gives it back with MemPoolReleaseRef_LF. A block marked for removal counts as
// invalid, so it gains no new users.
RTS_RESULT MemPoolIsValidBlock_LF(RTS_HANDLE hPool, void* pBlock)
{
    if (BadHandle(hPool) || pBlock == nullptr)
        return ERR_PARAMETER;
    PoolGuard g(Pool(hPool));
    BlockHeader* b = FindUsed(Pool(hPool), pBlock);
    if (b == nullptr || (b->ulFlags.load() & BLOCK_MARKED))
        return ERR_PARAMETER;
    // Counting while the guard is still held closes the gap in which another thread could unlink
    // the block just found.
    return ChangeRef(hPool, 1, nullptr) == ERR_OK ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT MemPoolRemoveUsedBlock_LF(void* pBlock) { return RemoveUsedLF(pBlock, nullptr); }

RTS_RESULT MemPoolRemoveUsedBlockFromPool_LF(void* pBlock, RTS_HANDLE hPool)
{
    if (BadHandle(hPool))
        return ERR_PARAMETER;
    return RemoveUsedLF(pBlock, Pool(hPool));
}

RTS_RESULT MemPoolPutBlock_LF(void* pBlock, void* pUser)
{
    if (pBlock == nullptr)
        return ERR_PARAMETER;
    PoolHeader* pool = Header(pBlock)->pPool;
    if (BadHandle(pool))
        return ERR_PARAMETER;
    // The callback runs before MemPoolPutBlock overwrites the data, so it can still release what
    // the block refers to. It is the callback of the block's own pool.
    if (pool->pfRelease != nullptr)
        pool->pfRelease(pBlock, pUser);
    return MemPoolPutBlock(pBlock);
}

// Finishes deferred removals. For example, a walker takes a reference, a removal marks block A,
// the walker drops the count to 0, and this call with bMarkedOnly set unlinks and frees A. With
// bMarkedOnly 0 it empties the whole used list. An empty list also answers ERR_REQUEST_PENDING.
RTS_RESULT MemPoolReleaseBlocks(RTS_HANDLE hPool, RTS_UI32 bMarkedOnly, void* pUser)
{
    if (BadHandle(hPool))
        return ERR_PARAMETER;
    PoolHeader* pool = Pool(hPool);
    PoolGuard g(pool);
    if (pool->iRefCount.load() != 0 || pool->pUsedHead.load() == nullptr)
        return ERR_REQUEST_PENDING;
    RTS_RESULT first = ERR_OK;
    BlockHeader* b = pool->pUsedHead.load(std::memory_order_relaxed);
    while (b != nullptr) {
        // Read before the block is put back, because the same field then links it into the free
        // list.
        BlockHeader* next = b->pNext.load(std::memory_order_relaxed);
        if (!bMarkedOnly || (b->ulFlags.load() & BLOCK_MARKED)) {
            // The blocks may belong to another pool (the ...ToPool lists), so
            // remove them from this list, not from their own pool's.
            RTS_RESULT r = RemoveUsedLF(Data(b), pool);
            // The release callback runs with the pool's guard held. If it takes a reference,
            // RemoveUsedLF just marks the blocks that follow, and their ERR_REQUEST_PENDING
            // becomes the result; the walk still goes on to the end.
            if (r == ERR_OK)
                MemPoolPutBlock_LF(Data(b), pUser);
            else if (first == ERR_OK)
                first = r;
        }
        b = next;
    }
    return first;
}

// ---- the component ----------------------------------------------------------------------

namespace rts::mempool {

// Returns a reference, so the hook can set and reset the handle that other users read through the
// same function.
RTS_HANDLE& HashRecordPool()
{
    static RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
    return s_hPool;
}

} // namespace rts::mempool

namespace {

alignas(8) unsigned char s_hashRecordBuffer[272];

RTS_RESULT MemPoolHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    RTS_HANDLE& hRecords = HashRecordPool();
    switch (ulHook) {
    case CH_INIT_SYSTEM: {
        // Enabled before the pool is created, as its lock could not be made otherwise.
        S().bEnabled.store(1, std::memory_order_release);
        // A repeated call keeps the existing pool, whose records may be in use.
        if (hRecords == RTS_INVALID_HANDLE) {
            RTS_RESULT r = ERR_OK;
            hRecords = MemPoolCreateStatic(HASH_RECORD_SIZE, sizeof(s_hashRecordBuffer), s_hashRecordBuffer, &r);
            return r;
        }
        return ERR_OK;
    }
    case CH_EXIT:
        if (hRecords != RTS_INVALID_HANDLE) {
            MemPoolDelete(hRecords, "CmpMemPool");
            // Resetting the handle lets a later CH_INIT_SYSTEM lay the pool out again in the same
            // buffer.
            hRecords = RTS_INVALID_HANDLE;
        }
        return ERR_OK;
    case CH_EXIT_SYSTEM:
        // Comes in a later step than the deletion in CH_EXIT, so pools still in use between the
        // two keep their locking.
        S().bEnabled.store(0, std::memory_order_release);
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(MemPoolCreate, Handle)
RTS_ON_THROW(MemPoolCreateDynamic, Handle)
RTS_ON_THROW(MemPoolCreateHashTable, Handle)
RTS_ON_THROW(MemPoolCreateHashTable2, Handle)
RTS_ON_THROW(MemPoolCreateStatic, Handle)
RTS_ON_THROW(MemPoolFindBlock, Value)
RTS_ON_THROW(MemPoolGetBlock, Value)
RTS_ON_THROW(MemPoolGetBlock2, Value)
RTS_ON_THROW(MemPoolGetBlockByHash, Value)
RTS_ON_THROW(MemPoolGetBlockHashed, Value)
RTS_ON_THROW(MemPoolGetBlockHashed2, Value)
RTS_ON_THROW(MemPoolGetFirstBlock, Value)
RTS_ON_THROW(MemPoolGetNextBlock, Value)
RTS_ON_THROW(MemPoolGetPCB, Value)

#define CMPMEMPOOL_EXPORTS(BOTH, LC, OWN, C)  \
    C(MemPoolIsValidBlock_LF)            \
    C(MemPoolPutBlock_LF)                \
    C(MemPoolRemoveUsedBlockFromPool_LF) \
    C(MemPoolRemoveUsedBlock_LF)         \
    C(MemPoolUnlock_LF)                  \
    C(MemPoolLock_LF)                    \
    C(MemPoolReleaseRef_LF)              \
    C(MemPoolAddRef_LF)                  \
    C(MemPoolGetNextBlock)               \
    C(MemPoolGetFirstBlock)              \
    C(MemPoolIsValidBlock)               \
    C(MemPoolFindBlock)                  \
    C(MemPoolUnlock)                     \
    C(MemPoolLock)                       \
    C(MemPoolReleaseBlocks)              \
    C(MemPoolUnlockBlock)                \
    C(MemPoolLockBlock)                  \
    C(MemPoolRemoveUsedBlockFromPool)    \
    C(MemPoolAppendUsedBlockToPool)      \
    C(MemPoolAddUsedBlockToPool)         \
    C(MemPoolRemoveUsedBlock)            \
    C(MemPoolInsertUsedBlock)            \
    C(MemPoolAppendUsedBlock)            \
    C(MemPoolAddUsedBlock)               \
    C(MemPoolPutBlock)                   \
    C(MemPoolGetPCB)                     \
    C(MemPoolGetBlock2)                  \
    C(MemPoolGetBlock)                   \
    C(MemPoolCleanup)                    \
    C(MemPoolDelete)                     \
    C(MemPoolDeleteSyncObject)           \
    C(MemPoolCreateSyncObject)           \
    C(MemPoolExtendStatic)               \
    C(MemPoolExtendDynamic)              \
    C(MemPoolCreateStatic)               \
    C(MemPoolCreateDynamic)              \
    C(MemPoolCreate)                     \
    C(MemPoolGetBlockByHash)             \
    C(MemPoolRemoveBlockHashed)          \
    C(MemPoolGetBlockHashed2)            \
    C(MemPoolGetBlockHashed)             \
    C(MemPoolDeleteHashTable)            \
    C(MemPoolCreateHashTable2)           \
    C(MemPoolCreateHashTable)
CMP_EXPORT_TABLES(CmpMemPool, CMPMEMPOOL_EXPORTS)

CMP_ENTRY(CmpMemPool, {.pfHook = MemPoolHook})
