// Variable lists against the simulated controller's list faults and its
// address services, in both byte orders: a reboot, definitions by address,
// recalled address blocks, per-variable read results, qualities and time
// stamps, ids behind the position, short values, writes refused with their
// codes, and hostile define answers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "V3VarListKit.h"

namespace rts::test {
namespace {

const std::string P = "Application.PLC_PRG.";

// The parameter is the controller's byte order, true for big-endian. The transport works on the
// fixture's sim itself, so faults set there after Make take effect on the next request.
class V3ListSim : public ::testing::TestWithParam<bool> {
protected:
    bool Big() const { return GetParam(); }
    // Opens a new controller and loads its symbols. An earlier transport is replaced, so handles
    // from it must not be used any more. Parameters passed in stand in for dev and are not added
    // to it.
    ListPeek& Make(Params* pDev = nullptr)
    {
        sim.bigEndian = Big();
        t = std::make_unique<ListPeek>(sim, cfg.get(), (pDev != nullptr ? pDev : &dev)->get());
        EXPECT_EQ(0, t->Open());
        EXPECT_EQ(0, t->LoadSymbols());
        return *t;
    }
    // ptrs points into the caller's strings. When names is a temporary, as in Define({...}), those
    // pointers are dead after the statement, so ptrs must not be used again later.
    PLCCOM_VARLIST Define(const std::vector<std::string>& names, RTS_I32 dataChange = 0, RTS_I32* pResult = nullptr)
    {
        ptrs.clear();
        for (const std::string& n : names)
            ptrs.push_back(n.c_str());
        RTS_I32 r = 99;
        PLCCOM_VARLIST h = t->DefineVarList(ptrs.data(), (RTS_UI32)ptrs.size(), dataChange, 0, &r);
        if (pResult != nullptr)
            *pResult = r;
        return h;
    }
    RTS_I32 Read(PLCCOM_VARLIST h, RTS_I32 changedOnly = 0)
    {
        return t->SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, changedOnly);
    }
    // A name the controller does not know gives empty Bytes, which cannot equal a value that was
    // really read.
    Bytes Sim(const std::string& name) { return t->Services().GetValue(name).value_or(Bytes{}); }
    // Needed for values whose bytes differ, such as 2024. Fillers such as Bytes(4, 0x66) read the
    // same in both orders and need no conversion.
    Bytes Of16(uint16_t v) const
    {
        simctl::Order o;
        o.big = Big();
        return o.Of16(v);
    }
    // t works on sim, so sim is declared first. Members are destroyed in reverse order, which ends
    // the transport while its configuration still exists.
    simctl::Config sim;
    LoggingConfig cfg;
    Params dev;
    std::unique_ptr<ListPeek> t;
    std::vector<const char*> ptrs;
};

TEST_P(V3ListSim, AfterARebootReadsGive513AndTheListIsDefinedAgain)
{
    Make();
    const std::vector<std::string> names = {P + "iVar", P + "diVar"};
    PLCCOM_VARLIST h = Define(names);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(0, Read(h));
    t->Services().Reboot();
    // The handle is still valid on the client, but the controller has lost the list. -513 tells
    // the caller to define it again, as the test does below.
    EXPECT_EQ(-513, Read(h));
    EXPECT_EQ(-1, t->DeleteVarList(h, 0)); // the controller no longer knows it; freed all the same
    PLCCOM_VARLIST again = Define(names);
    ASSERT_NE(again, nullptr);
    RTS_UI8** values = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(0, t->ReadVarList(again, &values, &n));
    EXPECT_EQ(Sim(names[1]), ValueOf(values[1], 4));
}

TEST_P(V3ListSim, ADefinitionByAddressReadsTheSameValuesAsOneByName)
{
    Params byAddress;
    byAddress.Num("ClientAddressResolution", 1);
    Make(&byAddress);
    const std::vector<std::string> names = {P + "iVar", P + "diVar", P + "sVar", P + "aVar"};
    PLCCOM_VARLIST h = Define(names);
    ASSERT_NE(h, nullptr);
    RTS_UI8** values = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(0, t->ReadVarList(h, &values, &n));
    RTS_UI32 sizes[4] = {};
    ASSERT_EQ(0, t->GetVarSizes(h, sizes, 4, 0));
    for (RTS_UI32 i = 0; i < n; ++i)
        EXPECT_EQ(Sim(names[i]), ValueOf(values[i], sizes[i])) << names[i];
    // a write through the list reaches the variables defined by address
    Bytes i16 = Of16(2024), di(4, 9), s(81, 0), a(6, 3);
    RTS_UI8* in[4] = {i16.data(), di.data(), s.data(), a.data()};
    ASSERT_EQ(0, t->WriteVarList(h, 4, in, nullptr));
    EXPECT_EQ(i16, Sim(names[0]));
    EXPECT_EQ(a, Sim(names[3]));
    RTS_I32 r = 0;
    // One name that can't be resolved fails the whole definition, although iVar alone would have
    // been found. No list with a gap is handed out.
    EXPECT_EQ(nullptr, Define({P + "iVar", P + "notInTheTable"}, 0, &r));
    EXPECT_EQ(-1, r);
}

TEST_P(V3ListSim, RecalledAddressBlocksAreKeptAndSentInLaterWrites)
{
    Params recall;
    recall.Num("RecallAddressInformation", 1);
    Make(&recall);
    const char* names[2] = {"Application.PLC_PRG.iVar", "Application.PLC_PRG.diVar"};
    Bytes i16 = Of16(11), di(4, 0x12);
    RTS_UI8* in[2] = {i16.data(), di.data()};
    ASSERT_EQ(0, t->WriteVars(names, 2, in, nullptr));
    ASSERT_NE(nullptr, t->Record(names[0])->pAddress);
    ASSERT_NE(nullptr, t->Record(names[1])->pAddress);
    // Assigning a new vector can replace the buffer, so the pointers in the array are set again
    // before the second write.
    i16 = Of16(12);
    di.assign(4, 0x13);
    in[0] = i16.data();
    in[1] = di.data();
    ASSERT_EQ(0, t->WriteVars(names, 2, in, nullptr));
    EXPECT_EQ(i16, Sim(P + "iVar"));
    EXPECT_EQ(di, Sim(P + "diVar"));
    // Only the write service, number 4, is kept. The first write carries tag 33 once per variable
    // and brings back the address blocks. The second sends them in tag 38, also twice, and no
    // longer asks with tag 33.
    auto writes = RequestsOf(t->Requests(), Big(), 4);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(2, CountTags(writes[writes.size() - 2], 33));
    EXPECT_EQ(0, CountTags(writes.back(), 33));
    EXPECT_EQ(2, CountTags(writes.back(), 38));
}

TEST_P(V3ListSim, ReadFaultsOfTheControllerGiveTheirResults)
{
    struct Case {
        const char* what;
        void (*set)(simctl::Faults&);
        bool changedOnly;
        RTS_I32 result;
        int diValid; // -1: not looked at
    };
    const Case table[] = {
        {"tag 32 with 16", [](simctl::Faults& f) { f.readVarResult = 16; }, false, -513, 0},
        {"tag 32 with 1", [](simctl::Faults& f) { f.readVarResult = 1; }, false, -1, 0},
        {"tag 32 with another code", [](simctl::Faults& f) { f.readVarResult = 5; }, false, 0, 0},
        {"a quality", [](simctl::Faults& f) { f.readQuality = 3; }, false, -1, 0},
        {"an id behind the position", [](simctl::Faults& f) { f.changedBehind = true; }, true, -513, -1},
        {"values without bytes", [](simctl::Faults& f) { f.shortValue = true; }, false, -1, 0},
        {"more without progress", [](simctl::Faults& f) { f.readNoProgress = true; }, false, -1, -1},
        {"one value fewer than asked", [](simctl::Faults& f) { f.lieCount = true; }, false, -1, -1},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        // Clears the faults of the previous case, so that opening, defining and the first read run
        // undisturbed. Make then sets the byte order again, which this line also resets.
        sim = simctl::Config{};
        Make();
        PLCCOM_VARLIST h = Define({P + "iVar", P + "diVar", P + "rVar"}, 1);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(0, Read(h, 1));
        // Both variables change after the first read, so a changed-only read has something to
        // report for each, and rVar behind the faulty one has a new value to prove that it was
        // read.
        ASSERT_TRUE(t->Services().SetValue(P + "diVar", Bytes(4, 0x66)));
        ASSERT_TRUE(t->Services().SetValue(P + "rVar", Bytes(4, 0x67)));
        sim.faults.variable = P + "diVar";
        c.set(sim.faults);
        EXPECT_EQ(c.result, Read(h, c.changedOnly ? 1 : 0));
        // Index 1 is diVar, the variable the fault is aimed at. Cases with -1 fix only the result
        // of the read and leave its flag open.
        if (c.diValid >= 0) {
            EXPECT_EQ(c.diValid, t->List(h)->ppValues[1][KIT_VALUE_VALID_OFFSET]);
        }
        if (c.result == 0) {
            EXPECT_TRUE(ValidOf(t->List(h)->ppValues[2])); // the read went on past the refused value
            EXPECT_EQ(Sim(P + "rVar"), ValueOf(t->List(h)->ppValues[2], 4));
        }
    }
}

TEST_P(V3ListSim, ATimeStampOfTheControllerReachesTheValueRecords)
{
    // Can be set before Make, which changes only the byte order in sim.
    sim.faults.readTimeStamp = 0x12345678;
    Make();
    PLCCOM_VARLIST h = Define({P + "iVar", P + "diVar"});
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(0, Read(h));
    for (int i = 0; i < 2; ++i) {
        RTS_UI32 ts = 0;
        std::memcpy(&ts, t->List(h)->ppValues[i] + KIT_VALUE_TIME_OFFSET, 4);
        EXPECT_EQ(0x12345678u, ts);
    }
}

TEST_P(V3ListSim, WritesRefusedByTheControllerGiveTheirResults)
{
    struct Case {
        uint16_t writeResult, writeVarResult;
        RTS_I32 list, names;
    };
    for (const Case& c : {Case{34, 0, -528, -1}, Case{2307, 0, -529, -1}, Case{0, 15, -527, -527}, Case{0, 7, -1, -1}}) {
        SCOPED_TRACE(::testing::Message() << c.writeResult << "/" << c.writeVarResult);
        sim = simctl::Config{};
        Make();
        PLCCOM_VARLIST h = Define({P + "iVar", P + "diVar"});
        ASSERT_NE(h, nullptr);
        // Kept to show that neither refused write got through: both send 0x77 in all four bytes,
        // and diVar must still hold its old value after the two calls.
        const Bytes before = Sim(P + "diVar");
        sim.faults.writeResult = c.writeResult;
        sim.faults.writeVarResult = c.writeVarResult;
        Bytes i16 = Of16(3), di(4, 0x77);
        RTS_UI8* in[2] = {i16.data(), di.data()};
        EXPECT_EQ(c.list, t->WriteVarList(h, 2, in, nullptr));
        const char* names[2] = {"Application.PLC_PRG.iVar", "Application.PLC_PRG.diVar"};
        EXPECT_EQ(c.names, t->WriteVars(names, 2, in, nullptr));
        EXPECT_EQ(before, Sim(P + "diVar"));
    }
}

TEST_P(V3ListSim, HostileDefineAnswersEndOrAreBounded)
{
    struct Case {
        const char* what;
        void (*set)(simctl::Faults&);
        RTS_I32 result;
    };
    const Case table[] = {
        {"a size that wraps", [](simctl::Faults& f) { f.defineSize = 0xFFFFFFF9u; }, 0},
        {"more without progress", [](simctl::Faults& f) { f.defineNoProgress = true; }, -1},
        {"one tag too many", [](simctl::Faults& f) { f.defineExtraTags = true; }, 0},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        sim = simctl::Config{};
        Make();
        // The fault comes after Make, so only the definition meets it, and it is aimed at the
        // second of the two variables.
        sim.faults.variable = P + "diVar";
        c.set(sim.faults);
        RTS_I32 r = 99;
        PLCCOM_VARLIST h = Define({P + "iVar", P + "diVar"}, 0, &r);
        EXPECT_EQ(c.result, r);
        if (r != 0) {
            // A definition that fails halfway must also be removed on the controller, otherwise
            // each retry would leave another list behind.
            EXPECT_EQ(0u, t->Services().Lists());
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(2u, t->List(h)->ulTotal);
        // With the faults gone, the read shows that the accepted list still works and that iVar,
        // which the fault did not name, has its value in the right place.
        sim.faults = simctl::Faults{};
        RTS_UI8** values = nullptr;
        RTS_UI32 n = 0;
        EXPECT_EQ(0, t->ReadVarList(h, &values, &n));
        EXPECT_EQ(Sim(P + "iVar"), ValueOf(values[0], 2));
    }
}

// Every test of the suite runs once per byte order, and the suffix Little or Big in its name tells
// which one failed.
INSTANTIATE_TEST_SUITE_P(ByteOrders, V3ListSim, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Big" : "Little"; });

} // namespace
} // namespace rts::test
