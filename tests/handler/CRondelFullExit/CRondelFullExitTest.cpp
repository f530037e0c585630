// The full exit of the runtime when the last handler goes, after
// SetFullExitOnDelete: a process-wide switch that nothing clears, so it has
// this program to itself.
#include <gtest/gtest.h>

#include <memory>

#include "handler/CRondel/CRondel.h"
#include "runtime/CM/CMLifecycle.h"
#include "runtime/CmpRondel/CmpRondelItf.h"

namespace {

TEST(RondelFullExit, LastHandlerRunsTheWholeExitAndANewOneStartsAfresh)
{
    // Without the switch the last handler stops the runtime down to its tasks.
    std::make_unique<CRondel>().reset();
    EXPECT_EQ(CMGetLastHook(), static_cast<RTS_UI32>(CH_EXIT_SYSTEM_TASKS));

    auto first = std::make_unique<CRondel>();
    auto second = std::make_unique<CRondel>();
    EXPECT_EQ(second->SetFullExitOnDelete(), 0);
    EXPECT_EQ(RondelGetFullExitOnDelete(), 1u);
    second.reset();
    EXPECT_EQ(RondelGetInitState(), RONDEL_STATE_RUNNING) << "the first handler still lives";
    first.reset();
    EXPECT_EQ(CMGetLastHook(), static_cast<RTS_UI32>(CH_EXIT_GARBAGEMEMORY));
    EXPECT_NE(RondelGetInitState(), RONDEL_STATE_RUNNING);

    auto again = std::make_unique<CRondel>();
    EXPECT_EQ(RondelGetInitState(), RONDEL_STATE_RUNNING);
    EXPECT_EQ(again->GetVersion(nullptr, 0), 0x0305121Eu);
    again.reset();
    EXPECT_EQ(RondelGetFullExitOnDelete(), 1u) << "nothing clears the switch";
}

} // namespace
