// The simulation transport on a small symbol file: loading, values through
// lists and by name, the text and size rules of a write, list upkeep with
// hostile index arrays, the simulated status and the local file services.
#include "plccom/CPLCComSim3/CPLCComSim3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/SysTimeRtc/SysTimeRtcItf.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "support/DeviceDescBuilder.h"
#include "support/SymbolFileBuilder.h"
#include "support/SysFileTestSupport.h"
#include "support/XmlParserUp.h"

namespace {

using rts::test::SymbolFileBuilder;

// Sizes count the terminator: STRING(80) takes 81 bytes, STRING(9) takes 10, and WSTRING(10) takes
// 22, eleven two-byte units. The variables are added out of name order (d32 comes last), and the
// expected values in the tests below depend on these names and sizes.
SymbolFileBuilder SmallProject()
{
    SymbolFileBuilder b;
    b.Type("T_INT", "INT", 2, 2).Type("T_BOOL", "BOOL", 1).Type("T_S80", "STRING(80)", 81);
    b.Type("T_S9", "STRING(9)", 10).Type("T_W10", "WSTRING(10)", 22).Type("T_DINT", "DINT", 4, 4);
    for (const char* n : {"Prg.a", "Prg.b", "Prg.c", "Prg.d", "Prg.e"})
        b.Var(n, "T_INT");
    b.Var("Prg.x", "T_BOOL").Var("Prg.s", "T_S80").Var("Prg.s9", "T_S9").Var("Prg.w", "T_W10");
    b.Var("Prg.d32", "T_DINT");
    return b;
}

// Gives each test a fresh transport with the small project loaded and every value zero. The
// transport is driven through its public calls; Write goes by name, while Read goes through a
// short-lived list, so a value written one way is checked the other way.
class Sim3 : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(kit_.Up());
        ASSERT_TRUE(SmallProject().WriteTo(dir_ / "App.xml"));
        sim_ = Make(dir_ / "App.xml", nullptr);
        ASSERT_EQ(PLCCOM_OK, sim_->LoadSymbols());
    }
    void TearDown() override
    {
        // The transport goes before the parser it loaded its symbols with. googletest runs
        // TearDown even after a fatal failure in SetUp, when sim_ may still be null; deleting null
        // does nothing.
        delete sim_;
        kit_.Down();
    }

    // The configuration is a local that is freed before the return, so later calls such as
    // LoadSymbols and GetProjectName work from what the constructor kept for itself. The device
    // description may be null, and the caller must delete the result.
    static CPLCComSim3* Make(const std::string& project, const DeviceDesc* pDevice)
    {
        PlcConfig c;
        PlcConfigInit(&c);
        c.pszProjectName = PlcStrDup(project.c_str());
        auto* p = new CPLCComSim3(&c, pDevice, nullptr);
        PlcConfigFree(&c);
        return p;
    }

    // Writes one value by name from a buffer of exactly the given size; the result of WriteVars.
    RTS_I32 Write(const char* name, const void* value, RTS_UI32 size)
    {
        std::vector<RTS_UI8> exact(static_cast<const RTS_UI8*>(value), static_cast<const RTS_UI8*>(value) + size);
        RTS_UI8* values[] = {exact.data()};
        const char* names[] = {name};
        RTS_UI32 sizes[] = {size};
        return sim_->WriteVars(names, 1, values, sizes);
    }

    // The value bytes of one symbol as a list read gives them.
    std::vector<RTS_UI8> Read(const char* name, RTS_UI32 bytes)
    {
        // A start value unlike the expected codes, so a result that was never written can't pass
        // for success.
        RTS_I32 result = -99;
        PLCCOM_VARLIST l = sim_->DefineVarList(&name, 1, 0, 0, &result);
        // The ASSERT macros return without a value and so don't compile in a function that returns
        // one; hence an EXPECT followed by an explicit return.
        EXPECT_NE(nullptr, l);
        if (l == nullptr)
            return {};
        RTS_UI8** values = nullptr;
        RTS_UI32 count = 0;
        EXPECT_EQ(PLCCOM_OK, sim_->ReadVarList(l, &values, &count));
        // An entry is a four-byte time stamp, one valid byte and then the value, which therefore
        // starts at offset 5. The bytes are copied out before the list is deleted, and the count
        // asked for must not exceed the symbol's size.
        std::vector<RTS_UI8> out(values[0] + 5, values[0] + 5 + bytes);
        sim_->DeleteVarList(l);
        return out;
    }

    RTS_I16 ReadInt(RTS_UI8** values, RTS_UI32 i)
    {
        // Copied with memcpy because a value at offset 5 need not be aligned for a 16-bit read.
        RTS_I16 v;
        std::memcpy(&v, values[i] + 5, 2);
        return v;
    }

    rts::test::XmlParserUp kit_;
    rts::test::TempDir dir_;
    CPLCComSim3* sim_ = nullptr;
};

