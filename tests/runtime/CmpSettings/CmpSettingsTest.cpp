// The settings database over real files in a temporary folder: reads with
// defaults, writes compared byte for byte with golden texts, referenced
// files, safe saves and update brackets.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/LogCapture.h"
#include "support/SysFileTestSupport.h"

using rts::test::StartFiles;
using rts::test::TempDir;

namespace {

// Shared ground for nearly all tests here: each test puts texts into its own temporary folder,
// opens the database on them, calls the Settg or Ini functions and then compares the bytes on
// disk. The Settg functions take no handle, so they all work on one process-wide database, and a
// test must open its own files before it relies on any value.
class Settings : public ::testing::Test {
protected:
    // Passes false, so the database runs without the path tables that
    // SettingsFileIgnoresTheDefaultDirectory asks for with true.
    void Start(const std::string& text) { StartFiles(dir, text, false); }
    std::string Main() const { return dir.Read("Rondel.ini"); }
    // Tells a save from no save without looking at the content. A save writes a second file and
    // renames it over the first; both exist for a moment, so their inode numbers differ, while a
    // file that was left alone keeps its number.
    ino_t Inode(const std::string& rel) const
    {
        struct stat st {};
        stat((dir / rel).c_str(), &st);
        return st.st_ino;
    }
    TempDir dir;
};

TEST_F(Settings, IntegerReadsTable)
{
    // Only a lower-case "0x" marks hex, and it may stand inside the text: "10x10" gives 16 from
    // the digits after the "0x". "0X1F" is read as decimal and stops at the X, which leaves 0, and
    // "1F" stops at the F, which leaves 1. A text with no digits counts as a successful read of 0,
    // but 50 digits give the default.
    Start("[S]\r\nhex=0x1F\r\nupper=0X1F\r\nmixed=1F\r\nneg=-12\r\nmid=10x10\r\nword=abc\r\n"
          "long=" + std::string(50, '1') + "\r\n");
    struct {
        const char* key;
        RTS_I32 value;
        RTS_RESULT r;
    } rows[] = {
        {"hex", 31, ERR_OK},   {"upper", 0, ERR_OK}, {"mixed", 1, ERR_OK},      {"neg", -12, ERR_OK},
        {"mid", 16, ERR_OK},   {"word", 0, ERR_OK},  {"long", 77, ERR_FAILED}, {"missing", 77, ERR_FAILED},
    };
    for (const auto& row : rows) {
        // Starts at 0 and not at the default 77, so the failing rows also prove that the default
        // was written to the output.
        RTS_I32 v = 0;
        EXPECT_EQ(SettgGetIntValue("S", row.key, &v, 77, 0), row.r) << row.key;
        EXPECT_EQ(v, row.value) << row.key;
    }
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("s", "HEX", &v, 0, 0), ERR_OK) << "names ignore case";
    // A null section name is answered like a missing key: the default is stored and the result is
    // ERR_FAILED.
    EXPECT_EQ(SettgGetIntValue(nullptr, "hex", &v, 5, 0), ERR_FAILED);
    EXPECT_EQ(v, 5);
}

// A number that does not fit in 32 bits is malformed: the default, and one
// log line however often it is read. Hex stays a 32-bit pattern.
TEST_F(Settings, IntegersOutOfRangeGiveTheDefault)
{
    // The limits are tested from both sides: low is one below INT32_MIN and high is one above
    // INT32_MAX. For hex the value counts, not the number of digits: zeros has ten digits but is
    // 255, while hex9 needs 33 bits and fails. As a bit pattern, 0xFFFFFFFF reads as -1.
    Start("[S]\r\nbig=99999999999999999999999\r\nlow=-2147483649\r\nhigh=2147483648\r\n"
          "min=-2147483648\r\nmax=2147483647\r\nallf=0xFFFFFFFF\r\nzeros=0x00000000FF\r\nhex9=0x1FFFFFFFF\r\n");
    struct {
        const char* key;
        RTS_I32 value;
        RTS_RESULT r;
    } rows[] = {
        {"big", 77, ERR_FAILED},       {"low", 77, ERR_FAILED},  {"high", 77, ERR_FAILED},
        {"min", INT32_MIN, ERR_OK},    {"max", INT32_MAX, ERR_OK}, {"allf", -1, ERR_OK},
        {"zeros", 255, ERR_OK},        {"hex9", 77, ERR_FAILED},
    };
    // The log count runs on over the whole process, so only the difference to this starting value
    // says something about the reads below.
    int before = rts::test::LogCount("is out of range");
    // Four of the eight keys are out of range (big, low, high, hex9). Three passes make twelve
    // failing reads, yet only four log lines may appear.
    for (int pass = 0; pass < 3; ++pass) {
        for (const auto& row : rows) {
            RTS_I32 v = 0;
            EXPECT_EQ(SettgGetIntValue("S", row.key, &v, 77, 0), row.r) << row.key;
            EXPECT_EQ(v, row.value) << row.key;
        }
    }
    EXPECT_EQ(rts::test::LogCount("is out of range") - before, 4) << "once per key";
    // Writing the value the default stands for replaces the stored text.
    EXPECT_EQ(SettgSetIntValue("S", "big", -1, 10), ERR_OK);
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("S", "big", &v, 77, 0), ERR_OK);
    EXPECT_EQ(v, -1);
}

