// Start-up self test.
#include "runtime/CM/CMSelfTest.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "os/SysCpuHandling/SysCpuHandlingItf.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CM/CmpItf.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Each log text below fills its <cmp> tag with this name, so the entries of all three checks can
// be found by one component name.
constexpr const char* kName = "CMBasicChecks";
constexpr RTS_UI32 kInfoGuid = 81;
constexpr RTS_UI32 kInfoAtomic = 84;

// Null in either pointer means the real function is called. They are atomic because a test may set
// them on one thread while the check runs on another.
std::atomic<PF_CMBasicChecksAtomicAdd> g_atomicAdd{nullptr};
std::atomic<PF_CMBasicChecksStringToGUID> g_stringToGuid{nullptr};

// The attribute lets the compiler check the arguments against the format: parameter 3 is the
// format, the variable ones start at 4. GCC takes it in this place on a declaration, not on a
// definition, hence the separate line.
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
    // Turns `expected` into a lower bound: a larger type passes, a smaller one still fails.
    bool mayBeLarger;
};

bool CheckSizes()
{
    // The 8 byte rows for RTS_UINTPTR and RTS_SIZE hold only on a 64-bit target; with 4 byte
    // pointers both would be logged as failures. Only RTS_RESULT may exceed its listed size.
    static const SizeRow rows[] = {
        {73, "RTS_I8", 1, sizeof(RTS_I8), false},       {54, "RTS_I16", 2, sizeof(RTS_I16), false},
        {55, "RTS_I32", 4, sizeof(RTS_I32), false},     {56, "RTS_UI8", 1, sizeof(RTS_UI8), false},
        {57, "RTS_UI16", 2, sizeof(RTS_UI16), false},   {58, "RTS_UI32", 4, sizeof(RTS_UI32), false},
        {61, "RTS_WCHAR", 2, sizeof(RTS_WCHAR), false}, {67, "RTS_UINTPTR", 8, sizeof(RTS_UINTPTR), false},
        {68, "RTS_SIZE", 8, sizeof(RTS_SIZE), false},   {80, "RTS_GUID", 16, sizeof(RTS_GUID), false},
        {59, "RTS_RESULT", 2, sizeof(RTS_RESULT), true},
    };
    bool ok = true;
    for (const SizeRow& r : rows) {
        if (r.actual == r.expected || (r.mayBeLarger && r.actual > r.expected))
            continue;
        // The casts make both sizes match %llu whatever integer type RTS_SIZE is.
        Log(ERR_FAILED, r.infoId, "<cmp>%s</cmp>: sizeof(%s) is <size>%llu</size> instead of %llu byte", kName, r.type,
            (unsigned long long)r.actual, (unsigned long long)r.expected);
        // The loop goes on after a mismatch, so one run logs every wrong size.
        ok = false;
    }
    return ok;
}

bool CheckGuids()
{
    // f81d4fae-7dec-11d0-a765-00a0c91e6bf6 as the four 32-bit words it holds in memory.
    static const RTS_UI32 kWords[4] = {0xF81D4FAE, 0x11D07DEC, 0xA00065A7, 0xF66B1EC9};
    // Differs from kWords in every word, so a parser that reports ERR_OK without filling the GUID
    // fails the comparison.
    static const RTS_UI32 kPreset[4] = {0x03221100, 0x07665504, 0x0BAA9908, 0xFFEEDD0C};
    static const struct {
        const char* text;
        RTS_RESULT result;
        bool backToText;
    } rows[] = {
        {"f81d4fae-7dec-11d0-a765-00a0c91e6bf6", ERR_OK, true},
        {"{f81d4fae-7dec11d0-a76500a0-c91e6bf6}", ERR_OK, false},
        {"f81d4fae-11d07dec-a00065a7-f66b1ec9 XX", ERR_OK, false},
        {"f81d4fae-11d07dec-a00065a7-f6", ERR_INVALID_FORMAT, false},
    };
    // Loaded once, so the null test and all calls in the loop use the same pointer even if a test
    // changes it meanwhile.
    PF_CMBasicChecksStringToGUID parse = g_stringToGuid.load();
    for (const auto& row : rows) {
        RTS_GUID guid;
        std::memcpy(&guid, kPreset, sizeof(guid));
        RTS_RESULT r = parse != nullptr ? parse(row.text, &guid) : CMUtlStringToGUID(row.text, &guid);
        // The GUID's content is compared only on success; for the row that expects
        // ERR_INVALID_FORMAT the result alone decides.
        bool ok = r == row.result && (r != ERR_OK || std::memcmp(&guid, kWords, sizeof(guid)) == 0);
        if (ok && row.backToText) {
            // 36 characters and the terminator. Only the first row can come back unchanged, since
            // the conversion to text writes just the 8-4-4-4-12 form in lower case.
            char text[37];
            ok = CMUtlGUIDToString(&guid, text, sizeof(text)) == ERR_OK && std::strcmp(text, row.text) == 0;
        }
        if (!ok) {
            Log(ERR_FAILED, kInfoGuid, "<cmp>%s</cmp>: CMUtlStringToGUID()/CMUtlGUIDToString() check failed", kName);
            return false;
        }
    }
    return true;
}

