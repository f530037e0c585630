/*
 * Checks the kit that turns plain C functions into exported component functions. Small probe
 * functions go through the macros to become wrappers that take one pointer to an argument record,
 * then rows of two export tables (lower-case and C), and then part of a component entry that hands
 * those tables to fake registration services. The fakes write to globals shared by the entry
 * tests, so a test clears what it later compares. The last tests pin rows of the hook table,
 * result names and the order of log entries.
 */
#include "runtime/CM/CmpEntryKit.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/LogCapture.h"

namespace {

int g_calls = 0;

// Every argument leaves its own trace in the sum, so a wrapper that reads one from a wrong offset
// changes the result. A non-null pointer counts as 1000: 5, some address and 7 give 1012.
RTS_RESULT Probe3(RTS_UI16 a, void* p, RTS_UI32 b)
{
    ++g_calls;
    return (RTS_RESULT)(a + b + (p != nullptr ? 1000 : 0));
}

RTS_UI32 ProbeNoArgs() { return 0xCAFE; }

void ProbeVoid(RTS_I32* p) { *p = 7; }

} // namespace

// Defines the wrappers probe3, probenoargs and probevoid. Callers pass the address of a record
// holding the arguments in order, followed by the result if there is one.
CMP_LOWERCASE(probe3, Probe3)
CMP_LOWERCASE(probenoargs, ProbeNoArgs)
CMP_LOWERCASE(probevoid, ProbeVoid)

TEST(LowerCaseKit, RecordLayoutFollowsNaturalAlignment)
{
    // u16 at 0, pointer at 8, u32 at 16, result at 20.
    constexpr auto off = rts::lc::ArgOffsets<RTS_UI16, void*, RTS_UI32>();
    // Offsets round up to the alignment of the next field: the u16 ends at 2, the pointer moves to
    // 8 and ends at 16, the u32 ends at 20. The numbers assume eight-byte pointers.
    EXPECT_EQ(off[0], 0u);
    EXPECT_EQ(off[1], 8u);
    EXPECT_EQ(off[2], 16u);
    // The extra parentheses keep the commas of the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((rts::lc::Record<RTS_UI16, void*, RTS_UI32>::ResultOffset<RTS_RESULT>()), 20u);
    EXPECT_EQ((rts::lc::Record<>::ResultOffset<RTS_UI32>()), 0u);
}

TEST(LowerCaseKit, WrapperReadsArgumentsAndStoresResult)
{
    // The compiler lays out this record itself, so the call checks the wrapper's computed offsets
    // against real struct layout. The pointer only has to be non-null, which the record's own
    // address is.
    struct {
        RTS_UI16 a;
        void* p;
        RTS_UI32 b;
        RTS_RESULT result;
    } rec{5, &rec, 7, 0};
    probe3(&rec);
    EXPECT_EQ(rec.result, 1012u);

    struct {
        RTS_UI32 result;
    } rec0{0};
    probenoargs(&rec0);
    EXPECT_EQ(rec0.result, 0xCAFEu);

    RTS_I32 v = 0;
    // A void function has no result field; its effect shows only through the pointer, as v goes
    // from 0 to 7.
    struct {
        RTS_I32* p;
    } recv{&v};
    probevoid(&recv);
    EXPECT_EQ(v, 7);
}

TEST(LowerCaseKit, RowsCarryNameSignatureAndVersion)
{
    static const CmpExportEntry lc[] = {CMP_LC_ROW(probe3), CMP_TABLE_END};
    static const CmpExportEntry c[] = {CMP_C_ROW(Probe3), CMP_TABLE_END};
    EXPECT_STREQ(lc[0].pszName, "probe3");
    EXPECT_NE(lc[0].ulSignature, 0u);
    EXPECT_EQ(lc[0].ulVersion, (RTS_UI32)CMP_LC_VERSION);
    EXPECT_EQ(c[0].ulSignature, 0u);
    EXPECT_EQ(c[0].ulVersion, 0u);
    // The end row has a null function and an empty name. The table loops below stop on the null
    // function.
    EXPECT_EQ(lc[1].pfExportFunction, nullptr);
    EXPECT_STREQ(lc[1].pszName, "");
}

// ---- export lists and entry descriptors ---------------------------------------

