// The symbol table through the browse services against the simulated
// controller's symbol trees in both byte orders: the load with continuations,
// expansion and its settings, lookups, on-demand expansion, addresses, the
// project identity; hostile trees that must end with a result; type
// descriptions from scripted replies; the load's sort stays n log n.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "V3Fixture.h"
#include "runtime/CM/CMUtils.h"
#include "support/ReplayTransport.h"
#include "support/SimServiceTransport.h"

namespace rts::test {
namespace {

// The variables of the simulated program carry this prefix, so the tests write the part after it;
// "X[1]" stands for "Application.PLC_PRG.X[1]".
const std::string P = "Application.PLC_PRG.";

// Opens the protected symbol store of the client under test, so that tests can check record
// fields, sort counters and kept identities directly instead of through the public calls. The
// pointers it returns belong to the store and must not be used after a reload or delete.
class Peek : public SimServiceTransport {
public:
    using SimServiceTransport::SimServiceTransport;
    const V3SymbolStore* Store() const { return m_pSymbolStore; }
    const V3Symbol* Record(const std::string& name) const
    {
        // The store may not exist yet, so a missing one counts as "no such record" instead of
        // crashing the test.
        if (m_pSymbolStore == nullptr)
            return nullptr;
        // A linear search with an exact comparison, unlike GetSymbol, which ignores case. It does
        // not depend on the table being sorted and returns the first of several equal names.
        for (const V3Symbol* r : m_pSymbolStore->table)
            if (name == r->pszName)
                return r;
        return nullptr;
    }
};

// One test parameter: the controller's byte order and how many entries it puts in a browse reply.
// A small page forces the client to ask for continuations.
struct Tree {
    bool big;
    RTS_UI32 page;
};

class V3Symbols : public ::testing::TestWithParam<Tree> {
protected:
    // Builds a fresh client on the fixture's settings, or on pDev if a test needs its own.
    // Settings have to be filled in before this call, because the constructor receives them.
    Peek& Make(Params* pDev = nullptr)
    {
        sim.bigEndian = GetParam().big;
        sim.browsePageSize = GetParam().page;
        t = std::make_unique<Peek>(sim, cfg.get(), (pDev != nullptr ? pDev : &dev)->get());
        // ASSERT_EQ cannot be used here: it returns without a value, and this function returns a
        // reference.
        EXPECT_EQ(0, t->Open());
        // This fills the simulated controller only. The client's table stays empty until the test
        // calls LoadSymbols, so a test can still prepare faults in between.
        t->Services().LoadSymbolTree();
        return *t;
    }
    // name -> (type text, type code) of every description
    std::map<std::string, std::pair<std::string, RTS_UI32>> Descs()
    {
        // The map is keyed by exact name, so names sent twice collapse into one entry and the last
        // one wins. Tests that care about duplicates or order read the list itself or use Names.
        PlcSymbolDesc* d = nullptr;
        RTS_UI32 n = 0;
        EXPECT_EQ(0, t->GetSymbols(&d, &n));
        std::map<std::string, std::pair<std::string, RTS_UI32>> m;
        for (RTS_UI32 i = 0; i < n; ++i)
            m[d[i].pszName] = {d[i].pszType, d[i].ulTypeClass};
        return m;
    }
    // Keeps table order and duplicates. A failed call and the count 0xFFFFFFFF, which is reported
    // when loading is switched off, both give an empty vector, so the loop cannot run over a list
    // that is not there.
    std::vector<std::string> Names()
    {
        PlcSymbolDesc* d = nullptr;
        RTS_UI32 n = 0;
        std::vector<std::string> v;
        if (t->GetSymbols(&d, &n) == 0 && n != 0xFFFFFFFFu)
            for (RTS_UI32 i = 0; i < n; ++i)
                v.push_back(d[i].pszName);
        return v;
    }
    // Members are destroyed in reverse order, so the client, declared last, goes before the
    // configuration, log settings and parameters it was built with.
    simctl::Config sim;
    LoggingConfig cfg;
    Params dev;
    std::unique_ptr<Peek> t;
};

// Checks the whole result of a load: record count, sort order, element names, type texts and type
// codes. An array adds itself and its elements, a structure itself and its members, and both nest:
// S gives S, S.m, S.arr and three elements, so 6, and AS gives 1 + 2 * 6 = 13.
TEST_P(V3Symbols, LoadsAndExpandsTheTreeIntoOneSortedTable)
{
    Make();
    ASSERT_EQ(0, t->LoadSymbols());
    std::vector<std::string> names = Names();
    // 1 + X 4 + M2 5 + M3 9 + M4 1 + S 6 + AS 13 + dup 2 + Mixed 2 + deep 1 + GVL 1
    EXPECT_EQ(45u, names.size());
    // The order ignores case and neighbours may be equal, because "dup" arrives twice and "Mixed"
    // and "MIXED" compare as the same name.
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_LE(CMUtlStrICmp(names[i - 1].c_str(), names[i].c_str()), 0) << names[i];
    auto d = Descs();
    for (const char* n : {"X[1]", "X[3]", "M2[0,1]", "M2[1,2]", "M3[1,0,-1]", "M3[0,1,0]", "S.m", "S.arr[2]",
                          "AS[0].m", "AS[1].arr[3]", "Inner.Deep.d"})
        EXPECT_TRUE(d.count(P + n)) << n;
    EXPECT_TRUE(d.count("Application.GVL.g"));
    // Indices start at the declared lower bound; X runs from 1 to 3, so there is no element 0.
    EXPECT_FALSE(d.count(P + "X[0]"));
    // M4 contributes just its own record, and its type text below is a bare "ARRAY" without bounds
    // or element type.
    EXPECT_FALSE(d.count(P + "M4[0,0,0]"));
    // The code of an array is its element's code with 0x20000 added: INT is 4 and an array of INT
    // 0x20004, the structure DATA is 0x10003 and an array of it 0x30003.
    struct Type {
        const char* name;
        const char* text;
        RTS_UI32 code;
    } types[] = {
        {"iVar", "INT", 4},
        {"X", "ARRAY [1..3] OF INT", 0x20004},
        {"M2", "ARRAY [0..1, 1..2] OF DINT", 0x20007},
        {"M3", "ARRAY [0..1, 0..1, -1..0] OF BOOL", 0x20000},
        {"M4", "ARRAY", 0x20013},
        {"S", "DATA", 0x10003},
        {"AS", "ARRAY [0..1] OF DATA", 0x30003},
        {"AS[1].arr", "ARRAY [1..3] OF INT", 0x20004},
    };
    for (const Type& ty : types) {
        EXPECT_EQ(ty.text, d[P + ty.name].first) << ty.name;
        EXPECT_EQ(ty.code, d[P + ty.name].second) << ty.name;
    }
    // equal texts share the pool's storage
    PlcSymbolDesc a{}, b{};
    ASSERT_EQ(0, t->GetSymbol((P + "X").c_str(), &a));
    ASSERT_EQ(0, t->GetSymbol((P + "S.arr").c_str(), &b));
    // Both sides are char pointers, so this compares addresses. X and S.arr both have the text
    // "ARRAY [1..3] OF INT", and two separate copies of it would fail here.
    EXPECT_EQ(a.pszType, b.pszType);
}

// A controller may write its leaf and member tags with their content 2 bytes
// past a multiple of 4: the type interface and node stay aligned in the reply,
// and the tree loads and expands as before.
TEST_P(V3Symbols, LeafTagsBeginningTwoBytesPastAMultipleOfFourLoadTheSameTree)
{
    sim.leafRemainder = 2;
    Make();
    ASSERT_EQ(0, t->LoadSymbols());
    EXPECT_EQ(45u, Names().size());
    auto d = Descs();
    EXPECT_EQ("ARRAY [1..3] OF INT", d[P + "X"].first);
    EXPECT_EQ("ARRAY [0..1] OF DATA", d[P + "AS"].first);
    for (const char* n : {"X[3]", "M3[1,0,-1]", "S.arr[2]", "AS[1].arr[3]", "Inner.Deep.d"})
        EXPECT_TRUE(d.count(P + n)) << n;
}

// Guards the stability of the sort: entries that compare equal must keep the order in which the
// controller sent them, or the answer of a lookup by name would depend on the sort's internals.
TEST_P(V3Symbols, NamesSentTwiceAndNamesEqualApartFromCaseAreAllKeptInArrivalOrder)
{
    Make();
    ASSERT_EQ(0, t->LoadSymbols());
    PlcSymbolDesc* d = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(0, t->GetSymbols(&d, &n));
    std::vector<std::pair<std::string, RTS_UI32>> dup, mixed;
    for (RTS_UI32 i = 0; i < n; ++i) {
        // The first comparison is exact, the second ignores case, so "mixed" collects both
        // spellings while "dup" collects the repeated name.
        if (P + "dup" == d[i].pszName)
            dup.push_back({d[i].pszName, d[i].ulTypeClass});
        if (CMUtlStrICmp((P + "mixed").c_str(), d[i].pszName) == 0)
            mixed.push_back({d[i].pszName, d[i].ulTypeClass});
    }
    ASSERT_EQ(2u, dup.size());
    EXPECT_EQ(7u, dup[0].second); // DINT first, as sent
    EXPECT_EQ(10u, dup[1].second);
    ASSERT_EQ(2u, mixed.size());
    EXPECT_EQ(P + "Mixed", mixed[0].first);
    EXPECT_EQ(P + "MIXED", mixed[1].first);
    // a lookup finds the first of them
    PlcSymbolDesc one{};
    // Asking for "MIXED" returns "Mixed": a lookup takes the first of the equal names and does not
    // prefer the one whose case matches.
    ASSERT_EQ(0, t->GetSymbol((P + "MIXED").c_str(), &one));
    EXPECT_STREQ((P + "Mixed").c_str(), one.pszName);
}

// Each setting covers its own kind of element. The simple one keeps X and also S.arr whole,
// although S.arr lies inside a structure; the complex one keeps AS whole. Structure members such
// as S.m are expanded in all four combinations.
TEST_P(V3Symbols, DontExpandSettingsKeepTheirArraysWhole)
{
    struct Case {
        int simple, complex;
        bool x1, as0, asArr1; // X[1], AS[0], S.arr[1] present
    } cases[] = {{0, 0, true, true, true}, {1, 0, false, true, false}, {0, 1, true, false, true}, {1, 1, false, false, false}};
    for (const Case& c : cases) {
        Params p;
        p.Num("DontExpandSimpleTypeArrays", (RTS_UI32)c.simple).Num("DontExpandComplexTypeArrays", (RTS_UI32)c.complex);
        Make(&p);
        ASSERT_EQ(0, t->LoadSymbols());
        auto d = Descs();
        EXPECT_EQ(c.x1, d.count(P + "X[1]") == 1) << c.simple << c.complex;
        EXPECT_EQ(c.as0, d.count(P + "AS[0]") == 1) << c.simple << c.complex;
        EXPECT_EQ(c.asArr1, d.count(P + "S.arr[1]") == 1) << c.simple << c.complex;
        EXPECT_TRUE(d.count(P + "S.m"));
        // The client was built with this iteration's parameters, so it is destroyed while they
        // still exist.
        t.reset();
    }
}

// With both settings on, the table holds no array elements. GetSymbol therefore has to parse the
// brackets and dots itself and follow the type descriptions, checking bounds and member names at
// each step.
TEST_P(V3Symbols, GetSymbolWalksIntoElementsAndMembersThroughTypeDescriptions)
{
    // Has to come before Make, which hands the parameters to the client.
    dev.Num("DontExpandSimpleTypeArrays", 1).Num("DontExpandComplexTypeArrays", 1);
    Make();
    ASSERT_EQ(0, t->LoadSymbols());
    // Sizes come from the type reached: AS[1].arr is 3 INTs of 2 bytes, so 6, and AS[1] adds the 2
    // bytes of m, which makes 8. Failed walks expect -2 and a cleared description.
    struct Walk {
        const char* name;
        RTS_I32 result;
        RTS_UI32 code, size;
        const char* type;
    } walks[] = {
        {"X[2]", 0, 4, 2, "INT"},
        {"X[0]", -2, 0, 0, nullptr},
        {"X[4]", -2, 0, 0, nullptr},
        {"X[1][1]", -2, 0, 0, nullptr}, // more brackets than dimensions
        {"X.a", -2, 0, 0, nullptr},
        {"M2[1][2]", 0, 7, 4, "DINT"},
        {"M2[1]", 0, 7, 4, "DINT"}, // fewer brackets are accepted
        {"M2[2][1]", -2, 0, 0, nullptr},
        {"AS[1].m", 0, 4, 2, "INT"},
        {"AS[0].arr[3]", 0, 4, 2, "INT"},
        {"AS[1].arr", 0, 0x20004, 6, "ARRAY [1..3] OF INT"},
        {"AS[1]", 0, 0x10003, 8, "DATA"},
        {"AS[1].nope", -2, 0, 0, nullptr},
        {"AS[2].m", -2, 0, 0, nullptr},
        {"iVar.x", -2, 0, 0, nullptr},
        {"nothing.at.all", -2, 0, 0, nullptr},
    };
    for (const Walk& w : walks) {
        PlcSymbolDesc d;
        // Filling the description with a pattern makes the checks below meaningful: a failing call
        // has to clear the name and size itself, since leftover bytes would not read as zero.
        std::memset(&d, 0x5A, sizeof(d));
        const std::string name = P + w.name;
        ASSERT_EQ(w.result, t->GetSymbol(name.c_str(), &d)) << w.name;
        if (w.result != 0) {
            EXPECT_EQ(nullptr, d.pszName) << w.name;
            EXPECT_EQ(0u, d.ulSize) << w.name;
            continue;
        }
        // The name comes back as the caller wrote it, so "M2[1][2]" is not turned into the table's
        // form "M2[1,2]".
        EXPECT_EQ(name, d.pszName);
        EXPECT_EQ(w.code, d.ulTypeClass) << w.name;
        EXPECT_EQ(w.size, d.ulSize) << w.name;
        EXPECT_STREQ(w.type, d.pszType) << w.name;
        EXPECT_STREQ("b", d.szAccess);
    }
}

// Follows the ownership of expanded lists: each successful call hands out its own list, which
// stays valid until it is released or the symbols are deleted. Releasing one leaves the others
// intact.
TEST_P(V3Symbols, ExpandSymbolHandsOutAListUntilReleased)
{
    Make();
    ASSERT_EQ(0, t->LoadSymbols());
    PlcSymbolDesc* items = nullptr;
    RTS_UI32 n = 0;
    // AS itself is not in the list. Each of the two elements brings itself, m, arr and the three
    // elements of arr, so 2 * 6 = 12 entries.
    ASSERT_EQ(0, t->ExpandSymbol((P + "AS").c_str(), &items, &n));
    std::vector<std::string> got;
    for (RTS_UI32 i = 0; i < n; ++i)
        got.push_back(items[i].pszName);
    // both elements, each with its members, and the member array's elements
    EXPECT_EQ(12u, n);
    for (const char* want : {"AS[0]", "AS[1]", "AS[0].m", "AS[1].arr", "AS[1].arr[1]", "AS[0].arr[3]"})
        EXPECT_NE(got.end(), std::find(got.begin(), got.end(), P + want)) << want;
    PlcSymbolDesc* second = nullptr;
    RTS_UI32 n2 = 0;
    ASSERT_EQ(0, t->ExpandSymbol((P + "M2").c_str(), &second, &n2));
    EXPECT_EQ(4u, n2);
    // The failing calls get the same output pointer as the M2 list, and that list is read again
    // further down, so a failure must leave the pointer as it was.
    EXPECT_EQ(-1, t->ExpandSymbol((P + "iVar").c_str(), &second, &n2)); // nothing to expand
    // An unknown name has its own code, -523, apart from -1 for a known symbol without elements or
    // members and -517 for null arguments.
    EXPECT_EQ(-523, t->ExpandSymbol((P + "none").c_str(), &second, &n2));
    EXPECT_EQ(-517, t->ExpandSymbol(nullptr, &second, &n2));
    EXPECT_EQ(-517, t->ExpandSymbol((P + "AS").c_str(), nullptr, &n2));
    EXPECT_EQ(0, t->ReleaseExpandedSymbols(items));
    // A list that was already released is answered with -1 instead of being freed a second time.
    EXPECT_EQ(-1, t->ReleaseExpandedSymbols(items));
    EXPECT_EQ(-517, t->ReleaseExpandedSymbols(nullptr));
    EXPECT_EQ(0u, std::strcmp((P + "M2[0,1]").c_str(), second[0].pszName)); // the other list still stands
    EXPECT_EQ(0, t->DeleteSymbols());                                         // frees the kept list
    // The pointer dangles after the delete. The call must recognise by its value that the list is
    // gone, without reading through it.
    EXPECT_EQ(-1, t->ReleaseExpandedSymbols(second));
}

// Checks both halves of the setting: what the client asks the controller for while loading, and
// the area and offset it then works out for nested elements and members.
TEST_P(V3Symbols, ClientAddressResolutionGivesAreasAndOffsets)
{
    dev.Num("ClientAddressResolution", 1);
    Make();
    ASSERT_EQ(0, t->LoadSymbols());
    bool sawNode = false, sawType = false;
    // Goes through the recorded requests of the load. Each is parsed in the controller's byte
    // order, and tag 64 must carry 3 in requests of service 8 and 1 in those of service 9.
    for (const simctl::Bytes& rq : t->Requests()) {
        simctl::Order o;
        o.big = GetParam().big;
        simctl::ServiceHeader h;
        simctl::Bytes c;
        ASSERT_TRUE(simctl::ParseService(rq, o, h, c));
        auto mode = simctl::FindTag(c.data(), c.size(), 64);
        if (h.group == 9 && h.service == 8) {
            ASSERT_TRUE(mode);
            EXPECT_EQ(3u, o.U32(mode->data));
            sawNode = true;
        } else if (h.group == 9 && h.service == 9) {
            ASSERT_TRUE(mode);
            EXPECT_EQ(1u, o.U32(mode->data));
            sawType = true;
        }
    }
    // Without this check the loop would also pass if no request of one of the two services had
    // been sent.
    EXPECT_TRUE(sawNode && sawType);
    // Offsets add up along the path and count from the lower bound: X[3] is (3 - 1) * 2 = 4, and
    // AS[1].arr[2] is 10 for the element, 2 for arr and 2 for its second INT, so 14.
    struct Where {
        const char* name;
        RTS_UI32 area, offset;
    } where[] = {
        {"iVar", 1, 0},      {"X[1]", 2, 0},      {"X[3]", 2, 4},        {"S", 3, 0},
        {"S.m", 3, 0},       {"S.arr", 3, 2},     {"S.arr[3]", 3, 6},    {"AS[0]", 4, 0},
        {"AS[1]", 4, 10},    // the structure's second size is the stride
        {"AS[1].arr", 4, 12}, {"AS[1].arr[2]", 4, 14},
    };
    for (const Where& w : where) {
        const V3Symbol* r = t->Record(P + w.name);
        ASSERT_NE(nullptr, r) << w.name;
        EXPECT_EQ(w.area, r->ulArea) << w.name;
        EXPECT_EQ(w.offset, r->ulOffset) << w.name;
    }
    const V3Symbol* elem = t->Record(P + "AS[1]");
    // The record's size equals the distance between two elements, 10, and not the 8 bytes that m
    // and arr take together.
    EXPECT_EQ(10u, elem->ulSize);
}

// With both settings on, the recall setting wins. X[3] would otherwise have area 2 and offset 4;
// here both stay zero.
TEST_P(V3Symbols, RecallAddressInformationTurnsClientAddressResolutionOff)
{
    dev.Num("ClientAddressResolution", 1).Num("RecallAddressInformation", 1);
    Make();
    ASSERT_EQ(0, t->LoadSymbols());
    EXPECT_EQ(0, t->ClientAddressResolution());
    const V3Symbol* r = t->Record(P + "X[3]");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, r->ulArea);
    EXPECT_EQ(0u, r->ulOffset);
}

// An address is asked for by position in the list from GetSymbols, so the positions of iVar and X
// are looked up first.
TEST_P(V3Symbols, SymbolAddressesAndTheirArgumentChecks)
{
    Make();
    ASSERT_EQ(0, t->LoadSymbols());
    PlcSymbolDesc* d = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(0, t->GetSymbols(&d, &n));
    // The count serves as "not found", because valid positions end at n - 1.
    RTS_UI32 iVar = n, x = n;
    for (RTS_UI32 i = 0; i < n; ++i) {
        if (P + "iVar" == d[i].pszName)
            iVar = i;
        if (P + "X" == d[i].pszName)
            x = i;
    }
    ASSERT_LT(iVar, n);
    char buf[32];
    ASSERT_EQ(0, t->GetSymbolAddress(iVar, buf, sizeof(buf)));
    EXPECT_STREQ("%MW0", buf);
    // Three bytes hold two characters and the terminator, so "%MW0" becomes "%M" and the call
    // still succeeds.
    ASSERT_EQ(0, t->GetSymbolAddress(iVar, buf, 3)); // cut to the size, terminated
    EXPECT_STREQ("%M", buf);
    // The buffer is filled first, so the empty string below can come only from the call having
    // written a terminator.
    std::memset(buf, 'z', sizeof(buf));
    ASSERT_EQ(0, t->GetSymbolAddress(x, buf, sizeof(buf))); // no address text kept
    EXPECT_STREQ("", buf);
    // The position n is one past the last entry and is refused like a null buffer or a size of
    // zero.
    EXPECT_EQ(-517, t->GetSymbolAddress(n, buf, sizeof(buf)));
    EXPECT_EQ(-517, t->GetSymbolAddress(iVar, nullptr, sizeof(buf)));
    EXPECT_EQ(-517, t->GetSymbolAddress(iVar, buf, 0));
}

// The load keeps the project identity, and CheckProjectIds compares it with what the controller
// reports now. The codes separate a changed project, -513, from a check that could not be carried
// out, -1.
TEST_P(V3Symbols, ProjectIdentityChecksSeeADownload)
{
    Make();
    ASSERT_EQ(0, t->LoadSymbols());
    EXPECT_EQ(0, t->CheckProjectIds());
    EXPECT_EQ(t->Services().ProjectIdentity(), t->Store()->identities.size() == 1 ? t->Services().ProjectIdentity() : 0);
    ASSERT_EQ(1u, t->Store()->identities.size());
    EXPECT_EQ(simctl::Services::kRootNodeId, t->Store()->identities[0].ulNodeId);
    t->Services().Download();
    EXPECT_EQ(-513, t->CheckProjectIds());
    EXPECT_EQ(0, t->DeleteSymbols()); // the identity stays
    // Deleting the symbols must not make the check forget the download; it keeps reporting the
    // difference until a new load has taken over the new identity.
    EXPECT_EQ(-513, t->CheckProjectIds());
    ASSERT_EQ(0, t->LoadSymbols());
    EXPECT_EQ(0, t->CheckProjectIds());
    t->SetFault(SimServiceTransport::Fault::ChannelError);
    EXPECT_EQ(-1, t->CheckProjectIds());
}

// Switching the load off still costs one request, the root browse, which carries the configured
// device name in tag 60. GetSymbols then succeeds with a null list and the count 0xFFFFFFFF, which
// callers must not use as a loop limit.
TEST_P(V3Symbols, DontLoadSymbolsFromPlcStillBrowsesTheRoot)
{
    dev.Num("DontLoadSymbolsFromPlc", 1).Str("DeviceNameInProject", "Dev1");
    Make();
    ASSERT_EQ(0, t->LoadSymbols());
    // The pointer starts out non-null, so the check below proves that the call sets it to null.
    PlcSymbolDesc* d = reinterpret_cast<PlcSymbolDesc*>(0x1);
    RTS_UI32 n = 0;
    ASSERT_EQ(0, t->GetSymbols(&d, &n));
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ(0xFFFFFFFFu, n);
    auto rq = t->Requests();
    ASSERT_EQ(1u, rq.size()); // the root browse alone
    simctl::Order o;
    o.big = GetParam().big;
    simctl::ServiceHeader h;
    simctl::Bytes c;
    ASSERT_TRUE(simctl::ParseService(rq[0], o, h, c));
    auto dn = simctl::FindTag(c.data(), c.size(), 60);
    ASSERT_TRUE(dn);
    EXPECT_EQ("Dev1", simctl::TagText(*dn));
    EXPECT_EQ(-1, t->GetSymbols(&d, nullptr));
}

// Separates two kinds of bad reply: a browse that fails ends the load with -1, while a reply with
// the wrong service header is passed over and the load succeeds with fewer symbols.
TEST_P(V3Symbols, ABrowseFailingInTheMiddleLeavesThePartialTableUntilDeleted)
{
    sim.failBrowse = 3;
    Make();
    EXPECT_EQ(-1, t->LoadSymbols());
    EXPECT_TRUE(LogContains("No symbols available on PLC (browse failed)"));
    // The records read before the failure stay in the table, more than none and fewer than the
    // full 45, so callers have to delete them themselves.
    const size_t partial = t->Store()->table.size();
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, 45u);
    EXPECT_EQ(0, t->DeleteSymbols());
    EXPECT_TRUE(t->Store()->table.empty());
    PlcSymbolDesc d;
    EXPECT_EQ(-2, t->GetSymbol((P + "iVar").c_str(), &d));

