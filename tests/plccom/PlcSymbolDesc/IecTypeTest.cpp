// IEC type names: the classification table, the buckets of the name table,
// its first-entry-wins rule, and the symbol description record.
#include "plccom/PlcSymbolDesc/PlcSymbolDesc.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// Gives each test a freshly built table. The ASSERT in SetUp keeps the test body from running if
// the build fails.
class IecTypes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(IecTypeTableBuild(&table_)); }
    HashTable table_;
};

TEST_F(IecTypes, ClassOfTypeTexts)
{
    struct Case {
        const char* type;
        RTS_UI32 size;
        RTS_UI32 cls;
    };
    // The low 16 bits carry a class and the bits above mark the kind: INT is 4, so an array of INT
    // is 0x20004, and 19 for an unknown type becomes 0x20013. Nested arrays give the class of the
    // innermost element. For POINTER, REF and ENUM the low part depends on the size: an ENUM of 1,
    // 2 or 4 bytes gives 3, 6 or 9. A text such as "STRING(80" without its closing bracket counts
    // as unknown.
    const Case cases[] = {
        {"int", 2, 4}, {"Int", 2, 4}, {"INT", 2, 4}, {"BOOL", 1, 0}, {"bit", 0, 25},
        {"TIME_OF_DAY", 4, 16}, {"TOD", 4, 16}, {"DT", 4, 17}, {"DATE_AND_TIME", 4, 17},
        {"DATE", 4, 15}, {"LREAL", 8, 11}, {"LWORD", 8, 24}, {"LTIME", 8, 22}, {"ULINT", 8, 21},
        {"STRING(80)", 81, 13}, {"wstring(10)", 22, 23}, {"STRING", 81, 13}, {"STRINGX", 8, 19},
        {"STRING(80", 81, 19}, {"STRING)(", 8, 19}, {"WSTRING", 162, 23},
        {"ARRAY [0..9] OF INT", 20, 0x20004}, {"array [0..9] of int", 20, 0x20004},
        {"ARRAY [0..1] OF ARRAY [0..2] OF REAL", 24, 0x2000A},
        {"ARRAY [1..2] OF MyStruct", 8, 0x20013}, {"ARRAY [0..3] OF STRING(10)", 44, 0x2000D},
        {"ARRAY", 4, 0x30003}, {"ARRAY OF INT", 4, 0x30003},
        {"ARRAY [0..1] OF ARRAY", 4, 0x30003},
        // Nothing, or no "] OF " after the last ']': never read past the text.
        {"ARRAY [0..9]", 20, 0x20013}, {"ARRAY [0..9] O", 20, 0x20013}, {"ARRAY [0..9] OFINT", 20, 0x20013},
        {"POINTER", 8, 0x40009}, {"pointer", 2, 0x40006}, {"REF", 4, 0x40009},
        {"POINTER TO INT", 8, 19},
        {"ENUM", 1, 0x80003}, {"ENUM", 2, 0x80006}, {"ENUM", 4, 0x80009}, {"ENUM", 8, 0x80006},
        {"DATA", 12, 0x10003}, {"data", 12, 0x10003},
        {"", 0, 19}, {"MyFb", 64, 19},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.cls, GetIecTypeClass(&table_, c.type, c.size)) << "'" << c.type << "' size " << c.size;
    EXPECT_EQ(19u, GetIecTypeClass(&table_, nullptr, 4));
    // Without a table only the rules after it apply.
    EXPECT_EQ(19u, GetIecTypeClass(nullptr, "INT", 2));
    EXPECT_EQ(0x10003u, GetIecTypeClass(nullptr, "DATA", 2));
}

TEST_F(IecTypes, HostileTextsStayBounded)
{
    // The answer must be that of a plain array of INT, however deep the nesting. A solution with
    // one call per level would go 10000 calls deep here.
    std::string nested;
    for (int i = 0; i < 10000; ++i)
        nested += "ARRAY [0..1] OF ";
    nested += "INT";
    EXPECT_EQ(0x20004u, GetIecTypeClass(&table_, nested.c_str(), 2));
    // Many closing brackets with no "] OF " behind the last one: the element type stays unknown,
    // which gives 0x20013.
    std::string brackets = "ARRAY " + std::string(100000, ']');
    EXPECT_EQ(0x20013u, GetIecTypeClass(&table_, brackets.c_str(), 2));
}

