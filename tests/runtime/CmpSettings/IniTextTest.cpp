// The settings text engine on literal texts: where keys and sections land and
// what a lookup sees.
#include "runtime/CmpSettings/IniText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ini = rts::ini;

namespace {

// One edit of a settings text: WriteKey gets sec, key and value on a copy of before, and the
// outcome must equal after byte for byte, blanks and line ends included.
struct WriteRow {
    const char* label;
    const char* before;
    const char* sec;
    const char* key;
    const char* value;
    const char* after;
};

// A new key goes below the last non-empty line of its body, so the empty line before the next
// header stays where it parts the sections. A missing section is appended with exactly one empty
// line above it, whether the text ended with no line end, one or two; an empty text gets none.
// When a value is replaced, the blanks between '=' and the old value go with it, while the blank
// before the comment stays: "k = old ;note" becomes "k =new ;note".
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

// GoogleTest finds this by argument-dependent lookup and shows the label in its messages instead
// of the raw bytes of the row.
void PrintTo(const WriteRow& r, std::ostream* os) { *os << r.label; }

class IniWrite : public ::testing::TestWithParam<WriteRow> {};

TEST_P(IniWrite, Golden)
{
    const WriteRow& row = GetParam();
    // WriteKey edits the string in place, so the literal of the row is copied first.
    std::string t = row.before;
    ASSERT_TRUE(ini::WriteKey(t, row.sec, row.key, row.value, "\r\n"));
    EXPECT_EQ(t, row.after);
    // Reading the value back shows that the place written is also the place a lookup finds. The
    // view is compared before t changes again.
    std::string_view v;
    ASSERT_TRUE(ini::Lookup(t, row.sec, row.key, &v));
    EXPECT_EQ(v, row.value);
}

// The label becomes the last part of the test name, so a new row needs a label of its own made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Texts, IniWrite, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteRow>& i) { return std::string(i.param.label); });

TEST(IniLookup, ValuesAreTrimmedUnquotedAndCutAtComments)
{
    // Blanks around a value go but the one inside "x y" stays, and a comment may follow a value
    // without a blank before it.
    const std::string t = "[S]\r\n  a =  x y  \r\nb=\"quoted\"\r\nc=val;comment\r\nd=\r\n[T]\r\ne=1\r\n";
    struct {
        const char* key;
        const char* value;
    } rows[] = {{"a", "x y"}, {"b", "quoted"}, {"c", "val"}, {"d", ""}};
    for (const auto& r : rows) {
        // For d the fresh view is already empty, so it is the true result of the lookup that tells
        // an empty value from a missing key.
        std::string_view v;
        ASSERT_TRUE(ini::Lookup(t, "S", r.key, &v)) << r.key;
        EXPECT_EQ(v, r.value) << r.key;
    }
    EXPECT_FALSE(ini::Lookup(t, "S", "e", nullptr)) << "the body ends at the next header";
    // The letter x stands only inside the value of a, and a value must not be taken for a key.
    EXPECT_FALSE(ini::Lookup(t, "S", "x", nullptr));
}

TEST(IniLookup, BracketAfterCommentDoesNotEndTheBody)
{
    // If the bracket in the comment counted as a header, the body of [S] would end there and k
    // would be lost.
    const std::string t = "[S]\r\n; see [T]\r\nk=1\r\n";
    EXPECT_TRUE(ini::Lookup(t, "S", "k", nullptr));
}

TEST(IniLookup, SecondHeaderOnlyForPerFileLookups)
{
    // The first body of S ends at [T], so b is reached only by the lookup that goes on to the
    // second [S].
    const std::string t = "[S]\r\na=1\r\n[T]\r\n[S]\r\nb=2\r\n";
    std::string_view v;
    EXPECT_FALSE(ini::Lookup(t, "S", "b", &v));
    ASSERT_TRUE(ini::LookupAnyHeader(t, "S", "b", &v));
    EXPECT_EQ(v, "2");
}

TEST(IniLookup, LineEndOfKeyIsReported)
{
    // One KeyPos serves both lookups, so the second has to set lfOnly back to false and not just
    // leave it alone.
    ini::KeyPos k;
    ASSERT_TRUE(ini::Lookup("[S]\nk=1\n", "S", "k", nullptr, &k));
    EXPECT_TRUE(k.lfOnly);
    ASSERT_TRUE(ini::Lookup("[S]\r\nk=1\r\n", "S", "k", nullptr, &k));
    EXPECT_FALSE(k.lfOnly);
}

TEST(IniRemove, KeyLineAndAllKeys)
{
    std::string t = "[S]\r\na=1\r\nb=2\r\n\r\n[T]\r\nc=3\r\n";
    // Both removals cut text behind the header only, so this position stays valid through the
    // calls below.
    size_t hdr = ini::FindSection(t, "S");
    ASSERT_TRUE(ini::RemoveKey(t, hdr, "a"));
    EXPECT_EQ(t, "[S]\r\nb=2\r\n\r\n[T]\r\nc=3\r\n");
    EXPECT_FALSE(ini::RemoveKey(t, hdr, "c")) << "only the section's own body";
    ASSERT_TRUE(ini::RemoveAllKeys(t, hdr));
    // The header and the empty line before [T] survive; only key lines go.
    EXPECT_EQ(t, "[S]\r\n\r\n[T]\r\nc=3\r\n");
    std::string u = "[S]\r\nk=1\r\n";
    ASSERT_TRUE(ini::RemoveKey(u, 0, "k"));
    EXPECT_EQ(u, "[S]\r\n");
    // A header without its closing bracket opens no body, so there is nothing to remove and the
    // call answers false.
    std::string w = "[S";
    EXPECT_FALSE(ini::RemoveAllKeys(w, 0));
}

} // namespace

