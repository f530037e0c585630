// The change rule of the cyclic lists over plain records: what counts as a
// change, the first read, the index form, and the bounds of a refused variable.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "handler/CRondel/CRondelCycUpdate.h"
#include "plccom/PlcConfig/PlcMem.h"

namespace {

using rts::CycChangeArrays;

// Records allocated one by one with exactly the transport's length, so an
// address sanitizer build sees any byte read or written past one.
class Records {
public:
    explicit Records(std::vector<RTS_UI32> sizes) : sizes_(std::move(sizes))
    {
        for (RTS_UI32 s : sizes_) {
            bufs_.emplace_back(new RTS_UI8[CycValueRecordBytes(s)]());
            ptrs_.push_back(bufs_.back().get());
        }
        prev_.assign(sizes_.size(), nullptr);
        held_.assign(sizes_.size(), 0);
        changed_.assign(sizes_.size(), nullptr);
        idx_.assign(sizes_.size(), 0xEEEEEEEEu);
    }
    ~Records()
    {
        for (RTS_UI8* p : prev_)
            PlcMemFree(p);
    }

    void Set(size_t i, RTS_UI8 state, RTS_UI8 firstValueByte)
    {
        ptrs_[i][4] = state;
        ptrs_[i][5] = firstValueByte;
    }
    RTS_UI8* Rec(size_t i) { return ptrs_[i]; }
    CycChangeArrays Arrays()
    {
        CycChangeArrays a;
        a.ppCurrent = ptrs_.data();
        a.ulCount = (RTS_UI32)ptrs_.size();
        a.ppPrevious = prev_.data();
        a.pulPrevBytes = held_.data();
        a.pulSizes = sizes_.data();
        a.ppChanged = changed_.data();
        a.pulChangedIndices = idx_.data();
        return a;
    }
    // Reads once: the changed indices, then the copies are saved.
    std::vector<RTS_UI32> Pass(bool bSave = true)
    {
        const RTS_UI32 n = rts::CycCollectChanges(Arrays());
        std::vector<RTS_UI32> out(idx_.begin(), idx_.begin() + n);
        for (RTS_UI32 k = 0; k < n; ++k)
            EXPECT_EQ(ptrs_[idx_[k]], changed_[k]) << "the changed record is the current one";
        if (bSave) {
            EXPECT_TRUE(rts::CycSaveRecords(Arrays()));
        }
        return out;
    }
    std::vector<RTS_UI32> PassFromIndex(std::vector<RTS_UI32> given)
    {
        const RTS_UI32 n = rts::CycCollectChangesFromIndex(Arrays(), given.data(), (RTS_UI32)given.size());
        std::vector<RTS_UI32> out(idx_.begin(), idx_.begin() + n);
        rts::CycSaveRecords(Arrays());
        return out;
    }
    std::vector<RTS_UI8*>& Previous() { return prev_; }
    std::vector<RTS_UI32>& Held() { return held_; }

private:
    std::vector<RTS_UI32> sizes_;
    std::vector<std::unique_ptr<RTS_UI8[]>> bufs_;
    std::vector<RTS_UI8*> ptrs_, prev_, changed_;
    std::vector<RTS_UI32> idx_, held_;
};

TEST(CycUpdateChange, RuleOverStateAndValueBytes)
{
    struct Row {
        const char* what;
        RTS_UI32 size;
        RTS_UI8 prevState, curState;
        RTS_UI32 byteChanged; // index of the value byte that differs, or 0xFF none
        bool changed;
    };
    const Row rows[] = {
        {"same bytes, state 1", 4, 1, 1, 0xFF, false},
        {"the first value byte differs, state 1", 4, 1, 1, 0, true},
        {"the last value byte differs", 4, 1, 1, 3, true},
        {"state goes 1 -> 0", 4, 1, 0, 0xFF, true},
        {"state goes 0 -> 1", 4, 0, 1, 0xFF, true},
        {"state 0 both, value differs", 4, 0, 0, 0, false},
        {"size 1 compares its one byte", 1, 1, 1, 0, true},
        {"size 0 compares one byte", 0, 1, 1, 0, true},
        {"size 1: bytes past it are not compared", 1, 1, 1, 1, false},
        {"refused variable compares one byte", CYCVARLIST_SIZE_REFUSED, 1, 1, 0, true},
        {"refused variable: nothing past its record", CYCVARLIST_SIZE_REFUSED, 1, 1, 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const RTS_UI32 len = CycValueRecordBytes(r.size);
        std::unique_ptr<RTS_UI8[]> prev(new RTS_UI8[len]()), cur(new RTS_UI8[len]());
        prev[4] = r.prevState;
        cur[4] = r.curState;
        if (r.byteChanged != 0xFF && 5 + r.byteChanged < len)
            cur[5 + r.byteChanged] ^= 0x5A;
        EXPECT_EQ(r.changed, rts::CycRecordChanged(cur.get(), prev.get(), len, r.size));
    }
    RTS_UI8 rec[8] = {};
    EXPECT_TRUE(rts::CycRecordChanged(rec, nullptr, 0, 4)) << "no previous copy";
}

TEST(CycUpdateChange, ShortPreviousCopyIsComparedWithinItselfAndReplaced)
{
    // A copy made while the symbol was smaller (or refused) holds 8 bytes: the
    // compare stays inside it, and the next save makes a copy of the full record.
    Records r({16});
    r.Set(0, 1, 1);
    r.Previous()[0] = static_cast<RTS_UI8*>(PlcMemAlloc(8));
    r.Held()[0] = 8;
    std::memcpy(r.Previous()[0], r.Rec(0), 8);
    r.Rec(0)[5 + 10] = 4; // beyond the short copy
    EXPECT_EQ((std::vector<RTS_UI32>{}), r.Pass());
    EXPECT_EQ(CycValueRecordBytes(16), r.Held()[0]);
    EXPECT_EQ(0, std::memcmp(r.Previous()[0], r.Rec(0), CycValueRecordBytes(16)));
    r.Rec(0)[5 + 15] = 4; // the last value byte
    EXPECT_EQ((std::vector<RTS_UI32>{0}), r.Pass());
}

TEST(CycUpdateChange, FirstReadReportsAllThenOnlyWhatChanged)
{
    Records r({4, 1, 2, 8});
    for (size_t i = 0; i < 4; ++i)
        r.Set(i, 1, (RTS_UI8)i);
    EXPECT_EQ((std::vector<RTS_UI32>{0, 1, 2, 3}), r.Pass());
    EXPECT_EQ((std::vector<RTS_UI32>{}), r.Pass()) << "nothing moved";
    r.Set(2, 1, 77);
    r.Rec(3)[5 + 7] = 9; // the last byte of an 8-byte value
    EXPECT_EQ((std::vector<RTS_UI32>{2, 3}), r.Pass());
    EXPECT_EQ((std::vector<RTS_UI32>{}), r.Pass());
}

TEST(CycUpdateChange, StateZeroRecordIsNeverReportedForItsValue)
{
    Records r({4, 4});
    r.Set(0, 0, 1);
    r.Set(1, 1, 1);
    r.Pass(); // the first read reports both (no copies yet)
    for (RTS_UI8 v = 2; v < 6; ++v) {
        r.Set(0, 0, v);
        EXPECT_EQ((std::vector<RTS_UI32>{}), r.Pass()) << "value " << (int)v << " under state 0";
    }
    r.Set(0, 1, 5);
    EXPECT_EQ((std::vector<RTS_UI32>{0}), r.Pass()) << "the state byte itself changed";
}

TEST(CycUpdateChange, NotSavingRepeatsTheReport)
{
    // What a data-change callback that did not take the changes leads to.
    Records r({4, 4});
    r.Set(0, 1, 1);
    r.Set(1, 1, 1);
    r.Pass();
    r.Set(1, 1, 2);
    EXPECT_EQ((std::vector<RTS_UI32>{1}), r.Pass(false));
    EXPECT_EQ((std::vector<RTS_UI32>{1}), r.Pass(false));
    EXPECT_EQ((std::vector<RTS_UI32>{1}), r.Pass(true));
    EXPECT_EQ((std::vector<RTS_UI32>{}), r.Pass());
}

TEST(CycUpdateChange, FromIndexLooksOnlyAtTheGivenIndicesInTheirOrder)
{
    Records r({4, 4, 4, 4});
    for (size_t i = 0; i < 4; ++i)
        r.Set(i, 1, 1);
    EXPECT_EQ((std::vector<RTS_UI32>{3, 1}), r.PassFromIndex({3, 1})) << "no copies yet: every given index";
    EXPECT_EQ((std::vector<RTS_UI32>{}), r.PassFromIndex({0, 1, 2, 3}));
    r.Set(0, 1, 9);
    r.Set(2, 1, 9);
    EXPECT_EQ((std::vector<RTS_UI32>{2, 0}), r.PassFromIndex({2, 1, 0})) << "in the given order";
    r.Set(1, 1, 9);
    EXPECT_EQ((std::vector<RTS_UI32>{}), r.PassFromIndex({3})) << "a change at an index not given";
    r.Set(3, 1, 9);
    EXPECT_EQ((std::vector<RTS_UI32>{}), r.PassFromIndex({7, 4, 0xFFFFFFFFu})) << "indices outside the list";
    EXPECT_EQ((std::vector<RTS_UI32>{}), r.PassFromIndex({1, 1, 1, 1, 1})) << "more indices than symbols";
    EXPECT_EQ((std::vector<RTS_UI32>{}), r.PassFromIndex({1})) << "saved with the pass before";
}

TEST(CycUpdateChange, RefusedVariableIsCopiedWithinItsRecord)
{
    // The 8-byte record of a refused variable beside ordinary ones; with the
    // size taken as a length, the copy and compare would run far past it.
    Records r({CYCVARLIST_SIZE_REFUSED, 2, CYCVARLIST_SIZE_REFUSED});
    r.Set(0, 0, 0);
    r.Set(1, 1, 3);
    EXPECT_EQ((std::vector<RTS_UI32>{0, 1, 2}), r.Pass());
    EXPECT_EQ(0, std::memcmp(r.Previous()[0], r.Rec(0), 8));
    r.Rec(0)[7] = 1; // past its one compared byte
    EXPECT_EQ((std::vector<RTS_UI32>{}), r.Pass());
}

TEST(CycUpdateChange, NullCurrentRecordIsSkipped)
{
    Records r({4, 4});
    r.Set(0, 1, 1);
    CycChangeArrays a = r.Arrays();
    RTS_UI8* cur[2] = {r.Rec(0), nullptr};
    a.ppCurrent = cur;
    RTS_UI8* changed[2] = {};
    RTS_UI32 idx[2] = {};
    a.ppChanged = changed;
    a.pulChangedIndices = idx;
    ASSERT_EQ(1u, rts::CycCollectChanges(a));
    EXPECT_EQ(0u, idx[0]);
    EXPECT_TRUE(rts::CycSaveRecords(a));
    EXPECT_EQ(nullptr, r.Previous()[1]);
}

} // namespace
