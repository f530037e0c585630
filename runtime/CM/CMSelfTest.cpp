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

// One row per operation: runs it on its start value, gives its result and
// whether the value came out as expected.
struct AtomicRow {
    const char* name;
    bool (*run)(RTS_RESULT* pResult);
};

const AtomicRow kAtomicRows[] = {
    {"SysCpuTestAndSet", [](RTS_RESULT* r) { RTS_UI32 v = 2; *r = SysCpuTestAndSet(&v, 2); return v == 6; }},
    {"SysCpuTestAndReset", [](RTS_RESULT* r) { RTS_UI32 v = 7; *r = SysCpuTestAndReset(&v, 1); return v == 5; }},
    {"SysCpuTestAndSetBit", [](RTS_RESULT* r) { RTS_UI32 v = 1; *r = SysCpuTestAndSetBit(&v, 4, 4, 1); return v == 17; }},
    {"SysCpuTestAndSetBit2", [](RTS_RESULT* r) { RTS_UI64 v = 2; *r = SysCpuTestAndSetBit2(&v, 8, 5, 1); return v == 34; }},
    {"SysCpuAtomicAdd",
     [](RTS_RESULT* r) {
         RTS_I32 v = 1;
         PF_CMBasicChecksAtomicAdd add = g_atomicAdd.load();
         RTS_I32 got = (add != nullptr ? add : SysCpuAtomicAdd)(&v, 2, r);
         return got == 3 && v == 3;
     }},
    {"SysCpuAtomicAdd64", [](RTS_RESULT* r) { RTS_I64 v = 2; RTS_I64 got = SysCpuAtomicAdd64(&v, 4, r); return got == 6 && v == 6; }},
    {"SysCpuAtomicCompareAndSwap",
     [](RTS_RESULT* r) {
         RTS_I64 v = 1, desired = 2, expected = 1;
         *r = SysCpuAtomicCompareAndSwap(&v, &desired, &expected, sizeof(v));
         return v == 2;
     }},
    {"SysCpuWriteInt64", [](RTS_RESULT* r) { RTS_I64 v = 1; *r = SysCpuWriteInt64(&v, 2); return v == 2; }},
    {"SysCpuReadInt64", [](RTS_RESULT* r) { RTS_I64 v = 1; return SysCpuReadInt64(&v, r) == 1; }},
    {"SysCpuWriteReal64", [](RTS_RESULT* r) { RTS_REAL64 v = 1.0; *r = SysCpuWriteReal64(&v, 2.0); return v == 2.0; }},
    {"SysCpuReadReal64", [](RTS_RESULT* r) { RTS_REAL64 v = 1.0; return SysCpuReadReal64(&v, r) == 1.0; }},
    {"SysCpuWriteValueAtomic",
     [](RTS_RESULT* r) {
         RTS_I64 v = 1, src = 2;
         *r = SysCpuWriteValueAtomic(&v, &src, sizeof(v));
         return v == 2;
     }},
    {"SysCpuReadValueAtomic",
     [](RTS_RESULT* r) {
         RTS_I64 v = 1, buf = 2;
         *r = SysCpuReadValueAtomic(&v, &buf, sizeof(v));
         return buf == 1;
     }},
};

bool CheckAtomics()
{
    bool ok = true;
    for (const AtomicRow& row : kAtomicRows) {
        RTS_RESULT r = ERR_FAILED;
        bool value = row.run(&r);
        if (r == ERR_OK && value)
            continue;
        Log(r, kInfoAtomic, "<cmp>%s</cmp>: %s failed", kName, row.name);
        ok = false;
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