    // a reply of another service is skipped and the load goes on
    sim.failBrowseHeader = true;
    // The load returns 0 although symbols are missing, so a successful result does not prove that
    // the table is complete.
    ASSERT_EQ(0, t->LoadSymbols());
    EXPECT_GT(t->Store()->table.size(), 0u);
    EXPECT_LT(t->Store()->table.size(), 45u);
}

// Pages of 2 and 1 entries split longer child lists over several replies, in both byte orders. The
// names built here, such as "LittlePage2", must be unique and free of punctuation for googletest.
INSTANTIATE_TEST_SUITE_P(Trees, V3Symbols,
                         ::testing::Values(Tree{false, 100}, Tree{true, 100}, Tree{false, 2}, Tree{true, 1}),
                         [](const auto& i) {
                             return std::string(i.param.big ? "Big" : "Little") + "Page" + std::to_string(i.param.page);
                         });

// ---- hostile trees --------------------------------------------------------------------------------

class V3HostileTree : public ::testing::TestWithParam<bool> {
protected:
    // Replaces the simulated controller's model with the given types and variables; the INT type
    // is added so that models can refer to it. The ASSERT inside leaves only this function, so the
    // calling test runs on after a failure here.
    void Load(std::map<uint32_t, simctl::TypeDesc> types, std::vector<simctl::Variable> vars)
    {
        sim.bigEndian = GetParam();
        sim.browsePageSize = 3;
        t = std::make_unique<Peek>(sim, cfg.get(), dev.get());
        ASSERT_EQ(0, t->Open());
        types[simctl::Services::kNodeInt] = simctl::TypeDesc{simctl::kClassInt, 2, 0, {}, {}};
        // The model goes in after Open and before the test's LoadSymbols, which is the call that
        // reads it.
        t->Services().SetModel(std::move(vars), std::move(types));
    }
    // The size and the two zero bytes of value suit an INT. Tests that check sizes replace both
    // afterwards.
    static simctl::Variable Var(const char* name, uint32_t cls, uint32_t node)
    {
        return simctl::Variable{name, cls, 2, node, 3, 0, simctl::Bytes(2, 0)};
    }
    simctl::Config sim;
    LoggingConfig cfg;
    Params dev;
    std::unique_ptr<Peek> t;
};

