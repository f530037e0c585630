// Node-address texts, the number prefixes, the bounded compare and the path
// splitter.
#include "plccom/PlcConfig/PlcConfigText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

TEST(NodeAddressText, ToStringNeedsFiveBytesPerPart)
{
    // Two bytes make a part, the high one first: 0x00 and 0xA2 give "00A2". Letters come out in
    // upper case and short values are padded to four digits.
    const RTS_UI8 bytes[] = {0x00, 0x01, 0x00, 0xA2, 0x1F, 0x03};
    char buf[32];
    ASSERT_EQ(1, NodeAddressToString(bytes, 3, buf, sizeof(buf)));
    EXPECT_STREQ("0001.00A2.1F03", buf);

    // Four digits plus a dot or the terminator make five bytes, so two parts fit ten bytes
    // exactly. Three would need 15, and nine bytes are one too few for two.
    char ten[10];
    EXPECT_EQ(1, NodeAddressToString(bytes, 2, ten, sizeof(ten)));
    EXPECT_STREQ("0001.00A2", ten);
    EXPECT_EQ(0, NodeAddressToString(bytes, 3, ten, sizeof(ten)));
    EXPECT_EQ(0, NodeAddressToString(bytes, 2, ten, 9));

    // No parts still need one byte for the terminator, which is why a size of 1 succeeds and a
    // size of 0 does not.
    char one[1] = {'x'};
    EXPECT_EQ(1, NodeAddressToString(bytes, 0, one, 1));
    EXPECT_EQ('\0', one[0]);
    EXPECT_EQ(0, NodeAddressToString(bytes, 0, one, 0));
    EXPECT_EQ(0, NodeAddressToString(nullptr, 1, buf, sizeof(buf)));
    EXPECT_EQ(0, NodeAddressToString(bytes, 1, nullptr, sizeof(buf)));
}

TEST(NodeAddressText, FromStringCases)
{
    struct Case {
        const char* text;
        RTS_UI32 maxParts;
        RTS_UI32 parts;
        RTS_I32 result;
        std::vector<RTS_UI8> bytes;
    };
    // A part has one to four hex digits and is padded on the left; '.' and ':' both separate, and
    // blanks around a part are skipped, so "1.A2 : 3" gives 0001, 00A2, 0003. A foreign character
    // has its own error code. Empty parts, a fifth digit and more parts than maxParts are format
    // errors, and any error returns 0 parts.
    const Case cases[] = {
        {"1.A2 : 3", 15, 3, 0, {0x00, 0x01, 0x00, 0xA2, 0x00, 0x03}},
        {"0001.2345", 15, 2, 0, {0x00, 0x01, 0x23, 0x45}},
        {"\tffff:c0de ", 15, 2, 0, {0xFF, 0xFF, 0xC0, 0xDE}},
        {"7", 1, 1, 0, {0x00, 0x07}},
        {"1.2", 1, 0, NODEADDR_ERR_FORMAT, {}},
        {"", 15, 0, NODEADDR_ERR_FORMAT, {}},
        {"   ", 15, 0, NODEADDR_ERR_FORMAT, {}},
        {"1..2", 15, 0, NODEADDR_ERR_FORMAT, {}},
        {"1.2.", 15, 0, NODEADDR_ERR_FORMAT, {}},
        {".1", 15, 0, NODEADDR_ERR_FORMAT, {}},
        {"12345", 15, 0, NODEADDR_ERR_FORMAT, {}},
        {"1.G", 15, 0, NODEADDR_ERR_CHARACTER, {}},
        {"1-2", 15, 0, NODEADDR_ERR_CHARACTER, {}},
        {"1.2", 0, 0, NODEADDR_ERR_FORMAT, {}},
    };
    for (const Case& c : cases) {
        // Room for the largest count of 15 parts plus two marker bytes. The marker is checked at
        // index 2 * maxParts, which is at most 30 and so still inside the 32 bytes.
        std::vector<RTS_UI8> out(2 * 15 + 2, 0xEE);
        // Preset to a value other than 0, so the cases that expect success fail if the call does
        // not write the result.
        RTS_I32 result = 12345;
        RTS_UI32 n = NodeAddressFromString(c.text, c.maxParts, out.data(), &result);
        EXPECT_EQ(c.parts, n) << "'" << c.text << "'";
        EXPECT_EQ(c.result, result) << "'" << c.text << "'";
        if (c.parts > 0) {
            EXPECT_EQ(c.bytes, std::vector<RTS_UI8>(out.begin(), out.begin() + 2 * c.parts)) << c.text;
        }
        // Only the parts it found are written, never beyond the allowed count.
        EXPECT_EQ(0xEE, out[2 * c.maxParts]) << c.text;
    }
    // Here the preset is 0 for the opposite reason: the error for a null text has to be written by
    // the call.
    RTS_I32 r = 0;
    EXPECT_EQ(0u, NodeAddressFromString(nullptr, 15, nullptr, &r));
    EXPECT_NE(0, r);
    EXPECT_EQ(2u, NodeAddressFromString("1.2", 15, nullptr, nullptr)) << "both outputs are optional";
}

