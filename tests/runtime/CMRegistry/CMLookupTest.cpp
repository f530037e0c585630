// Lookup by name through three probe components whose tables share names.
#include <gtest/gtest.h>

#include <string>

#include "CMProbeFixture.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "support/LogCapture.h"

// As the components declare them, so that the rows compared below are theirs.
RTS_ON_THROW(MemPoolCreateStatic, Handle)
RTS_ON_THROW(EventCreate, Handle)

extern "C" void cmgetcoreversion(void* pArgs);

namespace {

// Each function answers a number that names its exporter.
int P1_Shared() { return 1; }
int P2_Shared() { return 2; }
int P3_Shared() { return 3; }
int P1_SysTarget() { return 11; }
int P3_SysTarget() { return 13; }
int P1_SigLast() { return 21; }
int P3_SigLast() { return 23; }
int P1_Long() { return 31; }
int P2_Sig() { return 41; }
int P2_Ver() { return 42; }
int P3_SigZero() { return 43; }
int Fixed_Shared() { return 122; }

#define FN(f) ((RTS_VOID_FCTPTR)(f))

// The longest name a lookup takes and one beyond it: 63 characters are found, 64 answer
// ERR_BUFFER_TOO_SMALL.
const std::string kName63(63, 'L');
const std::string kName64(64, 'L');

const CmpExportEntry s_p1Lc[] = {{FN(P1_SysTarget), "systargetgetname", 0x1234, CMP_LC_VERSION}, CMP_TABLE_END};
// Not const like the other tables, because StartProbes writes the name of row 3, whose std::string
// is built at run time. ProbeSigLast carries signature 7 here and 5 in Probe3, so a caller's
// signature can choose between them.
CmpExportEntry s_p1C[] = {
    {FN(P1_Shared), "ProbeShared", 0, 0},
    {FN(P1_SysTarget), "SysTargetGetName", 0, 0},
    {FN(P1_SigLast), "ProbeSigLast", 7, 0},
    {FN(P1_Long), nullptr, 0, 0}, // the 63-character name, set at start
    CMP_TABLE_END,
};
// probesig has a signature to miss; probever has signature 0, so only its version can stop a
// lookup.
const CmpExportEntry s_p2Lc[] = {
    {FN(P2_Sig), "probesig", 7, CMP_LC_VERSION},
    {FN(P2_Ver), "probever", 0, CMP_LC_VERSION},
    CMP_TABLE_END,
};
const CmpExportEntry s_p2C[] = {{FN(P2_Shared), "ProbeShared", 0, 0}, CMP_TABLE_END};
// probesigzero has signature 0, which turns the signature check off: a caller asking with 5 still
// gets it.
const CmpExportEntry s_p3Lc[] = {
    {FN(P3_SysTarget), "systargetgetname", 0x1234, CMP_LC_VERSION},
    {FN(P3_SigZero), "probesigzero", 0, 0},
    CMP_TABLE_END,
};
const CmpExportEntry s_p3C[] = {
    {FN(P3_Shared), "ProbeShared", 0, 0},
    {FN(P3_SysTarget), "SysTargetGetName", 0, 0},
    {FN(P3_SigLast), "ProbeSigLast", 5, 0},
    CMP_TABLE_END,
};
const CmpExportEntry s_fixedC[] = {{FN(Fixed_Shared), "ProbeShared", 0, 0}, CMP_TABLE_END};

} // namespace

CMP_ENTRY_AS(Probe1, 0x5001, 0x01000000, {.lcTable = s_p1Lc, .cTable = s_p1C})
CMP_ENTRY_AS(Probe2, 0x5002, 0x01000000, {.lcTable = s_p2Lc, .cTable = s_p2C})
CMP_ENTRY_AS(ProbeFixed, CMPID_NOT_OVERLOADABLE, 0x01000000, {.cTable = s_fixedC})

