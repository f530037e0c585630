// Variable lists end to end against the simulated controller's services in
// both byte orders: definitions in pieces and by extension, refused
// variables, full, changed-only and selective reads, split values, the
// consistency codes, writes as a list and by name, shrinking and deleting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "V3VarListKit.h"

namespace rts::test {
namespace {

const std::string P = "Application.PLC_PRG.";

// The parameter is the controller's byte order, true for big endian. A test adjusts sim, calls
// Make to build and connect the handler, defines a list with Define, and then compares what the
// handler holds with Sim and what went over the wire with Sent.
class V3Lists : public ::testing::TestWithParam<bool> {
protected:
    bool Big() const { return GetParam(); }
    // Replaces any handler from an earlier call, so list handles obtained before are no longer
    // usable. The byte order is set here because tests reset sim to a fresh Config between cases.
    // Failures are reported with EXPECT, since gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    ListPeek& Make(RTS_UI32 buffer = 0, Params* pDev = nullptr)
    {
        sim.bigEndian = Big();
        t = std::make_unique<ListPeek>(sim, cfg.get(), (pDev != nullptr ? pDev : &dev)->get());
        if (buffer != 0)
            t->SetBuffer(buffer);
        EXPECT_EQ(0, t->Open());
        EXPECT_EQ(0, t->LoadSymbols());
        return *t;
    }
    // Builds the array of C strings that DefineVarList takes. The characters still belong to
    // names, so ptrs must not be read after the call when names was a temporary; the next call
    // clears it.
    PLCCOM_VARLIST Define(const std::vector<std::string>& names, RTS_I32 dataChange = 0, RTS_UI32 flags = 0,
                          RTS_I32* pResult = nullptr)
    {
        ptrs.clear();
        for (const std::string& n : names)
            ptrs.push_back(n.c_str());
        // Preset to a value no test expects, so a DefineVarList that leaves its result unset shows
        // up as 99.
        RTS_I32 r = 99;
        PLCCOM_VARLIST h = t->DefineVarList(ptrs.data(), (RTS_UI32)ptrs.size(), dataChange, flags, &r);
        if (pResult != nullptr)
            *pResult = r;
        return h;
    }
    // An unknown name gives an empty Bytes, so comparing it with a real value fails instead of
    // throwing.
    Bytes Sim(const std::string& name) { return t->Services().GetValue(name).value_or(Bytes{}); }
    // Encodes a 16-bit value in the controller's byte order, which is how values are stored in the
    // simulator and handed to the writes.
    Bytes Of16(uint16_t v) const
    {
        simctl::Order o;
        o.big = Big();
        return o.Of16(v);
    }
    // Decodes the recorded requests of one service: in these tests 1 defines, 2 deletes, 3 reads,
    // 4 writes and 11 removes variables. The record keeps growing, so tests that check a single
    // step take the count before it and compare afterwards.
    std::vector<std::vector<SentTag>> Sent(uint16_t service) { return RequestsOf(t->Requests(), Big(), service); }

