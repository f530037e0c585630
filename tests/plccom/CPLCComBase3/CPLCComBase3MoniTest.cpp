// Symbols and variable lists through the monitoring services against the
// simulated controller's group 27, in both byte orders: reads and writes by
// area and offset, split requests, the statuses, access rights, size checks,
// the byte swaps (with the caller's buffer left alone), hostile value
// streams, and the data-identity check of the symbol file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SimAppServices.h"
#include "V3VarListKit.h"
#include "os/SysFile/SysFileItf.h"
#include "runtime/CM/CMUtils.h"
#include "support/LogCapture.h"
#include "support/SymbolFileBuilder.h"
#include "support/SysFileTestSupport.h"
#include "support/XmlParserUp.h"

namespace rts::test {
namespace {

// Runs a monitoring transport against a simulated controller that lives in the same process, so a
// test can set switches and memory on one side and check results on the other. Make builds the
// transport, opens it, creates a session, registers the application "App" and, unless told not to,
// writes a symbol file with a matching identity and loads it. Tests then define a list by name,
// read or write through its handle, and compare with raw bytes taken by At or placed by Put. The
// fixture's tests run once per byte order; two plain tests at the end feed the swap and stream
// functions directly, without any transport.
constexpr uint32_t kArea = 4;

using MoniPeek = ListPeek;

// The parameter is the controller's byte order, true for big endian. Make, Ord and the expected
// bytes take it from GetParam, so a test body holds no order of its own.
class Moni : public ::testing::TestWithParam<bool> {
protected:
    // Prepares parameters, identity and symbol descriptions but no transport. Tests call Make
    // themselves, because many of them change the parameters, the project name or the files first.
    void SetUp() override
    {
        ASSERT_TRUE(kit_.Up());
        dev.Str("Address", "0001.2345").Str("AddressType", "address");
        dev.Str("SymbolFilePath", dir.Path().c_str()).Str("ApplicationName", "App");
        // This one identity goes both to the simulated application and into the symbol file. Tests
        // of a mismatch change one of the two sides.
        guid = {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        file.Type("T_BOOL", "BOOL", 1).Type("T_INT", "INT", 2, 2).Type("T_DINT", "DINT", 4, 4);
        file.Var("App.PLC_PRG.i", "T_INT", 0).Var("App.PLC_PRG.d", "T_DINT", 4).Var("App.PLC_PRG.b", "T_BOOL", 8);
        file.Var("App.PLC_PRG.ro", "T_INT", 10, "Read");
        // Gives 40 adjacent DINTs, n100 at offset 100 up to n139 at 100 + 4 * 39 = 256, enough to
        // overflow a small transfer buffer.
        for (int k = 0; k < 40; ++k)
            file.Var("App.PLC_PRG.n" + std::to_string(100 + k), "T_DINT", 100 + 4 * unsigned(k));
        // Offset 0x10010 does not fit in 16 bits, which forces the other address form in reads and
        // writes.
        file.Var("App.PLC_PRG.far", "T_DINT", 0x10010);
    }
    // The transport has to go before the kit is taken down, so it is reset here and not left to
    // the member destructors, which run after TearDown.
    void TearDown() override
    {
        t.reset();
        kit_.Down();
    }
    // Copies the 16 raw bytes into the runtime's structure and lets the runtime format them, so
    // the text in the symbol file has the form the runtime itself produces.
    std::string GuidText(const simctl::Guid& g) const
    {
        RTS_GUID r;
        std::memcpy(&r, g.data(), 16);
        char buf[64];
        CMUtlGUIDToString(&r, buf, sizeof(buf));
        return buf;
    }
    // A transport with a session and the symbols loaded from the cached file.
    MoniPeek& Make(RTS_UI32 buffer = 0, bool load = true, Params* pDev = nullptr)
    {
        // Must be set before the transport is constructed from sim on the next line.
        sim.bigEndian = GetParam();
        // A second call in one test replaces the earlier transport. The new one is built before
        // the old one is destroyed, and references from an earlier Make are invalid afterwards.
        t = std::make_unique<MoniPeek>(sim, cfg.get(), (pDev != nullptr ? pDev : &dev)->get());
        if (buffer != 0)
            t->SetBuffer(buffer);
        EXPECT_EQ(0, t->Open());
        EXPECT_EQ(0, t->CreateSession("client", nullptr, nullptr, 0));
        simctl::Application app;
        app.name = "App";
        app.data = guid;
        t->Services().Apps().Add(app);
        if (load) {
            // The file is written with the same identity as the registered application, as a
            // differing one makes the load fail with -513.
            EXPECT_TRUE(file.DataGuid(GuidText(guid)).WriteTo(dir / "App.xml"));
            EXPECT_EQ(0, t->MONILoadSymbols());
        }
        return *t;
    }
    simctl::Monitoring& Sim() { return t->Services().Moni(); }
    // Builds bytes in the controller's order, independently of the swap code under test. For
    // example 1234 is 0x04D2, so D2 04 in little endian and 04 D2 in big endian.
    simctl::Order Ord() const
    {
        simctl::Order o;
        o.big = GetParam();
        return o;
    }
    // Writes straight into the simulated memory without a request. There is no range check, so
    // offset plus length must stay inside the area.
    void Put(uint32_t offset, const Bytes& b) { std::copy(b.begin(), b.end(), Sim().Area(kArea).begin() + offset); }
    Bytes At(uint32_t offset, size_t n) { return Bytes(Sim().Area(kArea).begin() + offset, Sim().Area(kArea).begin() + offset + n); }
    // The pointers in ptrs refer to the strings in names, so they are good only while the caller's
    // vector lives, which covers the call below.
    PLCCOM_VARLIST Define(const std::vector<std::string>& names, RTS_UI32 flags = 0, RTS_I32* pResult = nullptr)
    {
        ptrs.clear();
        for (const std::string& n : names)
            ptrs.push_back(n.c_str());
        // 99 is a start value that no test expects, so a result that was not written shows up as a
        // failure.
        RTS_I32 r = 99;
        PLCCOM_VARLIST h = t->MONIDefineVarList(ptrs.data(), (RTS_UI32)ptrs.size(), 0, flags, &r);
        if (pResult != nullptr)
            *pResult = r;
        return h;
    }
    RTS_I32 Read(PLCCOM_VARLIST h) { return t->MONISendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr); }
    // Returns the whole record, not the data: the valid flag and the value sit at the KIT_ offsets
    // inside it. An index past the list gives null.
    const RTS_UI8* Value(PLCCOM_VARLIST h, RTS_UI32 i)
    {
        RTS_UI8** values = nullptr;
        RTS_UI32 n = 0;
        EXPECT_EQ(0, t->MONIGetValues(h, &values, &n));
        return i < n ? values[i] : nullptr;
    }
    // The data offset need not suit the alignment of T, hence the copy by memcpy. The index must
    // be inside the list, since a null record is not caught here.
    template <typename T> T ValueOf(PLCCOM_VARLIST h, RTS_UI32 i)
    {
        T v{};
        std::memcpy(&v, Value(h, i) + KIT_VALUE_DATA_OFFSET, sizeof(T));
        return v;
    }

