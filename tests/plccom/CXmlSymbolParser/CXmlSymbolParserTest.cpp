// The symbol configuration parser: one small document per feature against
// the expected (name, class, offset, size, swap unit) rows in both modes, the
// result codes, and the hostile documents it must refuse.
#include "plccom/CXmlSymbolParser/CXmlSymbolParser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/LogCapture.h"
#include "support/SysFileTestSupport.h"
#include "support/XmlParserUp.h"

namespace {

// One expected or actual symbol. The initializer lists in the tables below fill the members by
// position, so the order name, class, offset, size, swap unit must stay. The defaulted comparison
// covers every member, which lets a whole vector of rows be compared in one EXPECT_EQ.
struct Row {
    std::string name;
    RTS_UI32 cls;
    RTS_UI32 offset;
    RTS_UI32 size;
    RTS_UI32 swap;
    bool operator==(const Row&) const = default;
};

// GoogleTest prints a row through this when a comparison fails. The class goes out in hex because
// it combines a low number with high bits, as 0x20004 for an array of INT; std::dec switches back
// so that offsets and sizes read as decimal.
std::ostream& operator<<(std::ostream& os, const Row& r)
{
    return os << "{" << r.name << ", 0x" << std::hex << r.cls << std::dec << ", " << r.offset << ", " << r.size
              << ", " << r.swap << "}";
}

// Types that each document built by Doc carries. T_REAL gives a nativesize and no swapsize, yet
// its rows expect swap unit 4, while T_INT gets its 2 from swapsize. T_BIT and T_FB serve as
// members that monitoring leaves out.
constexpr const char* kSimpleTypes =
    R"(<TypeSimple name="T_INT" size="2" swapsize="2" typeclass="Int" iecname="INT"/>)"
    R"(<TypeSimple name="T_BOOL" size="1" swapsize="0" typeclass="Bool" iecname="BOOL"/>)"
    R"(<TypeSimple name="T_REAL" size="4" nativesize="4" typeclass="Real" iecname="REAL"/>)"
    R"(<TypeSimple name="T_BIT" size="1" swapsize="0" typeclass="Bit" iecname="BIT"/>)"
    R"(<TypeSimple name="T_FB" size="16" swapsize="0" typeclass="Userdef" iecname="MyFb"/>)";

// A whole document around the given types and nodes.
std::string Doc(const std::string& types, const std::string& nodes,
                const std::string& header = R"(<ProjectInfo appname="App"/>)")
{
    // The pieces go in as raw text without escaping, so a caller can pass broken or misplaced
    // markup as easily as valid nodes. The simple types come before the caller's types, and the
    // type list before the node list; tests that need another order build their text themselves.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration><Header>" + header +
           "</Header><TypeList>" + kSimpleTypes + types + "</TypeList><NodeList>" + nodes +
           "</NodeList></Symbolconfiguration>\n";
}

// GoogleTest makes a new fixture object for each test, so the directory, the kit and total_ start
// fresh. Within one test they are shared by all runs, and later runs see what earlier ones left
// there.
class SymbolParser : public ::testing::Test {
protected:
    // A fatal failure here skips the test's body, so no test parses with the XML kit down;
    // TearDown is still called.
    void SetUp() override { ASSERT_TRUE(kit_.Up()); }
    void TearDown() override { kit_.Down(); }

    // The file name is the same on every call, so a second call overwrites the first document.
    // Parse a document before writing the next one under this name.
    std::string File(const std::string& text)
    {
        dir_.Write("symbols.xml", text);
        return dir_ / "symbols.xml";
    }

    // Parses text in one mode; the rows of the result in order.
    RTS_I32 Run(const std::string& text, bool monitoring, std::vector<Row>* rows = nullptr,
                const XmlSymbolParserLimits* limits = nullptr, RTS_I32 noSimple = 0, RTS_I32 noComplex = 0)
    {
        // The parser lives only for this call. A null limits pointer leaves its default limits in
        // force; noSimple and noComplex set to 1 keep arrays of that kind unexpanded.
        CXmlSymbolParser parser(File(text).c_str(), monitoring ? 1 : 0, noSimple, noComplex);
        if (limits != nullptr)
            parser.SetLimits(*limits);
        PlcSymbolDesc* syms = nullptr;
        RTS_UI32 count = 0, total = 0;
        char** addrs = nullptr;
        RTS_I32 r = parser.Parse(&syms, &count, nullptr, nullptr, &addrs, &total);
        // The names are copied into strings here because the results belong to the local parser.
        // Old rows are cleared first, so a vector reused across runs holds only the latest result,
        // and none when the parse hands out a count of 0.
        if (rows != nullptr) {
            rows->clear();
            for (RTS_UI32 i = 0; i < count; ++i)
                rows->push_back({syms[i].pszName, syms[i].ulTypeClass, syms[i].ulOffset, syms[i].ulSize,
                                 syms[i].ucSwapUnit});
        }
        // Each run overwrites this, failed ones too, so it speaks for the last run only.
        total_ = total;
        return r;
    }