// An array that is too large or has inverted bounds must cost one record, its own, and the load
// must still succeed. The element count has to be limited while it is being worked out, not after.
TEST_P(V3HostileTree, ArraysBeyondTheCapsOrWithInvertedBoundsStayWhole)
{
    const uint32_t I = simctl::Services::kNodeInt;
    // Three dimensions over the full 32-bit range have 2^96 elements, and a plain 64-bit product
    // of them wraps to 0. With bounds 0..9, a cap of 10 elements allows 1 + 10 = 11 records, while
    // a cap of 9 elements or of 10 records in total leaves the array whole.
    struct Case {
        const char* what;
        std::vector<std::pair<int32_t, int32_t>> bounds;
        RTS_UI32 maxArray, maxTotal;
        size_t records;
    } cases[] = {
        {"huge", {{0, 0x7FFFFFFF}}, 0, 0, 1},
        {"three large", {{INT32_MIN, INT32_MAX}, {INT32_MIN, INT32_MAX}, {INT32_MIN, INT32_MAX}}, 0, 0, 1},
        {"inverted", {{5, 1}}, 0, 0, 1},
        {"inverted second", {{0, 1}, {3, 2}}, 0, 0, 1},
        {"per-array cap", {{0, 9}}, 9, 0, 1},
        {"at the per-array cap", {{0, 9}}, 10, 0, 11},
        {"total cap", {{0, 9}}, 0, 10, 1},
    };
    for (const Case& c : cases) {
        // Each case brings its own parameters, so the client is built here and not through Load. A
        // cap of 0 in the table leaves the setting out.
        Params p;
        if (c.maxArray)
            p.Num("MaxArrayElements", c.maxArray);
        if (c.maxTotal)
            p.Num("MaxSymbolRecords", c.maxTotal);
        sim.bigEndian = GetParam();
        t = std::make_unique<Peek>(sim, cfg.get(), p.get());
        ASSERT_EQ(0, t->Open());
        std::map<uint32_t, simctl::TypeDesc> types = {{I, simctl::TypeDesc{simctl::kClassInt, 2, 0, {}, {}}},
                                                      {500, simctl::TypeDesc{simctl::kClassArray, 20, I, c.bounds, {}}}};
        t->Services().SetModel({Var("A", simctl::kClassArray, 500)}, types);
        ASSERT_EQ(0, t->LoadSymbols()) << c.what;
        EXPECT_EQ(c.records, t->Store()->table.size()) << c.what;
    }
}

