// The secure channel as the component manager sees it: id, version, the
// empty lower-case table beside the C names, and no instances.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "security/CmpSecureChannel/CmpSecureChannelItf.h"
#include "support/SysEntryProbe.h"

namespace {

// Runs the component's entry function through the probe, then judges what the probe recorded: the
// entry and export results, the two name tables and the function pointers in the info block. The
// entry result is asserted first because the later checks read what that call filled in.
TEST(SecChFrame, IdVersionTablesAndNoInstances)
{
    auto probe = rts::test::ProbeSysEntry(CmpSecureChannel__Entry);
    ASSERT_EQ(probe.entryResult, ERR_OK);
    EXPECT_EQ(probe.info.ulComponentId, 0x90u);
    EXPECT_EQ(probe.info.pfGetVersion(), 0x03051200u);
    EXPECT_EQ(probe.exportResult, ERR_OK);
    EXPECT_EQ(probe.lowerTables, 1);
    EXPECT_TRUE(probe.lower.empty());
    // A set of the row names alone makes the comparison independent of registration order; a
    // missing or an extra name still fails it.
    std::set<std::string> c;
    for (const auto& row : probe.c)
        c.insert(row.first);
    const std::set<std::string> expected = {
        "SecChGetSecureChannelSize", "SecChClientDataReceived",  "SecChClientSendData",
        "SecChClientCleanup",        "SecChClientInit",          "SecChServerFinishRequest",
        "SecChServerGetRequest",     "SecChServerGetStatus",     "SecChServerGetChannelInfoByIndex",
        "SecChServerGetMaxChannels", "SecChServerHandleRequest"};
    EXPECT_EQ(c, expected);
    RTS_RESULT r = 99;
    EXPECT_EQ(probe.info.pfCreateInstance(0x90, &r), nullptr);
    EXPECT_EQ(probe.info.pfDeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
    for (RTS_UI32 hook : {CH_INIT_SYSTEM, CH_INIT, CH_INIT3, CH_COMM_CYCLE, CH_EXIT, CH_EXIT_SYSTEM})
        EXPECT_EQ(probe.info.pfHookFunction(hook, 0, 0), ERR_OK) << hook;
}

} // namespace