    // Declared before the kit, so the directory is destroyed after it.
    rts::test::TempDir dir_;
    rts::test::XmlParserUp kit_;
    // Size of the simulated area as the last Run reported it.
    RTS_UI32 total_ = 0;
};

// One document feature with the rows expected from the same types and nodes in both modes. Rows
// stand in the sorted order of the result, not in that of the file.
struct Feature {
    const char* what;
    std::string types;
    std::string nodes;
    std::vector<Row> monitoring;
    std::vector<Row> simulation;
};

TEST_F(SymbolParser, FeaturesGiveTheExpectedSymbolsInBothModes)
{
    // The members leave a gap: a takes bytes 0 and 1, b starts at 4. Monitoring keeps the gap,
    // since a node at 100 puts b at 104. Simulation ignores compileroffset and packs symbol after
    // symbol.
    const std::string st =
        R"(<TypeUserDef name="ST" size="8" nativesize="0" typeclass="Userdef" iecname="ST">)"
        R"(<UserDefElement iecname="a" type="T_INT" compileroffset="0"/>)"
        R"(<UserDefElement iecname="b" type="T_REAL" compileroffset="4"/></TypeUserDef>)";
    // Monitoring offsets are the node's offset plus the member's or element's: Arr at 20 has
    // Arr[3] at 20 + 2 * 2 = 24. Simulation offsets are a running sum in result order, where
    // containers take room as well: s fills 0 to 7, s.a starts at 8, s.b at 10. A symbol of size 0
    // still takes one byte, so the array without a size has its first element at 1. Monitoring
    // also drops structures and arrays of structures as symbols of their own, keeping their
    // readable members.
    const std::vector<Feature> features = {
        {"folder", "",
         R"(<Node name="Prg"><Node name="x" type="T_INT" access="ReadWrite" area="4" offset="10"/></Node>)",
         {{"Prg.x", 4, 10, 2, 2}},
         {{"Prg.x", 4, 0, 2, 2}}},
        {"structure", st, R"(<Node name="s" type="ST" access="Read" area="4" offset="100"/>)",
         {{"s.a", 4, 100, 2, 2}, {"s.b", 10, 104, 4, 4}},
         {{"s", 0x10003, 0, 8, 0}, {"s.a", 4, 8, 2, 2}, {"s.b", 10, 10, 4, 4}}},
        {"one dimension",
         R"(<TypeArray name="A3" size="6" nativesize="0" typeclass="Array" iecname="ARRAY [1..3] OF INT" basetype="T_INT">)"
         R"(<ArrayDim minrange="1" maxrange="3"/></TypeArray>)",
         R"(<Node name="Arr" type="A3" access="ReadWrite" area="4" offset="20"/>)",
         {{"Arr", 0x20004, 20, 6, 2}, {"Arr[1]", 4, 20, 2, 2}, {"Arr[2]", 4, 22, 2, 2}, {"Arr[3]", 4, 24, 2, 2}},
         {{"Arr", 0x20004, 0, 6, 0}, {"Arr[1]", 4, 6, 2, 2}, {"Arr[2]", 4, 8, 2, 2}, {"Arr[3]", 4, 10, 2, 2}}},
        // Each index runs from the lower to the upper bound: none when the upper is below.
        {"an upper bound below the lower one",
         R"(<TypeArray name="A0" size="6" typeclass="Array" iecname="ARRAY [3..1] OF INT" basetype="T_INT">)"
         R"(<ArrayDim minrange="3" maxrange="1"/></TypeArray>)",
         R"(<Node name="Arr" type="A0" access="Read" area="4" offset="20"/>)",
         {{"Arr", 0x20004, 20, 6, 2}},
         {{"Arr", 0x20004, 0, 6, 0}}},
        // The elements' offsets grow by the base type's size whatever the array's own size says.
        {"an array whose size leaves out its elements",
         R"(<TypeArray name="A3" typeclass="Array" iecname="ARRAY [1..3] OF INT" basetype="T_INT">)"
         R"(<ArrayDim minrange="1" maxrange="3"/></TypeArray>)",
         R"(<Node name="Arr" type="A3" access="ReadWrite" area="4" offset="20"/>)",
         {{"Arr", 0x20004, 20, 0, 2}, {"Arr[1]", 4, 20, 2, 2}, {"Arr[2]", 4, 22, 2, 2}, {"Arr[3]", 4, 24, 2, 2}},
         {{"Arr", 0x20004, 0, 0, 0}, {"Arr[1]", 4, 1, 2, 2}, {"Arr[2]", 4, 3, 2, 2}, {"Arr[3]", 4, 5, 2, 2}}},
        // The offsets show the order of expansion: the last index runs fastest.
        {"two dimensions",
         R"(<TypeArray name="M2" size="4" typeclass="Array" iecname="ARRAY [0..1, 0..1] OF BOOL" basetype="T_BOOL">)"
         R"(<ArrayDim minrange="0" maxrange="1"/><ArrayDim minrange="0" maxrange="1"/></TypeArray>)",
         R"(<Node name="M" type="M2" access="ReadWrite" area="1" offset="0"/>)",
         {{"M", 0x20000, 0, 4, 0}, {"M[0,0]", 0, 0, 1, 0}, {"M[0,1]", 0, 1, 1, 0}, {"M[1,0]", 0, 2, 1, 0},
          {"M[1,1]", 0, 3, 1, 0}},
         {{"M", 0x20000, 0, 4, 0}, {"M[0,0]", 0, 4, 1, 0}, {"M[0,1]", 0, 5, 1, 0}, {"M[1,0]", 0, 6, 1, 0},
          {"M[1,1]", 0, 7, 1, 0}}},
        {"array of structures", st +
         R"(<TypeArray name="AS" size="16" typeclass="Array" iecname="ARRAY [0..1] OF ST" basetype="ST">)"
         R"(<ArrayDim minrange="0" maxrange="1"/></TypeArray>)",
         R"(<Node name="q" type="AS" access="Write" area="4" offset="0"/>)",
         {{"q[0].a", 4, 0, 2, 2}, {"q[0].b", 10, 4, 4, 4}, {"q[1].a", 4, 8, 2, 2}, {"q[1].b", 10, 12, 4, 4}},
         {{"q", 0x20013, 0, 16, 0}, {"q[0]", 0x10003, 16, 8, 0}, {"q[0].a", 4, 24, 2, 2}, {"q[0].b", 10, 26, 4, 4},
          {"q[1]", 0x10003, 30, 8, 0}, {"q[1].a", 4, 38, 2, 2}, {"q[1].b", 10, 40, 4, 4}}},
        // An enumeration stays; an array of enumerations goes in monitoring mode.
        {"enumeration",
         R"(<TypeUserDef name="E" size="2" nativesize="2" typeclass="enum" iecname="E_COLOR"/>)"
         R"(<TypeArray name="EA" size="4" typeclass="Array" iecname="ARRAY [0..1] OF ENUM" basetype="E">)"
         R"(<ArrayDim minrange="0" maxrange="1"/></TypeArray>)",
         R"(<Node name="e" type="E" access="Read" area="4" offset="8"/><Node name="ea" type="EA" access="Read" area="4" offset="12"/>)",
         {{"e", 0x80006, 8, 2, 0}, {"ea[0]", 0x80006, 12, 2, 0}, {"ea[1]", 0x80006, 14, 2, 0}},
         {{"e", 0x80006, 0, 2, 0}, {"ea", 0xA0009, 2, 4, 0}, {"ea[0]", 0x80006, 6, 2, 0},
          {"ea[1]", 0x80006, 8, 2, 0}}},
        // References, in-out and property members, bits and other types cannot
        // be read by address.
        {"reference and unreadable members",
         R"(<TypeUserDef name="SR" size="12" typeclass="Userdef" iecname="SR">)"
         R"(<UserDefElement iecname="io" type="T_INT" compileroffset="0" vartype="VAR_IN_OUT"/>)"
         R"(<UserDefElement iecname="p" type="T_INT" compileroffset="2" propertytype="get"/>)"
         R"(<UserDefElement iecname="bit" type="T_BIT" compileroffset="4"/>)"
         R"(<UserDefElement iecname="fb" type="T_FB" compileroffset="5"/>)"
         R"(<UserDefElement iecname="ok" type="T_INT" compileroffset="6"/></TypeUserDef>)",
         R"(<Node name="r" type="T_INT" access="Read" area="4" offset="0" referencetype="ref"/>)"
         R"(<Node name="sr" type="SR" access="Read" area="4" offset="40"/>)",
         {{"sr.ok", 4, 46, 2, 2}},
         {{"r", 4, 0, 2, 2}, {"sr", 0x10003, 2, 12, 0}, {"sr.bit", 25, 14, 1, 0}, {"sr.fb", 19, 15, 16, 0},
          {"sr.io", 4, 31, 2, 2}, {"sr.ok", 4, 33, 2, 2}, {"sr.p", 4, 35, 2, 2}}},
        // Unknown elements are passed over with everything inside them.
        {"skipped elements",
         R"(<Extra><TypeSimple name="T_X" size="2" iecname="INT"/><Extra/></Extra>)",
         R"(<Unknown><Node name="hidden" type="T_INT" access="Read" area="4" offset="0"/></Unknown>)"
         R"(<Node name="v" type="T_INT" access="Read" area="4" offset="2"><Comment>c</Comment>)"
         R"(<Attribute name="x" value="y"/></Node>)",
         {{"v", 4, 2, 2, 2}},
         {{"v", 4, 0, 2, 2}}},
    };
    // Monitoring runs first and simulation last, because the check of total_ below needs the value
    // that the simulation run left.
    for (const Feature& f : features) {
        std::vector<Row> rows;
        EXPECT_EQ(PLCCOM_OK, Run(Doc(f.types, f.nodes), true, &rows)) << f.what;
        EXPECT_EQ(f.monitoring, rows) << f.what << " (monitoring)";
        EXPECT_EQ(PLCCOM_OK, Run(Doc(f.types, f.nodes), false, &rows)) << f.what;
        EXPECT_EQ(f.simulation, rows) << f.what << " (simulation)";
        // The area's expected size counts at least one byte per symbol. For the array without a
        // size that is 1 + 2 + 2 + 2 = 7; for the plain structure 8 + 2 + 4 = 14.
        RTS_UI32 total = 0;
        for (const Row& r : f.simulation)
            total += r.size > 1 ? r.size : 1;
        EXPECT_EQ(total, total_) << f.what;
    }
}

TEST_F(SymbolParser, ArraysStayWholeWhenTheirExpansionIsSwitchedOff)
{
    const std::string types =
        R"(<TypeUserDef name="ST" size="2" typeclass="Userdef" iecname="ST"><UserDefElement iecname="a" type="T_INT" compileroffset="0"/></TypeUserDef>)"
        R"(<TypeArray name="AI" size="4" typeclass="Array" iecname="ARRAY [0..1] OF INT" basetype="T_INT"><ArrayDim minrange="0" maxrange="1"/></TypeArray>)"
        R"(<TypeArray name="AS" size="4" typeclass="Array" iecname="ARRAY [0..1] OF ST" basetype="ST"><ArrayDim minrange="0" maxrange="1"/></TypeArray>)";
    // The nodes give no area or offset, which simulation accepts because it assigns offsets
    // itself. In monitoring mode a variable without an area is a structure error.
    const std::string doc = Doc(types, R"(<Node name="i" type="AI" access="Read"/><Node name="s" type="AS" access="Read"/>)");
    // Joins the names with a blank after each, the last included, which is why the expected texts
    // end in a blank.
    auto names = [](const std::vector<Row>& rows) {
        std::string all;
        for (const Row& r : rows)
            all += r.name + " ";
        return all;
    };
    std::vector<Row> rows;
    // With noSimple set the array of INT stays one symbol, while the array of structures still
    // expands down to its members. The call further down sets noComplex and gets the reverse, so
    // the two switches are shown to be independent.
    ASSERT_EQ(PLCCOM_OK, Run(doc, false, &rows, nullptr, 1, 0));
    EXPECT_EQ("i s s[0] s[0].a s[1] s[1].a ", names(rows));
    ASSERT_EQ(PLCCOM_OK, Run(doc, false, &rows, nullptr, 0, 1));
    EXPECT_EQ("i i[0] i[1] s ", names(rows));
}

TEST_F(SymbolParser, OneStableSortWithoutRegardToCase)
{
    // The file order is mixed on purpose: b is first and B last, A comes before a. An unstable
    // sort could swap these pairs, since they compare equal. The address text repeats the name in
    // its own case and so tells the equal ones apart.
    std::string nodes;
    for (const char* n : {"b", "A", "X_1", "Xa", "a", "C", "ab", "B"})
        nodes += std::string(R"(<Node name=")") + n + R"(" type="T_INT" access="Read" area="4" offset="0" directaddress="%)" + n + R"("/>)";
    CXmlSymbolParser parser(File(Doc("", nodes)).c_str(), 1, 0, 0);
    PlcSymbolDesc* syms = nullptr;
    RTS_UI32 count = 0;
    char** addrs = nullptr;
    ASSERT_EQ(PLCCOM_OK, parser.Parse(&syms, &count, nullptr, nullptr, &addrs, nullptr));
    // The place of '_' shows which case the compare folds to: its code 0x5F lies above 'A' (0x41)
    // and below 'a' (0x61), so X_1 comes before Xa only when letters are compared in lower case.
    std::string order;
    for (RTS_UI32 i = 0; i < count; ++i) {
        order += std::string(syms[i].pszName) + " ";
        // Each address text stays with its symbol.
        EXPECT_EQ(std::string("%") + syms[i].pszName, addrs[i]);
    }
    // Equal names keep the order of the file; '_' sorts before letters as the
    // lookups' compare has it.
    EXPECT_EQ("A a ab b B C X_1 Xa ", order);
    // Checks neighbours with the very compare the lookups use; the result must not descend
    // anywhere, or a lookup that relies on the order would miss names.
    for (RTS_UI32 i = 1; i < count; ++i)
        EXPECT_LE(CMUtlStrICmp(syms[i - 1].pszName, syms[i].pszName), 0);
}

// Long names that share long prefixes, end at or near word bounds, differ in
// case far in, repeat, or hold bytes above ASCII: the order is that of a stable
// sort by the lookups' compare, and each address text stays with its symbol.
TEST_F(SymbolParser, LongSharedPrefixesSortAsTheLookupsCompare)
{
    // Lengths around eight matter here: Abcdefg has seven characters, Abcdefgh eight and Abcdefghi
    // nine, and the dotted ones repeat the pattern after a full prefix. Several entries differ
    // only in case, so their order in the result must be their order in this list.
    std::vector<std::string> names = {
        "StationAlpha.value", "stationalpha.Value", "StationAlpha.val", "StationAlph", "StationAlpha",
        "StationAlpha.values", "STATIONALPHA.VALUE", "Station", "StationAlpha.value_1", "StationAlpha.value[1]",
        "StationAlpha.valueA", "Abcdefgh", "abcdefgh", "Abcdefghi", "Abcdefg", "Abcdefgh.Abcdefgh",
        "Abcdefgh.Abcdefg", "Abcdefgh.abcdefgh", "Abcdefgh.Abcdefgh.Abcdefgh.x", "abcdefgh.abcdefgh.abcdefgh.X",
        "Zebra_\xC3\x9Cnicode", "Zebra_Unicode", "Zebra_z", "Zebra_\xC3\xBCnicode",
    };
    // And many from a small alphabet, so that groups tie at every depth.
    unsigned seed = 12345;
    // A linear congruential generator with a fixed seed, so a failure repeats with the same names
    // on every run. Unsigned arithmetic wraps by definition, and the shift drops the low bits,
    // whose periods are short in such a generator.
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    static const char kAlphabet[] = "aAbB._[0";
    for (int i = 0; i < 3000; ++i) {
        // Both prefixes have 25 characters and are equal but for case until the last one, '.' or
        // '_'. The cut to a length from 0 to 25 makes names part ways at any depth.
        std::string n = (next() % 2) ? "CommonPrefixOfSomeLength." : "commonprefixofsomelength_";
        n.resize(next() % (n.size() + 1));
        // Adds 1 to 20 characters, so no name is empty even when the prefix was cut to nothing.
        // The alphabet holds none of XML's special characters, so the names can go into attributes
        // unescaped; the - 1 leaves out the terminating zero.
        for (unsigned k = 0, len = 1 + next() % 20; k < len; ++k)
            n += kAlphabet[next() % (sizeof(kAlphabet) - 1)];
        names.push_back(n);
    }
    std::string nodes;
    // The address is the node's position in the file. Names may repeat exactly, and then only this
    // number shows whether the parser kept equal names in file order.
    for (size_t i = 0; i < names.size(); ++i)
        nodes += R"(<Node name=")" + names[i] + R"(" type="T_INT" access="Read" area="4" offset="0" directaddress="%)" +
                 std::to_string(i) + R"("/>)";
    // Sorts positions and not the names themselves, so the expected list gives both the name and,
    // through the position, the address. The positions start ascending, so the stable sort leaves
    // equal names in file order.
    std::vector<size_t> expected(names.size());
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
        return CMUtlStrICmp(names[a].c_str(), names[b].c_str()) < 0;
    });
    // Scalars of a readable type are kept in both modes, so one expected order and one count serve
    // both.
    for (int monitoring = 0; monitoring < 2; ++monitoring) {
        CXmlSymbolParser parser(File(Doc("", nodes)).c_str(), monitoring, 0, 0);
        PlcSymbolDesc* syms = nullptr;
        RTS_UI32 count = 0;
        char** addrs = nullptr;
        ASSERT_EQ(PLCCOM_OK, parser.Parse(&syms, &count, nullptr, nullptr, &addrs, nullptr));
        ASSERT_EQ(names.size(), count);
        for (RTS_UI32 i = 0; i < count; ++i) {
            ASSERT_EQ(names[expected[i]], syms[i].pszName) << "position " << i;
            ASSERT_EQ("%" + std::to_string(expected[i]), addrs[i]) << "position " << i;
            // Simulation lays the symbols out in this order.
            if (!monitoring) {
                // Every symbol here is a T_INT of two bytes, so the one at position i starts at 2
                // * i, which holds only if offsets are given out after the sort.
                ASSERT_EQ(2 * i, syms[i].ulOffset);
            }
        }
    }
}

