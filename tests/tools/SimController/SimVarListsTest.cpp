// The variable-list answers of the simulated controller that the list client
// is tested against: reboots, definitions by address, writes that recall
// address blocks, per-variable read and write results, and the faults that
// play a hostile controller. Requests are assembled by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "SimServiceCall.h"

using namespace simctl;
using namespace simtest;

namespace {

using SimVarLists = ServicesFixture;

TEST_F(SimVarLists, RebootForgetsListsAndKeepsTheIdentity)
{
    const uint32_t identity = svc.ProjectIdentity();
    const uint32_t list = Define({kPrg + "bVar", kPrg + "iVar"});
    ASSERT_EQ(Call(9, 3, U32(16, list)).U16Of(20), 0);
    svc.Reboot();
    EXPECT_EQ(svc.Lists(), 0u);
    EXPECT_EQ(svc.ProjectIdentity(), identity);
    EXPECT_EQ(Call(9, 3, U32(16, list)).U16Of(20), 16) << "the old list is unknown";
    EXPECT_EQ(Call(9, 2, U32(16, list)).U16Of(20), 16);
    const Reply again = Call(9, 1, Cat({U32(19, 0x10048), U32(58, identity), NameTag(25, kPrg + "bVar")}));
    EXPECT_EQ(again.U16Of(20), 0) << "a definition with the kept identity is taken";
    EXPECT_NE(again.U32Of(16), list) << "list ids are not handed out twice";
}

} // namespace