namespace {

RTS_UI32 KitAdd(RTS_UI32 a, RTS_UI32 b) { return a + b; }
// The one-byte argument ahead of the eight-byte one forces a gap in the record, which the wrapper
// must skip.
RTS_UI64 KitHelper(RTS_UI8 a, RTS_UI64 b) { return b - a; }
RTS_RESULT KitOther(void) { return ERR_NOT_IMPLEMENTED; }

} // namespace

// Already has the shape of a wrapper, so OWN lists it as it stands, without a C function behind
// it.
extern "C" void kitbyhand(void* pArgs) { *static_cast<RTS_UI32*>(pArgs) = 99; }

// The parameters are row makers: BOTH fills both tables, LC and OWN only the lower-case one, C
// only the C one. The order here is the order of the rows.
#define KIT_EXPORTS(BOTH, LC, OWN, C) \
    BOTH(kitadd, KitAdd)              \
    LC(kithelper, KitHelper)          \
    OWN(kitbyhand)                    \
    C(KitOther)
CMP_EXPORT_TABLES(Kit, KIT_EXPORTS)

// A list with aliases: every maker keeps its meaning, AS adds a C row under a
// name of its own.
#define KIT_ALIASED_EXPORTS(BOTH, LC, OWN, C, AS) \
    AS(KitOther, "KitPublishedOther")             \
    BOTH(kitadd2, KitAdd)                         \
    C(KitOther)                                   \
    AS(KitAdd, "KitPublishedAdd")
CMP_EXPORT_TABLES_ALIASED(KitAliased, KIT_ALIASED_EXPORTS)

namespace {

std::vector<std::pair<std::string, RTS_UI32>> g_registered; // name of the first row and table flag
std::vector<CLASSID> g_classes;
// Makes KitClass answer with the invalid handle. A test that sets it has to reset it, as later
// tests share it.
bool g_refuseClasses = false;

RTS_RESULT KitRegister(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 ulFlag, RTS_UI32)
{
    // Only the first row's name is kept, which is enough to tell the tables apart: "kitadd" stands
    // for the whole lower-case table.
    g_registered.emplace_back(static_cast<const CmpExportEntry*>(pTable)->pszName, ulFlag);
    return ERR_OK;
}

RTS_HANDLE KitClass(CMPID, CLASSID cls)
{
    // The class is noted before the answer, so a refused one is counted too.
    g_classes.push_back(cls);
    return g_refuseClasses ? RTS_INVALID_HANDLE : &g_classes;
}

// Registers a third table through the services it is given. ERR_ALREADY_DONE differs from the
// plain success of KitRegister, so the test can tell whose result comes back.
RTS_RESULT KitExtra(const CmpServices* pServices)
{
    static const CmpExportEntry extra[] = {CMP_C_ROW_AS(KitOther, "KitExtraRow"), CMP_TABLE_END};
    pServices->pfCMRegisterAPI(extra, nullptr, CM_TABLE_C, 0x7100);
    return ERR_ALREADY_DONE;
}

RTS_RESULT KitHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_CALL_AGAIN; }

} // namespace

// Generates KitFull__Entry and its copy of the services, g_KitFull_CM. Fields not named in the
// braces keep their defaults, which KitBare relies on for all of them.
CMP_ENTRY_AS(KitFull, 0x7100, RTS_VERSION(1, 2, 3, 4), {
    .lcTable = s_KitLcTable,
    .cTable = s_KitCTable,
    .pfHook = KitHook,
    .classes = {0x7101, 0x7102},
    .pfExtraExports = KitExtra,
})
CMP_ENTRY_AS(KitBare, 0x7200, RTS_VERSION(1, 0, 0, 0), {})