// Structures and arrays expand into names behind their own. Where another
// variable's name begins with an expanded variable's name (or equals it), its
// symbols fall among the members and elements; elsewhere each variable's
// symbols stay together. Either way the order is that of all names.
TEST_F(SymbolParser, ExpandedNamesInterleaveWithOtherVariablesByName)
{
    // The members are x and Y, in that order in the type and in the sort, so a result that
    // compared capitals as they are would put Y first and show up in the expected texts.
    const std::string types =
        R"(<TypeUserDef name="ST" size="4" nativesize="0" typeclass="Userdef" iecname="ST">)"
        R"(<UserDefElement iecname="x" type="T_INT" compileroffset="0" vartype="VAR"/>)"
        R"(<UserDefElement iecname="Y" type="T_INT" compileroffset="2" vartype="VAR"/></TypeUserDef>)"
        R"(<TypeArray name="ARR" size="4" nativesize="0" typeclass="Array" iecname="ARRAY [0..1] OF INT" basetype="T_INT">)"
        R"(<ArrayDim minrange="0" maxrange="1"/></TypeArray>)";
    auto var = [](const std::string& name, const std::string& type) {
        return R"(<Node name=")" + name + R"(" type=")" + type + R"(" access="Read" area="4" offset="0"/>)";
    };
    // The orders follow from the character codes. '.' (0x2E) is below '0' (0x30), so the members
    // of a come before a0; '[' (0x5B) is below '_' (0x5F), so b[1] comes before b_. A variable
    // named A.x compares equal to the member a.x and follows it, because a stands earlier in the
    // file. Two structures of one name interleave member by member.
    const struct {
        const char* what;
        std::string nodes;
        const char* order;
    } kCases[] = {
        {"separate blocks", var("q", "ST") + var("p", "ARR") + var("k", "T_INT") + var("Pa", "T_INT") + var("Q_", "ST"),
         "k p p[0] p[1] Pa q q.x q.Y Q_ Q_.x Q_.Y "},
        {"a name begins with a structure's", var("a", "ST") + var("a0", "T_INT") + var("A.x", "T_INT") + var("b", "ARR") +
                                                 var("b_", "T_INT") + var("B[0]", "T_INT"),
         "a a.x A.x a.Y a0 b b[0] B[0] b[1] b_ "},
        {"two structures of one name", var("Tank", "ST") + var("tank", "ST"), "Tank tank Tank.x tank.x Tank.Y tank.Y "},
    };
    // Runs in simulation mode since monitoring would drop the structures' own symbols, and their
    // place among the others is part of what is checked.
    for (const auto& c : kCases) {
        std::vector<Row> rows;
        ASSERT_EQ(PLCCOM_OK, Run(Doc(types, c.nodes), false, &rows)) << c.what;
        std::string order;
        for (const Row& r : rows)
            order += r.name + " ";
        EXPECT_EQ(c.order, order) << c.what;
    }
}

