// A handler of interface type 6 runs on the simulation transport: it
// connects without a controller, loads the symbols of a symbol file and reads
// and writes them through synchronous lists and by names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ConnectFixture.h"
#include "RondelTestDir.h"
#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/SyncVarList.h"
#include "support/SymbolFileBuilder.h"

namespace rts::test {
namespace {

RTS_I16 IntAt(RTS_UI8* const* values, RTS_UI32 i)
{
    RTS_I16 v;
    std::memcpy(&v, values[i] + 5, sizeof(v));
    return v;
}

TEST(RondelSim3, ConnectsLoadsSymbolsAndReadsBackWhatItWrote)
{
    RondelTestDir dir;
    SymbolFileBuilder b;
    b.Type("T_INT", "INT", 2, 2).Type("T_DINT", "DINT", 4, 4);
    b.Var("Prg.a", "T_INT").Var("Prg.b", "T_INT").Var("Prg.d", "T_DINT").Var("Prg.ABC", "T_INT");
    const std::string file = (dir.Dir() / "App.xml").string();
    ASSERT_TRUE(b.WriteTo(file));

    RecordingCallback cb; // outlives the handler, which tells it the last state
    TestRondel rondel;
    PlcConfig c;
    PlcConfigInit(&c);
    c.ulId = 1;
    c.pszName = PlcStrDup("Sim");
    c.pszProjectName = PlcStrDup(file.c_str());
    c.it = IT_SIMULATION3;
    c.bActive = 1;
    c.ulTimeout = 1000;
    c.ulNumTries = 1;
    c.ulReconnectTime = 20000;
    c.ulWaitTime = 1000;
    ASSERT_EQ(RESULT_OK, rondel.SetConfig(&c, nullptr));
    PlcConfigFree(&c);
    ASSERT_EQ(RESULT_OK, rondel.Connect(0xFFFFFFFFu, &cb, 1));
    ASSERT_EQ(STATE_RUNNING, rondel.GetState());
    EXPECT_TRUE(rondel.SymbolsLoaded());

    // browse the symbols inside item access; a name in other letter case is found
    ASSERT_EQ(RESULT_OK, rondel.EnterItemAccess());
    PlcSymbolDesc* items = nullptr;
    RTS_UI32 itemCount = 0;
    ASSERT_EQ(RESULT_OK, rondel.GetAllItems(&items, &itemCount));
    ASSERT_EQ(4u, itemCount);
    std::vector<std::string> seen;
    for (RTS_UI32 i = 0; i < itemCount; ++i)
        seen.emplace_back(items[i].pszName);
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), "Prg.ABC"));
    PlcSymbolDesc item{};
    ASSERT_EQ(RESULT_OK, rondel.GetItem("prg.abc", &item));
    EXPECT_STREQ("Prg.ABC", item.pszName);
    EXPECT_EQ(2u, item.ulSize);
    EXPECT_EQ(RONDEL_NOT_FOUND, rondel.GetItem("Prg.none", &item));
    EXPECT_EQ(RESULT_OK, rondel.LeaveItemAccess());

    const char* names[] = {"Prg.a", "Prg.b"};
    RTS_I32 result = -99;
    SyncVarList* list = rondel.SyncDefineVarlist(names, 2, VARLIST_FLAG_WRITE_ACCESS, &result);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(RESULT_OK, result);
    RTS_I16 a = 1234, bv = -7;
    RTS_UI8* values[] = {reinterpret_cast<RTS_UI8*>(&a), reinterpret_cast<RTS_UI8*>(&bv)};
    RTS_UI32 sizes[] = {2, 2};
    ASSERT_EQ(RESULT_OK, rondel.SyncWriteVarListToPlc(list, 2, values, sizes));
    RTS_UI8** read = nullptr;
    RTS_UI32 count = 0;
    ASSERT_EQ(RESULT_OK, rondel.SyncReadVarlistFromPlc(list, &read, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(1, read[0][4]); // valid
    EXPECT_EQ(1234, IntAt(read, 0));
    EXPECT_EQ(-7, IntAt(read, 1));
    EXPECT_EQ(RESULT_OK, rondel.SyncDeleteVarlist(list));

    // by names, one shot each way (the names in other letter case)
    RTS_I32 d = 70000;
    const char* dn[] = {"PRG.D"};
    RTS_UI8* dv[] = {reinterpret_cast<RTS_UI8*>(&d)};
    ASSERT_EQ(RESULT_OK, rondel.SyncWriteVarsToPlc(dn, 1, dv, nullptr));
    const char* both[] = {"prg.d", "Prg.a"};
    SyncVarList* once = rondel.SyncReadVarsFromPlc(both, 2, &read, &count);
    ASSERT_NE(nullptr, once);
    ASSERT_EQ(2u, count);
    RTS_I32 got = 0;
    std::memcpy(&got, read[0] + 5, sizeof(got));
    EXPECT_EQ(70000, got);
    EXPECT_EQ(1234, IntAt(read, 1));
    EXPECT_EQ(RESULT_OK, rondel.SyncDeleteVarlist2(once));

    // a list of a name the file does not hold is refused, and the handler stays
    const char* missing[] = {"Prg.none"};
    EXPECT_EQ(nullptr, rondel.SyncDefineVarlist(missing, 1, 0, &result));
    EXPECT_EQ(RESULT_FAILED, result);
    EXPECT_EQ(STATE_RUNNING, rondel.GetState());
}

} // namespace
} // namespace rts::test