TEST_F(Settings, WritesGolden)
{
    Start("[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n");
    EXPECT_EQ(SettgSetIntValue("A", "bin", 5, 2), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("A", "hex", -1, 16), ERR_OK);
    EXPECT_EQ(SettgSetStringValue("C", "s", "hello world", -1), ERR_OK);
    const RTS_WCHAR w[] = {0x20AC, u';', u'a', 0};
    EXPECT_EQ(SettgSetWStringValue("B", "w", w, -1), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("B", "y", 3, 10), ERR_OK);
    // New keys go to the end of their section, ahead of the blank line that closes it; y is
    // replaced where it stands; the unknown section C is appended after a blank line. The radix
    // shapes the text only for hex here: 5 written with radix 2 is stored as decimal 5, and -1
    // with radix 16 as its 32-bit pattern.
    EXPECT_EQ(Main(), "[A]\r\nx=1\r\nbin=5\r\nhex=0xFFFFFFFF\r\n\r\n[B]\r\ny=3\r\nw=\\ac\\20\\3b\\00a\\00\r\n"
                      "\r\n[C]\r\ns=hello world\r\n");
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("A", "bin", &v, 0, 0), ERR_OK);
    EXPECT_EQ(v, 5) << "a radix-2 write reads back as the value written";
    EXPECT_EQ(SettgGetIntValue("A", "hex", &v, 0, 0), ERR_OK);
    EXPECT_EQ(v, -1);
    EXPECT_FALSE(dir.Exists("Rondel.ini_")) << "the save renames its temporary file";
}

// The stored form of wide texts: a printable unit as itself and "\\00", any
// other as two escaped bytes, low byte first. A blank inside the text keeps the
// plain form; a leading blank, which a reader skips, and the units that would
// end, cut or escape the value are escaped.
TEST_F(Settings, WideTextsStoreTheEscapedForm)
{
    struct {
        const char* label;
        std::u16string text;
        const char* stored;
    } rows[] = {
        {"Euro", u"\x20AC", "\\ac\\20"},
        {"InnerBlank", u"A b", "A\\00 \\00b\\00"},
        {"Backslash", u"a\\b", "a\\00\\5c\\00b\\00"},
        {"LeadingBlank", u" x", "\\20\\00x\\00"},
        {"QuoteAndSemicolon", u"\";", "\\22\\00\\3b\\00"},
    };
    for (const auto& row : rows) {
        // Every row starts from a bare section again, so the expected file is the header and one
        // line and does not depend on the row before.
        Start("[S]\r\n");
        ASSERT_EQ(SettgSetWStringValue("S", "w", (const RTS_WCHAR*)row.text.c_str(), -1), ERR_OK) << row.label;
        EXPECT_EQ(Main(), std::string("[S]\r\nw=") + row.stored + "\r\n") << row.label;
        RTS_WCHAR back[16];
        // The size goes in as the buffer's capacity in 16-bit units and comes back as the text's
        // length without the terminator, which is why it can build the string to compare below.
        RTS_I32 size = 16;
        ASSERT_EQ(SettgGetWStringValue("S", "w", back, &size, nullptr, 0), ERR_OK) << row.label;
        EXPECT_EQ(std::u16string((const char16_t*)back, (size_t)size), row.text) << row.label;
    }
}

TEST_F(Settings, UnchangedValueLeavesTheFileAlone)
{
    Start("[A]\r\ns=same\r\ni=0x10\r\n");
    // Both writes that follow produce exactly the stored text ("same", and 16 in radix 16 as
    // 0x10), so neither may cause a save. The inode would reveal even a rewrite with equal bytes.
    ino_t before = Inode("Rondel.ini");
    EXPECT_EQ(SettgSetStringValue("A", "s", "same", 4), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("A", "i", 16, 16), ERR_OK);
    EXPECT_EQ(Inode("Rondel.ini"), before);
    EXPECT_EQ(SettgSetStringValue("A", "s", "other", 5), ERR_OK);
    EXPECT_NE(Inode("Rondel.ini"), before) << "a real change saves through a new file";
}

