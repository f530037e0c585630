// The write-through of synchronous writes into cyclic lists: names matched
// ignoring case, every match written, no more bytes than the list's record
// holds, and the list's data-change callback told at once.
#include <cstring>

#include "CycListFixture.h"

namespace rts::test {
namespace {

class CycWriteThrough : public CycLists {
protected:
    void SetUp() override { MakeWith(false); }
    void MakeWith(bool checkOnPlc)
    {
        CycOptions o;
        o.writeThrough = true;
        o.checkOnPlc = checkOnPlc;
        Make(o);
        rondel->realTasks = true;
    }
    // A list read once by its task, which then waits a minute for the next read.
    CycVarList* DefineRead(std::vector<const char*> names, ListEvents* change)
    {
        RTS_I32 r = -99;
        CycVarList* l = rondel->CycDefineVarList(names.data(), (RTS_UI32)names.size(), 60000, nullptr, change,
                                                 nullptr, 0, &r, nullptr);
        EXPECT_EQ(RESULT_OK, r);
        if (l == nullptr)
            return nullptr;
        EXPECT_TRUE(WaitUntil([&] {
            auto ref = rondel->Ref(l);
            if (ref == nullptr || !ref->Lock())
                return false;
            const bool read = ref->m_ppValues != nullptr;
            ref->Unlock();
            return read;
        }));
        // The first read reported every symbol.
        if (change != nullptr) {
            EXPECT_TRUE(WaitUntil([&] { return change->Count() >= 1; }));
        }
        return l;
    }
    std::vector<RTS_UI8> Record(CycVarList* l, RTS_UI32 i)
    {
        auto ref = rondel->Ref(l);
        const size_t n = CycValueRecordBytes(ref->m_pulSizes[i]);
        return std::vector<RTS_UI8>(ref->m_ppValues[i], ref->m_ppValues[i] + n);
    }
    // A record after a good read (state 1; a refused variable's stays 0).
    static std::vector<RTS_UI8> Rec(RTS_UI32 size, std::vector<RTS_UI8> value)
    {
        std::vector<RTS_UI8> r(CycValueRecordBytes(size), 0);
        r[CYCVARLIST_STATE_OFFSET] = size == CYCVARLIST_SIZE_REFUSED ? 0 : 1;
        std::copy(value.begin(), value.end(), r.begin() + 5);
        return r;
    }
};

TEST_F(CycWriteThrough, AWriteReachesEveryMatchIgnoringCaseAndFiresTheCallbackAtOnce)
{
    ListEvents first, second;
    transport->SetSize("PRG.B", 4); // the controller knows the name in either case
    CycVarList* a = DefineRead({"Prg.a", "Prg.b", "Prg.a"}, &first);
    CycVarList* b = DefineRead({"PRG.B"}, &second);
    CycVarList* quiet = DefineRead({"Prg.c"}, nullptr);
    ASSERT_NE(nullptr, quiet);
    ASSERT_EQ(std::vector<RTS_UI32>({0, 1, 2}), first.LastChanged());

    const char* names[] = {"prg.A"};
    RTS_UI8 v[4] = {1, 2, 3, 4};
    RTS_UI8* values[] = {v};
    ASSERT_EQ(RESULT_OK, rondel->SyncWriteVarsToPlc(names, 1, values, nullptr));
    // Told before the write returned, with both places of the name.
    ASSERT_EQ(2u, first.Count());
    EXPECT_EQ(std::vector<RTS_UI32>({0, 2}), first.LastChanged());
    EXPECT_EQ(Rec(4, {1, 2, 3, 4}), Record(a, 0));
    EXPECT_EQ(Rec(4, {1, 2, 3, 4}), Record(a, 2));
    EXPECT_EQ(Rec(4, {}), Record(a, 1));
    EXPECT_EQ(1u, second.Count()); // holds no such name

    const char* other[] = {"prg.b"};
    RTS_UI8 w[4] = {9, 9, 9, 9};
    RTS_UI8* wv[] = {w};
    ASSERT_EQ(RESULT_OK, rondel->SyncWriteVarsToPlc(other, 1, wv, nullptr));
    ASSERT_EQ(2u, second.Count());
    EXPECT_EQ(std::vector<RTS_UI32>({0}), second.LastChanged());
    EXPECT_EQ(std::vector<RTS_UI32>({1}), first.LastChanged());
    EXPECT_EQ(Rec(4, {9, 9, 9, 9}), Record(b, 0));
    EXPECT_EQ(Rec(4, {}), Record(quiet, 0));
}

TEST_F(CycWriteThrough, CopiesNeverPassTheListsRecord)
{
    transport->SetSize("Prg.short", 2);
    ListEvents change;
    CycVarList* l = DefineRead({"Prg.a", "Prg.short", "Prg.refused", "Prg.b"}, &change);
    ASSERT_NE(nullptr, l);
    const char* names[] = {"Prg.a", "Prg.short", "Prg.refused", "Prg.b"};
    RTS_UI8 big[16];
    for (int i = 0; i < 16; ++i)
        big[i] = (RTS_UI8)(0x40 + i);
    RTS_UI8* values[] = {big, big, big, big};
    // The caller's sizes: longer than the symbols, except the last, shorter.
    RTS_UI32 sizes[] = {16, 16, 16, 2};
    ASSERT_EQ(RESULT_OK, rondel->SyncWriteVarsToPlc(names, 4, values, sizes));
    EXPECT_EQ(Rec(4, {0x40, 0x41, 0x42, 0x43}), Record(l, 0));
    EXPECT_EQ(Rec(2, {0x40, 0x41}), Record(l, 1));
    EXPECT_EQ(Rec(CYCVARLIST_SIZE_REFUSED, {}), Record(l, 2)); // 8 bytes: nothing of the value
    EXPECT_EQ(Rec(4, {0x40, 0x41}), Record(l, 3));
    // Without sizes the symbols' sizes count.
    ASSERT_EQ(RESULT_OK, rondel->SyncWriteVarsToPlc(names, 4, values, nullptr));
    EXPECT_EQ(Rec(4, {0x40, 0x41, 0x42, 0x43}), Record(l, 3));
    EXPECT_EQ(Rec(CYCVARLIST_SIZE_REFUSED, {}), Record(l, 2));
}

TEST_F(CycWriteThrough, WrittenSymbolsAreMarkedForTheChangedValuesRead)
{
    MakeWith(true);
    CycVarList* l = DefineRead({"Prg.a", "Prg.b", "Prg.A"}, nullptr);
    ASSERT_NE(nullptr, l);
    const char* names[] = {"PRG.a"};
    RTS_UI8 v[4] = {7, 7, 7, 7};
    RTS_UI8* values[] = {v};
    ASSERT_EQ(RESULT_OK, rondel->SyncWriteVarsToPlc(names, 1, values, nullptr));
    auto ref = rondel->Ref(l);
    ASSERT_NE(nullptr, ref->m_piWrittenMarks);
    ASSERT_TRUE(ref->Lock());
    const std::vector<RTS_I32> marks(ref->m_piWrittenMarks, ref->m_piWrittenMarks + 3);
    ref->Unlock();
    EXPECT_EQ(std::vector<RTS_I32>({1, 0, 1}), marks);
}

TEST_F(CycWriteThrough, AFailedWriteCopiesNothing)
{
    ListEvents change;
    CycVarList* l = DefineRead({"Prg.a"}, &change);
    transport->ScriptCyc(CycListOp::WriteVars, {PLCCOM_SIZE_MISMATCH});
    transport->SetExchangeOutcome(Outcome::Refused);
    const char* names[] = {"Prg.a"};
    RTS_UI8 v[4] = {5, 5, 5, 5};
    RTS_UI8* values[] = {v};
    EXPECT_EQ(RONDEL_SIZE_MISMATCH, rondel->SyncWriteVarsToPlc(names, 1, values, nullptr));
    EXPECT_EQ(Rec(4, {}), Record(l, 0));
    EXPECT_EQ(1u, change.Count());
}

} // namespace
} // namespace rts::test
