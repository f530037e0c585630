// Areas from mmap, and the readability probe through process_vm_readv.
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "os/SysMem/SysMemItf.h"

namespace {

struct AreaEntry {
    void* pArea;
    RTS_SIZE size;
    RTS_UI16 type;
    AreaEntry* pNext;
};

// The list of data and code areas, newest first; callers reach it from any thread
// through the lower-case names, so it has a lock of its own.
struct AreaList {
    std::mutex lock;
    AreaEntry* pHead = nullptr;
};

AreaList& Areas()
{
    static AreaList s;
    return s;
}

// Code areas hold generated code: ((size + 15) / 16) * 24 bytes, the size
// rounded up to 16 and increased by half.
RTS_SIZE CodeSize(RTS_SIZE ulSize) { return (ulSize + 15) / 16 * 24; }

void* MapArea(RTS_SIZE size, bool executable)
{
    int prot = PROT_READ | PROT_WRITE | (executable ? PROT_EXEC : 0);
    void* p = mmap(nullptr, size, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    (void)mlock(p, size); // locking is a wish: the area works unlocked too
    return p;
}

AreaEntry* Forget(AreaEntry*& head, void* pArea)
{
    for (AreaEntry** pp = &head; *pp != nullptr; pp = &(*pp)->pNext) {
        if ((*pp)->pArea == pArea) {
            AreaEntry* found = *pp;
            *pp = found->pNext;
            return found;
        }
    }
    return nullptr;
}

// Regions of SysMemAllocCode are not in the area list; their sizes are kept in
// a list of their own so that they can be released.
AreaList& Codes()
{
    static AreaList s;
    return s;
}

void Add(AreaList& list, AreaEntry* entry)
{
    std::lock_guard<std::mutex> g(list.lock);
    entry->pNext = list.pHead;
    list.pHead = entry;
}

// Takes the region out of the list and gives it back to the OS; false when the
// list does not hold it.
bool Release(AreaList& list, void* pArea)
{
    AreaEntry* found = nullptr;
    {
        std::lock_guard<std::mutex> g(list.lock);
        found = Forget(list.pHead, pArea);
    }
    if (found == nullptr)
        return false;
    munlock(found->pArea, found->size);
    munmap(found->pArea, found->size);
    delete found;
    return true;
}

// Maps a region of size bytes and records it in the list.
void* MapInto(AreaList& list, RTS_SIZE size, bool executable, RTS_UI16 type, RTS_RESULT* pResult)
{
    auto* entry = new (std::nothrow) AreaEntry{};
    void* p = entry != nullptr ? MapArea(size, executable) : nullptr;
    if (p == nullptr) {
        delete entry;
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    entry->pArea = p;
    entry->size = size;
    entry->type = type;
    Add(list, entry);
    RTS_SETRESULT(pResult, ERR_OK);
    return p;
}

RTS_SIZE SizeIn(AreaList& list, void* pArea)
{
    std::lock_guard<std::mutex> g(list.lock);
    for (AreaEntry* e = list.pHead; e != nullptr; e = e->pNext)
        if (e->pArea == pArea)
            return e->size;
    return 0;
}

} // namespace

void* SysMemAllocArea(const char* pszComponentName, RTS_UI16 usType, RTS_SIZE ulSize, RTS_RESULT* pResult)
{
    // Marker memory needs physical memory mapped by address: not on this platform.
    bool code = (usType & 0xFFFF) != SYSMEM_AREA_MARKER && (usType & SYSMEM_AREA_CODE) != 0;
    bool data = !code && (usType & 0xFFFF) != SYSMEM_AREA_MARKER && (usType & SYSMEM_AREA_DATA) != 0;
    if ((!code && !data) || ulSize == 0) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    return MapInto(Areas(), code ? CodeSize(ulSize) : ulSize, code, usType, pResult);
}

RTS_RESULT SysMemFreeArea(const char* pszComponentName, void* pArea)
{
    return pArea != nullptr && Release(Areas(), pArea) ? ERR_OK : ERR_FAILED;
}

void* SysMemAllocCode(const char* pszComponentName, RTS_SIZE ulSize, RTS_RESULT* pResult)
{
    if (ulSize == 0) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    return MapInto(Codes(), CodeSize(ulSize), true, SYSMEM_AREA_CODE, pResult);
}

RTS_RESULT SysMemFreeCode(const char* pszComponentName, void* pCode)
{
    Release(Codes(), pCode);
    return ERR_OK;
}

RTS_SIZE SysMemCodeRegionSize(void* pCode)
{
    RTS_SIZE size = SizeIn(Codes(), pCode);
    return size != 0 ? size : SizeIn(Areas(), pCode);
}

RTS_RESULT SysMemIsValidPointer(void* pMemory, RTS_SIZE ulSize, RTS_I32 bWrite)
{
    if (pMemory == nullptr)
        return ERR_FAILED;
    // Reading our own memory through the kernel reports a fault instead of taking it.
    char scratch[4096];
    auto* p = static_cast<char*>(pMemory);
    RTS_SIZE left = ulSize;
    while (left > 0) {
        RTS_SIZE n = left < sizeof(scratch) ? left : sizeof(scratch);
        iovec local{scratch, n};
        iovec remote{p, n};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != (ssize_t)n)
            return ERR_FAILED;
        p += n;
        left -= n;
    }
    return ERR_OK;
}