    XmlParserUp kit_;
    TempDir dir;
    simctl::Guid guid{};
    SymbolFileBuilder file;
    simctl::Config sim;
    LoggingConfig cfg{"monitest", 2000, 1};
    Params dev;
    // Declared after sim, cfg and dev, which it is built from, so even without the reset in
    // TearDown it would be destroyed before them.
    std::unique_ptr<MoniPeek> t;
    std::vector<const char*> ptrs;
};

const std::string P = "App.PLC_PRG.";

TEST_P(Moni, ReadsAndWritesByAreaAndOffsetInTheHostsOrder)
{
    Make();
    const simctl::Order o = Ord();
    Put(0, o.Of16(1234));
    Put(4, o.Of32(123456789));
    Put(8, {1});
    Put(0x10010, o.Of32(0xA1B2C3D4u));
    // The order of the names fixes the value indexes: 0 is i, 1 is d, 2 is b and 3 is far.
    PLCCOM_VARLIST h = Define({P + "i", P + "d", P + "b", P + "far"});
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, Read(h));
    EXPECT_EQ(1234, ValueOf<RTS_I16>(h, 0));
    EXPECT_EQ(123456789, ValueOf<RTS_I32>(h, 1));
    EXPECT_EQ(1, ValueOf<RTS_UI8>(h, 2));
    EXPECT_EQ(0xA1B2C3D4u, ValueOf<RTS_UI32>(h, 3)) << "an offset above 0xFFFF takes the long descriptor";
    for (RTS_UI32 i = 0; i < 4; ++i)
        EXPECT_EQ(1, Value(h, i)[KIT_VALUE_VALID_OFFSET]) << i;