// Three ways for a type to contain itself: a structure with a member of its own type, an array and
// a structure that refer to each other, and an array that is its own element. Expansion has to
// stop where a type comes back inside itself.
TEST_P(V3HostileTree, AStructureHoldingItselfEndsWithAResult)
{
    const uint32_t I = simctl::Services::kNodeInt;
    Load({{600, simctl::TypeDesc{simctl::kClassStruct, 4, 0, {}, {{"i", simctl::kClassInt, 2, I}, {"me", simctl::kClassStruct, 4, 600}}}},
          {601, simctl::TypeDesc{simctl::kClassArray, 8, 602, {{0, 1}}, {}}},
          {602, simctl::TypeDesc{simctl::kClassStruct, 8, 0, {}, {{"back", simctl::kClassArray, 8, 601}}}},
          {603, simctl::TypeDesc{simctl::kClassArray, 8, 603, {{0, 1}}, {}}}}, // its own element
         {Var("S", simctl::kClassStruct, 600), Var("A", simctl::kClassArray, 601), Var("R", simctl::kClassArray, 603)});
    ASSERT_EQ(0, t->LoadSymbols());
    // The elements of R are recorded once; since they have the type of R again, they are not
    // expanded further.
    EXPECT_NE(nullptr, t->Record(P + "R[1]"));
    EXPECT_EQ(nullptr, t->Record(P + "R[1][0]"));
    PlcSymbolDesc r{};
    ASSERT_EQ(0, t->GetSymbol((P + "R").c_str(), &r)); // its text ends at the nesting cap
    EXPECT_EQ(0, std::strncmp("ARRAY [0..1] OF ARRAY [0..1] OF", r.pszType, 31));
    EXPECT_NE(nullptr, t->Record(P + "S.me"));
    EXPECT_EQ(nullptr, t->Record(P + "S.me.i"));
    EXPECT_NE(nullptr, t->Record(P + "A[1].back"));
    EXPECT_EQ(nullptr, t->Record(P + "A[1].back[0]"));
    PlcSymbolDesc* items = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(0, t->ExpandSymbol((P + "S").c_str(), &items, &n));
    // The on-demand expansion stops at the same point as the load and lists S.i and S.me.
    EXPECT_EQ(2u, n);
}