TEST_F(Settings, LongerStoredValueIsRewritten)
{
    // The new value is a true prefix of the stored one: 254 of its 300 characters. A comparison
    // that covered only the length of the new text, or a shortened copy of the old one, would call
    // them equal and skip the save.
    std::string longValue(300, 'a');
    Start("[A]\r\ns=" + longValue + "\r\n");
    std::string prefix(254, 'a');
    EXPECT_EQ(SettgSetStringValue("A", "s", prefix.c_str(), -1), ERR_OK);
    EXPECT_EQ(Main(), "[A]\r\ns=" + prefix + "\r\n");
}

// Texts that would read back differently, and names that would add lines.
TEST_F(Settings, RefusedTextsAndNamesLeaveTheFileUnchanged)
{
    const std::string text = "[ComponentManager]\r\nComponent.0=CmpLog\r\n";
    Start(text);
    // One character above the longest name allowed, used as a key in the last row.
    const std::string tooLong(SETTG_MAX_NAME + 1, 'k');
    // The value rows hold brackets, a semicolon, a quote, a line break and blanks at either end.
    // The name rows show what raw writing would do: the section "S]\r\n[ComponentManager" with the
    // key Component.1 would come out as two headers and place Component.1=Evil under
    // ComponentManager. Empty names, a key with '=' and a key that starts like a comment are
    // refused too.
    struct {
        const char* sec;
        const char* key;
        const char* value;
    } rows[] = {
        {"S", "k", "a]b"},        {"S", "k", "a[b"},
        {"S", "k", "a;b"},        {"S", "k", "a\"b"},
        {"S", "k", "a\r\nb=c"},   {"S", "k", " lead"},
        {"S", "k", "trail\t"},    {"S]\r\n[ComponentManager", "Component.1", "Evil"},
        {"S", "k\r\nComponent.1", "Evil"}, {"S", "k=x", "v"},
        {"S", "", "v"},           {"S", ";k", "v"},
        {"", "k", "v"},           {"S", tooLong.c_str(), "v"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SettgSetStringValue(row.sec, row.key, row.value, -1), ERR_NOT_SUPPORTED) << row.key << row.value;
    const RTS_WCHAR w[] = {u'x', 0};
    // The wide and the integer write must refuse bad names as the plain one does, although their
    // values are harmless.
    EXPECT_EQ(SettgSetWStringValue("S\n", "k", w, -1), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SettgSetIntValue("S", "k]", 1, 10), ERR_NOT_SUPPORTED);
    EXPECT_EQ(Main(), text);
    // A missing value is a wrong call and not an unsuitable text, so it has a result of its own.
    EXPECT_EQ(SettgSetStringValue("S", "k", nullptr, 0), ERR_PARAMETER);
}

TEST_F(Settings, StringReadsMeasureCutAndDefault)
{
    Start("[S]\r\nten=0123456789\r\n");
    RTS_I32 size = 0;
    // With a null buffer the call only measures, and the size includes the terminator: ten
    // characters give 11.
    EXPECT_EQ(SettgGetStringValue("S", "ten", nullptr, &size, nullptr, 0), ERR_OK);
    EXPECT_EQ(size, 11);
    char buf[8];
    size = sizeof(buf);
    // Eight bytes hold seven characters and the terminator. The cut text is still delivered and
    // terminated, and the size is now the length without the terminator, 7, unlike the measured
    // 11.
    EXPECT_EQ(SettgGetStringValue("S", "ten", buf, &size, nullptr, 0), ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(size, 7);
    // The size is both input and output, so it must be set to the capacity again before each call;
    // otherwise the 7 from the cut read would pass as the buffer's size.
    size = sizeof(buf);
    EXPECT_EQ(SettgGetStringValue("S", "none", buf, &size, "dflt", 0), ERR_FAILED);
    EXPECT_STREQ(buf, "dflt");
    EXPECT_EQ(size, 4);
    size = sizeof(buf);
    // Without a default a missing key reports length 0.
    EXPECT_EQ(SettgGetStringValue("S", "none", buf, &size, nullptr, 0), ERR_FAILED);
    EXPECT_EQ(size, 0);
    size = 0;
    // Size 0 is only valid for measuring with a null buffer; together with a real buffer it is a
    // parameter error.
    EXPECT_EQ(SettgGetStringValue("S", "ten", buf, &size, nullptr, 0), ERR_PARAMETER);
}

TEST_F(Settings, WideStringsReadTheEscapedForm)
{
    Start("[S]\r\nab=A\\00b\\00\r\n");
    RTS_WCHAR buf[8];
    RTS_I32 size = 8;
    EXPECT_EQ(SettgGetWStringValue("S", "ab", buf, &size, nullptr, 0), ERR_OK);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(std::u16string(buf), u"Ab");
    // Same rule as for plain strings, counted in units: measuring "Ab" gives 3 with the
    // terminator, while the read above gave 2 without it.
    size = 0;
    EXPECT_EQ(SettgGetWStringValue("S", "ab", nullptr, &size, nullptr, 0), ERR_OK);
    EXPECT_EQ(size, 3);
    size = 8;
    EXPECT_EQ(SettgGetWStringValue("S", "none", buf, &size, u"dd", 0), ERR_FAILED);
    EXPECT_EQ(std::u16string(buf), u"dd");
}

// Whatever is written reads back: every UTF-16 text, and every plain text
// that the write accepts; other keys keep their values.
TEST_F(Settings, RoundTripOfRandomTexts)
{
    Start("[S]\r\nother=keep\r\n");
    // A fixed seed makes every run draw the same texts, so a failure can be repeated.
    std::mt19937 rng(12345);
    // These are the units that are hard to store: ones with a meaning in the file's syntax, blanks
    // and line breaks, and units with a high byte or a byte of 0xFF. Zero is left out because the
    // writes get length -1 and would end the text there.
    const char16_t specials[] = {u'\\', u'"', u';', u'[', u']', u' ', u'=', u'\t', u'\r', u'\n', 0x20AC, 0xFFFF, 0x00FF};
    for (int i = 0; i < 150; ++i) {
        std::u16string w;
        std::string s;
        int len = (int)(rng() % 20);
        for (int k = 0; k < len; ++k) {
            // About one unit in three is a special one; the others are printable ASCII from 32 to
            // 126. At most 19 units are drawn, so the 64-unit buffers below never cut a text.
            char16_t c = rng() % 3 == 0 ? specials[rng() % (sizeof(specials) / sizeof(specials[0]))]
                                        : (char16_t)(32 + rng() % 95);
            w.push_back(c);
            // The plain text is the same draw without tab, line breaks and everything beyond
            // ASCII. Brackets, quotes, semicolons and blanks at the ends remain, so some of these
            // texts are refused.
            if (c >= 32 && c < 127)
                s.push_back((char)c);
        }
        ASSERT_EQ(SettgSetWStringValue("S", "w", w.c_str(), -1), ERR_OK);
        RTS_WCHAR back[64];
        RTS_I32 size = 64;
        ASSERT_EQ(SettgGetWStringValue("S", "w", back, &size, nullptr, 0), ERR_OK);
        EXPECT_EQ(std::u16string(back, (size_t)size), w);

        // Either outcome is fine, but no third one: an accepted text must read back unchanged, and
        // a refusal must be ERR_NOT_SUPPORTED.
        RTS_RESULT r = SettgSetStringValue("S", "s", s.c_str(), -1);
        if (r == ERR_OK) {
            char sb[64];
            size = 64;
            ASSERT_EQ(SettgGetStringValue("S", "s", sb, &size, nullptr, 0), ERR_OK);
            EXPECT_EQ(std::string(sb), s);
        } else {
            EXPECT_EQ(r, ERR_NOT_SUPPORTED) << s;
        }
        // w and s are rewritten with changing lengths in each round; the untouched key shows that
        // replacing them does not spill into neighbouring lines.
        char o[16];
        size = 16;
        ASSERT_EQ(SettgGetStringValue("S", "other", o, &size, nullptr, 0), ERR_OK);
        ASSERT_STREQ(o, "keep");
    }
}

TEST_F(Settings, UpdateBracketsDeferTheSave)
{
    Start("[S]\r\n");
    // An end without a begin is an error and must not take the counter below zero, or the counter
    // would not reach 2 after the two begins below.
    EXPECT_EQ(SettgEndUpdate(), ERR_NOT_INITIALIZED);
    SettgBeginUpdate();
    SettgBeginUpdate();
    RTS_RESULT r;
    EXPECT_EQ(SettgGetAccessCounter_(&r), 2);
    EXPECT_EQ(SettgSetIntValue("S", "a", 1, 10), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("S", "b", 2, 10), ERR_OK);
    EXPECT_EQ(Main(), "[S]\r\n");
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("S", "b", &v, 0, 0), ERR_OK) << "reads see the pending text";
    // Closing the inner bracket lowers the counter from 2 to 1 and saves nothing; the pending
    // result tells the caller that an outer bracket is still open.
    EXPECT_EQ(SettgEndUpdate(), ERR_REQUEST_PENDING);
    EXPECT_EQ(Main(), "[S]\r\n");
    // The outermost end writes both keys in one go, and the call after the next check shows that
    // the counter is back at zero.
    EXPECT_EQ(SettgEndUpdate(), ERR_OK);
    EXPECT_EQ(Main(), "[S]\r\na=1\r\nb=2\r\n");
    EXPECT_EQ(SettgEndUpdate(), ERR_NOT_INITIALIZED);
}

TEST_F(Settings, RemoveKeyAndClearComponent)
{
    Start("[S]\r\na=1\r\nb=2\r\n\r\n[T]\r\nc=3\r\n");
    EXPECT_EQ(SettgRemoveKey("S", "a"), ERR_OK);
    EXPECT_EQ(SettgRemoveKey("S", "a"), ERR_NOT_FOUND);
    EXPECT_EQ(Main(), "[S]\r\nb=2\r\n\r\n[T]\r\nc=3\r\n");
    EXPECT_EQ(SettgClearComponent("S"), ERR_OK);
    // Clearing takes the keys but keeps the section's header and the blank line after it.
    EXPECT_EQ(Main(), "[S]\r\n\r\n[T]\r\nc=3\r\n");
    EXPECT_EQ(SettgClearComponent("None"), ERR_NOT_FOUND);
}

TEST_F(Settings, ReferencedFilesWithSectionFilter)
{
    // The reference value is a file name followed by the sections that the file is responsible
    // for. As ext.cfg does not exist yet, opening creates it with one empty header per listed
    // section.
    Start("[CmpSettings]\r\nFileReference.1=ext.cfg, SecA, SecB\r\n\r\n[SecA]\r\nk=main\r\n");
    EXPECT_EQ(dir.Read("ext.cfg"), "[SecA]\r\n\r\n[SecB]\r\n") << "created beside the main file";
    // This replaces the file behind the database's back, so the first read below needs
    // SETTG_REREAD to see it.
    dir.Write("ext.cfg", "[SecA]\r\nk=ext\r\nonly=ext\r\n\r\n[SecB]\r\n");
    char buf[16];
    RTS_I32 size = sizeof(buf);
    EXPECT_EQ(SettgGetStringValue("SecA", "k", buf, &size, nullptr, SETTG_REREAD), ERR_OK);
    EXPECT_STREQ(buf, "main") << "the main file is read first";
    size = sizeof(buf);
    EXPECT_EQ(SettgGetStringValue("SecA", "only", buf, &size, nullptr, 0), ERR_OK);
    EXPECT_STREQ(buf, "ext");
    // Writes are routed by section: SecB is in the reference's list and goes to ext.cfg, while
    // SecC is in no list and goes to the main file.
    EXPECT_EQ(SettgSetIntValue("SecB", "n", 1, 10), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("SecC", "z", 2, 10), ERR_OK);
    EXPECT_EQ(dir.Read("ext.cfg"), "[SecA]\r\nk=ext\r\nonly=ext\r\n\r\n[SecB]\r\nn=1\r\n");
    EXPECT_EQ(Main(), "[CmpSettings]\r\nFileReference.1=ext.cfg, SecA, SecB\r\n\r\n[SecA]\r\nk=main\r\n"
                      "\r\n[SecC]\r\nz=2\r\n");
}

// Settings files are outside input: one far above the cap (sparse, so it
// costs no disk) is refused before anything is allocated or read, with the
// result and one log line, and neither it nor its place is touched.
TEST_F(Settings, FilesAboveTheSizeCapAreRefused)
{
    // A template lies ready on purpose: if an oversized main file were treated like a missing one,
    // this would be copied over it, which the file size check below would show.
    dir.Write("Master.cfg", "[M]\r\nk=7\r\n");
    // The file must exist before resize_file can stretch it.
    dir.Write("Rondel.ini", "");
    std::filesystem::resize_file(dir / "Rondel.ini", 100ull << 30);
    int before = rts::test::LogCount("not read");
    EXPECT_EQ(SettgSetDatabaseName((dir / "Rondel.ini").c_str()), ERR_OVERFLOW);
    EXPECT_EQ(rts::test::LogCount("not read") - before, 1);
    EXPECT_EQ(std::filesystem::file_size(dir / "Rondel.ini"), 100ull << 30) << "the template did not replace it";
    RTS_RESULT r = ERR_OK;
    // The per-file open keeps the same limit and reports it through its result argument, with a
    // null handle.
    EXPECT_EQ(IniOpen((dir / "Rondel.ini").c_str(), 0, &r), nullptr);
    EXPECT_EQ(r, ERR_OVERFLOW);

    // The main file's cap holds for its references: a reference above it is
    // left out (and not replaced), the main file reads on.
    dir.Write("big.cfg", "[B]\r\nk=" + std::string(200, 'x') + "\r\n");
    // The cap of 100 bytes lies between the two files: this text has 69 bytes, big.cfg has 209.
    // The reference is dropped without making the start fail.
    Start("[CmpSettings]\r\nMaxFileSize=100\r\nFileReference.1=big.cfg\r\n\r\n[S]\r\nk=1\r\n");
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("S", "k", &v, 0, 0), ERR_OK);
    EXPECT_EQ(v, 1);
    char buf[8];
    RTS_I32 size = sizeof(buf);
    EXPECT_EQ(SettgGetStringValue("B", "k", buf, &size, nullptr, 0), ERR_FAILED);
    EXPECT_EQ(dir.Read("big.cfg"), "[B]\r\nk=" + std::string(200, 'x') + "\r\n");
}