    // Stays connected to the running simulator: tests change fields such as onlineFlags and faults
    // after Make, and the next request is answered accordingly.
    simctl::Config sim;
    LoggingConfig cfg;
    Params dev;
    std::unique_ptr<ListPeek> t;
    std::vector<const char*> ptrs;
};

TEST_P(V3Lists, DefineReadWriteAndDeleteRoundTrip)
{
    Make();
    const std::vector<std::string> names = {P + "iVar", P + "diVar", P + "sVar", P + "aVar"};
    PLCCOM_VARLIST h = Define(names);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(1u, t->Services().Lists());
    RTS_UI8** values = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(0, t->ReadVarList(h, &values, &n));
    ASSERT_EQ(4u, n);
    RTS_UI32 sizes[4] = {};
    ASSERT_EQ(0, t->GetVarSizes(h, sizes, 4, 0));
    // The string counts 81 bytes, 80 characters and the terminator; the array counts 6.
    EXPECT_EQ((std::vector<RTS_UI32>{2, 4, 81, 6}), std::vector<RTS_UI32>(sizes, sizes + 4));
    for (RTS_UI32 i = 0; i < n; ++i) {
        EXPECT_TRUE(ValidOf(values[i])) << names[i];
        EXPECT_EQ(Sim(names[i]), ValueOf(values[i], sizes[i])) << names[i];
    }
    // Two sizes starting at index 3 would end at 5, one past the four variables, so the call is
    // refused as a whole.
    EXPECT_EQ(-1, t->GetVarSizes(h, sizes, 2, 3)); // past the list

    // write new values, read them back from the controller
    Bytes i16 = Of16(4321), di(4, 0x5A), s(81, 0), a = {1, 2, 3, 4, 5, 6};
    // The remaining 78 bytes stay zero, so the comparison of the full 81 bytes below also covers
    // what follows the text.
    std::memcpy(s.data(), "abc", 3);
    RTS_UI8* in[4] = {i16.data(), di.data(), s.data(), a.data()};
    ASSERT_EQ(0, t->WriteVarList(h, 4, in, nullptr));
    EXPECT_EQ(i16, Sim(names[0]));
    EXPECT_EQ(di, Sim(names[1]));
    EXPECT_EQ(s, Sim(names[2]));
    EXPECT_EQ(a, Sim(names[3]));

    EXPECT_EQ(0, t->DeleteVarList(h, 0));
    EXPECT_EQ(0u, t->Services().Lists());
    EXPECT_EQ(-1, t->DeleteVarList(h, 0)); // the handle is gone
    EXPECT_EQ(-1, t->SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr));
}

// One row of the table below: how many names to define, what the simulated controller announces,
// how many names it accepts per define request, and the number of controller lists expected
// afterwards.
struct Pieces {
    RTS_UI32 names;
    RTS_UI32 onlineFlags;
    RTS_UI32 defineTake;
    size_t pieces; // 0: more than one
};

TEST_P(V3Lists, ListsOfOneFiftyAndFiveThousandNamesInPiecesOrByExtension)
{
    // With 0x010 set in the online flags a list can be extended, so even 50 names taken 20 at a
    // time end in one list. Without it each portion becomes its own list: 20 + 20 + 10 gives 3
    // pieces.
    const Pieces table[] = {
        {1, 0x210, 0, 1},     {50, 0x210, 20, 1},    {50, 0x200, 20, 3},
        {5000, 0x210, 0, 1},  {5000, 0x200, 0, 0},   {5000, 0x200, 700, 0},
    };
    for (const Pieces& c : table) {
        SCOPED_TRACE(::testing::Message() << c.names << " names, online flags " << c.onlineFlags << ", take "
                                          << c.defineTake);
        sim = simctl::Config{};
        sim.intVars = 5000;
        sim.onlineFlags = c.onlineFlags;
        sim.defineTake = c.defineTake;
        // Names here are 18 to 21 characters long, so 5000 of them take at least 90000 bytes and
        // cannot fit a 16000 byte buffer. That forces several define requests even where the
        // controller sets no limit of its own.
        Make(16000);
        std::vector<std::string> names;
        for (RTS_UI32 i = 0; i < c.names; ++i) {
            names.push_back("Application.GVL.i" + std::to_string(i));
            // Gives neighbouring variables different values, so a value stored under the wrong
            // index is noticed. The largest, 4999 * 7 + 1 = 34994, still fits 16 bits.
            t->Services().SetValue(names.back(), Of16((uint16_t)(i * 7 + 1)));
        }
        PLCCOM_VARLIST h = Define(names);
        ASSERT_NE(h, nullptr);
        const std::vector<RTS_UI32> ids = t->PieceIds(h);
        if (c.pieces != 0)
            EXPECT_EQ(c.pieces, ids.size());
        else
            EXPECT_GT(ids.size(), 1u);
        // The controller must hold exactly as many lists as the handler has pieces; a surplus
        // would be a list that the delete below could not reach.
        EXPECT_EQ(ids.size(), t->Services().Lists());
        for (size_t k = 1; k < ids.size(); ++k)
            EXPECT_NE(ids[k - 1], ids[k]);
        RTS_UI8** values = nullptr;
        RTS_UI32 n = 0;
        ASSERT_EQ(0, t->ReadVarList(h, &values, &n));
        // The caller sees one list with continuous indices, however many pieces lie behind it.
        ASSERT_EQ(c.names, n);
        for (RTS_UI32 i = 0; i < n; ++i)
            ASSERT_EQ(Of16((uint16_t)(i * 7 + 1)), ValueOf(values[i], 2)) << i;
        EXPECT_EQ(0, t->DeleteVarList(h, 0));
        EXPECT_EQ(0u, t->Services().Lists());
    }
}

TEST_P(V3Lists, AVariableTooLargeForTheChannelIsRefusedAndAlwaysReadsInvalid)
{
    sim.maxCommBuffer = 8000; // aBig (12000 bytes) is answered with 15
    Make();
    PLCCOM_VARLIST h = Define({P + "iVar", P + "aBig", P + "diVar"});
    ASSERT_NE(h, nullptr);
    RTS_UI32 sizes[3] = {};
    ASSERT_EQ(0, t->GetVarSizes(h, sizes, 3, 0));
    // The size entry carries a marker instead of a byte count, so callers must test for it before
    // using the number as a length.
    EXPECT_EQ(PLCCOM3_VAR_REFUSED_SIZE, sizes[1]);
    EXPECT_TRUE(LogContains("sizeof(Variable) > ChannelBufferSize, Result=15"));
    // Two rounds, because the refusal has to last: a later read must not turn the variable valid,
    // nor shift the value of diVar behind it out of index 2.
    for (int round = 0; round < 2; ++round) {
        RTS_UI8** values = nullptr;
        RTS_UI32 n = 0;
        ASSERT_EQ(0, t->ReadVarList(h, &values, &n));
        EXPECT_TRUE(ValidOf(values[0]));
        EXPECT_FALSE(ValidOf(values[1]));
        EXPECT_TRUE(ValidOf(values[2]));
        EXPECT_EQ(Sim(P + "diVar"), ValueOf(values[2], 4));
    }
}

// Unlike code 15, which costs one variable, code 16 costs the whole definition. The valid iVar
// does not save it, and the controller must not be left with a partial list.
TEST_P(V3Lists, AVariableRefusedWithAnotherCodeFailsTheDefinitionAndLeavesNoList)
{
    Make();
    RTS_I32 r = 0;
    EXPECT_EQ(nullptr, Define({P + "iVar", P + "noSuchVar"}, 0, 0, &r));
    EXPECT_EQ(-1, r);
    EXPECT_TRUE(LogContains("DefineVarListBase[TAG_IECVARACC_VAR_ERROR] failed: Result=16"));
    EXPECT_EQ(0u, t->Services().Lists());
    // An empty list of names is an error too, not an empty list.
    EXPECT_EQ(nullptr, Define({}, 0, 0, &r));
    EXPECT_EQ(-1, r);
}

TEST_P(V3Lists, ChangedOnlyReadsReportTheChangedVariablesAfterAFirstFullRead)
{
    Make();
    const std::vector<std::string> names = {P + "iVar", P + "diVar", P + "rVar", P + "bVar"};
    // The third argument of Define turns on data change tracking; without it GetChangedValues
    // refuses the list, as the end of this test shows.
    PLCCOM_VARLIST h = Define(names, 1);
    ASSERT_NE(h, nullptr);
    RTS_UI8** values = nullptr;
    RTS_UI32 total = 0, *changed = nullptr, nChanged = 0;
    // the first read after the definition reads every value
    ASSERT_EQ(0, t->SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 1));
    ASSERT_EQ(0, t->GetChangedValues(h, nullptr, &values, &total, &changed, &nChanged));
    EXPECT_EQ(4u, nChanged);
    // nothing changed, then two values
    ASSERT_EQ(0, t->SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 1));
    ASSERT_EQ(0, t->GetChangedValues(h, nullptr, &values, &total, &changed, &nChanged));
    EXPECT_EQ(0u, nChanged);
    ASSERT_TRUE(t->Services().SetValue(P + "diVar", Bytes(4, 0x11)));
    ASSERT_TRUE(t->Services().SetValue(P + "bVar", Bytes{0}));
    ASSERT_EQ(0, t->SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 1));
    ASSERT_EQ(0, t->GetChangedValues(h, nullptr, &values, &total, &changed, &nChanged));
    ASSERT_EQ(2u, nChanged);
    // The changed array holds list positions in ascending order, while values covers the whole
    // list. The new diVar is therefore found at values[1], not at values[0].
    EXPECT_EQ(1u, changed[0]);
    EXPECT_EQ(3u, changed[1]);
    EXPECT_EQ(Bytes(4, 0x11), ValueOf(values[1], 4));
    // a list without data change has no changed indices
    PLCCOM_VARLIST plain = Define({P + "iVar"});
    EXPECT_EQ(-1, t->GetChangedValues(plain, nullptr, &values, &total, &changed, &nChanged));
}