// Thousands of variables of a few structured types (more than a page of the
// document holds, and one whose address alone is larger than a page): the
// result is the stable sort of all names, members sorting among themselves
// ("A[10]" before "A[2]", "a" before "a_" before "A"), each address with its
// symbol, in both modes; a type list behind the nodes reads the same, and a
// file cut in the middle hands out nothing.
TEST_F(SymbolParser, ManyStructuredVariablesComeOutInTheOrderOfAllNames)
{
    // The sizes must fit the rows expected below: A11 is 11 * 2 = 22 bytes, IN is 2 + 4 = 6, AS is
    // 3 * 6 = 18. AS runs from -1 to 1, so negative indices appear in names. ST has members A and
    // a, whose names compare equal.
    const std::string types =
        R"(<TypeArray name="A11" size="22" iecname="ARRAY [0..10] OF INT" basetype="T_INT"><ArrayDim minrange="0" maxrange="10"/></TypeArray>)"
        R"(<TypeUserDef name="IN" size="6" iecname="IN"><UserDefElement iecname="z" type="T_INT" compileroffset="0"/>)"
        R"(<UserDefElement iecname="Y" type="T_REAL" compileroffset="2"/></TypeUserDef>)"
        R"(<TypeUserDef name="ST" size="32" iecname="ST"><UserDefElement iecname="b" type="T_INT" compileroffset="0"/>)"
        R"(<UserDefElement iecname="A" type="A11" compileroffset="2"/><UserDefElement iecname="a_" type="T_BOOL" compileroffset="24"/>)"
        R"(<UserDefElement iecname="a" type="IN" compileroffset="25"/></TypeUserDef>)"
        R"(<TypeArray name="AS" size="18" iecname="ARRAY [-1..1] OF IN" basetype="IN"><ArrayDim minrange="-1" maxrange="1"/></TypeArray>)";
    // A symbol the parser should hand out. An empty address stands for a symbol without address
    // text, and readable is false for structures and arrays of structures, which monitoring leaves
    // out.
    struct Sym {
        std::string name;
        std::string address;
        RTS_UI32 size;
        bool readable; // kept in monitoring mode
    };
    std::vector<Sym> expected;
    // Adds a variable of type IN with its two members. Names go in as the type declares them, not
    // sorted; the stable sort below brings them into the result's order.
    auto in = [&](const std::string& n) {
        expected.push_back({n, "", 6, false});
        expected.push_back({n + ".z", "", 2, true});
        expected.push_back({n + ".Y", "", 4, true});
    };
    std::string nodes;
    // Stays below the 65535 bytes an address may have, so it is accepted while being far larger
    // than the other addresses.
    const std::string bigAddress(60000, 'x');
    // Each folder gives 29 symbols: 18 for s, 10 for q and one for v. With the 18 of Big that
    // makes 1500 * 29 + 18 = 43518 in simulation. The pushes must follow the declaration order b,
    // A, a_, a, because s.A and s.a compare equal and the stable sort keeps whichever was pushed
    // first.
    for (int u = 0; u < 1500; ++u) {
        const std::string f = "U" + std::to_string(u);
        nodes += R"(<Node name=")" + f + R"(">)";
        nodes += R"(<Node name="s" type="ST" access="Read" area="4" offset="0" directaddress="%S)" + f + R"("/>)";
        expected.push_back({f + ".s", "%S" + f, 32, false});
        expected.push_back({f + ".s.b", "", 2, true});
        expected.push_back({f + ".s.A", "", 22, true});
        for (int i = 0; i <= 10; ++i)
            expected.push_back({f + ".s.A[" + std::to_string(i) + "]", "", 2, true});
        expected.push_back({f + ".s.a_", "", 1, true});
        in(f + ".s.a");
        nodes += R"(<Node name="q" type="AS" access="Read" area="4" offset="0"/>)";
        expected.push_back({f + ".q", "", 18, false});
        // The structure behind each index brings three symbols, so q has its own and nine more.
        for (int i = -1; i <= 1; ++i)
            in(f + ".q[" + std::to_string(i) + "]");
        nodes += R"(<Node name="v" type="T_INT" access="Read" area="4" offset="0" directaddress="%V)" + f + R"("/>)";
        expected.push_back({f + ".v", "%V" + f, 2, true});
        nodes += "</Node>";
        // Places the variable with the huge address in the middle of the document, so ordinary
        // variables come both before and after it.
        if (u == 700) {
            nodes += R"(<Node name="Big" type="ST" access="Read" area="4" offset="0" directaddress=")" + bigAddress + R"("/>)";
            expected.push_back({"Big", bigAddress, 32, false});
            expected.push_back({"Big.b", "", 2, true});
            expected.push_back({"Big.A", "", 22, true});
            for (int i = 0; i <= 10; ++i)
                expected.push_back({"Big.A[" + std::to_string(i) + "]", "", 2, true});
            expected.push_back({"Big.a_", "", 1, true});
            in("Big.a");
        }
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Sym& a, const Sym& b) { return CMUtlStrICmp(a.name.c_str(), b.name.c_str()) < 0; });
    // Parses one document and walks the expected list beside the result. An ASSERT in a lambda
    // returns from the lambda only, so after a failure the following calls still run.
    auto check = [&](const std::string& doc, bool monitoring, const char* what) {
        CXmlSymbolParser parser(File(doc).c_str(), monitoring ? 1 : 0, 0, 0);
        PlcSymbolDesc* syms = nullptr;
        RTS_UI32 count = 0, total = 0;
        char** addrs = nullptr;
        ASSERT_EQ(PLCCOM_OK, parser.Parse(&syms, &count, nullptr, nullptr, &addrs, &total)) << what;
        // at counts the symbols matched so far and advances only for those the mode keeps, so it
        // stays in step with the result when monitoring skips entries.
        size_t at = 0;
        RTS_UI32 offset = 0;
        for (const Sym& e : expected) {
            if (monitoring && !e.readable)
                continue;
            ASSERT_LT(at, count) << what;
            ASSERT_EQ(e.name, syms[at].pszName) << what << ", position " << at;
            // A symbol without address text may have a null entry, which is read as empty here
            // because a std::string must not be compared with a null pointer.
            ASSERT_EQ(e.address, addrs[at] != nullptr ? addrs[at] : "") << what << ", " << e.name;
            ASSERT_EQ(e.size, syms[at].ulSize) << what << ", " << e.name;
            if (!monitoring) {
                // The running sum needs no minimum of one byte, because the smallest symbol in
                // this document, the T_BOOL member, already has size 1.
                ASSERT_EQ(offset, syms[at].ulOffset) << what << ", " << e.name;
                offset += e.size;
            }
            ++at;
        }
        // The loop shows that nothing expected is missing; this shows that nothing follows the
        // last expected symbol.
        EXPECT_EQ(at, count) << what;
        if (!monitoring) {
            EXPECT_EQ(offset, total) << what;
        }
    };
    const std::string doc = Doc(types, nodes);
    check(doc, false, "simulation");
    check(doc, true, "monitoring");
    // Every structured type is unknown when its variables are read, so expansion has to wait until
    // the type list has been seen. This document has no header either.
    const std::string typesLast = "<?xml version=\"1.0\"?>\n<Symbolconfiguration><NodeList>" + nodes +
                                  "</NodeList><TypeList>" + kSimpleTypes + types + "</TypeList></Symbolconfiguration>\n";
    check(typesLast, false, "type list behind the nodes");
    // Half of the nodes are complete and valid at this point, yet the result is a structure error
    // and not a shorter list.
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(doc.substr(0, doc.size() / 2), false)) << "cut in the middle of the nodes";
    // The simple types are still listed, so the code comes from the structured ones: the document
    // is well formed, but its variables name types it does not define.
    EXPECT_EQ(PLCCOM_SYMBOL_NOT_EXPANDED, Run(Doc("", nodes), false)) << "the types missing";
}