// The same file name lies in two places with different variables, so the name of the first symbol
// tells which copy was loaded.
TEST_F(Sim3, TheSymbolFolderIsLookedInFirst)
{
    rts::test::TempDir folder;
    SymbolFileBuilder inFolder;
    inFolder.Type("T_INT", "INT", 2).Var("FromFolder", "T_INT");
    ASSERT_TRUE(inFolder.WriteTo(folder / "App.xml"));
    ASSERT_TRUE(SymbolFileBuilder().WriteTo(folder / "Empty.xml")); // a file, but no variable
    // A usable file of the same name beside the project. If the transport fell back to it after
    // finding the folder's copy empty, the load would give PLCCOM_OK instead of PLCCOM_NO_SYMBOLS.
    std::string emptyHere = dir_ / "Empty.xml";
    {
        SymbolFileBuilder b;
        b.Type("T_INT", "INT", 2).Var("Here", "T_INT");
        ASSERT_TRUE(b.WriteTo(emptyHere));
    }
    rts::test::DeviceDescBuilder dev;
    dev.Str("SymbolFilePath", folder.Path().c_str());
    // The project path, whether the device description names the folder, the expected load result,
    // and the first symbol's name. A null name means that no symbol table may be there after the
    // load.
    struct Case {
        std::string project;
        bool withFolder;
        RTS_I32 load;
        const char* first;
    } cases[] = {
        {dir_ / "App.xml", true, PLCCOM_OK, "FromFolder"},
        {dir_ / "App.xml", false, PLCCOM_OK, "Prg.a"},
        {dir_ / "Missing.xml", true, PLCCOM_FAILED, nullptr},
        {dir_ / "Missing.xml", false, PLCCOM_FAILED, nullptr},
        {"", false, PLCCOM_FAILED, nullptr},
        // A folder copy that parses to nothing is the parser's answer, not a fallback.
        {emptyHere, true, PLCCOM_NO_SYMBOLS, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project + (c.withFolder ? " with folder" : ""));
        CPLCComSim3* s = Make(c.project, c.withFolder ? dev.get() : nullptr);
        EXPECT_EQ(c.load, s->LoadSymbols());
        PlcSymbolDesc* syms = nullptr;
        RTS_UI32 n = 0;
        if (c.first != nullptr) {
            ASSERT_EQ(PLCCOM_OK, s->GetSymbols(&syms, &n));
            EXPECT_STREQ(c.first, syms[0].pszName);
            EXPECT_EQ(PLCCOM_OK, s->LoadSymbols()) << "loaded already";
        } else {
            EXPECT_EQ(PLCCOM_NO_SYMBOLS, s->GetSymbols(&syms, &n));
        }
        // The count pointer is required whether or not symbols are loaded, so this check runs for
        // every row.
        EXPECT_EQ(PLCCOM_FAILED, s->GetSymbols(&syms, nullptr));
        delete s;
    }
}

