// Failed starts: safe mode and a start without a first cycle. Each takes the
// runtime down completely, so they have a test program of their own.
#include <memory>

#include "../CmpRondel/CmpRondelFixture.h"

using rts::test::HookRecorder;
using rts::test::kFullStartHooks;
using rts::test::RondelFixture;
using rts::test::RondelHandlerStandIn;

namespace {

class CmpRondelSafeModeTest : public RondelFixture {};

struct FailCase {
    RTS_UI32 hook;
};

class CmpRondelFailingHookTest : public RondelFixture, public ::testing::WithParamInterface<FailCase> {};

// A failure before CH_INIT (CH_INIT_SYSTEM) must not be turned into success
// by the later CH_INIT; one after it fails the start as well.
TEST_P(CmpRondelFailingHookTest, FailingInitHookFailsTheStartAndExitsTheRuntime)
{
    HookRecorder::Get().Fail("Probe", GetParam().hook);
    auto a = std::make_unique<RondelHandlerStandIn>();
    EXPECT_EQ(RONDEL_STATE_SAFEMODE, a->StartState());
    EXPECT_EQ(RONDEL_STATE_SAFEMODE, RondelGetInitState());
    EXPECT_FALSE(a->Counted());
    EXPECT_EQ(1, HookRecorder::Get().Count("Probe", CH_SAFEMODE));
    EXPECT_EQ(1, HookRecorder::Get().Count("Probe", CH_EXIT)); // the full exit ran
    EXPECT_EQ(0u, CMGetNumOfComponents());

    // The next handler tries a full start again, which now succeeds; the
    // failed handler's destruction must not stop the runtime under it.
    HookRecorder::Get().Fail("Probe", GetParam().hook, ERR_OK);
    HookRecorder::Get().Clear();
    auto b = std::make_unique<RondelHandlerStandIn>();
    ASSERT_EQ(RONDEL_STATE_RUNNING, b->StartState());
    EXPECT_EQ(kFullStartHooks, HookRecorder::Get().Hooks("Probe"));
    a.reset();
    EXPECT_EQ(0, HookRecorder::Get().Count("Probe", CH_EXIT_COMM));
    EXPECT_EQ(RONDEL_STATE_RUNNING, RondelGetInitState());
    b.reset();
    EXPECT_EQ(1, HookRecorder::Get().Count("Probe", CH_EXIT_COMM));
}

INSTANTIATE_TEST_SUITE_P(Hooks, CmpRondelFailingHookTest,
                         ::testing::Values(FailCase{CH_INIT_SYSTEM}, FailCase{CH_INIT2}, FailCase{CH_INIT_TASKS}));

class CmpRondelNoCycleTest : public RondelFixture {
  protected:
    void SetUp() override { SetUpRuntime(true); }
};

TEST_F(CmpRondelNoCycleTest, StartWithoutAFirstCycleGivesUpAfterTheWait)
{
    // The probe sits ahead of the start-up component and ends every cycle walk.
    HookRecorder::Get().Fail("Probe", CH_COMM_CYCLE, ERR_HOOK_STOP);
    RondelSetTimeouts(100, 0);
    auto a = std::make_unique<RondelHandlerStandIn>();
    EXPECT_EQ(ERR_FAILED, (RTS_RESULT)a->StartState());
    EXPECT_FALSE(a->Counted());
    EXPECT_GE(HookRecorder::Get().Count("Probe", CH_COMM_CYCLE), 1);
    EXPECT_EQ(0u, CMGetNumOfComponents());
}

} // namespace