TEST(IecTypeTable, BucketsFollowTheUpperCasedBytes)
{
    constexpr RTS_UI32 n = 37;
    EXPECT_EQ(0u, HashTable::Bucket("", n));
    // A single letter is still multiplied by 17, as if a zero byte followed: 17 * 88 = 1496, and
    // 1496 % 37 = 16. With two letters the second is added: 17 * 68 + 84 = 1240, which gives 19.
    EXPECT_EQ((17u * 'X') % n, HashTable::Bucket("x", n));
    EXPECT_EQ((17u * 'D' + 'T') % n, HashTable::Bucket("dt", n));
    // The remainder is taken after each letter, which keeps the numbers small. For BOOL the steps
    // are 17, 35 and 5, and the 5 is the literal expected at the end of this test.
    RTS_UI32 h = (17u * 'B' + 'O') % n;
    h = (17u * h + 'O') % n;
    h = (17u * h + 'L') % n;
    EXPECT_EQ(h, HashTable::Bucket("BOOL", n));
    EXPECT_EQ(h, HashTable::Bucket("bool", n));
    // Worked out by hand for two names, so a change of the rule cannot go unseen:
    // INT: (17*73+78)%37 = 24, (17*24+84)%37 = 11.
    EXPECT_EQ(11u, HashTable::Bucket("INT", n));
    EXPECT_EQ(5u, HashTable::Bucket("BOOL", n));
}

TEST(IecTypeTable, FirstEntryOfAKeyWinsAndTheTableOwnsItsContents)
{
    // Counts its destruction in an int outside the object, since the object itself is gone when
    // the count is read. OnEnter records the key, which shows that the table passes it on as
    // written, without changing its case.
    struct Probe : HashContent {
        explicit Probe(int* pDeleted) : deleted(pDeleted) {}
        ~Probe() override { ++*deleted; }
        void OnEnter(const char* pszKey) override { key = pszKey; }
        int* deleted;
        std::string key;
    };
    int deleted = 0;
    {
        HashTable t;
        auto* first = new Probe(&deleted);
        EXPECT_EQ(first, t.Enter("Name", first));
        EXPECT_EQ("Name", first->key);
        // The table takes over the new content even when it refuses it: Enter returns null and has
        // already destroyed the object, so the caller must neither use nor delete it.
        EXPECT_EQ(nullptr, t.Enter("NAME", new Probe(&deleted))) << "the same key in other case";
        EXPECT_EQ(1, deleted) << "the refused content is destroyed";
        EXPECT_EQ(first, t.Lookup("name"));
        EXPECT_EQ(nullptr, t.Lookup("other"));
        EXPECT_EQ(nullptr, t.Lookup(nullptr));
        // Keys of one bucket chain behind each other.
        HashContent* a = t.Enter("a", new Probe(&deleted));
        // Looks for a second key that lands in the bucket of "a", which is 32. The bucket of "k0"
        // is 28 and each next digit adds one, so the search ends at "k4".
        std::string same = "k0";
        for (int i = 1; HashTable::Bucket(same.c_str(), 37) != HashTable::Bucket("a", 37); ++i)
            same = "k" + std::to_string(i);
        HashContent* b = t.Enter(same.c_str(), new Probe(&deleted));
        EXPECT_EQ(a, t.Lookup("A"));
        EXPECT_EQ(b, t.Lookup(same.c_str()));
    }
    // One was refused and destroyed earlier; the other three, under "Name", "a" and the colliding
    // key, go with the table at the end of the block.
    EXPECT_EQ(4, deleted) << "destroying the table destroys every content";

    // A table with no buckets cannot hold anything, yet it keeps to the ownership rule: the
    // content handed to Enter is destroyed there too.
    HashTable empty(0);
    EXPECT_FALSE(empty.Valid());
    int d2 = 0;
    EXPECT_EQ(nullptr, empty.Enter("x", new Probe(&d2)));
    EXPECT_EQ(1, d2);
    EXPECT_EQ(nullptr, empty.Lookup("x"));
    EXPECT_FALSE(IecTypeTableBuild(&empty));
}

TEST(PlcSymbolDescRecord, LayoutAndInit)
{
    // These offsets hold with eight-byte pointers. The gap after ulTypeClass keeps pszType on a
    // multiple of eight. Adding, moving or widening a field shifts those behind it, so code that
    // relies on this layout has to change with it.
    EXPECT_EQ(0u, offsetof(PlcSymbolDesc, pszName));
    EXPECT_EQ(8u, offsetof(PlcSymbolDesc, ulTypeClass));
    EXPECT_EQ(16u, offsetof(PlcSymbolDesc, pszType));
    EXPECT_EQ(24u, offsetof(PlcSymbolDesc, usArea));
    EXPECT_EQ(28u, offsetof(PlcSymbolDesc, ulOffset));
    EXPECT_EQ(32u, offsetof(PlcSymbolDesc, ulSize));
    EXPECT_EQ(36u, offsetof(PlcSymbolDesc, szAccess));
    EXPECT_EQ(38u, offsetof(PlcSymbolDesc, ucSwapUnit));
    PlcSymbolDesc d;
    // A garbage fill, so that a field left out by the init does not pass as null or 0.
    std::memset(&d, 0x5A, sizeof(d));
    SymbolDescInit(&d);
    EXPECT_EQ(nullptr, d.pszName);
    EXPECT_EQ(nullptr, d.pszType);
    EXPECT_EQ(0u, d.ulTypeClass);
    EXPECT_EQ('\0', d.szAccess[0]);
    EXPECT_EQ(0u, d.ucSwapUnit);
    // A null record is accepted and must simply return.
    SymbolDescInit(nullptr);
}

} // namespace