// The marks travel both ways: the caller sets WRITTEN, SendVarList adds REREAD to the variables it
// fetched again, and GetChangedValues reports those and clears the marks for the next cycle.
TEST_P(V3Lists, TheSelectivePassRereadsWrittenVariablesAndMarksThem)
{
    Make();
    const std::vector<std::string> names = {P + "iVar", P + "diVar", P + "rVar", P + "bVar"};
    PLCCOM_VARLIST h = Define(names, 1);
    ASSERT_NE(h, nullptr);
    // Uses up the first full read, which would report all four variables and hide the effect of
    // the marks.
    ASSERT_EQ(0, t->SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 1));
    // the handler wrote diVar and bVar through; the controller's values differ from what it holds
    RTS_I32 marks[4] = {0, PLCCOM3_MARK_WRITTEN, 0, PLCCOM3_MARK_WRITTEN};
    ASSERT_TRUE(t->Services().SetValue(P + "diVar", Bytes(4, 0x22)));
    ASSERT_EQ(0, t->SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 1, marks));
    EXPECT_EQ(PLCCOM3_MARK_WRITTEN | PLCCOM3_MARK_REREAD, marks[1]);
    EXPECT_EQ(PLCCOM3_MARK_WRITTEN | PLCCOM3_MARK_REREAD, marks[3]);
    EXPECT_EQ(0, marks[0]);
    // the selective request named exactly the two marked ids
    auto reads = Sent(3);
    bool sawSelective = false;
    for (const auto& r : reads) {
        // The pointer refers into reads, which has to stay alive during the loop. A request
        // without a flags tag is skipped rather than counted as a mismatch.
        const SentTag* f = FirstTag(r, 19);
        if (f != nullptr && (U32Of(f->data, Big()) & PLCCOM3_VL_SELECTIVE) != 0) {
            sawSelective = true;
            EXPECT_EQ(2, CountTags(r, 31));
        }
    }
    EXPECT_TRUE(sawSelective);
    RTS_UI8** values = nullptr;
    RTS_UI32 total = 0, *changed = nullptr, nChanged = 0;
    ASSERT_EQ(0, t->GetChangedValues(h, marks, &values, &total, &changed, &nChanged));
    // Only diVar got a new value in the controller. bVar is reported as well because it was marked
    // and read again, not because its value differs.
    ASSERT_EQ(2u, nChanged);
    EXPECT_EQ(1u, changed[0]);
    EXPECT_EQ(3u, changed[1]);
    EXPECT_EQ(Bytes(4, 0x22), ValueOf(values[1], 4));
    for (RTS_I32 m : marks)
        EXPECT_EQ(0, m);
}

