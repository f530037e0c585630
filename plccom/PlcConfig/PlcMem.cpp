#include "plccom/PlcConfig/PlcMem.h"

#include <atomic>
#include <cstring>

#include "os/SysMem/SysMemItf.h"

namespace {

constexpr const char* kTag = "PlcCom";
// -1: no failure planned; otherwise the allocations that may still succeed.
std::atomic<RTS_I32> g_succeedLeft{-1};

bool FailNow()
{
    RTS_I32 left = g_succeedLeft.load(std::memory_order_relaxed);
    if (left < 0)
        return false;
    if (left == 0)
        return true;
    g_succeedLeft.store(left - 1, std::memory_order_relaxed);
    return false;
}

} // namespace

void* PlcMemAlloc(RTS_SIZE nSize)
{
    if (FailNow())
        return nullptr;
    return SysMemAllocData(kTag, nSize == 0 ? 1 : nSize, nullptr);
}

void PlcMemFree(void* p)
{
    if (p != nullptr)
        SysMemFreeData(kTag, p);
}

char* PlcStrNDup(const char* psz, RTS_SIZE nMax)
{
    if (psz == nullptr)
        return nullptr;
    RTS_SIZE n = strnlen(psz, nMax);
    auto* p = static_cast<char*>(PlcMemAlloc(n + 1));
    if (p != nullptr)
        std::memcpy(p, psz, n);
    return p;
}

char* PlcStrDup(const char* psz) { return psz == nullptr ? nullptr : PlcStrNDup(psz, std::strlen(psz)); }

RTS_SIZE PlcWStrLen(const RTS_WCHAR* pwsz)
{
    RTS_SIZE n = 0;
    if (pwsz != nullptr)
        while (pwsz[n] != 0)
            ++n;
    return n;
}

RTS_WCHAR* PlcWStrDup(const RTS_WCHAR* pwsz)
{
    if (pwsz == nullptr)
        return nullptr;
    RTS_SIZE n = PlcWStrLen(pwsz);
    auto* p = static_cast<RTS_WCHAR*>(PlcMemAlloc((n + 1) * sizeof(RTS_WCHAR)));
    if (p != nullptr)
        std::memcpy(p, pwsz, n * sizeof(RTS_WCHAR));
    return p;
}

void PlcMemWipe(void* p, RTS_SIZE n)
{
    // a wipe the compiler may not drop as a dead store, at memset's speed
    // (the request buffer it clears after a login is the whole communication buffer)
    if (p != nullptr && n > 0)
        explicit_bzero(p, n);
}

void PlcStrWipeFree(char* psz)
{
    if (psz == nullptr)
        return;
    PlcMemWipe(psz, std::strlen(psz));
    PlcMemFree(psz);
}

void PlcMemFailAfter(RTS_I32 nSucceed) { g_succeedLeft.store(nSucceed < 0 ? 0 : nSucceed); }

void PlcMemFailReset() { g_succeedLeft.store(-1); }