    // The new values differ from those read above, so bytes left over from the Put calls cannot
    // satisfy the checks.
    RTS_I16 iv = -2;
    RTS_I32 dv = 0x01020304;
    RTS_UI8 bv = 0;
    RTS_UI32 fv = 0x55667788u;
    RTS_UI8* values[] = {(RTS_UI8*)&iv, (RTS_UI8*)&dv, &bv, (RTS_UI8*)&fv};
    RTS_UI32 sizes[] = {2, 4, 1, 4};
    ASSERT_EQ(0, t->MONIWriteVarList(h, 4, values, sizes));
    // -2 as 16 bits is 0xFFFE, so the two bytes differ and a missing swap would be seen.
    EXPECT_EQ(o.Of16(uint16_t(-2)), At(0, 2));
    EXPECT_EQ(o.Of32(0x01020304u), At(4, 4));
    EXPECT_EQ(Bytes{0}, At(8, 1));
    EXPECT_EQ(o.Of32(0x55667788u), At(0x10010, 4));
    EXPECT_EQ(-2, iv) << "the caller's buffer keeps the host's order";
    EXPECT_EQ(0x01020304, dv);

    // by name, without a list
    const char* names[] = {"app.plc_prg.D"};
    RTS_I32 dn = 77;
    RTS_UI8* one[] = {(RTS_UI8*)&dn};
    // The name differs in case from "App.PLC_PRG.d" in the symbol file and must still be found.
    // Null sizes are accepted, which leaves the length to the symbol.
    ASSERT_EQ(0, t->MONIWriteVars(names, 1, one, nullptr));
    EXPECT_EQ(o.Of32(77), At(4, 4));
    EXPECT_EQ(0, t->MONIDeleteVarList(h));
    EXPECT_EQ(-517, t->MONIDeleteVarList(h)) << "a deleted list is no longer known";
}

TEST_P(Moni, ASecondNameMissingGives16AndNoList)
{
    Make();
    RTS_I32 r = 0;
    // The unknown name stands between two good ones, so the valid first entry must not lead to a
    // partial list.
    EXPECT_EQ(nullptr, Define({P + "i", P + "nope", P + "d"}, 0, &r));
    EXPECT_EQ(16, r);
}

TEST_P(Moni, AReadOnlySymbolIsRefusedForWriting)
{
    Make();
    RTS_I32 r = 0;
    // Flag 1 moves the access check to the definition. The same symbol without the flag gives a
    // list that can be read, and the refusal then comes with the write.
    EXPECT_EQ(nullptr, Define({P + "ro"}, 1, &r)) << "defined for writing";
    EXPECT_EQ(-525, r);
    PLCCOM_VARLIST h = Define({P + "i", P + "ro"});
    ASSERT_NE(nullptr, h);
    RTS_I16 v[2] = {1, 2};
    RTS_UI8* values[] = {(RTS_UI8*)&v[0], (RTS_UI8*)&v[1]};
    // The list also holds the writable i. One read-only member refuses the whole write, and i is
    // not written either, as the request count below shows.
    EXPECT_EQ(-525, t->MONIWriteVarList(h, 2, values, nullptr));
    const char* names[] = {"App.PLC_PRG.ro"};
    EXPECT_EQ(-525, t->MONIWriteVars(names, 1, values, nullptr));
    EXPECT_EQ(0u, Sim().Switches().writeRequests) << "nothing was sent";
}

TEST_P(Moni, ASizeOrCountMismatchSendsNothing)
{
    Make();
    PLCCOM_VARLIST h = Define({P + "b", P + "d"});
    ASSERT_NE(nullptr, h);
    RTS_I32 v = 5;
    RTS_UI8* values[] = {(RTS_UI8*)&v, (RTS_UI8*)&v};
    // One size is wrong in each array: 4 for the one-byte BOOL here, 2 for the four-byte DINT in
    // the next, while the other entry is right. So both positions must be checked.
    RTS_UI32 wrongBool[] = {4, 4};
    RTS_UI32 wrongDint[] = {1, 2};
    EXPECT_EQ(-527, t->MONIWriteVarList(h, 2, values, wrongBool));
    EXPECT_EQ(-527, t->MONIWriteVarList(h, 2, values, wrongDint));
    // Sizes are null here, so the count alone, 1 against 2, can cause the refusal.
    EXPECT_EQ(-527, t->MONIWriteVarList(h, 1, values, nullptr)) << "a count other than the list's";
    EXPECT_EQ(0u, Sim().Switches().writeRequests);
}

TEST_P(Moni, ALongListIsSplitOverRequestsAndStatus8Continues)
{
    std::vector<std::string> names;
    for (int k = 0; k < 40; ++k)
        names.push_back(P + "n" + std::to_string(100 + k));
    // With 0 the split comes from the 256-byte buffer alone; with 7 the controller also stops
    // after that many values and the client has to ask for the rest.
    for (RTS_UI32 limit : {0u, 7u}) {
        Make(256);
        Sim().Switches().maxValues = limit;
        for (uint32_t k = 0; k < 40; ++k)
            Put(100 + 4 * k, Ord().Of32(1000 + k));
        PLCCOM_VARLIST h = Define(names);
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(0, Read(h)) << limit;
        // For limit 7, 40 / 7 is 5 in integer division, so at least 6 requests are needed. Without
        // a limit it is enough that there was more than one.
        EXPECT_GT(Sim().Switches().readRequests, limit != 0 ? 40u / limit : 1u) << limit;
        // Values count up with their index, so a continuation that starts at the wrong place, or
        // repeats an entry, gives a wrong number here.
        for (RTS_UI32 k = 0; k < 40; ++k)
            EXPECT_EQ(RTS_I32(1000 + k), ValueOf<RTS_I32>(h, k)) << k;

        // writes split the same way, every value in place once
        std::vector<RTS_I32> v(40);
        std::vector<RTS_UI8*> values;
        for (RTS_UI32 k = 0; k < 40; ++k) {
            v[k] = RTS_I32(5000 + k);
            values.push_back((RTS_UI8*)&v[k]);
        }
        ASSERT_EQ(0, t->MONIWriteVarList(h, 40, values.data(), nullptr));
        EXPECT_GT(Sim().Switches().writeRequests, 1u);
        for (uint32_t k = 0; k < 40; ++k)
            EXPECT_EQ(Ord().Of32(5000 + k), At(100 + 4 * k, 4)) << k;
        // 5000 is 0x1388, so a swap done in the caller's buffer would change it.
        EXPECT_EQ(RTS_I32(5000), v[0]);
    }
}

TEST_P(Moni, StatusesGiveTheirCodes)
{
    struct Case {
        uint32_t status;
        RTS_I32 result;
    };
    // Status 3 stands for a code without a translation of its own, which ends as the general -1.
    const Case cases[] = {{7, -528}, {8, -402}, {11, -544}, {3, -1}};
    Make();
    PLCCOM_VARLIST h = Define({P + "i"});
    ASSERT_NE(nullptr, h);
    RTS_I16 v = 3;
    RTS_UI8* values[] = {(RTS_UI8*)&v};
    for (const Case& c : cases) {
        // The switch stays set for both the read and the write that follow, so both directions
        // must translate the status alike.
        Sim().Switches().status = c.status;
        EXPECT_EQ(c.result, Read(h)) << c.status;
        // After a failed read the record still exists, but its valid flag is 0. Callers must look
        // at the flag before using the data.
        EXPECT_EQ(0, Value(h, 0)[KIT_VALUE_VALID_OFFSET]);
        EXPECT_EQ(c.result, t->MONIWriteVarList(h, 1, values, nullptr)) << c.status;
    }
}

TEST_P(Moni, ADataIdentityMismatchDeletesTheCachedFile)
{
    Make(0, false);
    simctl::Guid other = guid;
    // Turns 0x44 into 0xBB. One differing byte is enough for the identities not to match.
    other[3] ^= 0xFF;
    ASSERT_TRUE(file.DataGuid(GuidText(other)).WriteTo(dir / "App.xml"));
    EXPECT_EQ(-513, t->MONILoadSymbols());
    RTS_RESULT r = ERR_OK;
    // The size call serves as a test of existence: its result is an error once the file has been
    // deleted.
    SysFileGetSize((dir / "App.xml").c_str(), &r);
    EXPECT_NE(ERR_OK, r) << "the cached file is gone";
    PlcSymbolDesc* d = nullptr;
    RTS_UI32 n = 0;
    // The comma operator runs the call first and then yields n, so the count is compared after it
    // has been filled in. A refused file leaves no symbols behind.
    EXPECT_EQ(0u, (t->MONIGetSymbols(&d, &n), n));
}

TEST_P(Moni, AnApplicationNameThatLeavesTheFolderIsRefused)
{
    // Both separators count, also when the name does not climb out of the folder, as in "a/b".
    for (const char* name : {"../App", "a/b", "a\\b"}) {
        Params named;
        named.Str("Address", "0001.2345").Str("AddressType", "address");
        named.Str("SymbolFilePath", dir.Path().c_str()).Str("ApplicationName", name);
        // Loading is left out of Make because the load itself is what must be refused.
        Make(0, false, &named);
        EXPECT_EQ(-517, t->MONILoadSymbols()) << name;
    }
}

TEST_P(Moni, TheSymbolFileIsUploadedOnceAndTheCachedCopyIsUsedAfter)
{
    Make(0, false);
    t->Services().PublishSymbolFile("App", guid);
    ASSERT_EQ(0, t->MONILoadSymbols());
    // Counts the uploads from the controller, which tells a transfer apart from a load of the
    // cached copy.
    EXPECT_EQ(1u, t->Stats().fileReads);
    RTS_RESULT r = ERR_OK;
    EXPECT_NE(0u, SysFileGetSize((dir / "App.xml").c_str(), &r)) << "cached beside the other symbol files";

    // the model's variables, read and written by address through the published layout
    PLCCOM_VARLIST h = Define({"App.PLC_PRG.iVar", "App.PLC_PRG.diVar"});
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, Read(h));
    EXPECT_EQ(1234, ValueOf<RTS_I16>(h, 0));
    EXPECT_EQ(123456789, ValueOf<RTS_I32>(h, 1));
    char address[32];
    EXPECT_EQ(0, t->MONIGetSymbolAddress(0, address, sizeof(address)));
    // An index beyond the loaded symbols gives an error code instead of an address.
    EXPECT_EQ(-517, t->MONIGetSymbolAddress(100000, address, sizeof(address)));