TEST_P(V3Lists, ValuesLargerThanAReplyOrTheBufferTravelInPieces)
{
    // Both limits are 4096 bytes, so aBig with 12000 bytes needs at least three parts by itself.
    // Tag overhead and the two neighbours push the number of requests above 3.
    sim.maxReply = 4096;
    Make(4096);
    PLCCOM_VARLIST h = Define({P + "iVar", P + "aBig", P + "diVar"});
    ASSERT_NE(h, nullptr);
    RTS_UI8** values = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(0, t->ReadVarList(h, &values, &n));
    EXPECT_TRUE(ValidOf(values[1]));
    EXPECT_EQ(Sim(P + "aBig"), ValueOf(values[1], 12000));
    // The variable after the split one must still be found at its own place, so reassembly may not
    // lose count of the position.
    EXPECT_EQ(Sim(P + "diVar"), ValueOf(values[2], 4));
    EXPECT_GT(Sent(3).size(), 3u);

    Bytes big(12000);
    // The pattern runs through all 256 byte values before it repeats, because 13 is odd. A part
    // written at a wrong offset is noticed unless the shift is a multiple of 256.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (RTS_UI8)(i * 13 + 5);
    Bytes i16 = Of16(77), di(4, 0x33);
    RTS_UI8* in[3] = {i16.data(), big.data(), di.data()};
    const size_t before = Sent(4).size();
    ASSERT_EQ(0, t->WriteVarList(h, 3, in, nullptr));
    EXPECT_GT(Sent(4).size() - before, 3u);
    EXPECT_EQ(big, Sim(P + "aBig"));
    EXPECT_EQ(di, Sim(P + "diVar"));
    EXPECT_EQ(i16, Sim(P + "iVar"));
    // and by name
    const char* byName[1] = {"Application.PLC_PRG.aBig"};
    // Makes the content differ from what the list write left behind: the first byte goes from 5 to
    // 88. Otherwise the write by name could do nothing and still pass.
    std::reverse(big.begin(), big.end());
    RTS_UI8* one[1] = {big.data()};
    ASSERT_EQ(0, t->WriteVars(byName, 1, one, nullptr));
    EXPECT_EQ(big, Sim(P + "aBig"));
}

TEST_P(V3Lists, ConsistencyCodesInvalidateOrFailAndAnUnknownListGives513)
{
    // The result code the controller gives to a read, what SendVarList makes of it, and whether
    // the held values lose their validity.
    struct Case {
        uint16_t code;
        RTS_I32 result;
        bool invalidated;
    };
    for (const Case& c : {Case{34, -528, true}, Case{2307, -529, false}, Case{16, -513, false}}) {
        SCOPED_TRACE(c.code);
        sim = simctl::Config{};
        Make();
        PLCCOM_VARLIST h = Define({P + "iVar", P + "diVar"}, 1);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(0, t->SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 1));
        // Set after one good read, so there are valid values that the failure can either
        // invalidate or leave alone.
        sim.faults.readResult = c.code;
        EXPECT_EQ(c.result, t->SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 1));
        const V3VarList* l = t->List(h);
        EXPECT_EQ(c.invalidated ? 0 : 1, l->ppValues[0][KIT_VALUE_VALID_OFFSET]);
        EXPECT_EQ(c.invalidated ? 1 : 0, l->bFullRead);
        sim.faults.readResult = 0;
        // after a time-out the next read is a full read again, however it was asked for
        ASSERT_EQ(0, t->SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 1));
        RTS_UI8** values = nullptr;
        RTS_UI32 total = 0, *changed = nullptr, nChanged = 0;
        ASSERT_EQ(0, t->GetChangedValues(h, nullptr, &values, &total, &changed, &nChanged));
        // Nothing changed in the controller. After code 34 the forced full read reports both
        // variables, while after the other codes the changed-only read finds none.
        EXPECT_EQ(c.invalidated ? 2u : 0u, nChanged);
    }
}

TEST_P(V3Lists, AListTheControllerForgotReadsAs513)
{
    Make();
    PLCCOM_VARLIST h = Define({P + "iVar"});
    ASSERT_NE(h, nullptr);
    // The simulator drops its lists, while the handler keeps its handle and the project identity
    // it loaded earlier.
    t->Services().Download();
    RTS_UI8** values = nullptr;
    RTS_UI32 n = 0;
    EXPECT_EQ(-513, t->ReadVarList(h, &values, &n));
    // a new definition with the old project identity is refused (20) and leaves nothing behind
    RTS_I32 r = 0;
    EXPECT_EQ(nullptr, Define({P + "iVar"}, 0, 0, &r));
    EXPECT_EQ(-1, r);
    // The 1 removes just the local list, which works even though the controller no longer knows
    // it.
    EXPECT_EQ(0, t->DeleteVarList(h, 1));
}