TEST_F(Sim3, ValuesRoundTripThroughListsWithOneTimeStamp)
{
    // The spelling "prg.A" differs from the file's "Prg.a" on purpose: names are found without
    // regard to case. The three types have sizes 2, 4 and 1, so an entry mixed up with its
    // neighbour would show in the value or in the size check.
    const char* names[] = {"prg.A", "Prg.d32", "Prg.x"};
    RTS_I32 result = -99;
    PLCCOM_VARLIST l = sim_->DefineVarList(names, 3, 0, 0, &result);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(PLCCOM_OK, result);
    RTS_I16 a = -1234;
    RTS_I32 d = 0x12345678;
    RTS_UI8 x = 1;
    RTS_UI8* values[] = {reinterpret_cast<RTS_UI8*>(&a), reinterpret_cast<RTS_UI8*>(&d), &x};
    RTS_UI32 sizes[] = {2, 4, 1};
    EXPECT_EQ(PLCCOM_OK, sim_->WriteVarList(l, 3, values, sizes));

    // The clock is read on both sides of the list read, so the entries' stamp must lie between the
    // two. The comparisons include equality because the clock may not advance in between. Entries
    // 0 and 2 must carry the same stamp, since one read stamps the whole list once.
    RTS_UI32 before = SysTimeRtcGet(nullptr);
    RTS_UI8** got = nullptr;
    RTS_UI32 count = 0;
    ASSERT_EQ(PLCCOM_OK, sim_->ReadVarList(l, &got, &count));
    RTS_UI32 after = SysTimeRtcGet(nullptr);
    ASSERT_EQ(3u, count);
    EXPECT_EQ(a, ReadInt(got, 0));
    RTS_I32 d2;
    std::memcpy(&d2, got[1] + 5, 4);
    EXPECT_EQ(d, d2);
    EXPECT_EQ(1, got[2][5]);
    RTS_UI32 stamp0, stamp2;
    std::memcpy(&stamp0, got[0], 4);
    std::memcpy(&stamp2, got[2], 4);
    EXPECT_LE(before, stamp0);
    EXPECT_GE(after, stamp0);
    EXPECT_EQ(stamp0, stamp2);
    for (RTS_UI32 i = 0; i < 3; ++i)
        EXPECT_EQ(1, got[i][4]) << "valid byte of entry " << i;

    // GetValues hands out the very array the last read gave, not a new one. The count is zeroed
    // first to show that the call fills it in.
    RTS_UI8** again = nullptr;
    count = 0;
    EXPECT_EQ(PLCCOM_OK, sim_->GetValues(l, &again, &count));
    EXPECT_EQ(got, again);
    EXPECT_EQ(3u, count);
    RTS_I32 done = 0;
    EXPECT_EQ(PLCCOM_OK, sim_->SendVarList(l, nullptr, nullptr, &done));
    EXPECT_EQ(1, done);
    EXPECT_EQ(PLCCOM_OK, sim_->DeleteVarList(l));
    EXPECT_EQ(PLCCOM_FAILED, sim_->DeleteVarList(nullptr));
    EXPECT_EQ(PLCCOM_FAILED, sim_->ReadVarList(nullptr, &got, &count));

    // A new load starts with every value zero.
    EXPECT_EQ(PLCCOM_OK, sim_->DeleteSymbols());
    EXPECT_EQ(PLCCOM_OK, sim_->LoadSymbols());
    EXPECT_EQ((std::vector<RTS_UI8>{0, 0}), Read("Prg.a", 2));
}