TEST_F(Settings, WriteProtectedMainFile)
{
    const std::string text = "[CmpSettings]\r\nIsWriteProtected=1\r\n";
    Start(text);
    EXPECT_EQ(SettgSetIntValue("S", "a", 1, 10), ERR_NOT_PERMITTED);
    // The protection covers its own key, so it cannot be lifted by removing that key through the
    // database.
    EXPECT_EQ(SettgRemoveKey("CmpSettings", "IsWriteProtected"), ERR_NOT_PERMITTED);
    EXPECT_EQ(Main(), text);
}

TEST_F(Settings, MasterCopiedBesideAMissingMainFile)
{
    dir.Write("Master.cfg", "[M]\r\nk=7\r\n");
    // The main file is missing here, so the template beside it is copied to its name and then
    // opened; the values and the reported name belong to the copy.
    ASSERT_EQ(SettgSetDatabaseName((dir / "Rondel.ini").c_str()), ERR_OK);
    EXPECT_EQ(Main(), "[M]\r\nk=7\r\n");
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("M", "k", &v, 0, 0), ERR_OK);
    EXPECT_EQ(v, 7);
    char name[256];
    EXPECT_EQ(SettgGetDatabaseName(name, sizeof(name)), ERR_OK);
    EXPECT_EQ(std::string(name), dir / "Rondel.ini");
}