namespace {

// The third probe also looks at the lookup that asks it.
CmpServices s_p3Services;
// toResolve and nested start with the opposite of what the test expects, so an exporter that was
// not asked cannot pass.
struct SeenByExporter {
    RTS_RESULT toResolve = ERR_FAILED;
    CmpResolveInfo info{};
    RTS_RESULT nested = ERR_OK;
    int calls = 0;
} s_seen;

// Runs while the component manager collects exports for a lookup. It records what
// CMGetAPIToResolve tells of that lookup and tries a second one, which has to be refused, before
// it offers its own rows.
RTS_RESULT Probe3Export(const char*, RTS_UI32, struct CmpRecord*, RTS_VOID_FCTPTR*)
{
    ++s_seen.calls;
    s_seen.toResolve = CMGetAPIToResolve(&s_seen.info);
    RTS_VOID_FCTPTR pf = nullptr;
    s_seen.nested = CMGetAPI("ProbeShared", &pf, 0);
    return CmpRegisterTables(&s_p3Services, s_p3Lc, s_p3C, 0x5003);
}

RTS_UI32 Probe3Version() { return 0x01000000; }

// Filled by hand instead of with CMP_ENTRY_AS so that Probe3Export becomes the export callback.
// s_p3Services is passed here and used again by CmpRegisterTables in that callback.
RTS_RESULT Probe3Entry(CmpEntryInfo* pInfo)
{
    return CmpFillEntry(pInfo, &s_p3Services, 0x5003, Probe3Export, CmpImportNone, Probe3Version,
                        CmpCreateInstanceNone, CmpDeleteInstanceNone, CmpHookNone);
}

class ProbeLookup : public rts::test::CMFixture {
  protected:
    // CM, Probe1, [the not-overloadable probe], Probe2, Probe3 in list order.
    void StartProbes(int overloadable, bool withFixed = false)
    {
        s_p1C[3].pszName = kName63.c_str();
        SetSetting("OverloadableFunctions", overloadable);
        Start();
        // The order of the adds is the list order, and so decides who is the first and who the
        // last exporter of a shared name.
        ASSERT_NE(AddBuiltIn("Probe1", Probe1__Entry), nullptr);
        if (withFixed) {
            ASSERT_NE(AddBuiltIn("ProbeFixed", ProbeFixed__Entry), nullptr);
        }
        ASSERT_NE(AddBuiltIn("Probe2", Probe2__Entry), nullptr);
        ASSERT_NE(AddBuiltIn("Probe3", Probe3Entry), nullptr);
    }
};

// The probes answer numbers above 0, so 0 and below are free for no function and for CM's own two
// functions.
constexpr int kNone = 0;
constexpr int kCmLowerCase = -1; // cmgetcoreversion
constexpr int kCmC = -2;         // CMGetCoreVersion

// signatureOut and versionOut are what CMGetAPI3 leaves in its in/out arguments: the caller's own
// values, except after a mismatch, when the value that did not fit is replaced by the row's.
// Asking probesig for 5 gives back 7.
struct LookupCase {
    const char* label;
    int overloadable;
    std::string name;
    RTS_UI32 flags;
    RTS_UI32 signature;
    RTS_UI32 version;
    RTS_RESULT result;
    int exporter; // the number the found function answers, or kNone / kCm...
    RTS_UI32 signatureOut;
    RTS_UI32 versionOut;
    bool logged;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case in
// place of the struct's bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.label; }

class LookupRules : public ProbeLookup, public ::testing::WithParamInterface<LookupCase> {};

// CM's functions are compared and not called, since they do not have the signature int():
// CMGetCoreVersion takes a pointer. What is left must be a probe function, which is called for its
// number.
int Exporter(RTS_VOID_FCTPTR pf)
{
    if (pf == nullptr)
        return kNone;
    if (pf == CMP_ROW_FN(cmgetcoreversion))
        return kCmLowerCase;
    if (pf == CMP_ROW_FN(CMGetCoreVersion))
        return kCmC;
    return reinterpret_cast<int (*)()>(pf)();
}

} // namespace

TEST_P(LookupRules, ThroughCMGetAPI2)
{
    const LookupCase& c = GetParam();
    StartProbes(c.overloadable);
    // After a failed resolve it has to be null. A name that is too long is refused before pf is
    // touched, so Name64TooLong expects the 1 of P1_Shared.
    RTS_VOID_FCTPTR pf = FN(P1_Shared); // must be overwritten
    EXPECT_EQ(CMGetAPI2(c.name.c_str(), &pf, c.flags, c.signature, c.version), c.result);
    EXPECT_EQ(Exporter(pf), c.exporter);
    // The in/out values of the same lookup, as CMGetAPI3 reports them.
    RTS_UI32 sig = c.signature, ver = c.version;
    EXPECT_EQ(CMGetAPI3(c.name.c_str(), &pf, c.flags, &sig, &ver), c.result);
    EXPECT_EQ(sig, c.signatureOut);
    EXPECT_EQ(ver, c.versionOut);
    EXPECT_EQ(rts::test::LogContains("Failed to resolve <name>" + c.name + "</name>", CMPID_CM, LOG_ERROR), c.logged);
}

// The top byte of a version is its major number. A caller's 0x02000000 does not fit a row of
// CMP_LC_VERSION, 0x03000000 does, and 0x00000001 has major 0 and passes an IEC lookup.
// ProbeSigLast with signature 5 skips Probe1's row, which has 7, and takes Probe3's, hence 23.
// With overloading on the last exporter wins, yet SysTargetGetName stays with Probe1 and answers
// 11.
INSTANTIATE_TEST_SUITE_P(
    Table, LookupRules,
    ::testing::Values(
        LookupCase{"OverloadOnLastExporterWins", 1, "ProbeShared", 0, 0, 0, ERR_OK, 3, 0, 0, false},
        LookupCase{"OverloadOffFirstExporterWins", 0, "ProbeShared", 0, 0, 0, ERR_OK, 1, 0, 0, false},
        LookupCase{"SysTargetKeepsFirstExporter", 1, "SysTargetGetName", 0, 0, 0, ERR_OK, 11, 0, 0, false},
        LookupCase{"SysTargetInAnyCase", 1, "SYSTARGETgetname", CM_IMPORT_IEC, 0, 0, ERR_OK, 11, 0, 0, false},
        LookupCase{"IecFoldsLowerCaseRows", 1, "CMGetCoreVersion", CM_IMPORT_IEC, 0, 0, ERR_OK, kCmLowerCase, 0, 0,
                   false},
        LookupCase{"CFindsExactCRow", 1, "CMGetCoreVersion", 0, 0, 0, ERR_OK, kCmC, 0, 0, false},
        LookupCase{"CDoesNotFoldCase", 1, "cmGetCoreVersion", 0, 0, 0, ERR_FAILED, kNone, 0, 0, true},
        LookupCase{"SignatureMismatch", 1, "probesig", CM_IMPORT_IEC, 5, 0, ERR_SIGNATURE_MISMATCH, kNone, 7, 0,
                   true},
        LookupCase{"SignatureMatch", 1, "probesig", CM_IMPORT_IEC, 7, 0, ERR_OK, 41, 7, 0, false},
        LookupCase{"UncheckedSignatureRow", 1, "probesigzero", CM_IMPORT_IEC, 5, 0, ERR_OK, 43, 5, 0, false},
        LookupCase{"LaterExporterMeetsCallersSignature", 1, "ProbeSigLast", 0, 5, 0, ERR_OK, 23, 5, 0, false},
        LookupCase{"CVersionMajorMismatch", 1, "probever", 0, 0, 0x02000000, ERR_VERSION_MISMATCH, kNone, 0,
                   CMP_LC_VERSION, true},
        LookupCase{"CVersionMajorMatch", 1, "probever", 0, 0, 0x03000000, ERR_OK, 42, 0, 0x03000000, false},
        LookupCase{"IecVersionWithoutMajorPasses", 1, "probever", CM_IMPORT_IEC, 0, 0x00000001, ERR_OK, 42, 0,
                   0x00000001, false},
        LookupCase{"IecVersionMajorMismatch", 1, "probever", CM_IMPORT_IEC, 0, 0x02000000, ERR_VERSION_MISMATCH,
                   kNone, 0, CMP_LC_VERSION, true},
        LookupCase{"Name63Found", 1, kName63, 0, 0, 0, ERR_OK, 31, 0, 0, false},
        LookupCase{"Name64TooLong", 1, kName64, 0, 0, 0, ERR_BUFFER_TOO_SMALL, 1 /* untouched */, 0, 0, false},
        LookupCase{"OptionalUnknownIsSilent", 1, "NoSuchFunction", CM_IMPORT_OPTIONAL, 0, 0, ERR_OK, kNone, 0, 0,
                   false},
        LookupCase{"UnknownIsLogged", 1, "NoSuchFunction", 0, 0, 0, ERR_FAILED, kNone, 0, 0, true}),
    [](const ::testing::TestParamInfo<LookupCase>& i) { return std::string(i.param.label); });

TEST_F(ProbeLookup, ExporterSeesTheLookupInProgressAndCannotNestOne)
{
    CmpResolveInfo info{};
    EXPECT_EQ(CMGetAPIToResolve(&info), ERR_NOT_INITIALIZED);
    EXPECT_EQ(CMGetAPIToResolve(nullptr), ERR_PARAMETER);
    StartProbes(1);

    RTS_VOID_FCTPTR pf = nullptr;
    EXPECT_EQ(CMGetAPI2("probesig", &pf, CM_IMPORT_IEC, 7, 0x03000000), ERR_OK);
    EXPECT_EQ(s_seen.calls, 1);
    EXPECT_EQ(s_seen.toResolve, ERR_OK);
    EXPECT_STREQ(s_seen.info.szName, "probesig");
    EXPECT_EQ(s_seen.info.ulFlags, (RTS_UI32)CM_IMPORT_IEC);
    EXPECT_EQ(s_seen.info.ulSignature, 7u);
    EXPECT_EQ(s_seen.info.ulVersion, 0x03000000u);
    EXPECT_EQ(s_seen.nested, ERR_NOT_PERMITTED);
    // Afterwards no lookup is in progress again.
    EXPECT_EQ(CMGetAPIToResolve(&info), ERR_NOT_INITIALIZED);
}

TEST_F(ProbeLookup, ExportsOfTheNotOverloadableIdAreNeverReplaced)
{
    // The list is Probe1, ProbeFixed, Probe2, Probe3. ProbeFixed still replaces Probe1's
    // ProbeShared, but the two behind it cannot replace its 122.
    StartProbes(1, true);
    RTS_VOID_FCTPTR pf = nullptr;
    EXPECT_EQ(CMGetAPI("ProbeShared", &pf, 0), ERR_OK);
    EXPECT_EQ(Exporter(pf), 122);
}

// A C-module does not override an earlier exporter.
TEST_F(ProbeLookup, CModuleExportsDoNotOverride)
{
    StartProbes(1);
    RTS_HANDLE p3 = CMGetComponentByName("Probe3", nullptr);
    ASSERT_NE(p3, RTS_INVALID_HANDLE);
    // Set before the test's first lookup, so it is in place when the exporters are asked. Without
    // it Probe3 would win with 3; now Probe2, which overrode Probe1, keeps the name.
    static_cast<CmpRecord*>(p3)->usFlags |= CMP_FLAG_CMODULE;
    RTS_VOID_FCTPTR pf = nullptr;
    EXPECT_EQ(CMGetAPI("ProbeShared", &pf, 0), ERR_OK);
    EXPECT_EQ(Exporter(pf), 2);
    // The probes have ProbeShared only in their C tables, so the IEC lookup falls back to those
    // rows and has to keep the same rule.
    EXPECT_EQ(CMGetAPI2("ProbeShared", &pf, CM_IMPORT_IEC, 0, 0), ERR_OK);
    EXPECT_EQ(Exporter(pf), 2);
}

TEST_F(ProbeLookup, ComponentFunctionsAreReachableByName)
{
    StartProbes(1);
    ASSERT_NE(AddBuiltIn("CmpMemPool", CmpMemPool__Entry), nullptr);
    ASSERT_NE(AddBuiltIn("CmpEventMgr", CmpEventMgr__Entry), nullptr);
    RTS_VOID_FCTPTR pf = nullptr;
    EXPECT_EQ(CMGetAPI("MemPoolCreateStatic", &pf, 0), ERR_OK);
    EXPECT_EQ(pf, CMP_ROW_FN(MemPoolCreateStatic));
    EXPECT_EQ(CMGetAPI("EventCreate", &pf, 0), ERR_OK);
    EXPECT_EQ(pf, CMP_ROW_FN(EventCreate));
    EXPECT_EQ(CMGetAPI("CMGetAPI2", &pf, 0), ERR_OK);
    EXPECT_EQ(pf, CMP_ROW_FN(CMGetAPI2));
    // The text utilities and hash tables are published in CM's tables.
    EXPECT_EQ(CMGetAPI("CMUtlSafeStrCpy", &pf, 0), ERR_OK);
    EXPECT_EQ(pf, CMP_ROW_FN(CMUtlSafeStrCpy));
    EXPECT_EQ(CMGetAPI("CMUtlHashCreate2", &pf, 0), ERR_OK);
    EXPECT_EQ(CMGetAPI2("CMUtlSafeStrCpy", &pf, CM_IMPORT_IEC, 0, 0), ERR_OK);
    EXPECT_EQ(pf, CMP_ROW_FN(cmutlsafestrcpy)) << "an IEC lookup prefers the lower-case row";

    // A lower-case function called by the record convention.
    EXPECT_EQ(CMGetAPI2("cmgetcoreversion", &pf, CM_IMPORT_IEC, 0, 0), ERR_OK);
    RTS_UI32 version = 0;
    // The record convention: the arguments in order, then the result. ERR_FAILED and the version 0
    // are there to be overwritten.
    struct {
        RTS_UI32* pVersion;
        RTS_RESULT result;
    } rec{&version, ERR_FAILED};
    reinterpret_cast<void (*)(void*)>(pf)(&rec);
    EXPECT_EQ(rec.result, ERR_OK);
    EXPECT_EQ(version, (RTS_UI32)CMPVERSION_CM);
}

TEST(CMLookupWithoutList, NothingIsFound)
{
    // Starts non-null to show that a lookup without a component list still clears it.
    RTS_VOID_FCTPTR pf = FN(P1_Shared);
    EXPECT_EQ(CMGetAPI("ProbeShared", &pf, 0), ERR_FAILED);
    EXPECT_EQ(pf, nullptr);
    EXPECT_EQ(CMGetAPI(nullptr, &pf, 0), ERR_PARAMETER);
    EXPECT_EQ(CMRegisterAPI(nullptr, nullptr, 0, 0), ERR_NOT_INITIALIZED);
    // Outside a lookup an offer has no effect.
    EXPECT_EQ(CMRegisterAPI2("ProbeShared", FN(P1_Shared), 0, 0, 0), ERR_OK);
}

// The name index asks each exporter once per change of the list and follows
// components added and removed later.
TEST_F(ProbeLookup, IndexFollowsTheListAndAsksEachExporterOncePerChange)
{
    StartProbes(1);
    RTS_VOID_FCTPTR pf = nullptr;
    // s_seen.calls runs on from earlier tests, so only the difference counts.
    const int before = s_seen.calls;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(CMGetAPI("ProbeShared", &pf, 0), ERR_OK);
    EXPECT_EQ(Exporter(pf), 3);
    EXPECT_EQ(s_seen.calls - before, 1);

    RTS_HANDLE p3 = CMGetComponentByName("Probe3", nullptr);
    // With Probe3 gone its rows must go too: ProbeShared falls back to Probe2, and probesigzero,
    // which no other probe exports, comes back null but with ERR_OK because of the optional flag.
    ASSERT_EQ(CMRemoveComponent(p3), ERR_OK);
    EXPECT_EQ(CMGetAPI("ProbeShared", &pf, 0), ERR_OK);
    EXPECT_EQ(Exporter(pf), 2);
    EXPECT_EQ(CMGetAPI2("probesigzero", &pf, CM_IMPORT_IEC | CM_IMPORT_OPTIONAL, 0, 0), ERR_OK);
    EXPECT_EQ(pf, nullptr);

    ASSERT_NE(AddBuiltIn("Probe3", Probe3Entry), nullptr);
    EXPECT_EQ(CMGetAPI("ProbeShared", &pf, 0), ERR_OK);
    EXPECT_EQ(Exporter(pf), 3);
    // One round before the removal and one after the new add; the lookups in between could not ask
    // a component that was not listed.
    EXPECT_EQ(s_seen.calls - before, 2);
}