// Each write lands on a text symbol first filled with 'X', so the bytes a write
// touched show; the caller's buffer is exactly the given size, so a read past it
// is caught by the sanitizer build.
TEST_F(Sim3, WritesTakeNoMoreThanGivenNorMoreThanTheSymbolHolds)
{
    // "written" is how many leading bytes of the value must arrive. The result compares the given
    // size with the symbol's size, not with the bytes stored: "abc", terminator and "qq" are 6
    // bytes for an 81-byte symbol, so 4 are stored and a mismatch is reported, while the 22-byte
    // wide value matches its symbol and gives PLCCOM_OK although just 6 bytes are stored.
    struct Case {
        const char* what;
        const char* symbol;
        RTS_UI32 symbolSize;
        std::vector<RTS_UI8> value;
        RTS_I32 result;
        RTS_UI32 written;
    } cases[] = {
        {"three characters and the terminator", "Prg.s", 81, {'a', 'b', 'c', 0, 'q', 'q'}, PLCCOM_SIZE_MISMATCH, 4},
        {"a text longer than the symbol is cut without a terminator",
         "Prg.s9",
         10,
         {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', 0},
         PLCCOM_SIZE_MISMATCH,
         10},
        {"an unterminated text is measured within the given size",
         "Prg.s",
         81,
         {'a', 'b', 'c'},
         PLCCOM_SIZE_MISMATCH,
         3},
        {"a wide text and its terminator",
         "Prg.w",
         22,
         {'h', 0, 'i', 0, 0, 0, 'q', 0, 'q', 0, 'q', 0, 'q', 0, 'q', 0, 'q', 0, 'q', 0, 'q', 0},
         PLCCOM_OK,
         6},
        {"a wide text without room for its terminator", "Prg.w", 22, {'h', 0, 'i', 0}, PLCCOM_SIZE_MISMATCH, 4},
        {"a short value of a number", "Prg.d32", 4, {7}, PLCCOM_SIZE_MISMATCH, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The filler has no zero in it and is exactly the symbol's size, so it is stored whole,
        // even in a text symbol where a terminator would end the copy early.
        std::vector<RTS_UI8> fill(c.symbolSize, 'X');
        ASSERT_EQ(PLCCOM_OK, Write(c.symbol, fill.data(), c.symbolSize));
        EXPECT_EQ(c.result, Write(c.symbol, c.value.data(), (RTS_UI32)c.value.size()));
        // The expected symbol is the stored part of the value followed by the untouched filler. In
        // the first row that is 4 bytes of the value and then 77 times 'X'.
        std::vector<RTS_UI8> want(c.value.begin(), c.value.begin() + c.written);
        want.resize(c.symbolSize, 'X');
        EXPECT_EQ(want, Read(c.symbol, c.symbolSize));
    }
}

TEST_F(Sim3, CountAndSizeMismatchesAreReportedAndTheCommonPartWritten)
{
    const char* names[] = {"Prg.a", "Prg.b"};
    RTS_I32 result = 0;
    PLCCOM_VARLIST l = sim_->DefineVarList(names, 2, 0, 0, &result);
    ASSERT_NE(nullptr, l);
    RTS_I16 v1 = 11, v2 = 22;
    RTS_UI8* values[] = {reinterpret_cast<RTS_UI8*>(&v1), reinterpret_cast<RTS_UI8*>(&v2)};
    RTS_UI32 sizes[] = {2, 2};
    // The error code doesn't mean that nothing happened: the one value supplied is stored in the
    // first entry, and the second keeps the zero it had from the load.
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, sim_->WriteVarList(l, 1, values, sizes)) << "one value for two entries";
    RTS_UI8** got = nullptr;
    RTS_UI32 count = 0;
    ASSERT_EQ(PLCCOM_OK, sim_->ReadVarList(l, &got, &count));
    EXPECT_EQ(11, ReadInt(got, 0));
    EXPECT_EQ(0, ReadInt(got, 1));

    // The second size claims 4 bytes, but v2 and its symbol have 2. The symbol's size limits the
    // copy, so 22 arrives and nothing beyond v2 is needed. Without a size array, as in the later
    // call, there is nothing to compare and the write succeeds.
    RTS_UI32 wrong[] = {2, 4};
    EXPECT_EQ(PLCCOM_SIZE_MISMATCH, sim_->WriteVarList(l, 2, values, wrong));
    ASSERT_EQ(PLCCOM_OK, sim_->ReadVarList(l, &got, &count));
    EXPECT_EQ(22, ReadInt(got, 1)) << "written all the same";
    EXPECT_EQ(PLCCOM_OK, sim_->WriteVarList(l, 2, values, nullptr));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, sim_->WriteVarList(nullptr, 2, values, sizes));
    sim_->DeleteVarList(l);
}