// The template is copied to the name that is then opened, whatever the main
// file's extension.
TEST_F(Settings, MasterCopiedForAMainFileWithAnotherExtension)
{
    dir.Write("Master.cfg", "[M]\r\nk=8\r\n");
    ASSERT_EQ(SettgSetDatabaseName((dir / "Rondel.conf").c_str()), ERR_OK);
    EXPECT_EQ(dir.Read("Rondel.conf"), "[M]\r\nk=8\r\n");
    // Adding ".cfg" to the copy's name would leave the template under a name that the open does
    // not look for.
    EXPECT_FALSE(dir.Exists("Rondel.conf.cfg"));
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("M", "k", &v, 0, 0), ERR_OK);
    EXPECT_EQ(v, 8);
}

// A file held in memory is named as one opened from disk: a '.' in a folder
// is no extension, so ".cfg" is added (and such files give no raw pointers).
TEST_F(Settings, InMemoryFileNamedLikeAFileOnDisk)
{
    Start("[S]\r\n");
    const char text[] = "[T]\r\nk=v\r\n";
    RTS_RESULT r;
    // The length excludes the array's closing zero, which is not part of the settings text. The
    // test never creates the folder conf.d, so the file can only come from memory.
    SettingsFile* f = IniOpen2((dir / "conf.d/plain").c_str(), text, sizeof(text) - 1, &r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f->szName), dir / "conf.d/plain.cfg");
    const char* p = nullptr;
    EXPECT_EQ(IniReadValue2(f, "T", "k", &p), ERR_ACCESS_DENIED);
    // Same text under a name with a real extension: the name stays as it is, and the raw pointer
    // that was denied for the .cfg file is given.
    SettingsFile* txt = IniOpen2((dir / "conf.d/plain.txt").c_str(), text, sizeof(text) - 1, &r);
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(IniReadValue2(txt, "T", "k", &p), ERR_OK);
    EXPECT_EQ(p[0], 'v');
    EXPECT_EQ(IniDelete(f), ERR_OK);
    EXPECT_EQ(IniDelete(txt), ERR_OK);
}

