#include "runtime/CM/CmpEntryKit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/LogCapture.h"

namespace {

int g_calls = 0;

RTS_RESULT Probe3(RTS_UI16 a, void* p, RTS_UI32 b)
{
    ++g_calls;
    return (RTS_RESULT)(a + b + (p != nullptr ? 1000 : 0));
}

RTS_UI32 ProbeNoArgs() { return 0xCAFE; }

void ProbeVoid(RTS_I32* p) { *p = 7; }

} // namespace

CMP_LOWERCASE(probe3, Probe3)
CMP_LOWERCASE(probenoargs, ProbeNoArgs)
CMP_LOWERCASE(probevoid, ProbeVoid)

TEST(LowerCaseKit, RecordLayoutFollowsNaturalAlignment)
{
    // u16 at 0, pointer at 8, u32 at 16, result at 20.
    constexpr auto off = rts::lc::ArgOffsets<RTS_UI16, void*, RTS_UI32>();
    EXPECT_EQ(off[0], 0u);
    EXPECT_EQ(off[1], 8u);
    EXPECT_EQ(off[2], 16u);
    EXPECT_EQ((rts::lc::Record<RTS_UI16, void*, RTS_UI32>::ResultOffset<RTS_RESULT>()), 20u);
    EXPECT_EQ((rts::lc::Record<>::ResultOffset<RTS_UI32>()), 0u);
}

TEST(LowerCaseKit, WrapperReadsArgumentsAndStoresResult)
{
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
    EXPECT_EQ(lc[1].pfExportFunction, nullptr);
    EXPECT_STREQ(lc[1].pszName, "");
}

TEST(HookTable, OrderAndIds)
{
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
    EXPECT_STREQ(RtsResultName(99999), "ERR_99999");
}

TEST(EarlyLog, EntriesReadBackInOrder)
{
    LogAdd(nullptr, 0x13, LOG_ERROR, 1, 22, "Failed to resolve <name>%s</name>", "Foo");
    LogAdd(nullptr, 0x13, LOG_INFO, 0, 0, "second %d", 2);
    auto all = rts::test::LogEntries();
    ASSERT_GE(all.size(), 2u);
    EXPECT_STREQ(all[all.size() - 2].szInfo, "Failed to resolve <name>Foo</name>");
    EXPECT_TRUE(rts::test::LogContains("second 2", 0x13, LOG_INFO));
}