TEST_F(Sim3, LookupFindsEveryNameAndNothingPastTheEnds)
{
    // The symbols sorted: Prg.a ... Prg.x; names before the first and after the last must not be read past.
    struct Case {
        // "A", "Prg." and the empty name sort before the first symbol, "Prg.zz" and "zzzz" after
        // the last, so a search is driven off both ends of the table.
        const char* name;
        bool found;
    } cases[] = {
        {"Prg.a", true}, {"PRG.X", true},   {"prg.w", true}, {"Prg.d32", true}, {"A", false},
        {"Prg.", false}, {"Prg.zz", false}, {"zzzz", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RTS_I32 result = 0;
        const char* name = c.name;
        PLCCOM_VARLIST l = sim_->DefineVarList(&name, 1, 0, 0, &result);
        EXPECT_EQ(c.found, l != nullptr);
        // A failed definition is a bad argument, never silent success.
        EXPECT_EQ(c.found ? PLCCOM_OK : PLCCOM_INVALID_PARAMETER, result);
        sim_->DeleteVarList(l);
        RTS_I16 v = 5;
        // The two bytes fit an INT but not Prg.x, Prg.w or Prg.d32, where the write reports a size
        // mismatch. Only PLCCOM_FAILED stands for an unknown name, so just that code is compared
        // with "found".
        EXPECT_EQ(!c.found, Write(c.name, &v, 2) == PLCCOM_FAILED); // a size mismatch is not "not found"
    }
    // One unknown name refuses the whole definition; no shorter list is made of the good ones.
    // "Prg.misspelt" sorts between Prg.e and Prg.s, so this miss falls inside the table.
    const char* someBad[] = {"Prg.a", "Prg.misspelt", "Prg.b"};
    RTS_I32 result = 0;
    EXPECT_EQ(nullptr, sim_->DefineVarList(someBad, 3, 0, 0, &result));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, result);
}

TEST_F(Sim3, ListsGrowAndShrinkWithUnsortedAndHostileIndices)
{
    const char* names[] = {"Prg.a", "Prg.b", "Prg.c", "Prg.d", "Prg.e"};
    // Each symbol holds its own position as its value, so the values read from the list later tell
    // which symbols are still in it.
    for (RTS_I16 i = 0; i < 5; ++i)
        ASSERT_EQ(PLCCOM_OK, Write(names[i], &i, 2));
    RTS_I32 result = 0;
    PLCCOM_VARLIST l = sim_->DefineVarList(names, 3, 0, 0, &result);
    ASSERT_NE(nullptr, l);
    RTS_UI8** values = nullptr;
    // The first name is valid and the second is not. Had the failed call kept Prg.d, the list read
    // below would show 3 twice.
    const char* bad[] = {"Prg.d", "Prg.nothere"};
    EXPECT_EQ(PLCCOM_FAILED, sim_->AddVarsToVarList(l, bad, 2, &values));
    EXPECT_EQ(PLCCOM_FAILED, sim_->AddVarsToVarList(l, names, 0, &values));
    EXPECT_EQ(PLCCOM_OK, sim_->AddVarsToVarList(l, names + 3, 2, &values));

    auto entries = [&] {
        RTS_UI8** got = nullptr;
        RTS_UI32 count = 0;
        EXPECT_EQ(PLCCOM_OK, sim_->ReadVarList(l, &got, &count));
        std::vector<RTS_I16> out;
        for (RTS_UI32 i = 0; i < count; ++i)
            out.push_back(ReadInt(got, i));
        return out;
    };
    ASSERT_EQ((std::vector<RTS_I16>{0, 1, 2, 3, 4}), entries());

    // The rows run in order on one list, each starting from what the row before left. Indices mean
    // positions before the call, and a repeated one counts once: {1, 1} on the values 0, 2, 4
    // removes only the 2, where removing twice in turn would take the 4 as well. The last row
    // empties the list, which can still be read and gives no entries.
    struct Case {
        std::vector<RTS_UI32> indices;
        RTS_I32 result;
        std::vector<RTS_I16> left;
    } cases[] = {
        {{5}, PLCCOM_FAILED, {0, 1, 2, 3, 4}},              // one past the end
        {{1, 0xFFFFFFFFu}, PLCCOM_FAILED, {0, 1, 2, 3, 4}}, // the whole call is refused
        {{3, 1}, PLCCOM_OK, {0, 2, 4}},                     // out of order
        {{1, 1}, PLCCOM_OK, {0, 4}},                        // twice the same
        {{0, 1, 2}, PLCCOM_FAILED, {0, 4}},                 // more than the list holds
        {{1, 0}, PLCCOM_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.indices));
        EXPECT_EQ(c.result, sim_->RemoveVarsFromVarList(l, c.indices.data(), (RTS_UI32)c.indices.size(), &values));
        EXPECT_EQ(c.left, entries());
    }
    EXPECT_EQ(PLCCOM_FAILED, sim_->RemoveVarsFromVarList(l, nullptr, 1, &values));
    EXPECT_EQ(PLCCOM_OK, sim_->DeleteVarList(l));
}

