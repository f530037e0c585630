// The ini-style reader: sections, keys, comments, line ends and long lines,
// numbers, wide texts, and the rules callers rely on, against files on disk.
#include "plccom/PlcConfig/CfgFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/SysFileTestSupport.h"

namespace {

class CfgFileTest : public ::testing::Test {
protected:
    std::string File(const std::string& content)
    {
        std::string name = "f" + std::to_string(n_++) + ".ini";
        dir_.Write(name, content);
        return dir_ / name;
    }
    // The value found (or "<default>") for one key.
    std::string Get(const std::string& content, const char* section, const char* key, RTS_UI32 size = 600)
    {
        std::vector<char> buf(size);
        RTS_I32 found = CfgFileGetString(section, key, "<default>", buf.data(), size, File(content).c_str());
        std::string value(buf.data());
        EXPECT_EQ(found == 1, value != "<default>" || size < 10) << section << "/" << key;
        return value;
    }

    rts::test::TempDir dir_;
    int n_ = 0;
};

const char* const kFixture = "; settings of two controllers\n"
                             "[Server]\n"
                             "PLCs=2\n"
                             "PLC0=first\n"
                             "[PLC:first]\n"
                             "Name=alpha\n"
                             "Key =spaced\n"
                             ";Name=commented\n"
                             "Value= padded \"quoted\" \n"
                             "Hex=16#FF\n"
                             "[PLC:second]\n"
                             "Name=beta\n"
                             "Only=second\n";

TEST_F(CfgFileTest, KeysAreFoundInTheirOwnSectionOnly)
{
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"PLC:first", "Name", "alpha"},
        {"PLC:second", "Name", "beta"},
        {"Server", "PLCs", "2"},
        {"PLC:first", "Key", "<default>"}, // a blank before '=' is part of the key
        {"PLC:first", "Key ", "spaced"},
        {"PLC:first", "Value", " padded \"quoted\" "}, // not trimmed, quotes kept
        {"PLC:first", "Only", "<default>"}, // a later section does not count
        {"PLC:first", "name", "<default>"}, // case-sensitive
        {"plc:first", "Name", "<default>"},
        {"Missing", "Name", "<default>"},
        {"PLC:first", "Nam", "<default>"},
    };
    std::string name = File(kFixture);
    for (const Case& c : cases) {
        char buf[64];
        RTS_I32 found = CfgFileGetString(c.section, c.key, "<default>", buf, sizeof(buf), name.c_str());
        EXPECT_STREQ(c.value, buf) << c.section << "/" << c.key;
        EXPECT_EQ(std::string(c.value) != "<default>" ? 1 : 0, found) << c.section << "/" << c.key;
    }
}

TEST_F(CfgFileTest, SectionAndCommentQuirksAreKept)
{
    // The section pattern counts anywhere in a line, also in a comment.
    EXPECT_EQ("1", Get("; see [Server]\nA=1\n", "Server", "A"));
    EXPECT_EQ("2", Get("x[Server]y\nA=2\n", "Server", "A"));
    // A comment that holds brackets ends the section.
    EXPECT_EQ("<default>", Get("[S]\n; [old]\nA=1\n", "S", "A"));
    EXPECT_EQ("<default>", Get("[S]\nB=[x]\nA=1\n", "S", "A"));
    // One bracket alone does not.
    EXPECT_EQ("1", Get("[S]\nB=[x\nA=1\n", "S", "A"));
    EXPECT_EQ("1", Get("[S]\n;A=0\nA=1\n", "S", "A"));
    // The first '=' splits; the key must be followed by it at once.
    EXPECT_EQ("b=c", Get("[S]\nA=b=c\n", "S", "A"));
    EXPECT_EQ("", Get("[S]\nA=\n", "S", "A"));
    // The first occurrence of the section is the one searched.
    EXPECT_EQ("<default>", Get("[S]\nB=1\n[T]\n[S]\nA=2\n", "S", "A"));
    EXPECT_EQ("<default>", Get("", "S", "A"));
    EXPECT_EQ("<default>", Get("[S]", "S", "A"));
}