// Type 800 holds an unnamed member of its own type. If an empty part of a name could match it, a
// walk might step into the same structure again and again, so names with empty parts must fail.
TEST_P(V3HostileTree, ANameWalkThroughAMemberWithoutANameEnds)
{
    // Keeps the elements out of the table, so the names below have to be resolved by walking the
    // types.
    dev.Num("DontExpandComplexTypeArrays", 1).Num("DontExpandSimpleTypeArrays", 1);
    Load({{800, simctl::TypeDesc{simctl::kClassStruct, 4, 0, {}, {{"", simctl::kClassStruct, 4, 800}, {"x", simctl::kClassInt, 2, simctl::Services::kNodeInt}}}},
          {801, simctl::TypeDesc{simctl::kClassArray, 8, 800, {{0, 1}}, {}}}},
         {Var("A", simctl::kClassArray, 801)});
    ASSERT_EQ(0, t->LoadSymbols());
    PlcSymbolDesc d;
    EXPECT_EQ(0, t->GetSymbol((P + "A[1].x").c_str(), &d));
    for (const char* name : {"A[1]..x", "A[1].", "A[1][0]", "A[1].[0]"})
        EXPECT_EQ(-2, t->GetSymbol((P + name).c_str(), &d)) << name;
}

// A controller that keeps announcing more data without sending any must not hold the client in a
// loop. Children and type descriptions are continued separately, so each has its own check and its
// own log message.
TEST_P(V3HostileTree, ContinuationsWithoutProgressEndTheLoad)
{
    const uint32_t I = simctl::Services::kNodeInt;
    // Load takes over the containers, so the model is built anew for each run, together with a
    // fresh client that has no cached types.
    auto model = [&] {
        Load({{700, simctl::TypeDesc{simctl::kClassStruct, 4, 0, {}, {{"a", simctl::kClassInt, 2, I}, {"b", simctl::kClassInt, 2, I}}}}},
             {Var("S", simctl::kClassStruct, 700)});
    };
    sim.browseNoProgress = true;
    model();
    EXPECT_EQ(-1, t->LoadSymbols());
    EXPECT_TRUE(LogContains("a continuation without children"));
    // The first fault is cleared so that the second failure can come only from the type
    // description.
    sim.browseNoProgress = false;
    sim.typeDescNoProgress = true;
    model();
    EXPECT_EQ(-1, t->LoadSymbols());
    EXPECT_TRUE(LogContains("makes no progress"));
}