TEST_F(Sim3, StatusProjectNameAndAddresses)
{
    RTS_I32 status = -1;
    EXPECT_EQ(PLCCOM_OK, sim_->GetPlcStatus(&status));
    EXPECT_EQ(0, status);
    // The status is plain simulated state: 0 at the start, 1 after a reset, and after SetPlcStatus
    // the number given, here 5.
    EXPECT_EQ(PLCCOM_OK, sim_->ResetPlc(0));
    sim_->GetPlcStatus(&status);
    EXPECT_EQ(1, status);
    EXPECT_EQ(PLCCOM_OK, sim_->SetPlcStatus(5));
    sim_->GetPlcStatus(&status);
    EXPECT_EQ(5, status);

    char buf[8];
    // The filler shows where the copy ends. With a size of 4, three characters of the path and a
    // terminator fill buf[0] to buf[3], and buf[4] must still be 'Z'.
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(PLCCOM_OK, sim_->GetProjectName(buf, 4));
    EXPECT_STREQ(std::string(dir_ / "App.xml").substr(0, 3).c_str(), buf);
    EXPECT_EQ('Z', buf[4]);
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, sim_->GetProjectName(nullptr, 4));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, sim_->GetProjectName(buf, 0));

    PlcSymbolDesc* syms = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(PLCCOM_OK, sim_->GetSymbols(&syms, &n));
    // Index n - 1 is the last valid one and n the first refused, which pins the bound exactly.
    EXPECT_EQ(PLCCOM_OK, sim_->GetSymbolAddress(n - 1, buf, sizeof(buf)));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, sim_->GetSymbolAddress(n, buf, sizeof(buf)));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, sim_->GetSymbolAddress(0, nullptr, sizeof(buf)));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, sim_->GetSymbolAddress(0, buf, 0));
    EXPECT_EQ(PLCCOM_OK, sim_->Open());
    EXPECT_EQ(PLCCOM_OK, sim_->Login());
    EXPECT_EQ(PLCCOMSTATUS_OK, sim_->GetPlcComStatus());
}

// Nothing answers the raw exchange, so the base's legacy services report a
// failed exchange; the device information is the base's record.
TEST_F(Sim3, ServicesOfTheBaseSeeNoController)
{
    RTS_UI8 req[] = {0x10};
    EXPECT_EQ(PLCCOM_NOT_SUPPORTED, sim_->SendService(req, 1, nullptr, nullptr));
    RTS_I32 lr = 99;
    char buf[16] = "";
    PrjInfo* prj = nullptr;
    PlcDeviceInfo* dev = nullptr;
    // A service answers in two places, its return value and the result it writes through the
    // pointer, and the two can differ: the retain services return PLCCOM_NOT_SUPPORTED but write
    // PLCCOM_FAILED. The lambdas capture by reference, so prj, dev and lr are set when the loop
    // makes the calls, not when the table is built.
    struct Case {
        const char* slot;
        std::function<RTS_I32()> call;
        RTS_I32 ret;
        RTS_I32 result; // 99: not written
    } cases[] = {
        {"GetPrjInfo", [&] { return sim_->GetPrjInfo(&prj); }, PLCCOM_FAILED, 99},
        {"CheckTarget", [&] { return sim_->CheckTarget(1, 2, 0, &lr); }, PLCCOM_FAILED, PLCCOM_FAILED},
        {"RetainSave", [&] { return sim_->RetainSave(buf, sizeof(buf), nullptr, &lr); }, PLCCOM_NOT_SUPPORTED,
         PLCCOM_FAILED},
        {"RetainRestore", [&] { return sim_->RetainRestore(buf, sizeof(buf), nullptr, &lr); }, PLCCOM_NOT_SUPPORTED,
         PLCCOM_FAILED},
        {"GetDeviceInfo", [&] { return sim_->GetDeviceInfo(&dev); }, PLCCOM_OK, 99},
    };
    for (const Case& c : cases) {
        // Set again for each row; otherwise a result left by the row before could hide that a
        // service wrote none.
        lr = 99;
        EXPECT_EQ(c.ret, c.call()) << c.slot;
        EXPECT_EQ(c.result, lr) << c.slot;
    }
    EXPECT_EQ(nullptr, prj);
    EXPECT_NE(nullptr, dev);
}

