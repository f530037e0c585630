// The handler's item operations over a transport's symbol table: the search
// that finds a name in other letter case, the checks and result numbers, the
// item-access nesting, and LoadSymbols with symbols that are up to date or
// whose connection goes while they load.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ListFixture.h"

namespace rts::test {
namespace {

class Items : public SyncLists {
protected:
    void SetUp() override
    {
        SyncLists::SetUp();
        transport->SetSymbols({"aaa", "ABC", "abc", "Abc", "Prg.a", "Prg.b", "zzz"});
    }
};

TEST_F(Items, GetItemFindsTheFirstNameEqualIgnoringCase)
{
    struct Row {
        const char* name;
        RTS_I32 result;
        RTS_UI32 offset; // the index of the description copied
    };
    const Row rows[] = {
        {"Prg.b", RESULT_OK, 5},  // the transport's own lookup
        {"abc", RESULT_OK, 2},    // ditto, exact
        {"aBc", RESULT_OK, 1},    // the handler's search: the first of the equal names
        {"PRG.A", RESULT_OK, 4},
        {"AAA", RESULT_OK, 0},    // the first element
        {"ZZZ", RESULT_OK, 6},    // the last
        {"Prg", RONDEL_NOT_FOUND, 0},
        {"zzzz", RONDEL_NOT_FOUND, 0}, // past the end
        {"", RONDEL_NOT_FOUND, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlcSymbolDesc d{};
        EXPECT_EQ(row.result, rondel->GetItem(row.name, &d));
        if (row.result == RESULT_OK) {
            EXPECT_EQ(row.offset, d.ulOffset);
        }
    }
    PlcSymbolDesc d{};
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->GetItem(nullptr, &d));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->GetItem("abc", nullptr));
}

TEST_F(Items, FindSymbolIndexOnEdgeArrays)
{
    PlcSymbolDesc one{};
    char name[] = "X";
    one.pszName = name;
    EXPECT_EQ(0, rondel->FindSymbolIndex("x", &one, 1));
    EXPECT_EQ(1, rondel->FindSymbolIndex("y", &one, 1));
    EXPECT_EQ(0, rondel->FindSymbolIndex("x", &one, 0));
    EXPECT_EQ(1, rondel->FindSymbolIndex(nullptr, &one, 1));
    EXPECT_EQ(1, rondel->FindSymbolIndex("x", nullptr, 1));
}

TEST_F(Items, GetAllItemsCountsAndChecks)
{
    PlcSymbolDesc* items = nullptr;
    RTS_UI32 count = 0;
    EXPECT_EQ(RESULT_OK, rondel->GetAllItems(&items, &count));
    EXPECT_EQ(7u, count);
    ASSERT_NE(nullptr, items);
    count = 0;
    EXPECT_EQ(RESULT_OK, rondel->GetAllItems(nullptr, &count)); // the count only
    EXPECT_EQ(7u, count);
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->GetAllItems(&items, nullptr));

    transport->Script(ScriptedTransport::Op::GetSymbols, {-1});
    EXPECT_EQ(RESULT_FAILED, rondel->GetAllItems(&items, &count));
    EXPECT_EQ(STATE_RUNNING, rondel->GetState()); // no communication error handling

    transport->SetSymbols({"a"}, 0xFFFFFFFFu);
    EXPECT_EQ(RONDEL_NO_LOGGER, rondel->GetAllItems(&items, &count));
}

TEST_F(Items, MappedAddressesExpansionAndRelease)
{
    char address[16] = {};
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->GetAddressOfMappedItem("Prg.a", address, 4));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->GetAddressOfMappedItem(nullptr, address, 16));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->GetAddressOfMappedItem("Prg.a", nullptr, 16));
    EXPECT_EQ(0, transport->ListCalls(ListOp::Address));
    EXPECT_EQ(RESULT_OK, rondel->GetAddressOfMappedItem("prg.A", address, 5));
    EXPECT_STREQ("%MW4", address);
    EXPECT_EQ(RONDEL_NOT_FOUND, rondel->GetAddressOfMappedItem("Prg.none", address, 16));
    transport->ScriptList(ListOp::Address, {-1, ScriptedTransport::Outcome::ExchangeFailed});
    EXPECT_EQ(RESULT_FAILED, rondel->GetAddressOfMappedItem("Prg.a", address, 16));
    EXPECT_EQ(STATE_PLC_NOT_CONNECTED, rondel->GetState());
    EXPECT_EQ(1, rondel->reconnects.load());

    Make(false);
    transport->SetSymbols({"s", "s.x"});
    PlcSymbolDesc* children = nullptr;
    RTS_UI32 count = 0;
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->ExpandItem(nullptr, &children, &count));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->ExpandItem("s", nullptr, &count));
    EXPECT_EQ(RESULT_OK, rondel->ExpandItem("s", &children, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(RESULT_OK, rondel->ReleaseExpandedItems(children));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->ReleaseExpandedItems(nullptr));
    const std::pair<RTS_I32, RTS_I32> failures[] = {{-523, RONDEL_NOT_EXPANDED}, {-1, RESULT_FAILED}};
    for (auto [code, result] : failures) {
        transport->ScriptList(ListOp::Expand, {code, ScriptedTransport::Outcome::ExchangeFailed});
        EXPECT_EQ(result, rondel->ExpandItem("s", &children, &count));
        EXPECT_EQ(nullptr, children);
    }
    EXPECT_EQ(STATE_RUNNING, rondel->GetState()); // expansion failures keep the connection
    transport->ScriptList(ListOp::Release, {-1, ScriptedTransport::Outcome::Refused});
    RTS_UI32 any = 0; // the fake transport does not look at the array
    EXPECT_EQ(RESULT_FAILED, rondel->ReleaseExpandedItems(reinterpret_cast<PlcSymbolDesc*>(&any)));
    EXPECT_EQ(0, rondel->reconnects.load());
}