// A name that claims more bytes than its tag holds must not be read past the tag. The entry is
// dropped, the load itself succeeds, and GetSymbols then reports the empty table with -503.
TEST_P(V3HostileTree, LeafNamesLongerThanTheirTagsAreSkipped)
{
    sim.lieLeafLength = true;
    Load({}, {Var("i", simctl::kClassInt, simctl::Services::kNodeInt)});
    ASSERT_EQ(0, t->LoadSymbols());
    EXPECT_TRUE(t->Store()->table.empty());
    PlcSymbolDesc* d = nullptr;
    RTS_UI32 n = 0;
    EXPECT_EQ(-503, t->GetSymbols(&d, &n));
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, V3HostileTree, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "Big" : "Little"); });

// Pointers, references and enumerations by the runtime's classes: the code of
// their size (WORD for 2 bytes, LWORD for 8, DWORD otherwise) with their flag.
using V3SizedTypes = V3HostileTree;

// The code depends on class and size together: a pointer of 2 bytes has 0x40006 and one of 8 bytes
// 0x40018. An enumeration of 1 byte has no code of its own and gets the one for 4 bytes, 0x80009.
TEST_P(V3SizedTypes, PointersReferencesAndEnumerationsTakeTheCodeOfTheirSize)
{
    struct Case {
        const char* name;
        uint32_t cls;
        uint32_t size;
        RTS_UI32 code;
        const char* text;
    };
    const Case cases[] = {
        {"p2", 22, 2, 0x40006, "POINTER"}, {"p4", 22, 4, 0x40009, "POINTER"}, {"p8", 22, 8, 0x40018, "POINTER"},
        {"r8", 23, 8, 0x40018, "REF"},     {"e1", 25, 1, 0x80009, "ENUM"},    {"e2", 25, 2, 0x80006, "ENUM"},
        {"e4", 25, 4, 0x80009, "ENUM"},    {"e8", 25, 8, 0x80018, "ENUM"},
    };
    std::vector<simctl::Variable> vars;
    for (const Case& c : cases) {
        simctl::Variable v = Var(c.name, c.cls, simctl::Services::kNodeInt);
        // Var sets up 2 bytes, so size and value are both replaced to keep the variable
        // consistent.
        v.size = c.size;
        v.value.assign(c.size, 0);
        vars.push_back(v);
    }
    Load({}, vars);
    ASSERT_EQ(0, t->LoadSymbols());
    PlcSymbolDesc* d = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(0, t->GetSymbols(&d, &n));
    ASSERT_EQ(std::size(cases), (size_t)n);
    for (const Case& c : cases) {
        const std::string name = P + c.name;
        const PlcSymbolDesc* hit = nullptr;
        for (RTS_UI32 i = 0; i < n; ++i)
            if (name == d[i].pszName)
                hit = &d[i];
        ASSERT_NE(nullptr, hit) << c.name;
        EXPECT_EQ(c.code, hit->ulTypeClass) << c.name;
        EXPECT_STREQ(c.text, hit->pszType) << c.name;
        EXPECT_EQ(c.size, hit->ulSize) << c.name;
    }
}