namespace {

// The index answers every query exactly as the scan does: value, line and
// '=' position and line-end kind.
void ExpectSameAsScan(const std::string& t, ini::Index& idx, const std::string& sec, const std::string& key)
{
    std::string_view sv, iv;
    ini::KeyPos sk, ik;
    bool s = ini::Lookup(t, sec, key, &sv, &sk);
    bool i = idx.Lookup(t, sec, key, &iv, &ik);
    // A failed ASSERT leaves only this helper, so the calling loops go on to the next query.
    ASSERT_EQ(s, i) << "[" << sec << "] " << key << " in\n" << t;
    // When both miss, the outputs are not compared; nothing is asked of them here.
    if (!s)
        return;
    // The addresses are compared, not the characters: both views must point at the same place in
    // t, so an equal value found on another line would still fail.
    EXPECT_EQ(sv.data(), iv.data()) << "[" << sec << "] " << key;
    EXPECT_EQ(sv.size(), iv.size()) << "[" << sec << "] " << key;
    EXPECT_EQ(sk.line, ik.line) << "[" << sec << "] " << key;
    EXPECT_EQ(sk.eq, ik.eq) << "[" << sec << "] " << key;
    EXPECT_EQ(sk.lfOnly, ik.lfOnly) << "[" << sec << "] " << key;
}

} // namespace

TEST(IniIndex, AgreesWithTheScanOnTrickyTexts)
{
    // These texts mix repeated keys and headers, headers behind a comment, text or blanks on the
    // header line, brackets inside names, lines with several '=' and texts that break off early.
    const std::string texts[] = {
        "[S]\r\n  a =  x\r\nA=second\r\n;[S]\r\n[s]\r\nb=2\r\n",
        "; [S]\r\n[S]\nk = 1\n  [T]\r\nk=2\r\n",
        "[S][T]\r\nk=1\r\n[U]\r\n",
        "[S]\r\n k b = 1\r\nk=2\r\nk  =3\r\n==\r\nx=y=z\r\n",
        "[S",
        "]]][S]\r\nk=1",
        "[S]\r\n\r\nk=1\r\n[S]\r\nk=2\r\n",
        "[a]b]\r\nk=1\r\n[a]\r\nk=2\r\n",
        "[S]k=0\r\nk=1\r\n",
        "",
    };
    const char* secs[] = {"S", "s", "T", "U", "a", "a]b", "", "S "};
    const char* keys[] = {"a", "A", "b", "k", "k b", "x", "x=y", "", "k ", " k", "=", "K"};
    for (const auto& t : texts) {
        // The index is built from t and must be asked with the same t. One index answers all 96
        // queries of a text, so later answers also cover whatever it kept from earlier ones.
        ini::Index idx(t);
        for (const char* sec : secs)
            for (const char* key : keys)
                ExpectSameAsScan(t, idx, sec, key);
    }
}

TEST(IniIndex, AgreesWithTheScanOnRandomTexts)
{
    // The seed is fixed and the standard defines the output of mt19937, so a failing round comes
    // back on the next run.
    std::mt19937 rng(1234);
    // Mostly characters with a meaning in the syntax, plus two letters in both cases, so that even
    // short texts often hold headers, keys, quotes and comments.
    const std::string alphabet = "[]=;\" \t\r\nabAB";
    for (int round = 0; round < 3000; ++round) {
        std::string t;
        // Lengths run from 0 to 59, so the empty text is tried too.
        size_t n = rng() % 60;
        for (size_t i = 0; i < n; ++i)
            t.push_back(alphabet[rng() % alphabet.size()]);
        ini::Index idx(t);
        for (const char* sec : {"a", "b", "ab", "A", "a b"})
            for (const char* key : {"a", "b", "B", "ab", "a b"})
                ExpectSameAsScan(t, idx, sec, key);
        // Stops after the first text that disagrees, which keeps its message from being buried
        // under those of later rounds.
        if (::testing::Test::HasFailure())
            return;
    }
}

// Many lookups of one text cost one pass over it and one over each body
// asked for, not one per lookup.
TEST(IniIndex, LookupsDoNotRescanTheText)
{
    std::string t = "[A]\r\n";
    for (int i = 0; i < 2000; ++i)
        t += "Key." + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
    t += "[B]\r\nx=1\r\n";
    // The counter is shared by everything that uses the engine, so only the difference from here
    // on is judged.
    auto passes = ini::Stats().passes.load();
    ini::Index idx(t);
    for (int i = 0; i < 2000; ++i) {
        std::string_view v;
        ASSERT_TRUE(idx.Lookup(t, "A", "Key." + std::to_string(i), &v));
        ASSERT_EQ(v, std::to_string(i));
    }
    EXPECT_TRUE(idx.Lookup(t, "b", "X", nullptr));
    EXPECT_FALSE(idx.Lookup(t, "C", "x", nullptr));
    // One pass goes over the whole text, one over the body of A and one over the body of B. The
    // 2000 lookups in A share a pass, and C has no header, so it adds none.
    EXPECT_EQ(ini::Stats().passes.load() - passes, 3u);
}