TEST(ExportList, EachMakerFillsItsTablesInListOrder)
{
    std::vector<std::string> lc, c;
    for (const CmpExportEntry* e = s_KitLcTable; e->pfExportFunction != nullptr; ++e) {
        lc.push_back(e->pszName);
        // The signature follows from the published name alone, so the handwritten kitbyhand gets
        // one the same way as the generated wrappers.
        EXPECT_EQ(e->ulSignature, rts::lc::Signature(e->pszName));
        EXPECT_EQ(e->ulVersion, (RTS_UI32)CMP_LC_VERSION);
    }
    for (const CmpExportEntry* e = s_KitCTable; e->pfExportFunction != nullptr; ++e)
        c.push_back(e->pszName);
    EXPECT_EQ(lc, (std::vector<std::string>{"kitadd", "kithelper", "kitbyhand"}));
    EXPECT_EQ(c, (std::vector<std::string>{"KitAdd", "KitOther"}));
    EXPECT_EQ(s_KitCTable[0].pfExportFunction, CMP_ROW_FN(KitAdd));
    EXPECT_EQ(s_KitLcTable[2].pfExportFunction, CMP_ROW_FN(kitbyhand));
}

TEST(ExportList, AnAliasPublishesItsFunctionUnderItsOwnNameInListOrder)
{
    std::vector<std::string> c;
    for (const CmpExportEntry* e = s_KitAliasedCTable; e->pfExportFunction != nullptr; ++e) {
        c.push_back(e->pszName);
        EXPECT_EQ(e->ulSignature, 0u);
        EXPECT_EQ(e->ulVersion, 0u);
    }
    // An alias row stands where AS stands in the list and does not replace the plain row, so
    // KitOther appears under two names.
    EXPECT_EQ(c, (std::vector<std::string>{"KitPublishedOther", "KitAdd", "KitOther", "KitPublishedAdd"}));
    EXPECT_EQ(s_KitAliasedCTable[0].pfExportFunction, CMP_ROW_FN(KitOther));
    EXPECT_EQ(s_KitAliasedCTable[3].pfExportFunction, CMP_ROW_FN(KitAdd));
    ASSERT_STREQ(s_KitAliasedLcTable[0].pszName, "kitadd2");
    EXPECT_EQ(s_KitAliasedLcTable[1].pfExportFunction, nullptr) << "an alias adds no lower-case row";
}

TEST(ExportList, GeneratedLowerCaseRowsCallTheirFunctionWithTheKitsRecord)
{
    struct {
        RTS_UI32 a, b, result;
    } add{40, 2, 0};
    // The table stores a generic function pointer; it must be cast back to the wrapper's real type
    // before the call.
    reinterpret_cast<void (*)(void*)>(s_KitLcTable[0].pfExportFunction)(&add);
    EXPECT_EQ(add.result, 42u);
    // The subtraction needs all 64 bits: 0x100000000 - 1 is 0xFFFFFFFF, while a b cut to 32 bits
    // would be 0 and wrap to a far larger result.
    struct {
        RTS_UI8 a;
        RTS_UI64 b;
        RTS_UI64 result;
    } helper{1, 0x100000000ull, 0};
    static_assert(offsetof(decltype(helper), b) == 8 && offsetof(decltype(helper), result) == 16);
    reinterpret_cast<void (*)(void*)>(s_KitLcTable[1].pfExportFunction)(&helper);
    EXPECT_EQ(helper.result, 0xFFFFFFFFull);
}

TEST(EntryDescriptor, FillsTheRecordRegistersClassesThenTablesThenExtras)
{
    g_registered.clear();
    g_classes.clear();
    g_refuseClasses = false;
    CmpEntryInfo info{};
    info.in.pfCMRegisterAPI = KitRegister;
    info.in.pfCMRegisterClass = KitClass;
    // The classes are compared before pfExportFunctions is called, so the entry itself must have
    // registered them.
    ASSERT_EQ(KitFull__Entry(&info), ERR_OK);
    EXPECT_EQ(info.ulComponentId, 0x7100u);
    EXPECT_EQ(info.pfGetVersion(), 0x01020304u);
    EXPECT_EQ(info.pfHookFunction(CH_INIT, 0, 0), (RTS_RESULT)ERR_CALL_AGAIN);
    EXPECT_EQ(g_classes, (std::vector<CLASSID>{0x7101, 0x7102}));
    // The extra rows' result counts once the tables went in.
    EXPECT_EQ(info.pfExportFunctions("", 0, nullptr, nullptr), (RTS_RESULT)ERR_ALREADY_DONE);
    // Lower-case table first, then the C table, then the extra rows, each with its table flag.
    EXPECT_EQ(g_registered, (std::vector<std::pair<std::string, RTS_UI32>>{
                                {"kitadd", CM_TABLE_LOWERCASE}, {"KitAdd", CM_TABLE_C}, {"KitExtraRow", CM_TABLE_C}}));
    EXPECT_EQ(g_KitFull_CM.pfCMRegisterAPI, KitRegister);
}