// The alias shares the fixture, but googletest registers tests under the suite name as written, so
// this suite needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(ByteOrders, V3SizedTypes, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "Big" : "Little"); });

// ---- type descriptions and root replies from scripted bytes -----------------------------------------

std::vector<simctl::OutTag> Member(const char* name, uint32_t cls, uint32_t node)
{
    // Builds the member tag by hand: a 16-bit name length that counts the terminator, three 32-bit
    // fields, the name, padding to a multiple of 4 and two more 32-bit fields. For "a" the length
    // is 2, and 14 + 2 = 16 bytes need no padding.
    simctl::Order o;
    simctl::Bytes b;
    const std::string n(name);
    o.U16(b, uint16_t(n.size() + 1));
    o.U32(b, cls);
    o.U32(b, 3);
    o.U32(b, 2);
    b.insert(b.end(), n.begin(), n.end());
    b.push_back(0);
    while (b.size() % 4)
        b.push_back(0);
    o.U32(b, 1);
    o.U32(b, node);
    return {simctl::OutTag::Data(49, b)};
}

simctl::Bytes StructReply(uint32_t count, const std::vector<const char*>& members)
{
    // The announced count is independent of the members actually added, so a test can build a
    // reply that promises more than it delivers.
    simctl::Order o;
    simctl::Bytes sizes;
    o.U32(sizes, 4);
    o.U32(sizes, 4);
    o.U32(sizes, count);
    std::vector<simctl::OutTag> inner = {U32Tag(53, 28), simctl::OutTag::Data(54, sizes)};
    for (const char* m : members)
        inner.push_back(Member(m, 7, 107)[0]);
    return Reply(0x89, 9, {U16Tag(55, 0), simctl::OutTag::Complex(180, inner)});
}