// With 0x200 and 0x010 both set, the three caller flags are granted and appear as bits of the
// list. The rows with just one of the two bits are refused. The last row asks for nothing special
// and gets an ordinary list even with no online flags.
TEST_P(V3Lists, ConsistentListsNeedTheControllersConsent)
{
    struct Case {
        RTS_UI32 online;
        RTS_UI32 callerFlags;
        RTS_I32 result;
        RTS_UI32 listBit;
    };
    const Case table[] = {
        {0x210, 0x2, 0, PLCCOM3_VL_CONSISTENT}, {0x210, 0x4, 0, PLCCOM3_VL_CONSISTENT_ALL},
        {0x210, 0x8, 0, PLCCOM3_VL_SYNC_WRITE}, {0x010, 0x2, -1, 0},
        {0x200, 0x4, -1, 0},                    {0x000, 0x0, 0, 0},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(::testing::Message() << "online " << c.online << " caller " << c.callerFlags);
        sim = simctl::Config{};
        sim.onlineFlags = c.online;
        Make();
        RTS_I32 r = 99;
        PLCCOM_VARLIST h = Define({P + "iVar", P + "diVar"}, 0, c.callerFlags, &r);
        EXPECT_EQ(c.result, r);
        if (c.result != 0) {
            EXPECT_EQ(nullptr, h);
            EXPECT_TRUE(LogContains("Consistent access is not supported by PLC"));
            EXPECT_EQ(0u, t->Services().Lists());
            continue;
        }
        ASSERT_NE(h, nullptr);
        const RTS_UI32 f = t->List(h)->ulFlags;
        // In the last row listBit is 0 and this holds trivially; there the next check matters, as
        // it demands that CONSISTENT_OK is absent.
        EXPECT_EQ(c.listBit, f & c.listBit);
        EXPECT_EQ(c.listBit != 0 ? PLCCOM3_VL_CONSISTENT_OK : 0u, f & PLCCOM3_VL_CONSISTENT_OK);
        // a consistent list holds the list lock for the whole read; the others per reply
        RTS_UI8** values = nullptr;
        RTS_UI32 n = 0;
        EXPECT_EQ(0, t->ReadVarList(h, &values, &n));
    }
}

TEST_P(V3Lists, WritesRefuseCountAndSizeMismatchesWithoutSending)
{
    Make();
    PLCCOM_VARLIST h = Define({P + "iVar", P + "diVar"});
    ASSERT_NE(h, nullptr);
    Bytes a(2), b(4);
    RTS_UI8* in[2] = {a.data(), b.data()};
    const size_t before = Sent(4).size();
    // The list has two variables and the call offers one; a partial write is not attempted.
    EXPECT_EQ(-527, t->WriteVarList(h, 1, in, nullptr));
    // The first size fits iVar, the second is 2 where diVar has 4. One mismatch stops the whole
    // write, including the matching part.
    RTS_UI32 wrong[2] = {2, 2};
    EXPECT_EQ(-527, t->WriteVarList(h, 2, in, wrong));
    EXPECT_EQ(before, Sent(4).size());
    RTS_UI32 right[2] = {2, 4};
    EXPECT_EQ(0, t->WriteVarList(h, 2, in, right));
    // the controller refusing a size (15) is -527 as well
    const char* names[1] = {"Application.PLC_PRG.diVar"};
    // By name the size check is left to the controller, so this request is sent and comes back
    // with code 15 for 3 bytes against 4.
    RTS_UI32 size3[1] = {3};
    RTS_UI8* one[1] = {b.data()};
    EXPECT_EQ(-527, t->WriteVars(names, 1, one, size3));
    EXPECT_TRUE(LogContains("WriteVars[TAG_IECVARACC_VAR_RESULT] failed: Result=15, symbol size did not match"));
    // Writing zero variables counts as success.
    EXPECT_EQ(0, t->WriteVars(names, 0, one, nullptr));
}