    // a new connection finds the cached file, whose identity still matches: no upload
    Make(0, false);
    // Published again so that an upload would succeed. Without it a needless upload attempt could
    // not be told from a missing file on the controller.
    t->Services().PublishSymbolFile("App", guid);
    ASSERT_EQ(0, t->MONILoadSymbols());
    EXPECT_EQ(0u, t->Stats().fileReads);
}

TEST_P(Moni, TheSecondControllerPathIsTriedWhenTheFirstIsMissing)
{
    Make(0, false);
    // This first controller serves only to produce a valid file text. The next Make discards it,
    // and the text is then placed under the other path.
    const std::string text = t->Services().PublishSymbolFile("App", guid);
    Make(0, false); // a controller that holds the file only below "$PlcLogic$"

    t->Services().Files().AddFile("$PlcLogic$/App/App.xml", Bytes(text.begin(), text.end()));
    ASSERT_EQ(0, t->MONILoadSymbols());
    // A lower bound, so the test does not settle whether the failed first path counts as a read
    // too.
    EXPECT_GE(t->Stats().fileReads, 1u);
    PlcSymbolDesc* d = nullptr;
    RTS_UI32 n = 0;
    EXPECT_EQ(0, t->MONIGetSymbols(&d, &n));
    EXPECT_GT(n, 0u);
}