TEST_F(SymbolParser, HeaderGivesApplicationNameAndDataGuid)
{
    const std::string nodes = R"(<Node name="x" type="T_INT" access="Read" area="4" offset="0"/>)";
    // A null app covers two situations, a header without a name and a name that gets cut; the
    // check in the loop tells them apart by looking for the attribute in the header.
    struct Case {
        std::string header;
        const char* app; // null: none
        bool guid;
    };
    // Longer than the 99 characters the parser keeps, so the result must be cut and not refused.
    const std::string longName(150, 'n');
    const Case cases[] = {
        {R"(<ProjectInfo appname="App" dataguid="00000000-0000-0000-0000-000000000000"/>)", "App", false},
        {R"(<ProjectInfo appname="App" dataguid="12345678-9abc-def0-1234-56789abcdef0"/>)", "App", true},
        {R"(<ProjectInfo appname="App" dataguid="not a guid"/>)", "App", false},
        {R"(<ProjectInfo appname=")" + longName + R"("/>)", nullptr, false},
        {"", nullptr, false},
    };
    for (const Case& c : cases) {
        CXmlSymbolParser parser(File(Doc("", nodes, c.header)).c_str(), 1, 0, 0);
        PlcSymbolDesc* syms = nullptr;
        RTS_UI32 count = 0;
        // Both start as null in each round, so a value from the case before cannot pass for this
        // one's. A dataguid that cannot be read leaves guid null and the parse still succeeds.
        char* app = nullptr;
        RTS_GUID* guid = nullptr;
        ASSERT_EQ(PLCCOM_OK, parser.Parse(&syms, &count, &app, &guid, nullptr, nullptr)) << c.header;
        if (c.app != nullptr)
            EXPECT_STREQ(c.app, app) << c.header;
        else if (c.header.find("appname") != std::string::npos)
            EXPECT_EQ(std::string(99, 'n'), app);
        else
            EXPECT_EQ(nullptr, app);
        EXPECT_EQ(c.guid, guid != nullptr) << c.header;
        if (guid != nullptr) {
            // The first and the last byte group are enough to show the byte order: Data1 is read
            // as a number from the first eight digits, and Data4[7] is the final pair, f0.
            EXPECT_EQ(0x12345678u, guid->Data1);
            EXPECT_EQ(0xF0u, guid->Data4[7]);
        }
    }
}

TEST_F(SymbolParser, NamesKeepTheirCharactersAsUtf8)
{
    std::vector<Row> rows;
    // The literal is split before the e because a hex escape takes every hex digit that follows:
    // \x9Fe would be read as one character.
    ASSERT_EQ(PLCCOM_OK,
              Run(Doc("", "<Node name=\"Gr\xC3\xB6\xC3\x9F" "e\" type=\"T_INT\" access=\"Read\" area=\"4\" offset=\"0\"/>"),
                  true, &rows));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("Gr\xC3\xB6\xC3\x9F" "e", rows[0].name);
}

// The expected result code per mode. The two differ only for the variable without an area, which
// simulation does not need.
struct Outcome {
    const char* what;
    std::string doc;
    RTS_I32 monitoring;
    RTS_I32 simulation;
};

TEST_F(SymbolParser, ResultCodes)
{
    const std::string var = R"(<Node name="x" type="T_INT" access="Read" area="4" offset="0"/>)";
    const std::string good = Doc("", var);
    // Structure errors are found in the type list even when no variable uses the faulty type,
    // whereas an unlisted type name gives PLCCOM_SYMBOL_NOT_EXPANDED. Reading ends with the root
    // element, so junk behind it does no harm. A folder must have its name as the first attribute;
    // a variable may have it anywhere. The long folder name has 252 characters, 253 with the dot
    // that joins the variable's name.
    const std::vector<Outcome> cases = {
        {"another root", "<Other>" + good.substr(good.find("<Header>")), PLCCOM_XML_STRUCTURE, PLCCOM_XML_STRUCTURE},
        {"cut short", good.substr(0, good.size() - 30), PLCCOM_XML_STRUCTURE, PLCCOM_XML_STRUCTURE},
        {"not XML", "just text", PLCCOM_XML_STRUCTURE, PLCCOM_XML_STRUCTURE},
        {"junk after the document", good + "<junk", PLCCOM_OK, PLCCOM_OK},
        {"misplaced element", Doc("", "<TypeSimple name=\"T\" iecname=\"INT\"/>" + var), PLCCOM_OK, PLCCOM_OK},
        {"no variable", Doc("", R"(<Node name="folder"/>)"), PLCCOM_NO_SYMBOLS, PLCCOM_NO_SYMBOLS},
        {"missing area", Doc("", R"(<Node name="x" type="T_INT" access="Read" offset="0"/>)"), PLCCOM_XML_STRUCTURE,
         PLCCOM_OK},
        {"missing access", Doc("", R"(<Node name="x" type="T_INT" area="4" offset="0"/>)"), PLCCOM_XML_STRUCTURE,
         PLCCOM_XML_STRUCTURE},
        {"folder without a name", Doc("", "<Node>" + var + "</Node>"), PLCCOM_XML_STRUCTURE, PLCCOM_XML_STRUCTURE},
        {"folder name after another attribute", Doc("", R"(<Node kind="f" name="F">)" + var + "</Node>"),
         PLCCOM_XML_STRUCTURE, PLCCOM_XML_STRUCTURE},
        {"variable name after another attribute", Doc("", R"(<Node type="T_INT" name="x" access="Read" area="4" offset="0"/>)"),
         PLCCOM_OK, PLCCOM_OK},
        {"folder path of 253 characters",
         Doc("", R"(<Node name=")" + std::string(252, 'f') + R"(">)" + var + "</Node>"), PLCCOM_XML_STRUCTURE,
         PLCCOM_XML_STRUCTURE},
        {"type without iecname", Doc(R"(<TypeSimple name="T" size="2"/>)", var), PLCCOM_XML_STRUCTURE,
         PLCCOM_XML_STRUCTURE},
        {"array without basetype", Doc(R"(<TypeArray name="A" size="2" iecname="ARRAY [0..0] OF INT"/>)", var),
         PLCCOM_XML_STRUCTURE, PLCCOM_XML_STRUCTURE},
        {"element without type",
         Doc(R"(<TypeUserDef name="S" size="2" iecname="S"><UserDefElement iecname="a"/></TypeUserDef>)", var),
         PLCCOM_XML_STRUCTURE, PLCCOM_XML_STRUCTURE},
        {"variable of an unlisted type", Doc("", R"(<Node name="x" type="T_NONE" access="Read" area="4" offset="0"/>)"),
         PLCCOM_SYMBOL_NOT_EXPANDED, PLCCOM_SYMBOL_NOT_EXPANDED},
        {"member of an unlisted type",
         Doc(R"(<TypeUserDef name="S" size="2" iecname="S"><UserDefElement iecname="a" type="T_NONE"/></TypeUserDef>)",
             R"(<Node name="s" type="S" access="Read" area="4" offset="0"/>)"),
         PLCCOM_SYMBOL_NOT_EXPANDED, PLCCOM_SYMBOL_NOT_EXPANDED},
        {"array of an unlisted type",
         Doc(R"(<TypeArray name="A" size="2" iecname="ARRAY [0..0] OF INT" basetype="T_NONE"><ArrayDim minrange="0" maxrange="0"/></TypeArray>)",
             R"(<Node name="a" type="A" access="Read" area="4" offset="0"/>)"),
         PLCCOM_SYMBOL_NOT_EXPANDED, PLCCOM_SYMBOL_NOT_EXPANDED},
        {"type names without regard to case", Doc("", R"(<Node name="x" type="t_int" access="Read" area="4" offset="0"/>)"),
         PLCCOM_OK, PLCCOM_OK},
    };
    for (const Outcome& c : cases) {
        EXPECT_EQ(c.monitoring, Run(c.doc, true)) << c.what << " (monitoring)";
        EXPECT_EQ(c.simulation, Run(c.doc, false)) << c.what << " (simulation)";
    }
}

