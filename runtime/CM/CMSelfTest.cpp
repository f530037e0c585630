// Start-up self test.
#include "runtime/CM/CMSelfTest.h"

#include <atomic>
#include <cstdarg>

#include "os/SysCpuHandling/SysCpuHandling.h"
#include "runtime/CM/CmpItf.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

constexpr const char* kName = "CMBasicChecks";
constexpr RTS_UI32 kInfoGuid = 81;
constexpr RTS_UI32 kInfoAtomic = 84;

std::atomic<PF_CMBasicChecksAtomicAdd> g_atomicAdd{nullptr};

void Log(RTS_RESULT errorId, RTS_UI32 infoId, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
void Log(RTS_RESULT errorId, RTS_UI32 infoId, const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(nullptr, CMPID_CM, LOG_ERROR, errorId, infoId, pszFormat, args);
    va_end(args);
}

struct SizeRow {
    RTS_UI32 infoId;
    const char* type;
    RTS_SIZE expected;
    RTS_SIZE actual;
    bool mayBeLarger;
};

bool CheckSizes()
{
    // TODO: the RTS_GUID row (16 bytes, info 80) joins when the text utilities land.
    static const SizeRow rows[] = {
        {73, "RTS_I8", 1, sizeof(RTS_I8), false},       {54, "RTS_I16", 2, sizeof(RTS_I16), false},
        {55, "RTS_I32", 4, sizeof(RTS_I32), false},     {56, "RTS_UI8", 1, sizeof(RTS_UI8), false},
        {57, "RTS_UI16", 2, sizeof(RTS_UI16), false},   {58, "RTS_UI32", 4, sizeof(RTS_UI32), false},
        {61, "RTS_WCHAR", 2, sizeof(RTS_WCHAR), false}, {67, "RTS_UINTPTR", 8, sizeof(RTS_UINTPTR), false},
        {68, "RTS_SIZE", 8, sizeof(RTS_SIZE), false},   {59, "RTS_RESULT", 2, sizeof(RTS_RESULT), true},
    };
    bool ok = true;
    for (const SizeRow& r : rows) {
        if (r.actual == r.expected || (r.mayBeLarger && r.actual > r.expected))
            continue;
        Log(ERR_FAILED, r.infoId, "<cmp>%s</cmp>: sizeof(%s) is <size>%llu</size> instead of %llu byte", kName, r.type,
            (unsigned long long)r.actual, (unsigned long long)r.expected);
        ok = false;
    }
    return ok;
}

bool CheckGuids()
{
    // TODO: CMUtlStringToGUID / CMUtlGUIDToString of the four texts once runtime/CM/CMUtils.h lands.
    (void)kInfoGuid;
    return true;
}

bool Fail(const char* op, RTS_RESULT r)
{
    Log(r, kInfoAtomic, "<cmp>%s</cmp>: %s failed", kName, op);
    return false;
}

bool CheckAtomics()
{
    bool ok = true;
    {
        RTS_UI32 v = 2;
        RTS_RESULT r = SysCpuTestAndSet(&v, 2);
        if (r != ERR_OK || v != 6)
            ok = Fail("SysCpuTestAndSet", r);
    }
    {
        RTS_UI32 v = 7;
        RTS_RESULT r = SysCpuTestAndReset(&v, 1);
        if (r != ERR_OK || v != 5)
            ok = Fail("SysCpuTestAndReset", r);
    }
    {
        RTS_UI32 v = 1;
        RTS_RESULT r = SysCpuTestAndSetBit(&v, 4, 4, 1);
        if (r != ERR_OK || v != 17)
            ok = Fail("SysCpuTestAndSetBit", r);
    }
    {
        RTS_UI64 v = 2;
        RTS_RESULT r = SysCpuTestAndSetBit2(&v, 8, 5, 1);
        if (r != ERR_OK || v != 34)
            ok = Fail("SysCpuTestAndSetBit2", r);
    }
    {
        RTS_I32 v = 1;
        RTS_RESULT r = ERR_FAILED;
        PF_CMBasicChecksAtomicAdd add = g_atomicAdd.load();
        RTS_I32 got = (add != nullptr ? add : SysCpuAtomicAdd)(&v, 2, &r);
        if (r != ERR_OK || got != 3 || v != 3)
            ok = Fail("SysCpuAtomicAdd", r);
    }
    {
        RTS_I64 v = 2;
        RTS_RESULT r = ERR_FAILED;
        RTS_I64 got = SysCpuAtomicAdd64(&v, 4, &r);
        if (r != ERR_OK || got != 6 || v != 6)
            ok = Fail("SysCpuAtomicAdd64", r);
    }
    {
        RTS_I64 v = 1, desired = 2, expected = 1;
        RTS_RESULT r = SysCpuAtomicCompareAndSwap(&v, &desired, &expected, sizeof(v));
        if (r != ERR_OK || v != 2)
            ok = Fail("SysCpuAtomicCompareAndSwap", r);
    }
    {
        RTS_I64 v = 1;
        RTS_RESULT r = SysCpuWriteInt64(&v, 2);
        if (r != ERR_OK || v != 2)
            ok = Fail("SysCpuWriteInt64", r);
    }
    {
        RTS_I64 v = 1;
        RTS_RESULT r = ERR_FAILED;
        RTS_I64 got = SysCpuReadInt64(&v, &r);
        if (r != ERR_OK || got != 1)
            ok = Fail("SysCpuReadInt64", r);
    }
    {
        RTS_REAL64 v = 1.0;
        RTS_RESULT r = SysCpuWriteReal64(&v, 2.0);
        if (r != ERR_OK || v != 2.0)
            ok = Fail("SysCpuWriteReal64", r);
    }
    {
        RTS_REAL64 v = 1.0;
        RTS_RESULT r = ERR_FAILED;
        RTS_REAL64 got = SysCpuReadReal64(&v, &r);
        if (r != ERR_OK || got != 1.0)
            ok = Fail("SysCpuReadReal64", r);
    }
    {
        RTS_I64 v = 1, src = 2;
        RTS_RESULT r = SysCpuWriteValueAtomic(&v, &src, sizeof(v));
        if (r != ERR_OK || v != 2)
            ok = Fail("SysCpuWriteValueAtomic", r);
    }
    {
        RTS_I64 v = 1, buf = 2;
        RTS_RESULT r = SysCpuReadValueAtomic(&v, &buf, sizeof(v));
        if (r != ERR_OK || buf != 1)
            ok = Fail("SysCpuReadValueAtomic", r);
    }
    return ok;
}

} // namespace

RTS_I32 CMBasicChecks(void)
{
    bool sizes = CheckSizes();
    bool guids = CheckGuids();
    bool atomics = CheckAtomics();
    return sizes && guids && atomics ? 1 : 0;
}

void CMBasicChecksSetAtomicAdd(PF_CMBasicChecksAtomicAdd pfAdd) { g_atomicAdd.store(pfAdd); }