TEST(NodeAddressText, RoundTrip)
{
    // The fixed seed makes each run produce the same 200 addresses, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        // The remainder is 0 to 14, which gives 1 to 15 parts.
        RTS_UI32 parts = 1 + rng() % 15;
        std::vector<RTS_UI8> bytes(2 * parts);
        for (auto& b : bytes)
            b = (RTS_UI8)rng();
        // Sized for 15 parts of five bytes. The call is told just 5 * parts, the exact minimum, so
        // every round also tests the tight buffer.
        char text[5 * 15];
        ASSERT_EQ(1, NodeAddressToString(bytes.data(), parts, text, 5 * parts));
        std::vector<RTS_UI8> back(2 * 15);
        RTS_I32 r = -7;
        ASSERT_EQ(parts, NodeAddressFromString(text, 15, back.data(), &r)) << text;
        EXPECT_EQ(0, r);
        // The buffer was made for 15 parts; the unused tail has to go before the two vectors can
        // be equal.
        back.resize(2 * parts);
        EXPECT_EQ(bytes, back) << text;
    }
}

TEST(PlcConfigText, NumberPrefixes)
{
    struct Case {
        const char* text;
        RTS_I32 value;
    };
    // Reading stops at the first character outside the base, so "16#1G" gives 1 and "8#9" gives 0.
    // Decimal values that do not fit are clamped to the signed limits. In base 16 the limit is 32
    // set bits, so the nine digits of "16#123456789" come back as -1.
    const Case cases[] = {
        {"16#FF", 255}, {"16#ff", 255}, {"8#777", 511}, {"2#1111", 15}, {"123", 123},
        {"  -45", -45}, {"+7", 7}, {"", 0}, {"x1", 0}, {"16#1G", 1}, {"8#9", 0},
        {"99999999999", 0x7FFFFFFF}, {"-99999999999", (RTS_I32)0x80000000}, {"16#123456789", -1},
        {"0x10", 0}, // only the IEC prefixes count
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value, PlcParseNumber(c.text)) << "'" << c.text << "'";
    // Null gives 0, the same as a text without a number, so the caller cannot tell these from a
    // real 0.
    EXPECT_EQ(0, PlcParseNumber(nullptr));
}

TEST(PlcConfigText, CompareNoCaseN)
{
    EXPECT_EQ(0, CompareNoCaseN("Hello", "hELLo", 5));
    EXPECT_EQ(0, CompareNoCaseN("HelloA", "helloB", 5));
    // Just the sign is checked here, since it is what gives the order once the case is ignored.
    EXPECT_GT(CompareNoCaseN("b", "A", 1), 0);
    // The first two letters match, then the end of one text meets 'x': 0 - 120 = -120. The compare
    // stops there although the limit of 5 is not reached.
    EXPECT_EQ((int)'\0' - (int)'x', CompareNoCaseN("ab", "abx", 5)) << "where one ends, the raw difference";
    EXPECT_EQ(0, CompareNoCaseN("abc", "xyz", 0));
    // Null gives -1 on either side, so swapping the arguments does not flip the sign as it would
    // for two real texts.
    EXPECT_EQ(-1, CompareNoCaseN(nullptr, "a", 1));
    EXPECT_EQ(-1, CompareNoCaseN("a", nullptr, 1));
}

TEST(PlcConfigText, SplitFilePath)
{
    struct Case {
        const char* path;
        const char* drive;
        const char* dir;
        const char* name;
        const char* ext;
    };
    // The directory keeps its leading and trailing separators, and the name includes the
    // extension. A drive is cut from the name just when a separator follows, so "C:file.txt" keeps
    // it in the name as well.
    const Case cases[] = {
        {"C:\\dir\\sub\\file.sdb", "C:", "\\dir\\sub\\", "file.sdb", ".sdb"},
        {"/var/lib/sym.xml", "", "/var/lib/", "sym.xml", ".xml"},
        {"file", "", "", "file", "(unchanged)"},
        {"C:file.txt", "C:", "", "C:file.txt", ".txt"},
        // The extension starts at the first dot of the whole path.
        {"C:\\a.b\\file", "C:", "\\a.b\\", "file", ".b\\file"},
        {"dir/", "", "dir/", "", "(unchanged)"},
    };
    for (const Case& c : cases) {
        // The presets tell an empty result from an untouched one: drive, directory and name are
        // overwritten even when they are empty, while the extension keeps its text if the path has
        // no dot.
        char drive[64] = "-", dir[64] = "-", name[64] = "-", ext[64] = "(unchanged)";
        SplitFilePath(c.path, drive, dir, name, ext);
        EXPECT_STREQ(c.drive, drive) << c.path;
        EXPECT_STREQ(c.dir, dir) << c.path;
        EXPECT_STREQ(c.name, name) << c.path;
        EXPECT_STREQ(c.ext, ext) << c.path;
    }
    // An empty or null path writes nothing at all, unlike "dir/" above, which sets the name to an
    // empty text.
    char name[8] = "keep";
    SplitFilePath("", nullptr, nullptr, name, nullptr);
    SplitFilePath(nullptr, nullptr, nullptr, name, nullptr);
    EXPECT_STREQ("keep", name);
    SplitFilePath("a/b.c", nullptr, nullptr, name, nullptr); // outputs may be left out
    EXPECT_STREQ("b.c", name);
}

} // namespace