TEST_F(Sim3, FileServicesActOnLocalFilesByTheNamesGiven)
{
    // The steps build on each other: a is copied to b, b to c, c is deleted, and b is renamed to
    // c. In both transfer calls the first name is the source and the second the target.
    const std::string a = dir_ / "a.bin", b = dir_ / "b.bin", c = dir_ / "c.bin";
    dir_.Write("a.bin", "payload");
    RTS_I32 result = -99;
    EXPECT_EQ(PLCCOM_OK, sim_->UploadFile(a.c_str(), b.c_str(), &result));
    EXPECT_EQ(PLCCOM_OK, result);
    EXPECT_EQ("payload", dir_.Read("b.bin"));
    EXPECT_EQ(PLCCOM_OK, sim_->DownloadFile(b.c_str(), c.c_str(), &result));
    EXPECT_EQ(PLCCOM_OK, result);
    EXPECT_EQ("payload", dir_.Read("c.bin"));
    EXPECT_EQ(PLCCOM_OK, sim_->FileDelete(c.c_str(), &result));
    EXPECT_EQ(PLCCOM_OK, result);
    EXPECT_FALSE(dir_.Exists("c.bin"));
    EXPECT_EQ(PLCCOM_OK, sim_->FileRename(b.c_str(), c.c_str(), &result));
    EXPECT_EQ(PLCCOM_OK, result);
    EXPECT_TRUE(dir_.Exists("c.bin"));
    EXPECT_FALSE(dir_.Exists("b.bin"));

    const std::string missing = dir_ / "missing.bin";
    // The return value says that the service ran, and the outcome is in the result. A missing
    // source, or a null name for the delete, therefore still returns PLCCOM_OK with PLCCOM_FAILED
    // in the result.
    EXPECT_EQ(PLCCOM_OK, sim_->UploadFile(missing.c_str(), b.c_str(), &result));
    EXPECT_EQ(PLCCOM_FAILED, result);
    EXPECT_EQ(PLCCOM_OK, sim_->DownloadFile(missing.c_str(), b.c_str(), &result));
    EXPECT_EQ(PLCCOM_FAILED, result);
    EXPECT_EQ(PLCCOM_OK, sim_->FileRename(missing.c_str(), b.c_str(), &result));
    EXPECT_EQ(PLCCOM_FAILED, result);
    EXPECT_EQ(PLCCOM_OK, sim_->FileDelete(missing.c_str(), &result));
    EXPECT_EQ(PLCCOM_FAILED, result);
    EXPECT_EQ(PLCCOM_OK, sim_->FileDelete(nullptr, &result));
    EXPECT_EQ(PLCCOM_FAILED, result);

    EXPECT_EQ(PLCCOM_OK, sim_->RenameDirectory(a.c_str(), b.c_str(), &result));
    EXPECT_EQ(PLCCOM_NOT_SUPPORTED, result);
    // A non-null start value that is never followed as a list; it lets the last check prove that
    // ReadDirectory itself sets the pointer to null when it lists nothing.
    StringPairList* list = reinterpret_cast<StringPairList*>(&result);
    EXPECT_EQ(PLCCOM_OK, sim_->ReadDirectory(&list, dir_.Path().c_str(), &result));
    EXPECT_EQ(PLCCOM_NOT_SUPPORTED, result);
    EXPECT_EQ(nullptr, list);
}

} // namespace