TEST_F(SymbolParser, ArgumentsAndUnreadableFiles)
{
    // Deliberate leftovers: the checks for null and 0 after the failed parse pass only if Parse
    // clears its outputs. The pointer is compared and handed over, not read through.
    PlcSymbolDesc* syms = reinterpret_cast<PlcSymbolDesc*>(1);
    RTS_UI32 count = 7;
    const std::string path = File(Doc("", R"(<Node name="x" type="T_INT" access="Read" area="4" offset="0"/>)"));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, CXmlSymbolParser(path.c_str(), 1, 0, 0).Parse(nullptr, &count, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, CXmlSymbolParser(path.c_str(), 1, 0, 0).Parse(&syms, nullptr, nullptr, nullptr, nullptr, nullptr));
    // A constructor has no result code, so a null path is reported by Parse as an invalid
    // parameter. A path that is given but cannot be read gives PLCCOM_FAILED instead.
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, CXmlSymbolParser(nullptr, 1, 0, 0).Parse(&syms, &count, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(PLCCOM_FAILED, CXmlSymbolParser((dir_ / "missing.xml").c_str(), 1, 0, 0).Parse(&syms, &count, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, syms);
    EXPECT_EQ(0u, count);
    // An empty file counts as unreadable and not as a faulty document, so the code differs from
    // that for text which is not XML.
    dir_.Write("empty.xml", "");
    EXPECT_EQ(PLCCOM_FAILED, CXmlSymbolParser((dir_ / "empty.xml").c_str(), 1, 0, 0).Parse(&syms, &count, nullptr, nullptr, nullptr, nullptr));
    dir_.MakeDir("folder.xml");
    EXPECT_EQ(PLCCOM_FAILED, CXmlSymbolParser((dir_ / "folder.xml").c_str(), 1, 0, 0).Parse(&syms, &count, nullptr, nullptr, nullptr, nullptr));
    // A pipe in place of the cached file must not block the parse.
    ASSERT_EQ(0, ::mkfifo((dir_ / "pipe.xml").c_str(), 0600));
    // Nothing opens the pipe for writing, and under POSIX a plain blocking open for reading would
    // wait for a writer. A parser that opened it so would hang the test here and not fail it.
    EXPECT_EQ(PLCCOM_FAILED, CXmlSymbolParser((dir_ / "pipe.xml").c_str(), 1, 0, 0).Parse(&syms, &count, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(SymbolParser, ResultsLiveUntilReleasedAndASecondParseStartsAfresh)
{
    // The parser is a named object because its results must stay readable after Parse returns and
    // across the checks below.
    CXmlSymbolParser parser(File(Doc("", R"(<Node name="x" type="T_INT" access="Read" area="4" offset="0" directaddress="%MW0"/>)")).c_str(), 1, 0, 0);
    PlcSymbolDesc* syms = nullptr;
    RTS_UI32 count = 0;
    char** addrs = nullptr;
    ASSERT_EQ(PLCCOM_OK, parser.Parse(&syms, &count, nullptr, nullptr, &addrs, nullptr));
    ASSERT_EQ(1u, count);
    EXPECT_STREQ("x", syms[0].pszName);
    EXPECT_STREQ("INT", syms[0].pszType);
    EXPECT_STREQ("r", syms[0].szAccess);
    EXPECT_STREQ("%MW0", addrs[0]);
    // Uses the same parser without releasing first. The count must be 1 again; symbols of the
    // first parse carried over would make it 2.
    ASSERT_EQ(PLCCOM_OK, parser.Parse(&syms, &count, nullptr, nullptr, &addrs, nullptr));
    EXPECT_EQ(1u, count);
    // Takes the pointers and the count of the second parse, which replaced those of the first.
    EXPECT_EQ(PLCCOM_OK, parser.ReleaseResults(syms, count, addrs));
}

// Documents that would make the parser run away: each is refused with a
// result and a log line naming why.
TEST_F(SymbolParser, HostileDocumentsAreRefused)
{
    // Builds an array type from its parts as text, so sizes and bounds can be given that no
    // integer variable here could hold.
    auto array = [](const std::string& name, const std::string& size, const std::string& dims,
                    const std::string& base = "T_INT") {
        return R"(<TypeArray name=")" + name + R"(" size=")" + size + R"(" iecname="ARRAY [..] OF INT" basetype=")" +
               base + R"(">)" + dims + "</TypeArray>";
    };
    auto dim = [](const std::string& lo, const std::string& hi) {
        return R"(<ArrayDim minrange=")" + lo + R"(" maxrange=")" + hi + R"("/>)";
    };
    const std::string var = R"(<Node name="v" type="X" access="Read" area="4" offset="0"/>)";
    // Forty structures, C0 to C39, each with one member of the next type, ending in the simple
    // type C40. No type repeats, so this can be refused only for its depth, not as a type that
    // contains itself.
    std::string chain;
    for (int i = 0; i < 40; ++i)
        chain += R"(<TypeUserDef name="C)" + std::to_string(i) + R"(" size="2" iecname="S"><UserDefElement iecname="m" type="C)" +
                 std::to_string(i + 1) + R"("/></TypeUserDef>)";
    chain += R"(<TypeSimple name="C40" size="2" iecname="INT"/>)";
    struct Case {
        const char* what;
        std::string types;
        const char* log;
    };
    // The variable v has type X in each case, so X must be the name of the offending type. The
    // bounds 0 to 2000000000 make 2000000001 elements, and three times ten thousand make 10^12, a
    // count beyond 32 bits. Four dimensions of two are only 16 elements, so that case is about the
    // number of dimensions alone.
    const Case cases[] = {
        {"a structure that contains itself",
         R"(<TypeUserDef name="X" size="2" iecname="S"><UserDefElement iecname="me" type="X"/></TypeUserDef>)",
         "contains itself"},
        {"two structures that contain each other",
         R"(<TypeUserDef name="X" size="2" iecname="S"><UserDefElement iecname="y" type="Y"/></TypeUserDef>)"
         R"(<TypeUserDef name="Y" size="2" iecname="S"><UserDefElement iecname="x" type="X"/></TypeUserDef>)",
         "contains itself"},
        {"an array of itself", array("X", "4", dim("0", "1"), "X"), "contains itself"},
        {"nesting deeper than the limit",
         chain + R"(<TypeUserDef name="X" size="2" iecname="S"><UserDefElement iecname="c" type="C0"/></TypeUserDef>)",
         "deeper"},
        {"a huge dimension", array("X", "4000000000", dim("0", "2000000000")), "more elements"},
        {"three dimensions of ten thousand", array("X", "4000000000", dim("1", "10000") + dim("1", "10000") + dim("1", "10000")),
         "more elements"},
        {"four dimensions", array("X", "16", dim("0", "1") + dim("0", "1") + dim("0", "1") + dim("0", "1")),
         "more than three"},
        {"a bound beyond 32 bits", array("X", "4", dim("0", "99999999999")), "out of range"},
        {"a negative size", R"(<TypeSimple name="X" size="-1" iecname="INT"/>)", "out of range"},
    };
    // The log is checked between the two runs, so the reason is looked for once the simulation run
    // has refused the document; monitoring must refuse it with the same code.
    for (const Case& c : cases) {
        EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(Doc(c.types, var), false)) << c.what;
        EXPECT_TRUE(rts::test::LogContains(c.log)) << c.what;
        EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(Doc(c.types, var), true)) << c.what;
    }
}

// A number may have blanks and a sign before it and stops at the first other
// character; no digits read as 0; one that leaves 64 bits or the field's range
// refuses the file.
TEST_F(SymbolParser, NumbersAreReadUpToTheFirstOtherCharacter)
{
    struct Case {
        const char* offset;
        RTS_I32 result;
        RTS_UI32 read;
    };
    // The field is 32 bits wide and unsigned: 4294967295 is the largest value it takes, and one
    // more refuses the file. A minus sign is accepted as such, so -0 reads as 0 while -1 falls out
    // of range. "1 2" stops at the inner blank and gives 1; x9 has no digit at its start and gives
    // 0.
    const Case cases[] = {
        {"12", PLCCOM_OK, 12},
        {"  \t12", PLCCOM_OK, 12},
        {"+7", PLCCOM_OK, 7},
        {"12abc", PLCCOM_OK, 12},
        {"1 2", PLCCOM_OK, 1},
        {"", PLCCOM_OK, 0},
        {"x9", PLCCOM_OK, 0},
        {"-0", PLCCOM_OK, 0},
        {"4294967295", PLCCOM_OK, 4294967295u},
        {"4294967296", PLCCOM_XML_STRUCTURE, 0},
        {"-1", PLCCOM_XML_STRUCTURE, 0},
        {"99999999999999999999", PLCCOM_XML_STRUCTURE, 0}, // beyond 64 bits
    };
    for (const Case& c : cases) {
        std::vector<Row> rows;
        const std::string node =
            std::string(R"(<Node name="x" type="T_INT" access="Read" area="4" offset=")") + c.offset + R"("/>)";
        // Monitoring mode is needed because it hands out the offset from the file; simulation
        // would assign 0 to the only symbol whatever the attribute says.
        ASSERT_EQ(c.result, Run(Doc("", node), true, &rows)) << "offset \"" << c.offset << "\"";
        // A refused document has no row to look at, so the read column of those cases is not used.
        if (c.result == PLCCOM_OK) {
            ASSERT_EQ(1u, rows.size()) << c.offset;
            EXPECT_EQ(c.read, rows[0].offset) << "offset \"" << c.offset << "\"";
        }
    }
}

TEST_F(SymbolParser, CapsOnSymbolsNamesAndFileSize)
{
    std::string nodes;
    for (int i = 0; i < 10; ++i)
        nodes += R"(<Node name="v)" + std::to_string(i) + R"(" type="T_INT" access="Read" area="4" offset="0"/>)";
    const std::string arr =
        R"(<TypeArray name="A" size="20" iecname="ARRAY [0..9] OF INT" basetype="T_INT"><ArrayDim minrange="0" maxrange="9"/></TypeArray>)";
    XmlSymbolParserLimits limits;
    // Exactly ten variables pass and the eleventh is refused, so the cap itself is still an
    // allowed count.
    limits.ulMaxSymbols = 10;
    EXPECT_EQ(PLCCOM_OK, Run(Doc("", nodes), false, nullptr, &limits));
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(Doc("", nodes + R"(<Node name="w" type="T_INT" access="Read"/>)"), false, nullptr, &limits));
    EXPECT_TRUE(rts::test::LogContains("more symbols than allowed"));
    // The array itself and its ten elements are eleven symbols.
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(Doc(arr, R"(<Node name="a" type="A" access="Read"/>)"), false, nullptr, &limits));

    // Puts the defaults back first, so the next two parses are limited by the name length alone.
    limits = XmlSymbolParserLimits{};
    limits.ulMaxNameLength = 8;
    // The cap applies to the expanded names: abcd[9] has 7 characters and fits into 8, while
    // abcdef[9] has 9, although the variable's own name has only 6.
    EXPECT_EQ(PLCCOM_OK, Run(Doc(arr, R"(<Node name="abcd" type="A" access="Read"/>)"), false, nullptr, &limits));
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(Doc(arr, R"(<Node name="abcdef" type="A" access="Read"/>)"), false, nullptr, &limits));
    EXPECT_TRUE(rts::test::LogContains("name is too long"));

    // The file's size: the kit's cap for XML files, set here to the document's size.
    const std::string doc = Doc("", nodes);
    // The cap equals the document's size in bytes, so the document itself passes and one added
    // blank is too much. That is a PLCCOM_FAILED, as for other unreadable files, and not a
    // structure error.
    dir_.Write("Rondel.ini", "[CmpXMLParser]\r\nMaxFileSize=" + std::to_string(doc.size()) + "\r\n");
    ASSERT_EQ(ERR_OK, SettgSetDatabaseName((dir_ / "Rondel.ini").c_str()));
    EXPECT_EQ(PLCCOM_OK, Run(doc, false));
    EXPECT_EQ(PLCCOM_FAILED, Run(doc + " ", false));
    EXPECT_TRUE(rts::test::LogContains("larger than allowed"));
    // Emptying the settings and loading them again brings the default cap back; the document
    // refused just before must now parse.
    dir_.Write("Rondel.ini", "");
    ASSERT_EQ(ERR_OK, SettgSetDatabaseName((dir_ / "Rondel.ini").c_str()));
    EXPECT_EQ(PLCCOM_OK, Run(doc + " ", false));
}