// One row per operation: runs it on its start value, gives its result and
// whether the value came out as expected.
struct AtomicRow {
    const char* name;
    bool (*run)(RTS_RESULT* pResult);
};

// The start values make an operation that does nothing show up. The second argument of the first
// two rows is a bit number, not a mask: setting bit 2 of 2 gives 2 + 4 = 6, clearing bit 1 of 7
// gives 7 - 2 = 5. The next two also pass the size in bytes: bit 4 of 1 gives 17, bit 5 of 2 gives
// 34.
const AtomicRow kAtomicRows[] = {
    {"SysCpuTestAndSet", [](RTS_RESULT* r) { RTS_UI32 v = 2; *r = SysCpuTestAndSet(&v, 2); return v == 6; }},
    {"SysCpuTestAndReset", [](RTS_RESULT* r) { RTS_UI32 v = 7; *r = SysCpuTestAndReset(&v, 1); return v == 5; }},
    {"SysCpuTestAndSetBit", [](RTS_RESULT* r) { RTS_UI32 v = 1; *r = SysCpuTestAndSetBit(&v, 4, 4, 1); return v == 17; }},
    {"SysCpuTestAndSetBit2", [](RTS_RESULT* r) { RTS_UI64 v = 2; *r = SysCpuTestAndSetBit2(&v, 8, 5, 1); return v == 34; }},
    {"SysCpuAtomicAdd",
     [](RTS_RESULT* r) {
         RTS_I32 v = 1;
         PF_CMBasicChecksAtomicAdd add = g_atomicAdd.load();
         // The add must return the new value, 1 + 2 = 3, and also leave it in memory; both are
         // compared.
         RTS_I32 got = (add != nullptr ? add : SysCpuAtomicAdd)(&v, 2, r);
         return got == 3 && v == 3;
     }},
    {"SysCpuAtomicAdd64", [](RTS_RESULT* r) { RTS_I64 v = 2; RTS_I64 got = SysCpuAtomicAdd64(&v, 4, r); return got == 6 && v == 6; }},
    {"SysCpuAtomicCompareAndSwap",
     [](RTS_RESULT* r) {
         // `expected` equals the start value, so the swap has to take place and store 2.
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
         // The buffer starts at 2, so only a real read of v can make it 1.
         RTS_I64 v = 1, buf = 2;
         *r = SysCpuReadValueAtomic(&v, &buf, sizeof(v));
         return buf == 1;
     }},
};

bool CheckAtomics()
{
    bool ok = true;
    for (const AtomicRow& row : kAtomicRows) {
        // Preset to failure, so an operation that never sets its result does not pass.
        RTS_RESULT r = ERR_FAILED;
        bool value = row.run(&r);
        if (r == ERR_OK && value)
            continue;
        // The entry carries the operation's own result; ERR_OK in it means that only the value was
        // wrong.
        Log(r, kInfoAtomic, "<cmp>%s</cmp>: %s failed", kName, row.name);
        ok = false;
    }
    return ok;
}

} // namespace

RTS_I32 CMBasicChecks(void)
{
    // Each result goes into a variable first, because calling the checks inside the && would skip
    // the later ones after a failure.
    bool sizes = CheckSizes();
    bool guids = CheckGuids();
    bool atomics = CheckAtomics();
    return sizes && guids && atomics ? 1 : 0;
}

// Applies to the whole process and stays until the next call, so a test has to pass null when it
// is done.
void CMBasicChecksSetAtomicAdd(PF_CMBasicChecksAtomicAdd pfAdd) { g_atomicAdd.store(pfAdd); }

void CMBasicChecksSetStringToGUID(PF_CMBasicChecksStringToGUID pfParse) { g_stringToGuid.store(pfParse); }