TEST_P(V3Lists, StringsAreCutToTheirVariablesInBothWrites)
{
    Make();
    PLCCOM_VARLIST h = Define({P + "sVar", P + "wsVar"});
    ASSERT_NE(h, nullptr);
    std::string longText(120, 'x');
    std::vector<RTS_UI8> wide(400, 0);
    // Gives 190 two-byte characters followed by zeros. The same bytes are expected back in both
    // byte orders, so wide strings pass through unswapped.
    for (size_t i = 0; i < 190; ++i)
        wide[2 * i] = 'w';
    RTS_UI8* in[2] = {(RTS_UI8*)longText.data(), wide.data()};
    ASSERT_EQ(0, t->WriteVarList(h, 2, in, nullptr));
    // 120 characters are cut to 80 plus a terminator, 81 bytes. The wide string is cut to 80
    // characters plus a terminator, (80 + 1) * 2 = 162 bytes.
    Bytes s(81, 0), ws(162, 0);
    std::memset(s.data(), 'x', 80);
    for (size_t i = 0; i < 80; ++i)
        ws[2 * i] = 'w';
    EXPECT_EQ(s, Sim(P + "sVar"));
    EXPECT_EQ(ws, Sim(P + "wsVar"));
    // by name the sizes come from the symbol table
    std::string shortText = "hi";
    const char* names[2] = {"Application.PLC_PRG.sVar", "Application.PLC_PRG.wsVar"};
    std::string sLong(300, 'y');
    RTS_UI8* in2[2] = {(RTS_UI8*)sLong.data(), wide.data()};
    ASSERT_EQ(0, t->WriteVars(names, 2, in2, nullptr));
    std::memset(s.data(), 'y', 80);
    EXPECT_EQ(s, Sim(P + "sVar"));
    EXPECT_EQ(ws, Sim(P + "wsVar"));
    // The buffer holds three bytes including the terminator, so copying must stop there instead of
    // reading 81. The rest of the variable has to arrive as zeros, or the 'y' characters of the
    // previous write would remain behind "hi".
    RTS_UI8* in3[1] = {(RTS_UI8*)shortText.data()};
    ASSERT_EQ(0, t->WriteVars(names, 1, in3, nullptr));
    Bytes hi(81, 0);
    hi[0] = 'h';
    hi[1] = 'i';
    EXPECT_EQ(hi, Sim(P + "sVar"));
}

TEST_P(V3Lists, TheLastWriteRequestOfASynchronisedListCarries0x800)
{
    // sVar and wsVar take 81 + 162 = 243 bytes, and five of the smaller variables bring that to
    // 260 without lrVar. With a 256 byte buffer the write must be split, which the test needs to
    // tell the last request from the others.
    Make(256);
    std::vector<std::string> names;
    for (const char* n : {"iVar", "diVar", "rVar", "lrVar", "aVar", "bVar", "sVar", "wsVar"})
        names.push_back(P + n);
    PLCCOM_VARLIST h = Define(names, 0, 0x8);
    ASSERT_NE(h, nullptr);
    RTS_UI32 sizes[8] = {};
    ASSERT_EQ(0, t->GetVarSizes(h, sizes, 8, 0));
    std::vector<Bytes> data;
    std::vector<RTS_UI8*> in;
    for (RTS_UI32 s : sizes)
        data.emplace_back(s, 0);
    for (Bytes& d : data)
        in.push_back(d.data());
    const size_t before = Sent(4).size();
    ASSERT_EQ(0, t->WriteVarList(h, 8, in.data(), nullptr));
    auto writes = Sent(4);
    ASSERT_GT(writes.size() - before, 1u);
    for (size_t k = before; k < writes.size(); ++k) {
        const SentTag* f = FirstTag(writes[k], 19);
        ASSERT_NE(f, nullptr);
        // Checks both directions: the last request carries the bit, and the ones before it do not.
        EXPECT_EQ(k + 1 == writes.size(), (U32Of(f->data, Big()) & PLCCOM3_VL_LAST_WRITE) != 0) << k;
    }
}

TEST_P(V3Lists, RemovingVariablesTakesCheckedSortedIndicesOnce)
{
    Make();
    const std::vector<std::string> names = {P + "iVar", P + "diVar", P + "rVar", P + "bVar"};
    PLCCOM_VARLIST h = Define(names);
    ASSERT_NE(h, nullptr);
    RTS_UI8** values = nullptr;
    // Index 4 is one past the end. The valid index 1 next to it must not be removed either, and
    // nothing may be sent.
    const RTS_UI32 bad[2] = {1, 4};
    const size_t before = Sent(11).size();
    EXPECT_EQ(-1, t->RemoveVarsFromVarList(h, bad, 2, &values));
    EXPECT_EQ(-1, t->RemoveVarsFromVarList(h, nullptr, 2, &values));
    EXPECT_EQ(before, Sent(11).size());
    // Unsorted and with 2 given twice. The request must name two variables, for indices 0 and 2,
    // which leaves diVar and bVar to move up to positions 0 and 1.
    const RTS_UI32 idx[3] = {2, 0, 2};
    ASSERT_EQ(0, t->RemoveVarsFromVarList(h, idx, 3, &values));
    auto removes = Sent(11);
    ASSERT_EQ(before + 1, removes.size());
    EXPECT_EQ(2, CountTags(removes.back(), 31));
    RTS_UI32 n = 0;
    ASSERT_EQ(0, t->ReadVarList(h, &values, &n));
    ASSERT_EQ(2u, n);
    EXPECT_EQ(Sim(names[1]), ValueOf(values[0], 4));
    EXPECT_EQ(Sim(names[3]), ValueOf(values[1], 1));
    // a list in pieces cannot shrink
    sim.onlineFlags = 0;
    PLCCOM_VARLIST fixed = Define({P + "iVar", P + "diVar"});
    ASSERT_NE(fixed, nullptr);
    const RTS_UI32 first[1] = {0};
    // -2 tells a list that cannot be changed from -1 for bad arguments, so a caller can react by
    // defining a new list.
    EXPECT_EQ(-2, t->RemoveVarsFromVarList(fixed, first, 1, &values));
}