TEST_P(Moni, NoFileAnywhereGives503)
{
    // The folder is still empty here and nothing is published, so neither the cache nor the
    // controller can supply the file.
    Make(0, false);
    EXPECT_EQ(-503, t->MONILoadSymbols()) << "the controller has no symbol file";
    Params bare; // no "ApplicationName": nothing to upload
    bare.Str("Address", "0001.2345").Str("AddressType", "address").Str("SymbolFilePath", dir.Path().c_str());
    Make(0, false, &bare);
    EXPECT_EQ(-503, t->MONILoadSymbols());
    EXPECT_EQ(0u, t->Stats().fileReads);
}

TEST_P(Moni, TheSymbolFileIsFoundByTheCandidateRules)
{
    struct Case {
        const char* what;
        bool appName;                  // "ApplicationName" set
        bool folder;                   // "SymbolFilePath" set
        std::string project;           // the configured project name ("" none)
        std::vector<std::string> good; // files below dir holding the symbols
        std::vector<std::string> empty; // files below dir of size 0
        std::string used;              // the file loaded, below dir ("" : -503)
    };
    const std::string whole = "whole/Proj.project";
    // In the first case "x/y\Proj.v2.project" loses its folders at either separator and everything
    // from the first dot, which leaves "Proj". With an application name but no project the
    // candidate is "App.xml". Without an application name the folder candidate wins over the
    // project path itself, and a file of size 0 is passed over.
    const Case cases[] = {
        {"application name: folder and the project's file-name part", true, true, "x/y\\Proj.v2.project",
         {"Proj", "App.xml"}, {}, "Proj"},
        {"application name, no project: folder, name and .xml", true, true, "", {"App.xml", "Proj"}, {}, "App.xml"},
        {"no application name: the folder candidate first", false, true, "@" + whole, {"Proj", whole}, {}, "Proj"},
        {"no application name: then the project name itself", false, true, "@" + whole, {whole}, {}, whole},
        {"an empty candidate does not count", false, true, "@" + whole, {whole}, {"Proj"}, whole},
        {"no folder: only the project name", false, false, "@" + whole, {whole, "Proj"}, {}, whole},
        {"no project and no application name", false, true, "", {"App.xml", "Proj"}, {}, ""},
    };
    for (const Case& c : cases) {
        // The directory is shared by all cases, so files from the case before are removed; a
        // leftover could be picked as a candidate.
        for (const char* f : {"Proj", "App.xml", "whole/Proj.project"})
            std::remove((dir / f).c_str());
        ::mkdir((dir / "whole").c_str(), 0700);
        for (const std::string& g : c.good)
            ASSERT_TRUE(file.DataGuid(GuidText(guid)).WriteTo(dir / g));
        // Opening the stream creates the file with size 0, which is the case of an existing but
        // empty candidate.
        for (const std::string& e : c.empty)
            std::ofstream(dir / e).flush();
        // "@" stands for the test's directory
        const std::string project = c.project[0] == '@' ? dir / c.project.substr(1) : c.project;
        // The name is owned by the configuration and comes from the runtime's allocator, so the
        // old one is freed and the new one duplicated there. It is set before Make builds the
        // transport from cfg.
        PlcMemFree(cfg.c.pszProjectName);
        cfg.c.pszProjectName = project.empty() ? nullptr : PlcStrDup(project.c_str());
        Params d;
        d.Str("Address", "0001.2345").Str("AddressType", "address");
        if (c.folder)
            d.Str("SymbolFilePath", dir.Path().c_str());
        if (c.appName)
            d.Str("ApplicationName", "App");
        Make(0, false, &d);
        if (c.used.empty()) {
            EXPECT_EQ(-503, t->MONILoadSymbols()) << c.what;
            continue;
        }
        EXPECT_EQ(0, t->MONILoadSymbols()) << c.what;
        EXPECT_TRUE(LogContains("symbol file " + (dir / c.used) + " is used")) << c.what;
        // The symbols must come from the local candidate, not from the controller.
        EXPECT_EQ(0u, t->Stats().fileReads) << c.what;
    }
}