// Behind a reference or an in-out member lies a pointer: read by address,
// nothing below it is at its own offset, so monitoring keeps none of it.
TEST_F(SymbolParser, MonitoringDropsEverythingBehindAReference)
{
    const std::string types =
        R"(<TypeUserDef name="ST" size="8" typeclass="Userdef" iecname="ST">)"
        R"(<UserDefElement iecname="a" type="T_INT" compileroffset="0"/>)"
        R"(<UserDefElement iecname="b" type="T_REAL" compileroffset="4"/></TypeUserDef>)"
        R"(<TypeUserDef name="OUTER" size="12" typeclass="Userdef" iecname="OUTER">)"
        R"(<UserDefElement iecname="io" type="ST" compileroffset="0" vartype="VAR_IN_OUT"/>)"
        R"(<UserDefElement iecname="k" type="T_INT" compileroffset="8"/></TypeUserDef>)"
        R"(<TypeUserDef name="E" size="2" nativesize="2" typeclass="ENUM" iecname="E_COLOR"/>)"
        R"(<TypeArray name="A3" size="6" typeclass="Array" iecname="ARRAY [1..3] OF INT" basetype="T_INT">)"
        R"(<ArrayDim minrange="1" maxrange="3"/></TypeArray>)"
        R"(<TypeArray name="AS" size="16" typeclass="Array" iecname="ARRAY [0..1] OF ST" basetype="ST">)"
        R"(<ArrayDim minrange="0" maxrange="1"/></TypeArray>)";
    // Four variables are references or pointers, to a structure, an array, an array of structures
    // and an enumeration. The plain a and n stand beside them to show that their neighbours are
    // kept, and o holds an in-out member next to an ordinary one.
    const std::string nodes =
        R"(<Node name="rs" type="ST" access="Read" area="4" offset="100" referencetype="ref"/>)"
        R"(<Node name="o" type="OUTER" access="Read" area="4" offset="200"/>)"
        R"(<Node name="ra" type="A3" access="Read" area="4" offset="300" referencetype="ref"/>)"
        R"(<Node name="rq" type="AS" access="Read" area="4" offset="400" referencetype="pointer"/>)"
        R"(<Node name="re" type="E" access="Read" area="4" offset="500" referencetype="ref"/>)"
        R"(<Node name="a" type="A3" access="Read" area="4" offset="600"/>)"
        R"(<Node name="n" type="T_INT" access="Read" area="4" offset="700"/>)";
    std::vector<Row> rows;
    ASSERT_EQ(PLCCOM_OK, Run(Doc(types, nodes), true, &rows));
    // From o only k survives, at 200 + 8 = 208; the in-out member io goes with its members a and
    // b. The array a keeps its own symbol and its elements, a[3] at 600 + 2 * 2 = 604.
    const std::vector<Row> expected = {{"a", 0x20004, 600, 6, 2}, {"a[1]", 4, 600, 2, 2}, {"a[2]", 4, 602, 2, 2},
                                       {"a[3]", 4, 604, 2, 2},    {"n", 4, 700, 2, 2},     {"o.k", 4, 208, 2, 2}};
    EXPECT_EQ(expected, rows);
    // The simulation lays out every symbol as before.
    ASSERT_EQ(PLCCOM_OK, Run(Doc(types, nodes), false, &rows));
    // Simulation gives every symbol a place of its own and follows no pointer, so what hangs
    // behind references is listed in full here.
    std::string names;
    for (const Row& r : rows)
        names += r.name + " ";
    EXPECT_EQ("a a[1] a[2] a[3] n o o.io o.io.a o.io.b o.k ra ra[1] ra[2] ra[3] re rq rq[0] rq[0].a rq[0].b rq[1] "
              "rq[1].a rq[1].b rs rs.a rs.b ",
              names);
}

// expat keeps every open element, and so did the reader: a document nesting
// without end is stopped at a depth no symbol file reaches.
TEST_F(SymbolParser, NestingPastTheDepthLimitStopsTheRead)
{
    // Opens the given number of elements inside one another and then closes them all, so the text
    // is well formed and only its depth can be the reason for a refusal.
    auto nested = [](size_t depth) {
        std::string s;
        for (size_t i = 0; i < depth; ++i)
            s += "<x>";
        for (size_t i = 0; i < depth; ++i)
            s += "</x>";
        return s;
    };
    // The start tag is left open on purpose; the callers put the nested elements in and append the
    // closing tag.
    const std::string node = R"(<Node name="v" type="T_INT" access="Read" area="4" offset="0">)";
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(Doc("", node + nested(300000) + "</Node>"), true));
    EXPECT_TRUE(rts::test::LogContains("nest deeper than allowed"));
    // Here the unknown elements lie directly in the node list, so the limit is shown to hold for
    // elements outside a variable as well.
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(Doc("", nested(300000)), false)) << "passed over or not";
    // Symbolconfiguration, NodeList and the Node are three levels.
    XmlSymbolParserLimits limits;
    // With three levels above them, 7 nested elements reach depth 10 and pass, while 8 reach 11
    // and are refused.
    limits.ulMaxElementDepth = 10;
    EXPECT_EQ(PLCCOM_OK, Run(Doc("", node + nested(7) + "</Node>"), true, nullptr, &limits));
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(Doc("", node + nested(8) + "</Node>"), true, nullptr, &limits));
    // A refusal ends the read there: what follows it is not looked at.
    const int before = rts::test::LogCount("XML file");
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(Doc("", R"(<Node name="x" access="Read" type="T_INT"/>)" + nested(300000)), true));
    EXPECT_EQ(0, rts::test::LogCount("XML file") - before);
}

