// Page blocks from mmap. The user pointer lies 64 bytes into the mapping, so
// a pointer at another offset within its page is known at once not to be
// one; the rest are looked up in the set of live mappings.
#include "os/SysMem/SysMemPages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

namespace rts::sysmem {
namespace {

constexpr uintptr_t kHead = 64;

uintptr_t PageSize()
{
    static const uintptr_t size = [] {
        long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? (uintptr_t)n : (uintptr_t)4096;
    }();
    return size;
}

RTS_SIZE MappedBytes(RTS_SIZE ulSize)
{
    const uintptr_t page = PageSize();
    return (RTS_SIZE)((ulSize + kHead + page - 1) / page * page);
}

// Live mappings by their start, with their length. Never destroyed: a block
// may be freed during the exit of the process.
struct Mappings {
    std::mutex lock;
    std::unordered_map<uintptr_t, RTS_SIZE> bytes;
};

Mappings& Live()
{
    static Mappings* m = new Mappings;
    return *m;
}

// The mapping's start when p may be a page block, else 0.
uintptr_t StartOf(const void* p)
{
    const auto u = reinterpret_cast<uintptr_t>(p);
    return p != nullptr && (u & (PageSize() - 1)) == kHead ? u - kHead : 0;
}

} // namespace

void* PageBlockAlloc(RTS_SIZE ulSize)
{
    if (ulSize > SIZE_MAX - 2 * PageSize())
        return nullptr;
    const RTS_SIZE n = MappedBytes(ulSize);
    void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    Mappings& live = Live();
    try {
        std::lock_guard<std::mutex> g(live.lock);
        live.bytes[reinterpret_cast<uintptr_t>(m)] = n;
    } catch (const std::bad_alloc&) {
        munmap(m, n);
        return nullptr;
    }
    return static_cast<char*>(m) + kHead;
}

bool PageBlockFree(void* p)
{
    const uintptr_t start = StartOf(p);
    if (start == 0)
        return false;
    RTS_SIZE n = 0;
    {
        Mappings& live = Live();
        std::lock_guard<std::mutex> g(live.lock);
        auto it = live.bytes.find(start);
        if (it == live.bytes.end())
            return false;
        n = it->second;
        live.bytes.erase(it);
    }
    munmap(reinterpret_cast<void*>(start), n);
    return true;
}

RTS_SIZE PageBlockSize(void* p)
{
    const uintptr_t start = StartOf(p);
    if (start == 0)
        return 0;
    Mappings& live = Live();
    std::lock_guard<std::mutex> g(live.lock);
    auto it = live.bytes.find(start);
    return it == live.bytes.end() ? 0 : it->second - kHead;
}

void* PageBlockResize(void* p, RTS_SIZE ulSize)
{
    const uintptr_t start = StartOf(p);
    if (start == 0 || ulSize > SIZE_MAX - 2 * PageSize())
        return nullptr;
    const RTS_SIZE n = MappedBytes(ulSize);
    Mappings& live = Live();
    // Under the lock throughout: the block is the caller's, so nobody else
    // frees it meanwhile, and its entry moves with it.
    std::lock_guard<std::mutex> g(live.lock);
    auto it = live.bytes.find(start);
    if (it == live.bytes.end())
        return nullptr;
    // The entry moves as a node into a table with room for it: nothing can
    // fail once the pages have moved.
    try {
        live.bytes.reserve(live.bytes.size() + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    it = live.bytes.find(start);
    void* m = mremap(reinterpret_cast<void*>(start), it->second, n, MREMAP_MAYMOVE);
    if (m == MAP_FAILED)
        return nullptr;
    auto node = live.bytes.extract(it);
    node.key() = reinterpret_cast<uintptr_t>(m);
    node.mapped() = n;
    live.bytes.insert(std::move(node));
    return static_cast<char*>(m) + kHead;
}

RTS_SIZE HeapBlockSize(void* p) { return malloc_usable_size(p); }

} // namespace rts::sysmem