TEST_P(Moni, ProjectIdsAreCheckedWithTheApplicationInformation)
{
    struct Case {
        const char* what;
        std::function<void(MoniPeek&)> set;
        RTS_I32 result;
    };
    // The pair {2, 41} is the service group and service of the application information request.
    // Just the data identity decides: a changed code identity still gives 0, and a missing
    // application gives -503, apart from the general -1.
    const Case cases[] = {
        {"the same data identity", [](MoniPeek&) {}, 0},
        {"another data identity", [](MoniPeek& p) { p.Services().Apps().Find("App")->data[0] ^= 1; }, -513},
        {"the code identity alone changed", [](MoniPeek& p) { p.Services().Apps().Find("App")->code[0] ^= 1; }, 0},
        {"the application gone", [](MoniPeek& p) { p.Services().Apps().Remove("App"); }, -503},
        {"another refusal", [](MoniPeek& p) { p.Services().Apps().Switches().result[{2, 41}] = 7; }, -1},
        {"no identity tag", [](MoniPeek& p) { p.Services().Apps().Switches().noGuidTag = true; }, -1},
        {"an identity tag cut short", [](MoniPeek& p) { p.Services().Apps().Switches().shortTags.insert({2, 41}); }, -1},
        {"no reply", [](MoniPeek& p) { p.Services().Apps().Switches().noReply.insert({2, 41}); }, -1},
    };
    for (const Case& c : cases) {
        Make();
        // Taken after Make, so logins made while loading do not count against the check.
        const uint32_t logins = t->Services().Apps().Count(2, 1);
        c.set(*t);
        EXPECT_EQ(c.result, t->MONICheckProjectIds()) << c.what;
        // One request in total, also after a failure, so there is no retry. The count includes the
        // load in Make, which therefore sends no such request.
        EXPECT_EQ(1u, t->Services().Apps().Count(2, 41)) << c.what;
        EXPECT_EQ(logins, t->Services().Apps().Count(2, 1)) << c.what << ": no application login";
    }
    // without loaded symbols there is no application to ask for
    Params bare;
    bare.Str("Address", "0001.2345").Str("AddressType", "address").Str("SymbolFilePath", dir.Path().c_str());
    // With no application name and no symbol file loaded, the check must fail before anything is
    // sent.
    Make(0, false, &bare);
    EXPECT_EQ(-1, t->MONICheckProjectIds());
    EXPECT_EQ(0u, t->Services().Apps().Count(2, 41));
}