TEST_F(CfgFileTest, LineEnds)
{
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"LF", "[S]\nA=1\nB=2\n"},
        {"CRLF", "[S]\r\nA=1\r\nB=2\r\n"},
        {"CR", "[S]\rA=1\rB=2\r"},
        {"no end on the last line", "[S]\nA=1\nB=2"},
        {"empty lines", "\n\n[S]\n\n\r\n\rA=1\n\n\nB=2"},
        {"LF CR", "[S]\n\rA=1\n\rB=2\n\r"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ("1", Get(c.content, "S", "A")) << c.name;
        EXPECT_EQ("2", Get(c.content, "S", "B")) << c.name;
    }
}

TEST_F(CfgFileTest, LongLinesComeInPiecesOf511)
{
    for (int length : {511, 512, 513}) {
        std::string value(length - 2, 'v');
        std::string content = "[S]\nK=" + value + "\nN=1\n";
        std::string got = Get(content, "S", "K");
        EXPECT_EQ(std::string(509, 'v'), got) << "line of " << length;
        EXPECT_EQ("1", Get(content, "S", "N")) << "the line after one of " << length;
    }
    // A piece is examined as a line of its own: a key may begin at character 512.
    EXPECT_EQ("v", Get("[S]\n" + std::string(511, 'x') + "K=v\n", "S", "K"));
    EXPECT_EQ("<default>", Get("[S]\n" + std::string(510, 'x') + "K=v\n", "S", "K"));
    // So may a header: the section is found in the second piece.
    EXPECT_EQ("3", Get(std::string(511, ';') + "[S]\nK=3\n", "S", "K"));
    EXPECT_EQ("<default>", Get(std::string(510, ';') + "[S]\nK=3\n", "S", "K"));
}

TEST_F(CfgFileTest, ValuesAreCutToTheBuffer)
{
    char buf[4];
    std::string name = File("[S]\nA=abcdef\n");
    EXPECT_EQ(1, CfgFileGetString("S", "A", "d", buf, sizeof(buf), name.c_str()));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(0, CfgFileGetString("S", "Z", "default", buf, sizeof(buf), name.c_str()));
    EXPECT_STREQ("def", buf);

    char untouched[4] = "xyz";
    EXPECT_EQ(0, CfgFileGetString("S", "A", "d", untouched, 0, name.c_str()));
    EXPECT_EQ(0, CfgFileGetString(nullptr, "A", "d", untouched, 4, name.c_str()));
    EXPECT_EQ(0, CfgFileGetString("S", nullptr, "d", untouched, 4, name.c_str()));
    EXPECT_EQ(0, CfgFileGetString("S", "A", nullptr, untouched, 4, name.c_str()));
    EXPECT_EQ(0, CfgFileGetString("S", "A", "d", untouched, 4, nullptr));
    EXPECT_STREQ("xyz", untouched);

    EXPECT_EQ(0, CfgFileGetString("S", "A", "dflt", untouched, 4, (dir_ / "missing.ini").c_str()));
    EXPECT_STREQ("dfl", untouched) << "a file that cannot be opened is a missing key";
}

TEST_F(CfgFileTest, Numbers)
{
    std::string name = File("[S]\nHex=16#FF\nOct=8#17\nBin=2#101\nDec=-42\nText=abc\nEmpty=\n");
    EXPECT_EQ(255, CfgFileGetInt("S", "Hex", 7, name.c_str()));
    EXPECT_EQ(15, CfgFileGetInt("S", "Oct", 7, name.c_str()));
    EXPECT_EQ(5, CfgFileGetInt("S", "Bin", 7, name.c_str()));
    EXPECT_EQ(-42, CfgFileGetInt("S", "Dec", 7, name.c_str()));
    EXPECT_EQ(0, CfgFileGetInt("S", "Text", 7, name.c_str()));
    EXPECT_EQ(0, CfgFileGetInt("S", "Empty", 7, name.c_str()));
    EXPECT_EQ(-7, CfgFileGetInt("S", "Missing", -7, name.c_str()));
    EXPECT_EQ(9, CfgFileGetInt("S", "Hex", 9, (dir_ / "none.ini").c_str()));
    EXPECT_EQ(9, CfgFileGetInt(nullptr, "Hex", 9, name.c_str()));
}