TEST_F(Items, ItemAccessNestsAndLeaveWithoutEnterLeavesTheLockAlone)
{
    // leave without enter: another thread can still take the lock at once
    EXPECT_EQ(RESULT_OK, rondel->LeaveItemAccess());
    ASSERT_EQ(RESULT_OK, rondel->EnterItemAccess());
    ASSERT_EQ(RESULT_OK, rondel->EnterItemAccess());
    RTS_I32 other = -99;
    std::thread([&] { other = rondel->EnterOnlineAccess(50); }).join();
    EXPECT_EQ(RONDEL_WAIT_TIMEOUT, other);
    // a thread that never entered cannot leave for this one
    std::thread([&] { rondel->LeaveItemAccess(); }).join();
    EXPECT_EQ(RESULT_OK, rondel->LeaveItemAccess());
    std::thread([&] { other = rondel->EnterOnlineAccess(50); }).join();
    EXPECT_EQ(RONDEL_WAIT_TIMEOUT, other); // still held once
    EXPECT_EQ(RESULT_OK, rondel->LeaveItemAccess());
    EXPECT_EQ(RESULT_OK, rondel->LeaveItemAccess()); // one too many: nothing happens
    std::thread([&] {
        other = rondel->EnterOnlineAccess(50);
        if (other == RESULT_OK)
            rondel->LeaveOnlineAccess();
    }).join();
    EXPECT_EQ(RESULT_OK, other);

    DropConnection();
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->EnterItemAccess());
    PlcSymbolDesc d{};
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->GetItem("abc", &d));
    RTS_UI32 count = 0;
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->GetAllItems(nullptr, &count));
}

TEST_F(Items, LoadSymbolsKeepsUpToDateSymbolsAndReconnectsWhenTheConnectionGoes)
{
    using Op = ScriptedTransport::Op;
    EXPECT_EQ(RESULT_OK, rondel->LoadSymbols(1));
    EXPECT_TRUE(rondel->SymbolsLoaded());
    EXPECT_EQ(1, transport->Calls(Op::LoadSymbols));

    // up to date: not loaded again, and the flag given now is not taken
    EXPECT_EQ(RESULT_OK, rondel->LoadSymbols(0));
    EXPECT_EQ(1, transport->Calls(Op::LoadSymbols));
    EXPECT_EQ(1u, rondel->LoadFlag());

    // not up to date: loaded again, and the new flag is taken
    transport->Script(Op::CheckProjectIds, {-513});
    EXPECT_EQ(RESULT_OK, rondel->LoadSymbols(0));
    EXPECT_EQ(2, transport->Calls(Op::LoadSymbols));
    EXPECT_EQ(0u, rondel->LoadFlag());

    // a failed load
    transport->Script(Op::CheckProjectIds, {-513});
    transport->Script(Op::LoadSymbols, {-1});
    EXPECT_EQ(RONDEL_SYMBOLS_FAILED, rondel->LoadSymbols(0));
    EXPECT_FALSE(rondel->SymbolsLoaded());
    EXPECT_EQ(0, rondel->reconnects.load());

    // the connection goes while loading: 7, and a reconnect is asked for
    transport->Script(Op::LoadSymbols, {-301});
    EXPECT_EQ(RONDEL_FATAL_COMM_ERROR, rondel->LoadSymbols(0));
    EXPECT_NE(STATE_RUNNING, rondel->GetState());
    EXPECT_EQ(1, rondel->reconnects.load());
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->LoadSymbols(0));

    Make(false);
    EXPECT_EQ(RESULT_OK, rondel->LoadSymbols(1));
    transport->Script(Op::CheckProjectIds, {-301});
    EXPECT_EQ(RONDEL_FATAL_COMM_ERROR, rondel->LoadSymbols(1));
    EXPECT_EQ(1, rondel->reconnects.load());
}

} // namespace
} // namespace rts::test