// The generator names the two runs Little and Big, so a failure shows the byte order in the test
// name.
INSTANTIATE_TEST_SUITE_P(ByteOrder, Moni, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Big" : "Little"; });

// The swap rule over units and type classes.
TEST(MoniSwap, UnitsAndTypeClasses)
{
    struct Case {
        RTS_UI32 typeClass, length, unit;
        RTS_I32 result;
        Bytes after;
    };
    // 0x20000 plus an element class marks an array, so 0x20007 is an array of INT; 0x20013 and
    // 0x20019 carry the elements 19 and 25. A length of 6 with unit 4 leaves a remainder of 2 and
    // gives -1, and the refused classes give -2.
    const Case cases[] = {
        {7, 2, 2, 0, {2, 1, 3, 4, 5, 6, 7, 8}},                    // INT
        {8, 4, 4, 0, {4, 3, 2, 1, 5, 6, 7, 8}},                    // DINT
        {7, 2, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}},                    // no unit: unchanged
        {7, 2, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {23, 6, 2, 0, {2, 1, 4, 3, 6, 5, 7, 8}},                   // WSTRING: every character
        {0x20007, 8, 2, 0, {2, 1, 4, 3, 6, 5, 8, 7}},              // array of INT: every element
        {0x20008, 8, 4, 0, {4, 3, 2, 1, 8, 7, 6, 5}},
        {0x20007, 6, 4, -1, {1, 2, 3, 4, 5, 6, 7, 8}},             // a unit that does not divide
        {8, 2, 4, -1, {1, 2, 3, 4, 5, 6, 7, 8}},                   // a unit above the length
        {0x20013, 8, 2, -2, {1, 2, 3, 4, 5, 6, 7, 8}},             // arrays of element 19 and 25
        {0x20019, 8, 2, -2, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0x10000, 8, 2, -2, {1, 2, 3, 4, 5, 6, 7, 8}},             // other classes above 0xFFFF
    };
    for (const Case& c : cases) {
        // The swap works in place, so each case starts from fresh bytes. They reach beyond the
        // shorter lengths, which shows that nothing after the length is touched and that a refused
        // swap changes nothing.
        Bytes b = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(c.result, MoniSwapBytes(b.data(), c.typeClass, c.length, c.unit)) << c.typeClass << "/" << c.unit;
        EXPECT_EQ(c.after, b) << c.typeClass << "/" << c.unit;
    }
}

// A value stream that lies about a length stops with -1 and leaves what it lied about unread.
TEST(MoniStream, EntriesMustCarryTheirVariablesSizeInsideTheStream)
{
    MoniVarEntry entries[2] = {{0, 1, 0, 4, 0, 'b', 1}, {8, 4, 4, 4, 4, 'b', 1}};
    RTS_UI8 rec0[8] = {}, rec1[11] = {};
    RTS_UI8* values[2] = {rec0, rec1};
    // The list borrows the arrays on this stack. Its pointers are cleared at the end so that it
    // does not treat them as its own.
    MoniVarList l;
    l.ulCount = 2;
    l.ppValues = values;
    l.pEntries = entries;
    struct Case {
        const char* what;
        Bytes stream;
        RTS_I32 result;
        RTS_UI32 read;
    };
    // An entry starts with two bytes, here low byte first: the index below and a size code in the
    // top two bits. 0x40 is code 1 for one byte, 0xC0 is code 3 for four bytes. So 01 C0 1 2 3 4
    // is entry 1 with four data bytes, and 00 C0 claims four bytes for the one-byte BOOL and is
    // refused.
    const Case cases[] = {
        {"both right", {0x00, 0x40, 7, 0x01, 0xC0, 1, 2, 3, 4}, 0, 2},
        {"size code 3 for the BOOL", {0x00, 0xC0, 7, 0, 0, 0}, -1, 0},
        {"the DINT's bytes past the end", {0x00, 0x40, 7, 0x01, 0xC0, 1, 2}, -1, 1},
        {"code 0 takes the own size", {0x01, 0x00, 9, 9, 9, 9}, 0, 1},
        {"an index past the list ends it", {0x05, 0x40, 1, 0x00, 0x40, 1}, 0, 0},
        {"index 0 again ends it", {0x00, 0x40, 7, 0x00, 0x40, 8}, 0, 1},
    };
    for (const Case& c : cases) {
        // Both records are cleared, since a value taken in the case before would hide what this
        // one wrote.
        std::memset(rec0, 0, sizeof(rec0));
        std::memset(rec1, 0, sizeof(rec1));
        MoniStreamResult r = MoniTakeValueStream(&l, c.stream.data(), (RTS_UI32)c.stream.size(), 0, 5, false);
        EXPECT_EQ(c.result, r.lResult) << c.what;
        EXPECT_EQ(c.read, r.ulRead) << c.what;
        // Looks at the byte after the BOOL's own: a refused entry must not have spilled its
        // claimed length into the record.
        if (c.result != 0 && c.read == 0) {
            EXPECT_EQ(0, rec0[KIT_VALUE_DATA_OFFSET + 1]) << c.what << ": nothing past the BOOL's byte";
        }
    }
    l.ppValues = nullptr; // the records are the test's
    l.pEntries = nullptr;
    l.ulCount = 0;
}

} // namespace
} // namespace rts::test