TEST_F(CfgFileTest, WideTextsAreDecodedFromBytes)
{
    struct Case {
        const char* value;
        RTS_UI32 size;
        std::u16string expected;
    };
    const Case cases[] = {
        {"A\\00B\\00", 8, u"AB"},
        {"\"A\\00B\\00\"", 8, u"AB"},
        {"\\AC\\20", 8, u"\u20AC"},
        {"A\\00B\\00C\\00", 3, u"AB"}, // two characters and the terminator fit
        {"AB", 8, u"\u4241"},          // plain characters are bytes too
        {"A", 8, u"A"},                // an odd count still ends in a whole zero
        {"A\\00B", 8, u"AB"},
        {"\\4", 8, u"\u345C"},         // a backslash without two digits is a byte
        {"\\zz", 8, u"\u7A5Cz"},
        {"A\\00", 1, u""},
        {"", 8, u""},
    };
    for (const Case& c : cases) {
        std::string name = File(std::string("[S]\nW=") + c.value + "\n");
        // Exactly the given size on the heap, so a write past it is caught.
        std::vector<RTS_WCHAR> buf(c.size, 0xEEEE);
        EXPECT_EQ(1, CfgFileGetWString("S", "W", u"dflt", buf.data(), c.size, name.c_str())) << c.value;
        EXPECT_EQ(c.expected, std::u16string(buf.data())) << c.value;
    }
    std::string name = File("[S]\nW=x\n");
    std::vector<RTS_WCHAR> buf(3, 0xEEEE);
    EXPECT_EQ(0, CfgFileGetWString("S", "Z", u"dflt", buf.data(), 3, name.c_str()));
    EXPECT_EQ(u"df", std::u16string(buf.data()));
    EXPECT_EQ(0, CfgFileGetWString("S", "W", u"d", buf.data(), 0, name.c_str()));
    EXPECT_EQ(0, CfgFileGetWString("S", "W", nullptr, buf.data(), 3, name.c_str()));
}

TEST_F(CfgFileTest, ALoadedFileAnswersLikeTheFile)
{
    std::string name = File(kFixture);
    CfgFile file;
    ASSERT_EQ(1, CfgFileLoad(name.c_str(), &file));
    for (const char* key : {"Name", "Key ", "Value", "Hex", "Only", "Missing"}) {
        char a[64], b[64];
        RTS_I32 fa = CfgFileFindString(&file, "PLC:first", key, "d", a, sizeof(a));
        RTS_I32 fb = CfgFileGetString("PLC:first", key, "d", b, sizeof(b), name.c_str());
        EXPECT_EQ(fb, fa) << key;
        EXPECT_STREQ(b, a) << key;
    }
    EXPECT_EQ(255, CfgFileFindInt(&file, "PLC:first", "Hex", 0));
    CfgFileUnload(&file);
    EXPECT_EQ(nullptr, file.pData);
    CfgFileUnload(&file);

    EXPECT_EQ(0, CfgFileLoad((dir_ / "missing.ini").c_str(), &file));
    EXPECT_EQ(nullptr, file.pData);
    EXPECT_EQ(0, CfgFileLoad(dir_.Path().c_str(), &file)) << "a folder is no file";
    char buf[8];
    EXPECT_EQ(0, CfgFileFindString(nullptr, "S", "K", "d", buf, sizeof(buf)));
    EXPECT_STREQ("d", buf);
}

} // namespace

TEST_F(CfgFileTest, ALookupWritesWhatItReadsNotABufferPerLine)
{
    // Bare CRs are one empty line each: before the section and inside it.
    const std::string crs(1u << 19, '\r');
    const std::string content = crs + "[S]\r" + crs + "K=v\r";
    CfgFile file;
    ASSERT_EQ(CfgFileLoad(File(content).c_str(), &file), 1);
    char buf[16];
    const RTS_UI64 before = CfgFileLineBytesWritten();
    EXPECT_EQ(CfgFileFindString(&file, "S", "K", "", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "v");
    const RTS_UI64 written = CfgFileLineBytesWritten() - before;
    EXPECT_GE(written, (RTS_UI64)crs.size()) << "every line was read";
    EXPECT_LE(written, 2 * (RTS_UI64)content.size()) << "a line costs its own length";
    CfgFileUnload(&file);
    // A short line after a long one is examined as itself.
    EXPECT_EQ("<default>", Get("[S]\nKEY=" + std::string(400, 'x') + "\nKE\n", "S", "KE"));
    EXPECT_EQ("2", Get("[S]\nKEYS=" + std::string(400, 'x') + "\nKEY=2\n", "S", "KEY"));
}