TEST_P(V3Lists, DeletingOnlyTheLocalListSendsNothing)
{
    Make();
    PLCCOM_VARLIST h = Define({P + "iVar"});
    ASSERT_NE(h, nullptr);
    const size_t before = Sent(2).size();
    EXPECT_EQ(0, t->DeleteVarList(h, 1));
    EXPECT_EQ(before, Sent(2).size());
    // The simulator still holds the list, as nobody told it to drop it.
    EXPECT_EQ(1u, t->Services().Lists());
}

TEST_P(V3Lists, AddingVariablesExtendsAListTheControllerCanGrow)
{
    Make();
    PLCCOM_VARLIST h = Define({P + "iVar"});
    ASSERT_NE(h, nullptr);
    const char* more[2] = {"Application.PLC_PRG.diVar", "Application.PLC_PRG.rVar"};
    RTS_UI8** values = nullptr;
    ASSERT_EQ(0, t->AddVarsToVarList(h, more, 2, &values));
    RTS_UI32 n = 0;
    ASSERT_EQ(0, t->ReadVarList(h, &values, &n));
    ASSERT_EQ(3u, n);
    EXPECT_EQ(Sim(P + "diVar"), ValueOf(values[1], 4));
    EXPECT_EQ(Sim(P + "rVar"), ValueOf(values[2], 4));
    // the extension went by list id, not as a new list
    auto defines = Sent(1);
    EXPECT_NE(nullptr, FirstTag(defines.back(), 16));
    EXPECT_EQ(1u, t->Services().Lists());
    // a name the controller does not know rolls the extension back
    const char* unknown[1] = {"Application.PLC_PRG.nothing"};
    EXPECT_EQ(-1, t->AddVarsToVarList(h, unknown, 1, &values));
    // The three variables from before the failed call remain; the rejected name must not be
    // counted.
    EXPECT_EQ(3u, t->List(h)->ulTotal);
    // a controller that cannot grow lists
    sim.onlineFlags = 0;
    PLCCOM_VARLIST fixed = Define({P + "iVar"});
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(-2, t->AddVarsToVarList(fixed, more, 2, &values));
}

TEST_P(V3Lists, WriteVarsByNameAndByDirectAddress)
{
    Make();
    const char* names[2] = {"Application.PLC_PRG.iVar", "Application.PLC_PRG.diVar"};
    Bytes i16 = Of16(999), di(4, 0x44);
    RTS_UI8* in[2] = {i16.data(), di.data()};
    ASSERT_EQ(0, t->WriteVars(names, 2, in, nullptr));
    EXPECT_EQ(i16, Sim(P + "iVar"));
    EXPECT_EQ(di, Sim(P + "diVar"));
    // a direct address takes its size from its third character
    struct Case {
        const char* name;
        uint32_t size;
    };
    // The letter counts in either case: "%MW10" has W and gives 2, "%mx1.2" has x and gives 1. A
    // letter without a known size, as in "%MQ9", gives 0.
    for (const Case& c : {Case{"%MW10", 2}, Case{"%mx1.2", 1}, Case{"%IB3", 1}, Case{"%QD4", 4}, Case{"%ML8", 8},
                          Case{"%MQ9", 0}}) {
        SCOPED_TRACE(c.name);
        // Eight bytes cover the largest size in the table, so no case reads past the buffer.
        Bytes v(8, 0x7);
        RTS_UI8* one[1] = {v.data()};
        const char* n[1] = {c.name};
        // The result is ignored on purpose, as just the request that went out is examined.
        t->WriteVars(n, 1, one, nullptr);
        auto writes = Sent(4);
        const SentTag* text = FirstTag(writes.back(), 33);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(0, std::strcmp((const char*)text->data.data(), c.name));
        const SentTag* data = FirstTag(writes.back(), 30);
        ASSERT_NE(data, nullptr);
        // Tag 30 starts with the size as a 32-bit number in the controller's byte order, which is
        // what is compared here.
        EXPECT_EQ(c.size, U32Of(data->data, Big()));
    }
}

// Runs each test once per byte order; the lambda turns the parameter into a readable test name
// suffix.
INSTANTIATE_TEST_SUITE_P(ByteOrders, V3Lists, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Big" : "Little"; });

} // namespace
} // namespace rts::test