TEST_F(Settings, NoMainFileAndNoMaster)
{
    // With neither a main file nor a template the open fails, but the functions stay usable: reads
    // hand out the default, writes are refused, and none of them creates the file.
    EXPECT_EQ(SettgSetDatabaseName((dir / "Rondel.ini").c_str()), ERR_NOT_FOUND);
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("S", "k", &v, 4, 0), ERR_FAILED);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(SettgSetIntValue("S", "k", 1, 10), ERR_NOT_PERMITTED);
    EXPECT_FALSE(dir.Exists("Rondel.ini"));
    char name[16];
    EXPECT_EQ(SettgGetDatabaseName(name, sizeof(name)), ERR_NOT_INITIALIZED);
}

TEST_F(Settings, InterruptedSaveIsRecovered)
{
    // The trailing underscore is the name of a save's temporary file. Found without a main file,
    // it holds the last saved text and is renamed into place, so it is gone afterwards.
    dir.Write("Rondel.ini_", "[S]\r\nk=5\r\n");
    ASSERT_EQ(SettgSetDatabaseName((dir / "Rondel.ini").c_str()), ERR_OK);
    EXPECT_EQ(Main(), "[S]\r\nk=5\r\n");
    EXPECT_FALSE(dir.Exists("Rondel.ini_"));
}

