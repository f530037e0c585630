// Areas from mmap, and the readability probe through process_vm_readv.
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "os/SysMem/SysMem.h"

namespace {

struct AreaEntry {
    void* pArea;
    RTS_SIZE size;
    RTS_UI16 type;
    AreaEntry* pNext;
};

// The list of data areas, newest first; callers reach it from any thread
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

} // namespace

void* SysMemAllocArea(const char* pszComponentName, RTS_UI16 usType, RTS_SIZE ulSize, RTS_RESULT* pResult)
{
    // Marker memory needs physical memory mapped by address, and code areas would
    // be writable and executable at once: neither is handed out here.
    if ((usType & 0xFFFF) == SYSMEM_AREA_MARKER || (usType & SYSMEM_AREA_CODE) != 0 ||
        (usType & SYSMEM_AREA_DATA) == 0 || ulSize == 0) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    auto* entry = new (std::nothrow) AreaEntry{};
    void* p = entry != nullptr ? mmap(nullptr, ulSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : MAP_FAILED;
    if (p == MAP_FAILED) {
        delete entry;
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    (void)mlock(p, ulSize); // locking is a wish: the area works unlocked too
    entry->pArea = p;
    entry->size = ulSize;
    entry->type = usType;
    AreaList& list = Areas();
    {
        std::lock_guard<std::mutex> g(list.lock);
        entry->pNext = list.pHead;
        list.pHead = entry;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return p;
}

RTS_RESULT SysMemFreeArea(const char* pszComponentName, void* pArea)
{
    AreaList& list = Areas();
    AreaEntry* found = nullptr;
    {
        std::lock_guard<std::mutex> g(list.lock);
        for (AreaEntry** pp = &list.pHead; *pp != nullptr; pp = &(*pp)->pNext) {
            if ((*pp)->pArea == pArea) {
                found = *pp;
                *pp = found->pNext;
                break;
            }
        }
    }
    if (found == nullptr || pArea == nullptr)
        return ERR_FAILED;
    munlock(found->pArea, found->size);
    munmap(found->pArea, found->size);
    delete found;
    return ERR_OK;
}

void* SysMemAllocCode(const char* pszComponentName, RTS_SIZE ulSize, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ulSize == 0 ? ERR_PARAMETER : ERR_NO_MEMORY);
    return nullptr;
}

RTS_RESULT SysMemFreeCode(const char* pszComponentName, void* pCode) { return ERR_OK; }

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