TEST(EntryDescriptor, ARefusedClassFailsTheEntry)
{
    g_classes.clear();
    g_refuseClasses = true;
    CmpEntryInfo info{};
    info.in.pfCMRegisterClass = KitClass;
    EXPECT_EQ(KitFull__Entry(&info), (RTS_RESULT)ERR_FAILED);
    // The entry stops at the first refusal: 0x7101 was asked for, 0x7102 no longer.
    EXPECT_EQ(g_classes.size(), 1u);
    g_refuseClasses = false;
    EXPECT_EQ(KitFull__Entry(nullptr), (RTS_RESULT)ERR_PARAMETER);
}

TEST(EntryDescriptor, LeftOutFieldsAreTheDefaults)
{
    g_registered.clear();
    CmpEntryInfo info{};
    info.in.pfCMRegisterAPI = KitRegister;
    ASSERT_EQ(KitBare__Entry(&info), ERR_OK);
    EXPECT_EQ(info.pfHookFunction, &CmpHookNone);
    EXPECT_EQ(info.pfCreateInstance, &CmpCreateInstanceNone);
    EXPECT_EQ(info.pfDeleteInstance, &CmpDeleteInstanceNone);
    EXPECT_EQ(info.pfImportFunctions, &CmpImportNone);
    // With no tables and no extra rows there is nothing to do, and that counts as success.
    EXPECT_EQ(info.pfExportFunctions("", 0, nullptr, nullptr), ERR_OK);
    EXPECT_TRUE(g_registered.empty());
    // Before the component manager handed in its services there is nothing to
    // register with.
    CmpEntryInfo none{};
    // Missing class registration does not fail the entry, although KitFull lists classes; the lack
    // of services surfaces only when the exports are asked for.
    ASSERT_EQ(KitFull__Entry(&none), ERR_OK);
    EXPECT_EQ(none.pfExportFunctions("", 0, nullptr, nullptr), (RTS_RESULT)ERR_NOT_INITIALIZED);
}

TEST(HookTable, OrderAndIds)
{
    // The index is the position in the table, not the hook id: row 28 holds id 4000.
    EXPECT_EQ(g_CmpHookTable[0].ulHook, 1u);
    EXPECT_STREQ(g_CmpHookTable[0].pszName, "CH_INIT_SYSTEM");
    EXPECT_EQ(g_CmpHookTable[12].ulHook, (RTS_UI32)CH_COMM_CYCLE);
    EXPECT_EQ(g_CmpHookTable[28].ulHook, 4000u);
}

TEST(ResultCodes, NamesComeFromTheTable)
{
    EXPECT_STREQ(RtsResultName(ERR_OK), "ERR_OK");
    EXPECT_STREQ(RtsResultName(20), "ERR_INVALID_HANDLE");
    EXPECT_STREQ(RtsResultName(24), "ERR_NOT_SUPPORTED");
    EXPECT_STREQ(RtsResultName(529), "ERR_SOCK_CONNECTION_RESET");
    EXPECT_STREQ(RtsResultName(1031), "ERR_BTAG_MISALIGNED");
    EXPECT_STREQ(RtsResultName(1800), "ERR_TLS_CERT_1800");
    // A code without a name still gives text, "ERR_" and its decimal number, rather than null.
    EXPECT_STREQ(RtsResultName(99999), "ERR_99999");
}

TEST(EarlyLog, EntriesReadBackInOrder)
{
    LogAdd(nullptr, 0x13, LOG_ERROR, 1, 22, "Failed to resolve <name>%s</name>", "Foo");
    LogAdd(nullptr, 0x13, LOG_INFO, 0, 0, "second %d", 2);
    auto all = rts::test::LogEntries();
    // Entries logged earlier may still be there, so the two new ones are looked up from the end;
    // the size check guards that index.
    ASSERT_GE(all.size(), 2u);
    EXPECT_STREQ(all[all.size() - 2].szInfo, "Failed to resolve <name>Foo</name>");
    EXPECT_TRUE(rts::test::LogContains("second 2", 0x13, LOG_INFO));
}