// An empty main file is the truth; an old "name_" file does not replace it.
TEST_F(Settings, EmptyMainFileIsNotReplacedByAStaleBackup)
{
    // Written before Start, so both files are there when the database opens. What counts is that
    // the main file exists, not that it has content; otherwise k would read as 5.
    dir.Write("Rondel.ini_", "[S]\r\nk=5\r\n");
    Start("");
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("S", "k", &v, 1, 0), ERR_FAILED);
    EXPECT_EQ(SettgSetIntValue("S", "k", 2, 10), ERR_OK);
    EXPECT_EQ(Main(), "[S]\r\nk=2\r\n");
}

TEST_F(Settings, LineEndSwitchesToLfAfterAnLfKey)
{
    Start("[A]\nx=1\n");
    RTS_I32 v = 0;
    // This read comes before the writes, so the database has already met a key that ends in LF.
    // The new key, the blank line and the new header then all use LF, which keeps the file from
    // mixing line ends.
    EXPECT_EQ(SettgGetIntValue("A", "x", &v, 0, 0), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("A", "y", 2, 10), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("B", "z", 3, 10), ERR_OK);
    EXPECT_EQ(Main(), "[A]\nx=1\ny=2\n\n[B]\nz=3\n");
}

TEST_F(Settings, RereadPicksUpChangesOnDisk)
{
    Start("[S]\r\nk=1\r\n");
    dir.Write("Rondel.ini", "[S]\r\nk=2\r\n");
    RTS_I32 v = 0;
    // Without the flag the text in memory answers, so the change on disk stays unseen until the
    // read with SETTG_REREAD.
    SettgGetIntValue("S", "k", &v, 0, 0);
    EXPECT_EQ(v, 1);
    SettgGetIntValue("S", "k", &v, 0, SETTG_REREAD);
    EXPECT_EQ(v, 2);
}

// A re-read that finds no main file gives its error and leaves the caller's
// value and size as they were; without the flag the text in memory answers.
TEST_F(Settings, FailedRereadLeavesTheValueAlone)
{
    Start("[S]\r\nk=1\r\ns=text\r\n");
    std::filesystem::remove(dir / "Rondel.ini");
    // 42 is neither the stored value 1 nor the default 7, so an output that was touched in either
    // way would show. The buffer's "old" does the same for the strings.
    RTS_I32 v = 42;
    EXPECT_EQ(SettgGetIntValue("S", "k", &v, 7, SETTG_REREAD), ERR_NOT_FOUND);
    EXPECT_EQ(v, 42);
    char buf[8] = "old";
    RTS_I32 size = sizeof(buf);
    EXPECT_EQ(SettgGetStringValue("S", "s", buf, &size, "dflt", SETTG_REREAD), ERR_NOT_FOUND);
    EXPECT_STREQ(buf, "old");
    EXPECT_EQ(size, 8);
    RTS_WCHAR w[8] = {u'o', 0};
    size = 8;
    EXPECT_EQ(SettgGetWStringValue("S", "s", w, &size, nullptr, SETTG_REREAD), ERR_NOT_FOUND);
    EXPECT_EQ(size, 8);
    // The failed re-read must not throw away the loaded text: the file is gone from disk, yet the
    // value is still answered.
    EXPECT_EQ(SettgGetIntValue("S", "k", &v, 7, 0), ERR_OK);
    EXPECT_EQ(v, 1);
}