namespace rts::test {
namespace {

// A suite of its own on the same fixture. It needs its own instantiation below, because gtest
// binds parameters to the suite name and does not inherit them.
class V3ListAddresses : public V3Lists {};

TEST_P(V3ListAddresses, DefinitionsByAddressSendTheApplicationOnceAndEachAddress)
{
    Params byAddress;
    byAddress.Num("ClientAddressResolution", 1);
    Make(0, &byAddress);
    const V3Symbol* i = t->Record(P + "iVar");
    const V3Symbol* d = t->Record(P + "diVar");
    ASSERT_NE(i, nullptr);
    ASSERT_NE(d, nullptr);
    // the controller's answer to the addresses
    simctl::Order o;
    o.big = Big();
    // Builds the description of one accepted variable: class, size and id as three 32-bit numbers.
    // The sizes 2 and 4 passed below match iVar and diVar.
    auto var27 = [&](uint32_t cls, uint32_t size, uint32_t id) {
        Bytes b = o.Of32(cls);
        o.U32(b, size);
        o.U32(b, id);
        return simctl::OutTag::Data(27, b);
    };
    // A canned reply answers the next request in place of the simulator, and that request is then
    // found in CannedRequests. This one accepts both variables under list id 41.
    t->canned.push_back(Reply(0x89, 1,
                              {U32Tag(16, 41, Big()), U32Tag(19, 0x210, Big()), var27(7, 2, 2), var27(8, 4, 3),
                               U16Tag(20, 0, Big())},
                              Big()));
    PLCCOM_VARLIST h = Define({P + "iVar", P + "diVar"});
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(1u, t->CannedRequests().size());
    auto defines = RequestsOf(t->CannedRequests(), Big(), 1);
    ASSERT_EQ(1u, defines.size());
    const auto& tags = defines[0];
    EXPECT_EQ(0, CountTags(tags, 25));
    ASSERT_EQ(1, CountTags(tags, 56));
    const SentTag* app = FirstTag(tags, 56);
    ASSERT_EQ(20u, app->data.size());
    EXPECT_EQ(i->ulInterface, U32Of(app->data, Big()));
    ASSERT_EQ(2, CountTags(tags, 65));
    // Collects the first three 32-bit numbers of each tag 65, which are area, offset and size. It
    // relies on at least 12 bytes of data per tag.
    std::vector<uint32_t> fields;
    for (const SentTag& s : tags)
        if (s.id == 65)
            for (size_t k = 0; k < 12; k += 4)
                fields.push_back(U32Of(Bytes(s.data.begin() + k, s.data.end()), Big()));
    EXPECT_EQ((std::vector<uint32_t>{i->ulArea, i->ulOffset, 2, d->ulArea, d->ulOffset, 4}), fields);
    // Tag 24 announces the number of variables and has to agree with the number of address tags.
    EXPECT_EQ(2u, U32Of(FirstTag(tags, 24)->data, Big()));
    // a name the table does not hold is not sent, and the definition fails
    const size_t before = t->Requests().size();
    RTS_I32 r = 0;
    // iVar could be resolved, but one name missing from the symbol table stops the definition
    // before anything is sent.
    EXPECT_EQ(nullptr, Define({P + "iVar", P + "missing"}, 0, 0, &r));
    EXPECT_EQ(-1, r);
    EXPECT_EQ(before, t->Requests().size());
}

TEST_P(V3ListAddresses, RecalledAddressBlocksReplaceTheNameInLaterWrites)
{
    Params recall;
    recall.Num("RecallAddressInformation", 1);
    Make(0, &recall);
    const char* names[1] = {"Application.PLC_PRG.iVar"};
    Bytes v = Of16(5);
    RTS_UI8* in[1] = {v.data()};
    const Bytes block = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    t->canned.push_back(Reply(0x84 | 0x80, 4, {}, Big())); // another service's reply: refused
    EXPECT_EQ(-1, t->WriteVars(names, 1, in, nullptr));
    t->canned.push_back(
        Reply(0x89, 4, {simctl::OutTag::Data(38, block), U16Tag(32, 0, Big()), U16Tag(20, 0, Big())}, Big()));
    ASSERT_EQ(0, t->WriteVars(names, 1, in, nullptr));
    // The refused attempt was recorded too, so the newest request is the one to examine. It is
    // copied out because the vector returned by RequestsOf ends with this statement.
    auto first = RequestsOf(t->CannedRequests(), Big(), 4).back();
    EXPECT_EQ(PLCCOM3_VL_RECALL, U32Of(FirstTag(first, 19)->data, Big()) & PLCCOM3_VL_RECALL);
    // The project identity goes along with the request for address blocks. The name is still sent,
    // since the refused reply taught the handler no block.
    ASSERT_NE(nullptr, FirstTag(first, 58));
    EXPECT_EQ(t->ProjectIdentity(), U32Of(FirstTag(first, 58)->data, Big()));
    EXPECT_NE(nullptr, FirstTag(first, 33));
    EXPECT_EQ(nullptr, FirstTag(first, 38));
    // the block is kept in the symbol record and sent in place of the name
    t->canned.push_back(Reply(0x89, 4, {U16Tag(32, 0, Big()), U16Tag(20, 0, Big())}, Big()));
    ASSERT_EQ(0, t->WriteVars(names, 1, in, nullptr));
    auto second = RequestsOf(t->CannedRequests(), Big(), 4).back();
    EXPECT_EQ(nullptr, FirstTag(second, 33));
    ASSERT_NE(nullptr, FirstTag(second, 38));
    // Compares the six bytes of the block itself; data that may follow them in the tag is not
    // looked at.
    EXPECT_EQ(block, Bytes(FirstTag(second, 38)->data.begin(), FirstTag(second, 38)->data.begin() + 6));
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, V3ListAddresses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Big" : "Little"; });

} // namespace
} // namespace rts::test