// A few bytes declaring a huge array of scalars may not make millions of
// symbols: what expansion makes is bound by the file's size, with a floor
// that real arrays stay under.
TEST_F(SymbolParser, ExpansionIsBoundByTheFilesSize)
{
    // The size equals the element count, as a T_BOOL takes one byte, so the array is consistent in
    // itself and only the number of its elements can be refused.
    auto arrayOf = [](RTS_UI32 elements) {
        const std::string n = std::to_string(elements);
        return R"(<TypeArray name="AB" size=")" + n + R"(" typeclass="Array" iecname="ARRAY OF BOOL" basetype="T_BOOL">)" +
               R"(<ArrayDim minrange="1" maxrange=")" + n + R"("/></TypeArray>)";
    };
    const std::string node = R"(<Node name="b" type="AB" access="Read" area="4" offset="0"/>)";
    // With the array's own symbol this would make 4000000 symbols out of a document of less than
    // 2000 bytes.
    const std::string huge = Doc(arrayOf(3999999), node);
    ASSERT_LT(huge.size(), 2000u);
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(huge, false));
    EXPECT_TRUE(rts::test::LogContains("more elements than allowed"));
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(huge, true));

    XmlSymbolParserLimits limits;
    // Setting the share per byte to 0 leaves only the floor: 99 elements and the array itself are
    // 100 symbols and pass, 100 elements make 101 and are refused.
    limits.ulMinSymbolsPerFile = 100;
    limits.ulSymbolsPerFileByte = 0;
    std::vector<Row> rows;
    EXPECT_EQ(PLCCOM_OK, Run(Doc(arrayOf(99), node), false, &rows, &limits)) << "the floor";
    EXPECT_EQ(100u, rows.size());
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(Doc(arrayOf(100), node), false, nullptr, &limits));
    // Now the floor is gone and the file's size alone decides: 501 symbols pass because the
    // document has more than 501 bytes.
    limits.ulMinSymbolsPerFile = 0;
    limits.ulSymbolsPerFileByte = 1;
    const std::string doc = Doc(arrayOf(500), node);
    ASSERT_GT(doc.size(), 501u);
    EXPECT_EQ(PLCCOM_OK, Run(doc, false, &rows, &limits)) << "one symbol per byte of the file";
    EXPECT_EQ(501u, rows.size());
    // The larger number stands twice in the text and can lengthen the document by a digit in each
    // place. Ten elements more than the old size keep the symbol count above the new size as well.
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(Doc(arrayOf((RTS_UI32)doc.size() + 10), node), false, nullptr, &limits));
}

// Each text has its bound, checked on the file's text before it is copied;
// breaking one is a structure error that says which.
TEST_F(SymbolParser, OverlongAttributesAreStructureErrors)
{
    // The extra text is placed inside the tag, so it must be a complete attribute or empty.
    auto var = [](const std::string& extra) {
        return R"(<Node name="v" type="T_INT" access="Read" area="4" offset="0" )" + extra + "/>";
    };
    // Shows that the bound counts bytes: 40000 characters would be within 65535, but their 80000
    // bytes are not.
    std::string e2; // U+00E9 is two bytes in UTF-8
    for (int i = 0; i < 40000; ++i)
        e2 += "\xC3\xA9";
    struct Case {
        const char* what;
        std::string doc;
        RTS_I32 result;
        const char* log;
    };
    // 64 * 1024 is 65536, one byte over what an address may have, and the next case is the longest
    // accepted. The log texts differ by the attribute concerned, so each case also shows which
    // bound was hit. The application name is the exception: it is cut, and the document is
    // accepted.
    const Case cases[] = {
        {"an address of 64 KiB", Doc("", var(R"(directaddress=")" + std::string(64 * 1024, 'a') + "\"")),
         PLCCOM_XML_STRUCTURE, "directaddress is longer"},
        {"an address of 65535 bytes", Doc("", var(R"(directaddress=")" + std::string(65535, 'a') + "\"")), PLCCOM_OK,
         nullptr},
        {"an address of 40000 characters in 80000 bytes", Doc("", var(R"(directaddress=")" + e2 + "\"")),
         PLCCOM_XML_STRUCTURE, "directaddress is longer"},
        {"a type name of 1 MiB", Doc("", R"(<Node name="v" access="Read" area="4" offset="0" type=")" +
                                             std::string(1 << 20, 't') + "\"/>"),
         PLCCOM_XML_STRUCTURE, "attribute value is longer"},
        {"a type's name of 1 MiB", Doc(R"(<TypeSimple size="2" iecname="INT" name=")" + std::string(1 << 20, 't') + "\"/>",
                                       var("")),
         PLCCOM_XML_STRUCTURE, "attribute value is longer"},
        {"a variable name of 1 MiB", Doc("", R"(<Node access="Read" area="4" offset="0" type="T_INT" name=")" +
                                                 std::string(1 << 20, 'n') + "\"/>"),
         PLCCOM_XML_STRUCTURE, "name is too long"},
        {"a folder name of 1 MiB", Doc("", R"(<Node name=")" + std::string(1 << 20, 'f') + "\">" + var("") + "</Node>"),
         PLCCOM_XML_STRUCTURE, "folder path is too long"},
        {"an application name of 1 MiB", Doc("", var(""), R"(<ProjectInfo appname=")" + std::string(1 << 20, 'p') + "\"/>"),
         PLCCOM_OK, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, Run(c.doc, true)) << c.what;
        // Accepted documents have no log text to look for.
        if (c.log != nullptr) {
            EXPECT_TRUE(rts::test::LogContains(c.log)) << c.what;
        }
    }
    // Index 7 is the last entry, the long application name; a case inserted before it would make
    // this parse another document. Run does not ask for the name, so the parser is called
    // directly.
    CXmlSymbolParser parser(File(cases[7].doc).c_str(), 1, 0, 0);
    PlcSymbolDesc* syms = nullptr;
    RTS_UI32 count = 0;
    char* app = nullptr;
    ASSERT_EQ(PLCCOM_OK, parser.Parse(&syms, &count, &app, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::string(99, 'p'), app) << "cut to 99 characters";
}

TEST_F(SymbolParser, SimulatedAreaBeyond32BitsIsRefused)
{
    // The raw string needs the delimiter x because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    const std::string types = R"x(<TypeSimple name="BIG" size="4294967295" iecname="STRING(10)"/>)x";
    // One such variable takes 4294967295 bytes, the most a 32-bit total can hold. A second one
    // doubles that, and the running sum would wrap to a small number if it were not refused.
    EXPECT_EQ(PLCCOM_OK, Run(Doc(types, R"(<Node name="a" type="BIG" access="Read"/>)"), false));
    EXPECT_EQ(PLCCOM_XML_STRUCTURE,
              Run(Doc(types, R"(<Node name="a" type="BIG" access="Read"/><Node name="b" type="BIG" access="Read"/>)"), false));
}

} // namespace

// The file reaches expat in pieces of 64 KiB less 4 KiB: a larger document
// reads as if it were whole, with a variable's name split between two pieces,
// and a fault that only a later piece holds still refuses it.
TEST_F(SymbolParser, ADocumentLargerThanOneReadPieceReadsAsAWhole)
{
    // 65536 - 4096 = 61440 bytes, which must match the piece size of the reader; with another size
    // the name would no longer lie across a boundary and the test would lose its point.
    constexpr size_t kPiece = (64u << 10) - 4096;
    // The access attribute is the default of extra, so passing an empty text gives a variable
    // without access, which is a structure error.
    auto var = [](const std::string& name, const std::string& extra = R"( access="Read")") {
        return R"(<Node name=")" + name + R"(" type="T_INT")" + extra + R"( area="4" offset="2"/>)";
    };
    // Builds a document in which the name Straddling starts three bytes before the end of the
    // first piece: "Str" falls into the first and "addling" into the second. The given last
    // variable follows it and so lies wholly in the second piece.
    auto padded = [&](const std::string& last) {
        auto doc = [&](size_t pad) {
            return Doc("", var("a") + "<Comment>" + std::string(pad, 'p') + "</Comment>" + var("Straddling") + last);
        };
        // Measured without padding; each padding character moves the name by one byte, so the
        // difference to the wanted position is the number needed. The unpadded position must be
        // below that target, as the subtraction is unsigned.
        const size_t at = doc(0).find("Straddling");
        std::string d = doc(kPiece - 3 - at);
        // Confirms the placement, so a change to Doc or the simple types cannot quietly move the
        // name away from the boundary.
        EXPECT_EQ(kPiece - 3, d.find("Straddling"));
        return d;
    };
    for (int monitoring = 0; monitoring < 2; ++monitoring) {
        std::vector<Row> rows;
        ASSERT_EQ(PLCCOM_OK, Run(padded(var("z")), monitoring != 0, &rows)) << monitoring;
        std::vector<std::string> names;
        for (const Row& r : rows)
            names.push_back(r.name);
        // The extra parentheses keep the preprocessor from splitting the braced list at its commas
        // into several macro arguments.
        EXPECT_EQ((std::vector<std::string>{"a", "Straddling", "z"}), names) << monitoring;
    }
    const std::string whole = padded(var("z"));
    // Twenty bytes are missing from the end, so the first piece is complete and valid and only the
    // end of the second reveals the cut.
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(whole.substr(0, whole.size() - 20), false)) << "cut in the second piece";
    // The variable z lacks its access attribute. The two variables before it have been read by
    // then, and the document must still be refused as a whole.
    EXPECT_EQ(PLCCOM_XML_STRUCTURE, Run(padded(var("z", "")), false)) << "a fault in the second piece";
    EXPECT_TRUE(rts::test::LogContains("lacks name or access"));
}
