/*
 * Calls the text, number, version, byte-array, GUID, tokenizer and CMString helpers and compares
 * return codes and output with expected values. Groups with many inputs keep them as rows of a
 * constant table: a parameterised test takes one row through GetParam, makes the call the row
 * describes and checks the row's result. Plain tests beside them cover null arguments, sizes at
 * the limit and round trips. Several buffers are prefilled with a marker byte so that a write
 * outside the given size becomes visible. The CMString tests use a fixture that deletes the string
 * after each test.
 */
#include "runtime/CM/CMUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The name generator of INSTANTIATE_TEST_SUITE_P has to return std::string, so the row's C string
// is converted here. GoogleTest accepts only ASCII letters, digits and underscores in these names
// and needs them unique within a table.
std::string Name(const char* n) { return n; }
// Works for any row type that has a member called name, which lets all the tables below share one
// generator.
#define CASE_NAMES [](const auto& info) { return Name(info.param.name); }

// ---- bounded copy and append ----------------------------------------------------

enum class CopyFn { Cpy, Cpy2, NCpy, Cat };

// One call and its outcome. A size counts the terminator, so size 4 leaves room for three
// characters.
struct CopyCase {
    const char* name;
    CopyFn fn;
    const char* before; // buffer content before the call (for Cat)
    // Passed to the call as the buffer size. It must stay below the 32 bytes of the test's real
    // buffer, or the check behind the size has nothing to look at.
    size_t size;
    const char* text;
    // Used as the character limit for NCpy and as the mode argument for Cpy2. Cpy and Cat ignore
    // it, so their rows hold 0.
    size_t n;
    const char* expected;
    RTS_RESULT result;
};

// Test names stay short in ctest.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// A cut copy is still terminated and usable: "abcdef" into size 4 leaves "abc" and returns
// ERR_BUFFER_TOO_SMALL. NCpy also reports this code when the size is below n although nothing was
// lost, as with "ab", size 10 and n 20.
const CopyCase kCopies[] = {
    {"CpyCutsToSizeMinusOne", CopyFn::Cpy, "", 4, "abcdef", 0, "abc", ERR_BUFFER_TOO_SMALL},
    {"CpyFits", CopyFn::Cpy, "", 4, "abc", 0, "abc", ERR_OK},
    {"CpySizeOne", CopyFn::Cpy, "", 1, "abc", 0, "", ERR_BUFFER_TOO_SMALL},
    {"Cpy2IgnoresMode", CopyFn::Cpy2, "", 4, "abcdef", 7, "abc", ERR_BUFFER_TOO_SMALL},
    {"NCpySizeBelowNEvenWhenTextFits", CopyFn::NCpy, "", 10, "ab", 20, "ab", ERR_BUFFER_TOO_SMALL},
    {"NCpyTakesNChars", CopyFn::NCpy, "", 10, "abcdef", 3, "abc", ERR_OK},
    {"NCpyShortText", CopyFn::NCpy, "", 10, "ab", 5, "ab", ERR_OK},
    // n equal to the size still cuts the last character: that is reported.
    {"NCpyCutAtSizeIsReported", CopyFn::NCpy, "", 4, "abcdef", 4, "abc", ERR_BUFFER_TOO_SMALL},
    {"CatFits", CopyFn::Cat, "ab", 6, "cde", 0, "abcde", ERR_OK},
    {"CatCuts", CopyFn::Cat, "ab", 5, "cde", 0, "abcd", ERR_BUFFER_TOO_SMALL},
    {"CatBufferAlreadyFull", CopyFn::Cat, "abcd", 5, "x", 0, "abcd", ERR_BUFFER_TOO_SMALL},
};

class BoundedCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(BoundedCopy, WritesWithinSizeAndReports)
{
    const CopyCase& c = GetParam();
    char buf[32];
    // Marks the whole buffer, so that the loop at the end can tell untouched bytes from written
    // ones.
    memset(buf, 'X', sizeof(buf));
    strcpy(buf, c.before);
    // No row expects 99, so a CopyFn value without a case in the switch fails the result check
    // instead of passing by chance.
    RTS_RESULT r = 99;
    switch (c.fn) {
    case CopyFn::Cpy: r = CMUtlSafeStrCpy(buf, c.size, c.text); break;
    case CopyFn::Cpy2: r = CMUtlSafeStrCpy2(buf, c.size, c.text, (RTS_UI32)c.n); break;
    case CopyFn::NCpy: r = CMUtlSafeStrNCpy(buf, c.size, c.text, c.n); break;
    case CopyFn::Cat: r = CMUtlSafeStrCat(buf, c.size, c.text); break;
    }
    EXPECT_EQ(r, c.result);
    EXPECT_STREQ(buf, c.expected);
    // Looks at every byte from the size to the end of the real buffer. The second condition
    // excuses bytes that the strcpy above placed there itself, which would happen if a row's
    // starting text reached beyond its size.
    for (size_t i = c.size; i < sizeof(buf); ++i)
        ASSERT_TRUE(buf[i] == 'X' || i <= strlen(c.before)) << "wrote past the size at " << i;
}

