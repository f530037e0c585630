// Safe mode after a failing init hook. The latch is process-wide, so these
// scenarios have a test program of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "os/SysMem/SysMemItf.h"
#include "runtime/CM/CMLifecycle.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/CmpRondelHookRecorder.h"
#include "support/LogCapture.h"

using rts::test::HookRecorder;

RONDEL_TEST_PROBE(ProbeA, 0x7001)
RONDEL_TEST_PROBE(ProbeB, 0x7002)

namespace {

const CmpStaticEntry kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 0}, {"CmpSettings", CmpSettings__Entry, 0}, {"SysFile", SysFile__Entry, 0},
    {"SysMem", SysMem__Entry, 0},         {"ProbeA", ProbeA_ProbeEntry, 0},       {"ProbeB", ProbeB_ProbeEntry, 0},
    {"", nullptr, 0},
};

class CMSafeModeTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() / ("cmsafe_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / "Rondel.ini") << "";
    }
    void TearDown() override
    {
        CMExit();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    RTS_RESULT Start()
    {
        return CMInit3((m_dir / "Rondel.ini").string().c_str(), kTable, CM_OPTION_SETTINGS_OPTIONAL);
    }
    std::filesystem::path m_dir;
};

TEST_F(CMSafeModeTest, FailingInit2EntersSafeModeOnceAndTheStartGoesOn)
{
    HookRecorder::Get().Fail("ProbeA", CH_INIT2);
    EXPECT_EQ(ERR_OK, Start()); // an init hook failure does not fail the start
    EXPECT_TRUE(rts::test::LogContains("Error: Component <cmp>ProbeA</cmp> init (3) failed", CMPID_CM, LOG_ERROR));
    EXPECT_TRUE(rts::test::LogContains("Init components failed. Switch to safe mode!", CMPID_CM, LOG_ERROR));
    EXPECT_EQ(1, rts::test::LogCount("Switch to safe mode!"));
    // Every component gets CH_SAFEMODE once, right after CH_INIT2, and the
    // start continues with CH_PRE_INIT3.
    const std::vector<RTS_UI32> expected = {CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT,  CH_POST_INIT,
                                            CH_PRE_INIT2,   CH_INIT2,        CH_SAFEMODE, CH_PRE_INIT3,
                                            CH_INIT3,       CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS, CH_INIT_COMM,
                                            CH_INIT_FINISHED};
    EXPECT_EQ(expected, HookRecorder::Get().Hooks("ProbeB"));
    EXPECT_EQ(expected, HookRecorder::Get().Hooks("ProbeA"));
}

TEST_F(CMSafeModeTest, AStartAfterAFailedOneEntersSafeModeAgain)
{
    HookRecorder::Get().Fail("ProbeA", CH_INIT2);
    Start();
    ASSERT_EQ(ERR_OK, CMExit());
    ASSERT_EQ(1, HookRecorder::Get().Count("ProbeB", CH_SAFEMODE));
    // The same component failing again must not pass unnoticed.
    Start();
    EXPECT_EQ(2, HookRecorder::Get().Count("ProbeB", CH_SAFEMODE));
    EXPECT_EQ(2, rts::test::LogCount("Switch to safe mode!"));
}

TEST_F(CMSafeModeTest, FailuresOfOtherHooksAreIgnored)
{
    HookRecorder::Get().Fail("ProbeA", CH_EXIT_TASKS);
    HookRecorder::Get().Fail("ProbeA", CH_COMM_CYCLE);
    ASSERT_EQ(ERR_OK, Start());
    EXPECT_EQ(ERR_OK, CMCallHook(CH_COMM_CYCLE, 0, 0, 0));
    EXPECT_EQ(ERR_OK, CMExit());
    EXPECT_EQ(0, HookRecorder::Get().Count("ProbeB", CH_SAFEMODE));
    EXPECT_FALSE(rts::test::LogContains("init ("));
}

TEST_F(CMSafeModeTest, MaskedHookCountsFailuresToo)
{
    ASSERT_EQ(ERR_OK, Start());
    HookRecorder::Get().Fail("ProbeA", CH_INIT_TASKS);
    // Static components only (flag 0x1): the probes get it, and ProbeA's failure
    // is the call's result and enters safe mode.
    EXPECT_EQ(ERR_FAILED, CMCallHook2(CMP_FLAG_STATIC, CH_INIT_TASKS, 0, 0));
    EXPECT_EQ(1, HookRecorder::Get().Count("ProbeB", CH_SAFEMODE));
    // No component has the dynamic flag: nothing is sent.
    EXPECT_EQ(ERR_OK, CMCallHook2(CMP_FLAG_DYNAMIC, CH_INIT_TASKS, 0, 0));
}

} // namespace
