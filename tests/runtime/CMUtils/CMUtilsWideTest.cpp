/*
 * Checks the 16-bit string helpers, the Windows-1252 conversion, both UTF-8/UTF-16 directions and
 * the UTF-8 validity check. Each group keeps its inputs in a table, and a parameterised test runs
 * one row at a time, comparing the return code and the output. Output buffers in the table tests
 * for copying and UTF conversion are prefilled with a marker and made larger than the size passed
 * in, so both missing and excess writes are noticed. Separate tests cover null arguments, round
 * trips and the forms that take an argument record.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "runtime/CM/CMUtils.h"

namespace {

// Returns std::string because GoogleTest's name generator requires that type.
std::string Name(const char* n) { return n; }
#define CASE_NAMES [](const auto& info) { return Name(info.param.name); }

using U16 = std::u16string;
constexpr char16_t S = 0xAAAA; // sentinel: a unit the call must not have written

// ---- wide copy, append, compare --------------------------------------------------

enum class WFn { Cwcpy, Wcpy, Cwncpy, Wncpy, Cwcat, Wcat };

struct WCopyCase {
    const char* name;
    WFn fn;
    U16 before;
    // Counts 16-bit units including the terminator, so 8 keeps seven units.
    size_t size;
    U16 text;
    // Unit limit for the two ncpy forms; the other functions do not receive it.
    size_t n;
    U16 expected;
    RTS_RESULT result;
};

// Test names stay short in ctest.
void PrintTo(const WCopyCase& c, std::ostream* os) { *os << c.name; }

// The two families differ mainly in what they report. A cut copy is ERR_OK from CMUtlcwstrcpy but
// ERR_BUFFER_TOO_SMALL from CMUtlwstrcpy, with the same text stored. The ncpy forms return
// ERR_FAILED whenever fewer than n units were copied, even if the text simply ended, as "ab" does
// with n 3. Appending is all or nothing: "ab" and "cd" need size 5, and size 4 leaves "ab".
const WCopyCase kWCopies[] = {
    {"CwstrcpyCutIsOk", WFn::Cwcpy, u"", 8, u"0123456789", 0, u"0123456", ERR_OK},
    {"WstrcpyCutIs15", WFn::Wcpy, u"", 8, u"0123456789", 0, u"0123456", ERR_BUFFER_TOO_SMALL},
    {"WstrcpyFits", WFn::Wcpy, u"", 8, u"0123456", 0, u"0123456", ERR_OK},
    {"NcpyExactlyN", WFn::Cwncpy, u"", 8, u"abcdef", 3, u"abc", ERR_OK},
    {"NcpyTextShorter", WFn::Wncpy, u"", 8, u"ab", 3, u"ab", ERR_FAILED},
    {"NcpyBufferSmaller", WFn::Cwncpy, u"", 3, u"abcdef", 5, u"ab", ERR_FAILED},
    {"NcpyZero", WFn::Wncpy, u"", 3, u"abc", 0, u"", ERR_OK},
    {"CwcatFits", WFn::Cwcat, u"ab", 5, u"cd", 0, u"abcd", ERR_OK},
    {"CwcatWouldNotFitAppendsNothing", WFn::Cwcat, u"ab", 4, u"cd", 0, u"ab", ERR_PARAMETER},
    {"WcatWouldNotFit", WFn::Wcat, u"ab", 4, u"cd", 0, u"ab", ERR_BUFFER_TOO_SMALL},
};

class WideCopy : public ::testing::TestWithParam<WCopyCase> {};

TEST_P(WideCopy, WritesWithinSize)
{
    const WCopyCase& c = GetParam();
    // Sixteen units exceed every size in the table, so the unit at index c.size exists and still
    // holds the sentinel unless the call wrote too far.
    std::vector<RTS_WCHAR> buf(16, S);
    std::copy(c.before.begin(), c.before.end(), buf.begin());
    // The sentinel fill contains no zero, so the starting text needs its own terminator before an
    // append can find its end.
    buf[c.before.size()] = 0;
    RTS_RESULT r = 99;
    switch (c.fn) {
    case WFn::Cwcpy: r = CMUtlcwstrcpy(buf.data(), c.size, c.text.c_str()); break;
    case WFn::Wcpy: r = CMUtlwstrcpy(buf.data(), c.size, c.text.c_str()); break;
    case WFn::Cwncpy: r = CMUtlcwstrncpy(buf.data(), c.size, c.text.c_str(), c.n); break;
    case WFn::Wncpy: r = CMUtlwstrncpy(buf.data(), c.size, c.text.c_str(), c.n); break;
    case WFn::Cwcat: r = CMUtlcwstrcat(buf.data(), c.size, c.text.c_str()); break;
    case WFn::Wcat: r = CMUtlwstrcat(buf.data(), c.size, c.text.c_str()); break;
    }
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(U16(buf.data()), c.expected);
    EXPECT_EQ(buf[c.size], S);
}

INSTANTIATE_TEST_SUITE_P(Wide, WideCopy, ::testing::ValuesIn(kWCopies), CASE_NAMES);

// CMUtlcwstrncpy answers a null destination with ERR_FAILED, not ERR_PARAMETER, and with n 0 it
// even returns ERR_OK since there is nothing to copy.
TEST(WideCopy, NullArguments)
{
    RTS_WCHAR b[2] = {S, S};
    EXPECT_EQ(CMUtlcwstrcpy(nullptr, 2, u"a"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlwstrcpy(b, 0, u"a"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlcwstrncpy(nullptr, 2, u"a", 1), ERR_FAILED);
    EXPECT_EQ(CMUtlcwstrncpy(nullptr, 2, u"a", 0), ERR_OK);
    EXPECT_EQ(CMUtlwstrcat(b, 2, nullptr), ERR_PARAMETER);
    EXPECT_EQ(b[0], S);
    EXPECT_EQ(CMUtlwstrlen(nullptr), 0u);
    EXPECT_EQ(CMUtlcwstrlen(u"abc"), 3u);
}

TEST(WideCompare, DifferencesSearchAndCase)
{
    EXPECT_EQ(CMUtlwstrcmp(u"abc", u"abc"), 0);
    // The result is the plain difference of the units, 65534 here. Treated as signed 16-bit values
    // they would give -2 and reverse the order.
    EXPECT_EQ(CMUtlcwstrcmp(u"ab\xFFFF", u"ab\x0001"), 0xFFFF - 1); // unsigned units
    EXPECT_EQ(CMUtlwstrcmp(u"ab", u"abc"), -(RTS_I32)u'c');
    EXPECT_EQ(CMUtlcwstrcmp(nullptr, u"x"), 0); // null compares equal: callers check first
    EXPECT_EQ(CMUtlwstrncmp(u"abX", u"abY", 2), 0);
    EXPECT_EQ(CMUtlwstrncmp(u"abX", u"abY", 3), (RTS_I32)u'X' - (RTS_I32)u'Y');
    EXPECT_EQ(CMUtlwstrncmp(u"a", u"b", 0), 0);
    // The literal is split because b is also a hex digit and would otherwise become part of the
    // escape before it.
    const RTS_WCHAR* t = u"a\x20AC" u"b";
    EXPECT_EQ(CMUtlcwstrchr(t, 0x20AC), t + 1);
    EXPECT_EQ(CMUtlwstrchr(t, u'z'), nullptr);
    // Searching for the terminator finds nothing, which differs from the standard wcschr.
    EXPECT_EQ(CMUtlwstrchr(t, 0), nullptr);
    // Each conversion works on the text the previous one left in m, so the order of these four
    // lines matters. The unit 0x00E4 stays unchanged, as only ASCII letters are converted.
    RTS_WCHAR m[] = u"aZ\x00E4";
    EXPECT_EQ(U16(CMUtlwtoupper(m)), U16(u"AZ\x00E4"));
    EXPECT_EQ(U16(CMUtlcwtolower(m)), U16(u"az\x00E4"));
    EXPECT_EQ(U16(CMUtlcwtoupper(m)), U16(u"AZ\x00E4"));
    EXPECT_EQ(U16(CMUtlwtolower(m)), U16(u"az\x00E4"));
}

// ---- Windows-1252 ------------------------------------------------------------------

struct CpCase {
    const char* name;
    unsigned char byte;
    char16_t unit;
};

void PrintTo(const CpCase& c, std::ostream* os) { *os << c.name; }

// Bytes 0x80 to 0x9F are where Windows-1252 departs from Latin-1. The five bytes without a
// character map to the unit of equal value, so they too survive a trip in both directions.
const CpCase kCp1252[] = {
    {"Euro", 0x80, 0x20AC},    {"Unassigned81", 0x81, 0x0081}, {"Unassigned8D", 0x8D, 0x008D},
    {"Unassigned8F", 0x8F, 0x008F}, {"Unassigned90", 0x90, 0x0090}, {"Unassigned9D", 0x9D, 0x009D},
    {"Quote", 0x93, 0x201C},   {"YDiaeresis", 0x9F, 0x0178},   {"Ascii", 0x41, 0x0041},
    {"Latin1", 0xE9, 0x00E9},  {"NoBreakSpace", 0xA0, 0x00A0},
};

class Cp1252 : public ::testing::TestWithParam<CpCase> {};

TEST_P(Cp1252, BothDirections)
{
    const CpCase& c = GetParam();
    char in[2] = {(char)c.byte, 0};
    // Room for exactly one unit and its terminator, which must still count as a fit.
    RTS_WCHAR w[2];
    ASSERT_EQ(CMUtlStrToW(in, w, 2), ERR_OK);
    EXPECT_EQ(w[0], c.unit);
    ASSERT_EQ(CMUtlStrToCW(in, w, 2), ERR_OK);
    EXPECT_EQ(w[0], c.unit);
    char back[2];
    ASSERT_EQ(CMUtlWToStr(w, back, 2), ERR_OK);
    // Plain char may be signed, in which case 0x80 would read as a negative number and not match.
    EXPECT_EQ((unsigned char)back[0], c.byte);
}

INSTANTIATE_TEST_SUITE_P(Wide, Cp1252, ::testing::ValuesIn(kCp1252), CASE_NAMES);

// A unit without a Windows-1252 byte is reduced to its low eight bits, so 0x0141 becomes 0x41, the
// letter A. CMUtlCWToStr does this for every unit shown here, turning the euro sign into 0xAC,
// although CMUtlStrToCW does use the table in the other direction.
TEST(Cp1252, UnmappedUnitsAndCutting)
{
    char out[4];
    const RTS_WCHAR l[] = {0x0141, 0x20AC, 0};
    ASSERT_EQ(CMUtlWToStr(l, out, 4), ERR_OK);
    EXPECT_EQ((unsigned char)out[0], 0x41); // low 8 bits
    EXPECT_EQ((unsigned char)out[1], 0x80);
    ASSERT_EQ(CMUtlCWToStr(l, out, 4), ERR_OK); // no table
    EXPECT_EQ((unsigned char)out[0], 0x41);
    EXPECT_EQ((unsigned char)out[1], 0xAC);
    // Size 3 stores two characters and a terminator, and the cut is reported as ERR_FAILED.
    EXPECT_EQ(CMUtlWToStr(u"abcd", out, 3), ERR_FAILED);
    EXPECT_STREQ(out, "ab");
    RTS_WCHAR w[3];
    EXPECT_EQ(CMUtlStrToW("abc", w, 3), ERR_FAILED);
    EXPECT_EQ(U16(w), U16(u"ab"));
    EXPECT_EQ(CMUtlStrToW(nullptr, w, 3), ERR_PARAMETER);
}

// ---- UTF-8 to UTF-16 ----------------------------------------------------------------

struct Utf8Case {
    const char* name;
    // A std::string can hold a zero byte inside the input, which a C string could not express.
    std::string in;
    // Number of input bytes offered to the call; it may end in the middle of a sequence.
    size_t len;
    size_t size;
    U16 out; // the whole output buffer, S where nothing was written
    RTS_RESULT result;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

// A terminator appears only if the input contains a zero byte or the output runs out of room. Thus
// "abc" with length 3 and size 5 ends without one, while size 3 is already too small and yields
// "ab" with a terminator. U+1F600 minus 0x10000 is 0xF600; its upper ten bits 0x3D and lower ten
// bits 0x200 give the pair D83D DE00. An encoded surrogate becomes one replacement for its three
// bytes.
const Utf8Case kUtf8ToW[] = {
    {"BadContinuationReplaced", std::string("\x41\xC3\x28\x42\x00", 5), 5, 8,
     U16(u"\x0041\xFFFD\x0028\x0042") + u'\0' + U16(3, S), ERR_CHARACTERS_REPLACED},
    {"CutLeadNoTerminator", "\xF0\x9F\x98\x80", 3, 5, U16(u"\xFFFD\xFFFD\xFFFD") + U16(2, S),
     ERR_CHARACTERS_REPLACED},
    {"ExactLengthNoTerminator", "abc", 3, 5, U16(u"abc") + U16(2, S), ERR_OK},
    {"FourBytesToPair", "\xF0\x9F\x98\x80", 4, 4, U16(u"\xD83D\xDE00") + U16(2, S), ERR_OK},
    // A pair is never split by the terminator: it is dropped whole.
    {"PairAtEndDroppedWhole", "ab\xF0\x9F\x98\x80", 6, 4, U16(u"ab") + u'\0' + S, ERR_BUFFER_TOO_SMALL},
    {"PairDoesNotFit", "a\xF0\x9F\x98\x80", 5, 3, U16(u"a") + u'\0' + S, ERR_BUFFER_TOO_SMALL},
    {"FullAfterCharTerminatorTakesLastUnit", "abc", 3, 3, U16(u"ab") + u'\0', ERR_BUFFER_TOO_SMALL},
    {"SizeOne", "abc", 3, 1, U16(1, u'\0'), ERR_BUFFER_TOO_SMALL},
    {"StopsAtZeroByte", std::string("ab\0cd", 5), 5, 6, U16(u"ab") + u'\0' + U16(3, S), ERR_OK},
    {"ThreeByteEuro", "\xE2\x82\xAC", 3, 2, U16(u"\x20AC") + S, ERR_OK},
    {"EncodedSurrogateOneReplacement", "\xED\xA0\x80Z", 4, 4, U16(u"\xFFFDZ") + U16(2, S), ERR_CHARACTERS_REPLACED},
    {"MaxCodePoint", "\xF4\x8F\xBF\xBF", 4, 3, U16(u"\xDBFF\xDFFF") + S, ERR_OK},
    // Malformed forms that must not decode (each error byte is replaced on its own).
    {"OverlongSlashRejected", "\xC0\xAF", 2, 3, U16(u"\xFFFD\xFFFD") + S, ERR_CHARACTERS_REPLACED},
    {"OverlongThreeByteRejected", "\xE0\x80\xAF", 3, 4, U16(u"\xFFFD\xFFFD\xFFFD") + S, ERR_CHARACTERS_REPLACED},
    {"OverlongFourByteRejected", "\xF0\x82\x82\xAC", 4, 5, U16(4, 0xFFFD) + S, ERR_CHARACTERS_REPLACED},
    {"AboveMaxRejected", "\xF4\x90\x80\x80", 4, 5, U16(4, 0xFFFD) + S, ERR_CHARACTERS_REPLACED},
    {"LeadF5Rejected", "\xF5\x80\x80\x80", 4, 5, U16(4, 0xFFFD) + S, ERR_CHARACTERS_REPLACED},
    {"LeadFFRejected", "\xFF" "A", 2, 3, U16(u"\xFFFD" u"A") + S, ERR_CHARACTERS_REPLACED},
    // U+FFFF is an ordinary character, not the end of the output.
    {"UFFFFEncoded", "\xEF\xBF\xBF" "A", 4, 4, U16(u"\xFFFF" u"A") + U16(2, S), ERR_OK},
};

class Utf8ToW : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToW, Converts)
{
    const Utf8Case& c = GetParam();
    // Guards the table itself: the expected output must describe the full buffer, or the
    // comparison below would be against the wrong length.
    ASSERT_EQ(c.out.size(), c.size);
    // Two units more than the call is told about, so an overrun lands in memory that the test
    // owns.
    std::vector<RTS_WCHAR> buf(c.size + 2, S);
    EXPECT_EQ(CMUtlUtf8ToW(c.in.data(), c.len, buf.data(), c.size), c.result);
    EXPECT_EQ(U16(buf.data(), c.size), c.out);
    EXPECT_EQ(buf[c.size], S) << "wrote past the buffer";
}

INSTANTIATE_TEST_SUITE_P(Utf, Utf8ToW, ::testing::ValuesIn(kUtf8ToW), CASE_NAMES);

// ---- UTF-16 to UTF-8 -----------------------------------------------------------------

struct WToUtf8Case {
    const char* name;
    U16 in;
    size_t len;
    size_t size;
    std::string out; // the whole buffer, '\xAA' where nothing was written
    RTS_RESULT result;
};

void PrintTo(const WToUtf8Case& c, std::ostream* os) { *os << c.name; }

// The replacement character takes three bytes, EF BF BD. A result that would fill the buffer
// completely loses its last character to make room for a terminator: "ab" and a two-byte character
// make four bytes and need size 5. In the FitsWithTerminator row the length 4 covers three units
// and the string's own terminator, so a zero byte is converted as well.
const WToUtf8Case kWToUtf8[] = {
    {"LoneHighSurrogateReplaced", U16(u"\xD800" u"A") + u'\0', 3, 6, std::string("\xEF\xBF\xBD\x41\0\xAA", 6),
     ERR_CHARACTERS_REPLACED},
    {"LoneLowSurrogateReplaced", U16(1, 0xDC00), 1, 4, "\xEF\xBF\xBD\xAA", ERR_CHARACTERS_REPLACED},
    {"HighSurrogateInLastUnit", U16(u"a") + char16_t(0xD83D), 2, 5, "a\xEF\xBF\xBD\xAA", ERR_CHARACTERS_REPLACED},
    {"PairToFourBytes", u"\xD83D\xDE00", 2, 5, "\xF0\x9F\x98\x80\xAA", ERR_OK},
    {"UFFFFEncoded", u"\xFFFF", 1, 4, "\xEF\xBF\xBF\xAA", ERR_OK},
    {"EuroDoesNotFit", u"a\x20AC", 2, 3, std::string("a\0\xAA", 3), ERR_BUFFER_TOO_SMALL},
    // A multi-byte character is never cut by the terminator: it is dropped whole.
    {"CharacterAtEndDroppedWhole", u"ab\x00E9", 3, 4, std::string("ab\0\xAA", 4), ERR_BUFFER_TOO_SMALL},
    {"FitsWithTerminator", u"ab\x00E9", 4, 5, std::string("ab\xC3\xA9", 4) + '\0', ERR_OK},
    {"AsciiExactLengthNoTerminator", u"abc", 3, 4, "abc\xAA", ERR_OK},
};

class WToUtf8 : public ::testing::TestWithParam<WToUtf8Case> {};

TEST_P(WToUtf8, Converts)
{
    const WToUtf8Case& c = GetParam();
    // As in the other direction, a row whose expected buffer has the wrong length is stopped
    // before the call.
    ASSERT_EQ(c.out.size(), c.size);
    std::vector<char> buf(c.size + 2, '\xAA');
    EXPECT_EQ(CMUtlWToUtf8(c.in.data(), c.len, buf.data(), c.size), c.result);
    EXPECT_EQ(std::string(buf.data(), c.size), c.out);
    EXPECT_EQ(buf[c.size], '\xAA') << "wrote past the buffer";
}

INSTANTIATE_TEST_SUITE_P(Utf, WToUtf8, ::testing::ValuesIn(kWToUtf8), CASE_NAMES);

// A length or size of 0 is refused, so an empty text has to be passed with its terminator counted
// in the length.
TEST(Utf, BadArgumentsAndRoundTrip)
{
    RTS_WCHAR w[8];
    char b[8];
    EXPECT_EQ(CMUtlUtf8ToW(nullptr, 1, w, 8), ERR_PARAMETER);
    EXPECT_EQ(CMUtlUtf8ToW("a", 0, w, 8), ERR_PARAMETER);
    EXPECT_EQ(CMUtlUtf8ToW("a", 1, w, 0), ERR_PARAMETER);
    EXPECT_EQ(CMUtlWToUtf8(u"a", 1, nullptr, 8), ERR_PARAMETER);
    EXPECT_EQ(CMUtlWToUtf8(u"a", 1, b, 0), ERR_PARAMETER);

    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF";
    std::vector<RTS_WCHAR> wide(16, S);
    // The added 1 includes the terminator in the conversion. Without it the wide text would not be
    // terminated and CMUtlwstrlen would read on into the sentinels.
    ASSERT_EQ(CMUtlUtf8ToW(text.c_str(), text.size() + 1, wide.data(), wide.size()), ERR_OK);
    std::vector<char> back(32, '\xAA');
    ASSERT_EQ(CMUtlWToUtf8(wide.data(), CMUtlwstrlen(wide.data()) + 1, back.data(), back.size()), ERR_OK);
    EXPECT_EQ(std::string(back.data()), text);
}

// ---- UTF-8 check ------------------------------------------------------------------------

struct CheckCase {
    const char* name;
    std::string in;
    size_t len;
    RTS_RESULT result;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// The overlong rows hold values that fit a shorter form: C1 BF would be 0x7F, E0 9F BF would be
// 0x7FF and F0 8F BF BF would be 0xFFFF. F4 90 80 80 would be 0x110000, one above the highest code
// point. Checking ends at a zero byte or at the length, so a bad byte after either is not seen,
// but a sequence cut by the length is invalid.
const CheckCase kChecks[] = {
    {"Ascii", "hello", 5, ERR_OK},
    {"Multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9, ERR_OK},
    {"MaxCodePoint", "\xF4\x8F\xBF\xBF", 4, ERR_OK},
    {"UFFFF", "\xEF\xBF\xBF", 3, ERR_OK},
    {"StopsAtZero", std::string("ok\0\xFF", 4), 4, ERR_OK},
    {"LengthBoundsTheCheck", "ok\xFF", 2, ERR_OK},
    {"CutSequence", "\xE2\x82", 2, ERR_INVALID_ENCODING},
    {"BadContinuation", "\xC3\x28", 2, ERR_INVALID_ENCODING},
    {"EncodedSurrogate", "\xED\xA0\x80", 3, ERR_INVALID_ENCODING},
    {"OverlongSlash", "\xC0\xAF", 2, ERR_INVALID_ENCODING},
    {"OverlongC1", "\xC1\xBF", 2, ERR_INVALID_ENCODING},
    {"OverlongThreeByte", "\xE0\x9F\xBF", 3, ERR_INVALID_ENCODING},
    {"OverlongFourByte", "\xF0\x8F\xBF\xBF", 4, ERR_INVALID_ENCODING},
    {"AboveMax", "\xF4\x90\x80\x80", 4, ERR_INVALID_ENCODING},
    {"LeadF7", "\xF7\xBF\xBF\xBF", 4, ERR_INVALID_ENCODING},
    {"LeadF8", "\xF8\x88\x80\x80\x80", 5, ERR_INVALID_ENCODING},
    {"LoneContinuation", "\x80", 1, ERR_INVALID_ENCODING},
};

class CheckUtf8 : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckUtf8, Result)
{
    const CheckCase& c = GetParam();
    EXPECT_EQ(CMUtlCheckUtf8Encoding(c.in.data(), c.len), c.result);
}

INSTANTIATE_TEST_SUITE_P(Utf, CheckUtf8, ::testing::ValuesIn(kChecks), CASE_NAMES);

// Length 0 is an argument error here, not a valid empty text.
TEST(CheckUtf8, NullOrEmpty)
{
    EXPECT_EQ(CMUtlCheckUtf8Encoding(nullptr, 3), ERR_PARAMETER);
    EXPECT_EQ(CMUtlCheckUtf8Encoding("a", 0), ERR_PARAMETER);
}

// The member order input, length, output, size, result is what the functions read through the
// pointer. Length 3 counts the terminator, so both outputs can be read as terminated strings, and
// the starting value 99 shows that the result was written.
TEST(Utf, LowerCaseFormsForwardTheRecord)
{
    RTS_WCHAR w[4];
    struct {
        const char* in;
        RTS_SIZE len;
        RTS_WCHAR* out;
        RTS_SIZE size;
        RTS_RESULT result;
    } rec{"ab", 3, w, 4, 99};
    cmutlutf8tow(&rec);
    EXPECT_EQ(rec.result, ERR_OK);
    EXPECT_EQ(U16(w), U16(u"ab"));
    char b[4];
    struct {
        const RTS_WCHAR* in;
        RTS_SIZE len;
        char* out;
        RTS_SIZE size;
        RTS_RESULT result;
    } rec2{u"xy", 3, b, 4, 99};
    cmutlwtoutf8(&rec2);
    EXPECT_EQ(rec2.result, ERR_OK);
    EXPECT_STREQ(b, "xy");
}

} // namespace