INSTANTIATE_TEST_SUITE_P(Text, BoundedCopy, ::testing::ValuesIn(kCopies), CASE_NAMES);

// A refused call must leave the buffer as it was, without even writing a terminator. The calls
// with size 0 and the one with null text all receive buf, so its first byte is checked after them.
TEST(BoundedCopy, NullOrZeroSizeTouchesNothing)
{
    char buf[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(CMUtlSafeStrCpy(nullptr, 4, "a"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCpy(buf, 0, "a"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCpy(buf, 4, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrNCpy(buf, 0, "a", 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCat(buf, 0, "a"), ERR_PARAMETER);
    EXPECT_EQ(buf[0], 'X');
}

TEST(BoundedCopy, CatOnUnterminatedBufferStaysInside)
{
    // The existing text is measured within the buffer only.
    char buf[8];
    // No terminator exists anywhere in buf, so a helper that searched for one without regard to
    // the size would run past the four bytes it was given.
    memset(buf, 'Y', sizeof(buf));
    EXPECT_EQ(CMUtlSafeStrCat(buf, 4, "z"), ERR_BUFFER_TOO_SMALL);
    // The fourth byte is replaced by a terminator and "z" is not appended. The comparison uses an
    // explicit length because the expected text contains that zero byte.
    EXPECT_EQ(std::string(buf, 4), std::string("YYY\0", 4));
    EXPECT_EQ(buf[4], 'Y');
}

// Five digits need size 6. Size 4 keeps "123" and reports the cut, and size 5 is still one byte
// short because of the terminator.
TEST(Format, SnprintfTruncatesAndReports)
{
    char buf[8];
    EXPECT_EQ(CMUtlsnprintf(buf, 4, "%d", 12345), ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buf, "123");
    EXPECT_EQ(CMUtlsnprintf(buf, 6, "%d", 12345), ERR_OK);
    EXPECT_STREQ(buf, "12345");
    EXPECT_EQ(CMUtlsnprintf(buf, 5, "%d", 12345), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(CMUtlsnprintf(nullptr, 5, "%d", 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlsnprintf(buf, 0, "%d", 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlsnprintf(buf, 5, nullptr), ERR_PARAMETER);
}

// These two refuse a count larger than the destination instead of cutting it: after the five-byte
// attempt d[0] is still 0. A count equal to the size is accepted, since no terminator is involved.
TEST(Memory, SafeCopyAndMoveCheckTheDestinationSize)
{
    char d[4] = {0};
    EXPECT_EQ(CMUtlSafeMemCpy(d, 4, "abcde", 5), ERR_PARAMETER);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(CMUtlSafeMemCpy(d, 4, "abcd", 4), ERR_OK);
    EXPECT_EQ(memcmp(d, "abcd", 4), 0);
    EXPECT_EQ(CMUtlSafeMemCpy(nullptr, 4, "a", 1), ERR_PARAMETER);
    char m[] = "abcdef";
    // Source and destination overlap by four bytes. A plain forward byte copy would repeat the
    // first letter and give "aaaaaa", whereas a correct move gives "aabcde".
    EXPECT_EQ(CMUtlSafeMemMove(m + 1, 5, m, 5), ERR_OK);
    EXPECT_STREQ(m, "aabcde");
    EXPECT_EQ(CMUtlSafeMemMove(m, 2, m + 1, 3), ERR_PARAMETER);
}

// ---- comparison and search -----------------------------------------------------------

struct CmpCase {
    const char* name;
    const char* a;
    const char* b;
    // Because 0 selects the unbounded function, a row cannot test CMUtlStrNICmp with a limit of 0.
    size_t n; // 0: CMUtlStrICmp, else CMUtlStrNICmp with n
    RTS_I32 expected;
};

void PrintTo(const CmpCase& c, std::ostream* os) { *os << c.name; }

// The size of the result carries meaning, not just its sign. Two differing letters give the
// difference of their lower-case codes, so "abc" against "ABD" is -1. CMUtlStrICmp gives 1 or -1
// when one text is longer, but CMUtlStrNICmp gives the raw difference: "ab" against "ABC" is 0 -
// 'C', with the C not lower-cased. A null on either side gives -1, so that value says nothing
// about order.
const CmpCase kCompares[] = {
    {"EqualIgnoringCase", "HeLLo", "hello", 0, 0},
    {"LowerCasedDifference", "abc", "ABD", 0, 'c' - 'd'},
    {"ALonger", "abcd", "ABC", 0, 1},
    {"BLonger", "abc", "ABCD", 0, -1},
    {"NullA", nullptr, "a", 0, -1},
    {"NullB", "a", nullptr, 0, -1},
    {"NonAsciiNotFolded", "\xC4", "\xE4", 0, 0xC4 - 0xE4},
    {"NPrefixMatches", "abcX", "ABCY", 3, 0},
    {"NDiffersInside", "abX", "ABY", 3, 'x' - 'y'},
    {"NEndsInsideRawDifference", "ab", "ABC", 5, 0 - 'C'},
    {"NBothEnd", "ab", "AB", 5, 0},
    {"NNull", nullptr, "a", 1, -1},
};

class CaseCompare : public ::testing::TestWithParam<CmpCase> {};

TEST_P(CaseCompare, Result)
{
    const CmpCase& c = GetParam();
    RTS_I32 r = c.n == 0 ? CMUtlStrICmp(c.a, c.b) : CMUtlStrNICmp(c.a, c.b, c.n);
    EXPECT_EQ(r, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Text, CaseCompare, ::testing::ValuesIn(kCompares), CASE_NAMES);

// The slashes of the text are at index 4 and 7 and its last character is at 15. The search
// functions return pointers into the text they were given, hence the comparisons with t plus an
// offset.
TEST(Search, FindsBoundedAndCaseInsensitive)
{
    const char* t = "Path/To/File.TXT";
    EXPECT_EQ(CMUtlStrIStr(t, "file.txt"), t + 8);
    EXPECT_EQ(CMUtlStrIStr(t, "nope"), nullptr);
    // An empty search text matches at the start, while a null text to search in gives null.
    EXPECT_EQ(CMUtlStrIStr(t, ""), t);
    EXPECT_EQ(CMUtlStrIStr(nullptr, "a"), nullptr);
    // The second argument is the position where the backward search starts, and that character is
    // itself examined. It is a pointer to the last character here, not one past it.
    EXPECT_EQ(CMUtlStrRChr(t, t + 15, '/'), t + 7);
    EXPECT_EQ(CMUtlStrRChr(t + 5, t + 6, '/'), nullptr); // never before start
    EXPECT_EQ(CMUtlStrRChr(t, t + 4, '/'), t + 4);       // at the position itself
    EXPECT_EQ(CMUtlStrRChr(nullptr, t, '/'), nullptr);
    EXPECT_STREQ(CMUtlSkipWhiteSpace(" \t x "), "x ");
    EXPECT_EQ(CMUtlStrLen(nullptr), 0u);
    // The limit is returned when no terminator is found within it, so the result can never exceed
    // 3 here.
    EXPECT_EQ(CMUtlStrNLen("abcdef", 3), 3u);
    EXPECT_EQ(CMUtlStrNLen(nullptr, 3), 0u);
}

// Byte 0xE4 stays the same through every conversion, which shows that only ASCII letters change.
// The functions work in place, so the texts are arrays and not pointers to literals.
TEST(Case, AsciiOnlyInPlaceAndReverse)
{
    char s[] = "aB\xE4z9";
    EXPECT_EQ(CMUtlStrToUpper(s), s);
    EXPECT_STREQ(s, "AB\xE4Z9");
    EXPECT_STREQ(CMUtlStrlwr(s), "ab\xE4z9");
    EXPECT_STREQ(CMUtlStrupr(s), "AB\xE4Z9");
    EXPECT_STREQ(CMUtlStrToLower(s), "ab\xE4z9");
    EXPECT_EQ(CMUtlStrlwr(nullptr), nullptr);
    // Even and odd lengths are both reversed, since with an odd length the middle character has no
    // partner to swap with.
    char r[] = "abcd";
    EXPECT_STREQ(CMUtlStrrev(r), "dcba");
    char r1[] = "abc";
    EXPECT_STREQ(CMUtlStrrev(r1), "cba");
}

// ---- numbers --------------------------------------------------------------------------

struct NumCase {
    const char* name;
    bool isSigned;
    // Wide enough for both INT32_MIN and 0xFFFFFFFF. The test casts it to the 32-bit type of the
    // function that isSigned selects.
    RTS_I64 value;
    RTS_I32 radix;
    size_t size;
    const char* expected;
    RTS_RESULT result;
};

void PrintTo(const NumCase& c, std::ostream* os) { *os << c.name; }

// The sign, the 0x prefix and the terminator all count towards the size. "0xFFFFFF01" has ten
// characters and needs size 11, and "-12" does not fit in 3. Only radix 10 shows a minus; radix 2
// and 16 print the 32-bit pattern, so -1 in binary is 32 ones. A number that does not fit leaves
// an empty text, whereas a radix outside 2 to 36 leaves "0", and both return ERR_PARAMETER.
const NumCase kNumbers[] = {
    {"Hex16NegativeAsUnsigned", true, -255, 16, 11, "0xFFFFFF01", ERR_OK},
    {"HexDoesNotFit", true, -255, 16, 10, "", ERR_PARAMETER},
    {"DecimalNegative", true, -12, 10, 8, "-12", ERR_OK},
    {"DecimalMin", true, INT32_MIN, 10, 12, "-2147483648", ERR_OK},
    {"DecimalSignCountsForFit", true, -12, 10, 3, "", ERR_PARAMETER},
    {"RadixOne", true, 5, 1, 8, "0", ERR_PARAMETER},
    {"Radix37", false, 5, 37, 8, "0", ERR_PARAMETER},
    {"BinaryNegativeUnsigned", true, -1, 2, 40, "11111111111111111111111111111111", ERR_OK},
    {"Radix36Letters", false, 35, 36, 4, "Z", ERR_OK},
    {"Zero", false, 0, 10, 2, "0", ERR_OK},
    {"UltoaHexPrefix", false, 0xABCu, 16, 8, "0xABC", ERR_OK},
    {"UltoaMax", false, 0xFFFFFFFFu, 10, 11, "4294967295", ERR_OK},
    {"UltoaExactFit", false, 1234, 10, 5, "1234", ERR_OK},
    {"UltoaOneShort", false, 1234, 10, 4, "", ERR_PARAMETER},
};

class NumberText : public ::testing::TestWithParam<NumCase> {};

TEST_P(NumberText, Converts)
{
    const NumCase& c = GetParam();
    // Larger than the biggest size in the table, 40, so that buf[c.size] is always a valid byte to
    // check.
    char buf[48];
    memset(buf, 'X', sizeof(buf));
    RTS_RESULT r = 99;
    char* p = c.isSigned ? CMUtlLtoa((RTS_I32)c.value, buf, c.size, c.radix, &r)
                         : CMUtlUltoa((RTS_UI32)c.value, buf, c.size, c.radix, &r);
    // The buffer is returned on failure as well, so a caller has to look at the result code and
    // not at the pointer.
    EXPECT_EQ(p, buf);
    EXPECT_EQ(r, c.result);
    EXPECT_STREQ(buf, c.expected);
    // The first byte behind the given size must still hold the marker.
    EXPECT_EQ(buf[c.size], 'X');
}

INSTANTIATE_TEST_SUITE_P(Text, NumberText, ::testing::ValuesIn(kNumbers), CASE_NAMES);

// This is the case where the pointer does become null: there is no room to write even an empty
// text. The result code is still set, and it starts at 0 so that the change is visible.
TEST(NumberText, NullBufferOrSizeZero)
{
    RTS_RESULT r = 0;
    EXPECT_EQ(CMUtlLtoa(1, nullptr, 8, 10, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    char b[2] = {'X', 'X'};
    r = 0;
    EXPECT_EQ(CMUtlUltoa(1, b, 0, 10, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(b[0], 'X');
}

struct VersionCase {
    const char* name;
    const char* text;
    RTS_RESULT result;
    RTS_UI32 version;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

// Each number takes one byte, the first being the highest: 3, 5, 18 and 30 become 03, 05, 12 and
// 1E. A number above 255 is not refused but reduced to its low eight bits, so 256 becomes 0. Fewer
// than four numbers is a failure.
const VersionCase kVersions[] = {
    {"Kit", "3.5.18.30", ERR_OK, 0x0305121E},
    {"Zeros", "0.0.0.0", ERR_OK, 0},
    {"Max", "255.255.255.255", ERR_OK, 0xFFFFFFFF},
    {"LowEightBitsKept", "256.1.2.3", ERR_OK, 0x00010203},
    {"ThreeNumbers", "3.5.18", ERR_FAILED, 0},
    {"NotANumber", "3.x.1.2", ERR_FAILED, 0},
    {"Empty", "", ERR_FAILED, 0},
};

class VersionText : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionText, ParsesAndRoundTrips)
{
    const VersionCase& c = GetParam();
    RTS_UI32 v = 0;
    // The assertion ends the test on a wrong code. Rows that expect a failure stop after it,
    // because there is no version to compare.
    ASSERT_EQ(CMUtlStringToVersion(c.text, &v), c.result);
    if (c.result != ERR_OK)
        return;
    EXPECT_EQ(v, c.version);
    char buf[20];
    ASSERT_EQ(CMUtlVersionToString(v, buf, sizeof(buf)), ERR_OK);
    RTS_UI32 back = 0;
    ASSERT_EQ(CMUtlStringToVersion(buf, &back), ERR_OK);
    EXPECT_EQ(back, v);
}

INSTANTIATE_TEST_SUITE_P(Text, VersionText, ::testing::ValuesIn(kVersions), CASE_NAMES);

TEST(VersionText, WritesTextAndCuts)
{
    char buf[20];
    ASSERT_EQ(CMUtlVersionToString(0x0305121E, buf, sizeof(buf)), ERR_OK);
    EXPECT_STREQ(buf, "3.5.18.30");
    // Size 5 leaves four characters, so the text ends after the second dot. It is cut and
    // reported, not refused.
    EXPECT_EQ(CMUtlVersionToString(0x0305121E, buf, 5), ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buf, "3.5.");
    EXPECT_EQ(CMUtlStringToVersion(nullptr, nullptr), ERR_PARAMETER);
}

// ---- byte arrays ----------------------------------------------------------------------

struct BytesCase {
    const char* name;
    const char* text;
    // Number of output bytes offered to the call, not the number of hex digits.
    size_t capacity;
    RTS_RESULT result;
    std::vector<RTS_UI8> bytes; // bytes written (also before a failure)
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

// Length problems are found before anything is written: an empty text, an odd number of digits or
// too little room gives ERR_PARAMETER and no bytes. A character that is not a hex digit is only
// met while converting, so "12zz34" gives ERR_FAILED with 0x12 already stored.
const BytesCase kBytes[] = {
    {"MixedCase", "00fFa5", 3, ERR_OK, {0x00, 0xFF, 0xA5}},
    {"Empty", "", 4, ERR_PARAMETER, {}},
    {"OddLength", "abc", 4, ERR_PARAMETER, {}},
    {"TooSmall", "aabbcc", 2, ERR_PARAMETER, {}},
    {"BadPairStopsAfterGoodOnes", "12zz34", 3, ERR_FAILED, {0x12}},
    {"SpaceIsNotHex", "1 ", 1, ERR_FAILED, {}},
};

class ByteArrayText : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ByteArrayText, Parses)
{
    const BytesCase& c = GetParam();
    // Eight bytes are more than any row writes, so there is always a marker left behind the
    // expected ones.
    std::vector<RTS_UI8> out(8, 0xEE);
    RTS_SIZE size = c.capacity;
    EXPECT_EQ(CMUtlStringToByteArray(c.text, out.data(), &size), c.result);
    for (size_t i = 0; i < c.bytes.size(); ++i)
        EXPECT_EQ(out[i], c.bytes[i]) << i;
    // Shows where writing stopped. For failing rows this proves that no byte was stored from the
    // bad pair onwards.
    EXPECT_EQ(out[c.bytes.size()], 0xEE);
    // The size is both input and output: capacity before the call, number of bytes after a
    // success. After a failure its value is not tested.
    if (c.result == ERR_OK) {
        EXPECT_EQ(size, c.bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Text, ByteArrayText, ::testing::ValuesIn(kBytes), CASE_NAMES);

// Four bytes give eight digits plus a terminator, so size 8 is refused and 9 is enough. The
// returned size includes the terminator. Since the call may change size, it is set again before
// each use.
TEST(ByteArrayText, ToStringRoundTripAndBounds)
{
    const RTS_UI8 b[] = {0x00, 0x7F, 0xAB, 0xFF};
    char buf[9];
    RTS_SIZE size = 8;
    EXPECT_EQ(CMUtlByteArrayToString(b, 4, buf, &size), ERR_PARAMETER);
    size = 9;
    ASSERT_EQ(CMUtlByteArrayToString(b, 4, buf, &size), ERR_OK);
    EXPECT_STREQ(buf, "007fabff");
    EXPECT_EQ(size, 9u);
    RTS_UI8 back[4];
    RTS_SIZE n = sizeof(back);
    ASSERT_EQ(CMUtlStringToByteArray(buf, back, &n), ERR_OK);
    EXPECT_EQ(memcmp(back, b, 4), 0);
    size = 9;
    EXPECT_EQ(CMUtlByteArrayToString(b, 0, buf, &size), ERR_PARAMETER);
}

// ---- GUIDs ------------------------------------------------------------------------------

struct GuidCase {
    const char* name;
    const char* text;
    RTS_RESULT result;
    // Null for texts that must be refused. The test also uses it as the sign to stop after
    // checking the code.
    const char* standard; // CMUtlGUIDToString of the result
};

void PrintTo(const GuidCase& c, std::ostream* os) { *os << c.name; }

// The plain form with four groups reorders bytes. Its second word 89abcdef lies in memory as EF CD
// AB 89, so Data2 reads as cdef and Data3 as 89ab; the third word gives 67 45 23 01. The braced
// form with the same grouping keeps the digits in text order. Length alone does not make a text
// valid: the row without hyphens has the full 36 characters.
const GuidCase kGuids[] = {
    {"Standard", "01234567-89ab-cdef-0123-456789abcdef", ERR_OK, "01234567-89ab-cdef-0123-456789abcdef"},
    {"StandardUpperCase", "01234567-89AB-CDEF-0123-456789ABCDEF", ERR_OK, "01234567-89ab-cdef-0123-456789abcdef"},
    {"StandardTrailingTextIgnored", "01234567-89ab-cdef-0123-456789abcdefXYZ", ERR_OK,
     "01234567-89ab-cdef-0123-456789abcdef"},
    {"BracedFourGroups", "{01234567-89ABcdef-01234567-89abcdef}", ERR_OK, "01234567-89ab-cdef-0123-456789abcdef"},
    // Each group of eight is one host-order (little-endian) u32 word.
    {"PlainFourGroups", "01234567-89abcdef-01234567-89abcdef", ERR_OK, "01234567-cdef-89ab-6745-2301efcdab89"},
    {"LetterBeyondF", "01234567-89ab-cdef-0123-456789abcdeg", ERR_INVALID_FORMAT, nullptr},
    {"BracedLetterBeyondF", "{01234567-89abcdef-0123x567-89abcdef}", ERR_INVALID_FORMAT, nullptr},
    {"TooShort", "01234567-89ab-cdef-0123-456789abcde", ERR_INVALID_FORMAT, nullptr},
    {"NoHyphens", "0123456789abcdef0123456789abcdef0000", ERR_INVALID_FORMAT, nullptr},
    {"Empty", "", ERR_INVALID_FORMAT, nullptr},
};

class GuidText : public ::testing::TestWithParam<GuidCase> {};

TEST_P(GuidText, ParsesAndPrints)
{
    const GuidCase& c = GetParam();
    RTS_GUID g{};
    ASSERT_EQ(CMUtlStringToGUID(c.text, &g), c.result);
    if (c.standard == nullptr)
        return;
    // 36 characters and the terminator, the smallest size CMUtlGUIDToString accepts.
    char buf[37];
    ASSERT_EQ(CMUtlGUIDToString(&g, buf, sizeof(buf)), ERR_OK);
    EXPECT_STREQ(buf, c.standard);
    RTS_GUID back{};
    ASSERT_EQ(CMUtlStringToGUID(buf, &back), ERR_OK);
    EXPECT_EQ(memcmp(&back, &g, sizeof(g)), 0);
}

INSTANTIATE_TEST_SUITE_P(Text, GuidText, ::testing::ValuesIn(kGuids), CASE_NAMES);

// Pins each digit group to its field, which a round trip alone would not reveal if both directions
// swapped the same bytes. A buffer one byte short is refused and not filled with a cut text.
TEST(GuidText, FieldsAndBounds)
{
    RTS_GUID g{};
    ASSERT_EQ(CMUtlStringToGUID("01234567-89ab-cdef-0123-456789abcdef", &g), ERR_OK);
    EXPECT_EQ(g.Data1, 0x01234567u);
    EXPECT_EQ(g.Data2, 0x89AB);
    EXPECT_EQ(g.Data3, 0xCDEF);
    EXPECT_EQ(g.Data4[0], 0x01);
    EXPECT_EQ(g.Data4[7], 0xEF);
    char buf[37];
    EXPECT_EQ(CMUtlGUIDToString(&g, buf, 36), ERR_PARAMETER);
    EXPECT_EQ(CMUtlStringToGUID(nullptr, &g), ERR_PARAMETER);
}

// ---- tokenizer ------------------------------------------------------------------------------

struct TokenCase {
    const char* name;
    const char* text;
    // Null selects the space as separator. Any other value must be exactly one character long,
    // otherwise the call returns ERR_PARAMETER.
    const char* sep;
    RTS_UI32 capacity;
    RTS_RESULT result;
    std::vector<std::string> tokens; // the non-empty ones, in order
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

// When the slots run out, the last one receives the remaining text unsplit: "a b c d" with two
// slots gives "a" and "b c d". That remainder loses separators and blanks at its end, as "  a,,b,
// " with one slot becomes "a,,b". An ordinary token keeps its trailing blanks, so "a ,b" yields "a
// ".
const TokenCase kTokens[] = {
    {"CommaRunsActAsOne", "  a,,b, ", ",", 4, ERR_OK, {"a", "b"}},
    {"LastSlotTakesTheRest", "  a,,b, ", ",", 1, ERR_OK, {"a,,b"}},
    {"SpaceDefault", "run  -x  file ", nullptr, 8, ERR_OK, {"run", "-x", "file"}},
    {"TokenKeepsTrailingSpaces", "a ,b", ",", 4, ERR_OK, {"a ", "b"}},
    {"LeadingBlanksSkippedInToken", "a,\t b", ",", 4, ERR_OK, {"a", "b"}},
    {"TwoSlotsRest", "a b c d", nullptr, 2, ERR_OK, {"a", "b c d"}},
    // Blanks are skipped inside a token only; skipping past its separator
    // would count "b" twice.
    {"TabBeforeSpaceSeparator", "a \t b", nullptr, 4, ERR_OK, {"a", "b"}},
    {"OnlySeparators", ",,,", ",", 4, ERR_OK, {}},
    {"Empty", "", ",", 4, ERR_OK, {}},
    {"CapacityZero", "a,b", ",", 0, ERR_OK, {}},
    {"SeparatorTooLong", "a,b", ",;", 4, ERR_PARAMETER, {}},
    {"SeparatorEmpty", "a,b", "", 4, ERR_PARAMETER, {}},
};

class Tokenizer : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenizer, Splits)
{
    const TokenCase& c = GetParam();
    // The tokenizer takes writable text, so it gets a copy and the literal in the table stays
    // untouched.
    std::string text = c.text;
    // One slot more than the capacity keeps data() from being null when the capacity is 0; a null
    // array is refused unless only counting is requested.
    std::vector<char*> slots(c.capacity + 1, nullptr);
    RTS_UI32 count = c.capacity;
    ASSERT_EQ(CMUtlArgumentTokenizer(text.data(), slots.data(), &count, c.sep), c.result);
    if (c.result != ERR_OK)
        return;
    std::vector<std::string> got;
    // Slots start as null, so the first null marks the end of what was filled. Empty strings are
    // skipped because the table lists the non-empty tokens only.
    for (RTS_UI32 j = 0; j < c.capacity && slots[j] != nullptr; ++j) {
        if (*slots[j] != 0)
            got.emplace_back(slots[j]);
    }
    EXPECT_EQ(got, c.tokens);
    // The count goes in as the capacity and comes back as the number of tokens.
    EXPECT_EQ(count, c.tokens.size());

    // Counting alone gives the same count for a large enough capacity.
    if (c.capacity >= 4) {
        std::string again = c.text;
        RTS_UI32 n = CMUTL_TOKEN_COUNT_ONLY;
        ASSERT_EQ(CMUtlArgumentTokenizer(again.data(), nullptr, &n, c.sep), ERR_OK);
        EXPECT_EQ(n, c.tokens.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Text, Tokenizer, ::testing::ValuesIn(kTokens), CASE_NAMES);

// A null array is accepted only together with CMUTL_TOKEN_COUNT_ONLY; an ordinary capacity such as
// 3 does not allow it. The count pointer is required in any case.
TEST(Tokenizer, RefusesNullArrayUnlessCounting)
{
    char t[] = "a b";
    RTS_UI32 n = 3;
    EXPECT_EQ(CMUtlArgumentTokenizer(t, nullptr, &n, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlArgumentTokenizer(nullptr, nullptr, &n, nullptr), ERR_PARAMETER);
    char* slots[2];
    EXPECT_EQ(CMUtlArgumentTokenizer(t, slots, nullptr, nullptr), ERR_PARAMETER);
}

// ---- CMString --------------------------------------------------------------------------------

class CMStringTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT has ended the test early, so heap text is released on that path
    // too.
    void TearDown() override { CMStringDelete(&s); }
    // Starts zeroed, so deleting it is defined by its flags even if a test's create call fails.
    CMString s{};
};

TEST_F(CMStringTest, InlineUpTo32BytesThenHeap)
{
    ASSERT_EQ(CMStringCreate(&s, "Test", "0123456789"), ERR_OK);
    EXPECT_EQ(s.ulFlags, (RTS_UI32)(CMSTRING_FLAG_INLINE | CMSTRING_FLAG_INITIALIZED));
    EXPECT_EQ(s.ulCapacity, 32u);
    EXPECT_EQ(CMStringText(&s), s.buffer);
    EXPECT_STREQ(CMStringText(&s), "0123456789");

    // Ten and 26 characters plus the terminator make 37, more than the 32 bytes inside the struct.
    // The text moves to the heap, the old part is kept and the inline flag is replaced.
    ASSERT_EQ(CMStringCat(&s, "abcdefghijklmnopqrstuvwxyz"), ERR_OK);
    EXPECT_TRUE(s.ulFlags & CMSTRING_FLAG_HEAP);
    EXPECT_FALSE(s.ulFlags & CMSTRING_FLAG_INLINE);
    EXPECT_EQ(s.ulCapacity, 37u);
    EXPECT_STREQ(CMStringText(&s), "0123456789abcdefghijklmnopqrstuvwxyz");
}

// Forty characters need a capacity of 41. Copying a shorter text afterwards keeps that capacity,
// so the buffer does not shrink.
TEST_F(CMStringTest, LongTextStartsOnHeapWithExactCapacity)
{
    std::string forty(40, 'q');
    ASSERT_EQ(CMStringCreate(&s, "Test", forty.c_str()), ERR_OK);
    EXPECT_EQ(s.ulFlags, (RTS_UI32)(CMSTRING_FLAG_HEAP | CMSTRING_FLAG_INITIALIZED));
    EXPECT_EQ(s.ulCapacity, 41u);
    EXPECT_EQ(CMStringText(&s), forty);
    ASSERT_EQ(CMStringCopy2(&s, "short"), ERR_OK);
    EXPECT_STREQ(CMStringText(&s), "short");
    EXPECT_EQ(s.ulCapacity, 41u);
}

// The last argument 1 puts the text on the heap although it would fit inline. Null text is
// accepted on creation and becomes an empty string, unlike in CMStringCopy2 and CMStringCat.
TEST_F(CMStringTest, HeapFlagAndNullText)
{
    ASSERT_EQ(CMStringCreate2(&s, "Test", nullptr, 1), ERR_OK);
    EXPECT_TRUE(s.ulFlags & CMSTRING_FLAG_HEAP);
    EXPECT_STREQ(CMStringText(&s), "");
    ASSERT_EQ(CMStringCat(&s, "x"), ERR_OK);
    EXPECT_STREQ(CMStringText(&s), "x");
}

TEST_F(CMStringTest, CopyWithLimitCutsAndReports)
{
    ASSERT_EQ(CMStringCreate3(&s, "Test", 4, 0), ERR_OK);
    std::string longText(40, 'z');
    // The limit bounds the growth; the copy is then cut to the capacity.
    EXPECT_EQ(CMStringCopy(&s, longText.c_str(), 35), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.ulCapacity, 36u);
    EXPECT_EQ(std::string(CMStringText(&s)), std::string(35, 'z'));
    // The limit of 1 does not shorten "abc", because the capacity of 36 from the previous copy
    // already holds it and no growth is needed.
    EXPECT_EQ(CMStringCopy(&s, "abc", 1), ERR_OK);
    EXPECT_STREQ(CMStringText(&s), "abc");
}

TEST_F(CMStringTest, ExtendKeepsTextAndNullArgumentsAreRefused)
{
    ASSERT_EQ(CMStringCreate(&s, "Test", "keep"), ERR_OK);
    ASSERT_EQ(CMStringExtend(&s, 100), ERR_OK);
    EXPECT_EQ(s.ulCapacity, 100u);
    EXPECT_STREQ(CMStringText(&s), "keep");
    // Asking for less than the present capacity succeeds and changes nothing.
    ASSERT_EQ(CMStringExtend(&s, 10), ERR_OK);
    EXPECT_EQ(s.ulCapacity, 100u);
    EXPECT_EQ(CMStringCopy2(&s, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMStringCat(&s, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMStringCopy(&s, nullptr, 3), ERR_PARAMETER);
    EXPECT_EQ(CMStringCreate(nullptr, "Test", "a"), ERR_PARAMETER);
    EXPECT_EQ(CMStringDelete(nullptr), ERR_PARAMETER);
    // Deleting clears the flags. TearDown then deletes the same string a second time.
    ASSERT_EQ(CMStringDelete(&s), ERR_OK);
    EXPECT_EQ(s.ulFlags, 0u);
}

// ---- export rows -------------------------------------------------------------------------------

TEST(ExportRows, LowerCaseAndCTablesAreComplete)
{
    std::set<std::string> lc;
    for (const CmpExportEntry* e = g_CMUtlLowerCaseTable; e->pfExportFunction != nullptr; ++e) {
        lc.insert(e->pszName);
        EXPECT_EQ(e->ulVersion, (RTS_UI32)CMP_LC_VERSION);
    }
    EXPECT_EQ(lc, (std::set<std::string>{"cmutlcwstrcpy", "cmutlsafestrcpy", "cmutlstricmp", "cmutlutf8tow",
                                         "cmutlwstrcpy", "cmutlwtoutf8"}));
    std::set<std::string> c;
    for (const CmpExportEntry* e = g_CMUtlCTable; e->pfExportFunction != nullptr; ++e) {
        EXPECT_TRUE(c.insert(e->pszName).second) << "twice: " << e->pszName;
        EXPECT_EQ(e->ulSignature, 0u);
    }
    for (const char* n : {"CMUtlSafeStrCpy", "CMUtlUtf8ToW", "CMUtlStringToGUID", "CMStringCat", "CMUtlHashCreate4",
                          "CMUtlBinarySearch_UI32", "CMUtlArgumentTokenizer", "CMUtlwstrchr"})
        EXPECT_TRUE(c.count(n)) << n;
}

// The lower-case forms take one pointer to a record holding the arguments in order, followed by
// the result. The order and types of the members here must therefore match what the function
// reads.
TEST(ExportRows, LowerCaseSafeStrCpyUsesTheArgumentRecord)
{
    char buf[4];
    struct {
        char* dest;
        RTS_SIZE size;
        const char* src;
        RTS_RESULT result;
    } rec{buf, sizeof(buf), "abcdef", 0};
    cmutlsafestrcpy(&rec);
    EXPECT_EQ(rec.result, ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buf, "abc");

    struct {
        const char* a;
        const char* b;
        RTS_I32 result;
    } cmp{"ABC", "abc", 5};
    // The result starts at 5, so reading 0 afterwards proves that the call stored it.
    cmutlstricmp(&cmp);
    EXPECT_EQ(cmp.result, 0);
}

} // namespace