TEST_F(Settings, PerFileFunctions)
{
    Start("[S]\r\n");
    RTS_RESULT r;
    SettingsFile* plain = IniOpen((dir / "plain").c_str(), INI_CREATE, &r);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(dir.Exists("plain.cfg")) << "a name without a dot gets .cfg";
    // Names are compared after the extension is added, so "plain" and "plain.cfg" share one handle
    // and a second open returns the first.
    SettingsFile* same = IniOpen((dir / "plain.cfg").c_str(), 0, &r);
    EXPECT_EQ(same, plain);
    SettingsFile* other = IniOpen((dir / "plainer").c_str(), INI_CREATE, &r);
    EXPECT_NE(other, plain) << "a longer name is another file";
    SettingsFile* txt = IniOpen((dir / "x.txt").c_str(), INI_CREATE, &r);
    ASSERT_NE(txt, nullptr);
    EXPECT_TRUE(dir.Exists("x.txt"));
    EXPECT_EQ(IniOpen((dir / "none.txt").c_str(), 0, &r), nullptr);

    EXPECT_EQ(IniWriteValue(txt, "T", "k", "v", 1), ERR_OK);
    EXPECT_EQ(dir.Read("x.txt"), "[T]\r\nk=v\r\n");
    const char* p = nullptr;
    EXPECT_EQ(IniReadValue2(txt, "T", "k", &p), ERR_OK);
    EXPECT_EQ(p[0], 'v');
    EXPECT_EQ(IniWriteValue(plain, "T", "k", "v", 1), ERR_OK);
    // Raw pointers are denied for .cfg files even after a successful write; the copying read below
    // is the way to get the value.
    EXPECT_EQ(IniReadValue2(plain, "T", "k", &p), ERR_ACCESS_DENIED);
    char buf[8];
    RTS_I32 size = sizeof(buf);
    EXPECT_EQ(IniReadValue(plain, "T", "k", buf, &size), ERR_OK);
    EXPECT_STREQ(buf, "v");
    // The filter is given with brackets, but checked against the bare section name, ignoring case
    // and only as a whole: "only" matches, "Onl" does not. Section T is now outside it, so the
    // next write is refused although the key exists.
    EXPECT_EQ(IniSetFilter(plain, "[Only]"), ERR_OK);
    EXPECT_EQ(IniCheckFilter(plain, "only"), ERR_OK);
    EXPECT_EQ(IniCheckFilter(plain, "Onl"), ERR_FAILED);
    EXPECT_EQ(IniWriteValue(plain, "T", "k", "w", 1), ERR_NOT_PERMITTED);
    // The return value 0 also means "not protected", so only the result argument reveals the
    // invalid handle.
    EXPECT_EQ(IniIsWriteProtected(nullptr, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(IniDelete(other), ERR_OK);
    EXPECT_EQ(IniDelete(nullptr), ERR_FAILED);
}

// With the path tables built, the settings file is still the same file: its
// name is protected and passes unmapped.
TEST_F(Settings, SettingsFileIgnoresTheDefaultDirectory)
{
    dir.MakeDir("elsewhere");
    // The default directory points to another folder. If the settings file's own name were mapped,
    // the save below would land in that folder instead of beside the original.
    StartFiles(dir, "[SysFile]\r\nFilePath=" + (dir / "elsewhere") + "\r\n", true);
    EXPECT_EQ(SettgSetIntValue("S", "k", 1, 10), ERR_OK);
    EXPECT_EQ(Main(), "[SysFile]\r\nFilePath=" + (dir / "elsewhere") + "\r\n\r\n[S]\r\nk=1\r\n");
    EXPECT_FALSE(dir.Exists("elsewhere/Rondel.ini"));
}

} // namespace

namespace {

TEST(SettingsThreads, WritersOnSeveralThreadsKeepEveryValue)
{
    TempDir dir;
    StartFiles(dir, "[S]\r\n", false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread has a key of its own, so whatever it reads must be what it has just written.
        // A write that worked on an outdated copy of the text would drop another thread's value
        // and be noticed here or at the end.
        threads.emplace_back([t] {
            std::string key = "k" + std::to_string(t);
            for (int i = 0; i < 40; ++i) {
                SettgSetIntValue("S", key.c_str(), i, 10);
                RTS_I32 v = -1;
                SettgGetIntValue("S", key.c_str(), &v, -1, 0);
                if (v != i)
                    ADD_FAILURE() << key << " read " << v << " after writing " << i;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t) {
        RTS_I32 v = -1;
        // Re-reading checks the file rather than the memory: each key must hold 39, the last of
        // its 40 values.
        EXPECT_EQ(SettgGetIntValue("S", ("k" + std::to_string(t)).c_str(), &v, -1, SETTG_REREAD), ERR_OK);
        EXPECT_EQ(v, 39);
    }
}

TEST(SettingsFrame, SplitDatabasesIsOnlyWarnedAbout)
{
    TempDir dir;
    StartFiles(dir, "[CmpSettings]\r\nSplitDatabases=1\r\n", false);
    // The hooks are run by hand in start order. The outdated setting must not fail either step; a
    // warning is all it causes.
    EXPECT_EQ(rts::test::RunHook(CmpSettings__Entry, CH_INIT2), ERR_OK);
    EXPECT_EQ(rts::test::RunHook(CmpSettings__Entry, CH_INIT3), ERR_OK);
    EXPECT_TRUE(rts::test::LogContains("Setting SplitDatabases is no longer supported.", CMPID_CmpSettings,
                                       LOG_WARNING));
    EXPECT_EQ(rts::test::RunHook(CmpSettings__Entry, CH_EXIT2), ERR_OK);
    // After this step the database answers as if none had been opened: there is no name, and reads
    // give the default.
    EXPECT_EQ(rts::test::RunHook(CmpSettings__Entry, CH_EXIT_SYSTEM), ERR_OK);
    char name[8];
    EXPECT_EQ(SettgGetDatabaseName(name, sizeof(name)), ERR_NOT_INITIALIZED);
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("CmpSettings", "SplitDatabases", &v, 0, 0), ERR_FAILED) << "the set is closed";
}

} // namespace
