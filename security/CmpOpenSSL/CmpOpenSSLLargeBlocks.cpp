// The large-block pool behind OpenSSL's allocations of 8 MiB and more (when
// "UseLargeMemBlockPool" is set): such blocks are kept after release and
// reused, so large buffers do not fragment the heap.
// Thread rules: any thread. The pool's lock is held while an allocation waits
// for a block; releasing marks a block free without the lock (one atomic
// store), and blocks are only appended until the pool is deleted.
#include <atomic>
#include <cstring>

#include "os/SysMem/SysMemItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"

namespace rts::openssl {
namespace {

struct LargeBlock {
    RTS_UI64 size;
    void* pMemory;
    std::atomic<RTS_UI32> inUse;
    std::atomic<LargeBlock*> pNext;
};

struct LargePool {
    std::atomic<bool> exists{false};
    std::atomic<bool> enabled{false};
    rts::RtsLock lock{RTS_RANK_SECURITY, "CmpOpenSSL large blocks"};
    std::atomic<LargeBlock*> pFirst{nullptr};
};

LargePool& P()
{
    static LargePool p;
    return p;
}

LargeBlock* Find(void* ptr)
{
    for (LargeBlock* b = P().pFirst.load(); b != nullptr; b = b->pNext.load())
        if (b->pMemory == ptr)
            return b;
    return nullptr;
}

} // namespace

void LargeBlocksCreate() { P().exists = true; }

void LargeBlocksEnable(bool bEnable) { P().enabled = bEnable && P().exists.load(); }

bool LargeBlocksEnabled() { return P().enabled.load(); }

void* LargeBlockAlloc(size_t size)
{
    LargePool& p = P();
    rts::RtsLockGuard g(p.lock);
    RTS_UI32 start = SysTimeGetMs();
    for (;;) {
        bool busyFits = false;
        for (LargeBlock* b = p.pFirst.load(); b != nullptr; b = b->pNext.load()) {
            if (b->size < size)
                continue;
            RTS_UI32 free = 0;
            if (b->inUse.compare_exchange_strong(free, 1))
                return b->pMemory;
            busyFits = true;
        }
        // a large enough block is busy: wait a while for it before making another
        if (!busyFits || SysTimeGetMs() - start >= CMPOPENSSL_LARGE_WAIT_MS)
            break;
        SysTaskWaitSleep(RTS_INVALID_HANDLE, CMPOPENSSL_LARGE_POLL_MS);
    }
    RTS_RESULT r = ERR_OK;
    auto* b = static_cast<LargeBlock*>(SysMemAllocData(CMPOPENSSL_LIB_TAG, sizeof(LargeBlock), &r));
    void* mem = b != nullptr ? SysMemAllocData(CMPOPENSSL_LIB_TAG, size, &r) : nullptr;
    if (mem == nullptr) {
        SysMemFreeData(CMPOPENSSL_LIB_TAG, b);
        return nullptr;
    }
    new (b) LargeBlock{size, mem, {1}, {nullptr}};
    LargeBlock* last = p.pFirst.load();
    if (last == nullptr) {
        p.pFirst = b;
    } else {
        while (last->pNext.load() != nullptr)
            last = last->pNext.load();
        last->pNext = b;
    }
    return mem;
}

size_t LargeBlockSize(void* ptr)
{
    LargeBlock* b = ptr != nullptr ? Find(ptr) : nullptr;
    return b != nullptr && b->inUse.load() ? (size_t)b->size : 0;
}

bool LargeBlockRelease(void* ptr)
{
    LargeBlock* b = Find(ptr);
    if (b == nullptr || !b->inUse.load())
        return false;
    b->inUse = 0;
    return true;
}

RTS_UI32 LargeBlockCount()
{
    RTS_UI32 n = 0;
    for (LargeBlock* b = P().pFirst.load(); b != nullptr; b = b->pNext.load())
        ++n;
    return n;
}

void LargeBlocksTrim()
{
    LargePool& p = P();
    rts::RtsLockGuard g(p.lock);
    p.enabled = false;
    std::atomic<LargeBlock*>* link = &p.pFirst;
    while (LargeBlock* b = link->load()) {
        if (b->inUse.load()) {
            link = &b->pNext; // still OpenSSL's: its release finds it here
            continue;
        }
        link->store(b->pNext.load());
        SysMemFreeData(CMPOPENSSL_LIB_TAG, b->pMemory);
        b->~LargeBlock();
        SysMemFreeData(CMPOPENSSL_LIB_TAG, b);
    }
}

} // namespace rts::openssl
