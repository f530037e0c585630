// The settings text engine on literal texts: where keys and sections land and
// what a lookup sees.
#include "runtime/CmpSettings/IniText.h"

#include <gtest/gtest.h>

#include <string>

namespace ini = rts::ini;

namespace {

struct WriteRow {
    const char* label;
    const char* before;
    const char* sec;
    const char* key;
    const char* value;
    const char* after;
};

const WriteRow kWrites[] = {
    {"KeyBeforeEmptyLine", "[A]\r\nx=1\r\n\r\n[B]\r\n", "A", "k", "v", "[A]\r\nx=1\r\nk=v\r\n\r\n[B]\r\n"},
    {"KeyAtEndOfBody", "[A]\r\nx=1\r\n[B]\r\n", "A", "k", "v", "[A]\r\nx=1\r\nk=v\r\n[B]\r\n"},
    {"KeyIntoBodyWithoutLineEnd", "[A]", "A", "k", "v", "[A]\r\nk=v\r\n"},
    {"SectionAfterTextWithoutLineEnd", "[A]\r\nx=1", "B", "k", "v", "[A]\r\nx=1\r\n\r\n[B]\r\nk=v\r\n"},
    {"SectionAfterOneLineEnd", "[A]\r\nx=1\r\n", "B", "k", "v", "[A]\r\nx=1\r\n\r\n[B]\r\nk=v\r\n"},
    {"SectionAfterEmptyLine", "[A]\r\nx=1\r\n\r\n", "B", "k", "v", "[A]\r\nx=1\r\n\r\n[B]\r\nk=v\r\n"},
    {"SectionIntoEmptyText", "", "B", "k", "v", "[B]\r\nk=v\r\n"},
    {"ReplaceKeepsComment", "[A]\r\nk = old ;note\r\n", "A", "k", "new", "[A]\r\nk =new ;note\r\n"},
    // A quoted old value goes whole, so an empty new value reads back empty.
    {"ReplaceQuotedValue", "[A]\r\nk=\"old\" ;c\r\n", "A", "k", "", "[A]\r\nk= ;c\r\n"},
    {"ReplaceCaseIgnored", "[a]\r\nKEY=1\r\n", "A", "key", "2", "[a]\r\nKEY=2\r\n"},
    {"CommentedHeaderIgnored", ";[A]\r\nk=1\r\n", "A", "k", "2", ";[A]\r\nk=1\r\n\r\n[A]\r\nk=2\r\n"},
    {"CommentedKeyIgnored", "[A]\r\n;k=1\r\n", "A", "k", "2", "[A]\r\n;k=1\r\nk=2\r\n"},
    {"LongSectionNamesStayApart", "[PLC:controller_with_a_rather_long_name_one]\r\nk=1\r\n",
     "PLC:controller_with_a_rather_long_name_two", "k", "2",
     "[PLC:controller_with_a_rather_long_name_one]\r\nk=1\r\n\r\n[PLC:controller_with_a_rather_long_name_two]\r\nk=2\r\n"},
};

void PrintTo(const WriteRow& r, std::ostream* os) { *os << r.label; }

class IniWrite : public ::testing::TestWithParam<WriteRow> {};

TEST_P(IniWrite, Golden)
{
    const WriteRow& row = GetParam();
    std::string t = row.before;
    ASSERT_TRUE(ini::WriteKey(t, row.sec, row.key, row.value, "\r\n"));
    EXPECT_EQ(t, row.after);
    std::string_view v;
    ASSERT_TRUE(ini::Lookup(t, row.sec, row.key, &v));
    EXPECT_EQ(v, row.value);
}

INSTANTIATE_TEST_SUITE_P(Texts, IniWrite, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteRow>& i) { return std::string(i.param.label); });

TEST(IniLookup, ValuesAreTrimmedUnquotedAndCutAtComments)
{
    const std::string t = "[S]\r\n  a =  x y  \r\nb=\"quoted\"\r\nc=val;comment\r\nd=\r\n[T]\r\ne=1\r\n";
    struct {
        const char* key;
        const char* value;
    } rows[] = {{"a", "x y"}, {"b", "quoted"}, {"c", "val"}, {"d", ""}};
    for (const auto& r : rows) {
        std::string_view v;
        ASSERT_TRUE(ini::Lookup(t, "S", r.key, &v)) << r.key;
        EXPECT_EQ(v, r.value) << r.key;
    }
    EXPECT_FALSE(ini::Lookup(t, "S", "e", nullptr)) << "the body ends at the next header";
    EXPECT_FALSE(ini::Lookup(t, "S", "x", nullptr));
}

TEST(IniLookup, BracketAfterCommentDoesNotEndTheBody)
{
    const std::string t = "[S]\r\n; see [T]\r\nk=1\r\n";
    EXPECT_TRUE(ini::Lookup(t, "S", "k", nullptr));
}

TEST(IniLookup, SecondHeaderOnlyForPerFileLookups)
{
    const std::string t = "[S]\r\na=1\r\n[T]\r\n[S]\r\nb=2\r\n";
    std::string_view v;
    EXPECT_FALSE(ini::Lookup(t, "S", "b", &v));
    ASSERT_TRUE(ini::LookupAnyHeader(t, "S", "b", &v));
    EXPECT_EQ(v, "2");
}

TEST(IniLookup, LineEndOfKeyIsReported)
{
    ini::KeyPos k;
    ASSERT_TRUE(ini::Lookup("[S]\nk=1\n", "S", "k", nullptr, &k));
    EXPECT_TRUE(k.lfOnly);
    ASSERT_TRUE(ini::Lookup("[S]\r\nk=1\r\n", "S", "k", nullptr, &k));
    EXPECT_FALSE(k.lfOnly);
}

TEST(IniRemove, KeyLineAndAllKeys)
{
    std::string t = "[S]\r\na=1\r\nb=2\r\n\r\n[T]\r\nc=3\r\n";
    size_t hdr = ini::FindSection(t, "S");
    ASSERT_TRUE(ini::RemoveKey(t, hdr, "a"));
    EXPECT_EQ(t, "[S]\r\nb=2\r\n\r\n[T]\r\nc=3\r\n");
    EXPECT_FALSE(ini::RemoveKey(t, hdr, "c")) << "only the section's own body";
    ASSERT_TRUE(ini::RemoveAllKeys(t, hdr));
    EXPECT_EQ(t, "[S]\r\n\r\n[T]\r\nc=3\r\n");
    std::string u = "[S]\r\nk=1\r\n";
    ASSERT_TRUE(ini::RemoveKey(u, 0, "k"));
    EXPECT_EQ(u, "[S]\r\n");
    std::string w = "[S";
    EXPECT_FALSE(ini::RemoveAllKeys(w, 0));
}

} // namespace