// GetTypeDesc answers through both its result and the pointer. Each later step uses a new node
// number, because node 5 is cached by then and would be answered without a request.
TEST(V3TypeDesc, ResultsForMissingMembersFailuresAndBadArguments)
{
    LoggingConfig cfg;
    ScriptedTransport t(cfg.get());
    V3TypeDesc* d = nullptr;
    EXPECT_EQ(-1, t.GetTypeDesc(0xFFFFFFFFu, 5, &d));
    EXPECT_EQ(-1, t.GetTypeDesc(1, 0xFFFFFFFFu, &d));
    EXPECT_EQ(-1, t.GetTypeDesc(1, 5, nullptr));

    // Three members are announced and two delivered. The incomplete description is not handed out,
    // so the pointer is null.
    t.replies.push_back(StructReply(3, {"a", "b"}));
    EXPECT_EQ(1, t.GetTypeDesc(1, 5, &d));
    EXPECT_EQ(nullptr, d);
    EXPECT_TRUE(LogContains("struct elements are missing: Expected:3, Read:2"));
    // the entry was dropped: the next call asks again
    t.replies.push_back(StructReply(2, {"a", "b"}));
    ASSERT_EQ(0, t.GetTypeDesc(1, 5, &d));
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(2u, d->members.size());
    // The count is taken before the repeated call; if it is unchanged afterwards, no request was
    // sent.
    const size_t asked = t.requests.size();
    V3TypeDesc* again = nullptr;
    ASSERT_EQ(0, t.GetTypeDesc(1, 5, &again));
    EXPECT_EQ(d, again);
    EXPECT_EQ(asked, t.requests.size()); // from the cache

    EXPECT_EQ(1, t.GetTypeDesc(1, 6, &d)); // no reply: a failed exchange
    t.replies.push_back(Reply(0x89, 8, {U16Tag(55, 0)}));
    // A result of 0 does not guarantee a description, so callers have to test the pointer as well.
    EXPECT_EQ(0, t.GetTypeDesc(1, 7, &d)); // another service's reply: not usable
    EXPECT_EQ(nullptr, d);
    t.replies.push_back(Reply(0x89, 9, {U16Tag(55, 16)}));
    // A non-zero result in tag 55 of the reply is passed on to the caller unchanged.
    EXPECT_EQ(16, t.GetTypeDesc(1, 8, &d));
}

// With symbol loading switched off, the root reply alone decides the result, so its parsing can be
// tested without a tree.
TEST(V3TypeDesc, RootRepliesWithoutNodesOrWithLyingLengthsFailTheLoad)
{
    LoggingConfig cfg;
    Params dev;
    dev.Num("DontLoadSymbolsFromPlc", 1);
    ScriptedTransport t(cfg.get(), dev.get());
    t.replies.push_back(Reply(0x89, 7, {U16Tag(20, 0), U32Tag(58, 9)}));
    EXPECT_EQ(-1, t.LoadSymbols()); // no root node, even without loading
    // a name length past its tag is cut at the tag, an identity shorter than 20 bytes is ignored
    simctl::Order o;
    simctl::Bytes root;
    // The name claims 500 bytes while its tag holds 4 after the length, "App" and the terminator.
    o.U16(root, 500);
    for (char c : std::string("App"))
        root.push_back((uint8_t)c);
    root.push_back(0);
    t.replies.push_back(Reply(0x89, 7, {simctl::OutTag::Data(48, root), simctl::OutTag::Data(56, simctl::Bytes(8, 1))}));
    ASSERT_EQ(0, t.LoadSymbols());
    PlcSymbolDesc* d = nullptr;
    RTS_UI32 n = 0;
    EXPECT_EQ(0, t.GetSymbols(&d, &n));
    EXPECT_EQ(0xFFFFFFFFu, n);
}

// ---- the load stays n log n ------------------------------------------------------------------------

TEST(V3SymbolLoad, SortingAHundredThousandSymbolsCostsNLogN)
{
    simctl::Config sim;
    sim.modelSymbols = 100000;
    LoggingConfig cfg;
    Params dev;
    Peek t(sim, cfg.get(), dev.get());
    ASSERT_EQ(0, t.Open());
    ASSERT_EQ(0, t.LoadSymbols());
    const double n = (double)t.Store()->table.size();
    EXPECT_EQ(100000.0, n);
    const V3SymbolSortStats& s = t.Store()->sort;
    // a sorted insert per record moves about n^2/4 pointers (2.5e9 here)
    const double bound = 2.0 * n * std::ceil(std::log2(n));
    EXPECT_LE((double)s.ulComparisons, bound);
    EXPECT_LE((double)s.ulMoves, bound);
    // Shows that the counters are in use; counters left at zero would pass both limits.
    EXPECT_GT(s.ulComparisons, 0u);
}

// Records the replies of a live load and feeds them to a second client without the simulator.
// Equal names in equal order show that the table depends on the reply bytes alone.
TEST(V3SymbolLoad, AReplayOfCapturedRepliesLoadsTheSameTable)
{
    for (bool big : {false, true}) {
        simctl::Config sim;
        sim.bigEndian = big;
        sim.modelSymbols = 2000;
        sim.browsePageSize = 7;
        LoggingConfig cfg;
        Params dev;
        std::vector<std::string> live;
        auto replies = ReplayTransport::Capture(sim, cfg.get(), dev.get(), [&](CPLCComBase3& t) {
            ASSERT_EQ(0, t.LoadSymbols());
            PlcSymbolDesc* d = nullptr;
            RTS_UI32 n = 0;
            ASSERT_EQ(0, t.GetSymbols(&d, &n));
            for (RTS_UI32 i = 0; i < n; ++i)
                live.push_back(d[i].pszName);
        });
        ASSERT_GT(replies.size(), 20u); // the root, node pages of 7 and the type descriptions
        ReplayTransport t(replies, big, cfg.get(), dev.get());
        ASSERT_EQ(0, t.Open());
        // The second round loads again with the same client, so it also checks that a reload
        // replaces the table instead of adding to it.
        for (int round = 0; round < 2; ++round) {
            t.Rewind();
            ASSERT_EQ(0, t.LoadSymbols()) << t.Served() << " of " << replies.size() << " round " << round;
            // All captured replies must be used up: a client that sends fewer requests than during
            // the capture fails here.
            EXPECT_EQ(replies.size(), t.Served());
            PlcSymbolDesc* d = nullptr;
            RTS_UI32 n = 0;
            ASSERT_EQ(0, t.GetSymbols(&d, &n));
            ASSERT_EQ(live.size(), n);
            EXPECT_EQ(2000u, n);
            for (RTS_UI32 i = 0; i < n; ++i)
                ASSERT_EQ(live[i], d[i].pszName) << i;
        }
        EXPECT_EQ(-1, t.CheckProjectIds()); // nothing captured for it
    }
}

} // namespace
} // namespace rts::test
