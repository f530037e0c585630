// Settings of the simulated controller from options and files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "SimConfig.h"

using namespace simctl;

namespace {

// Each key is applied to a default Config and read back from its field, covering decimal and
// hexadecimal numbers, text, switches and mode names.
TEST(SimSettings, KeysSetTheirFields)
{
    Config c;
    EXPECT_TRUE(ApplySetting(c, "port", "11740"));
    EXPECT_EQ(c.port, 11740);
    EXPECT_TRUE(ApplySetting(c, "deviceId", "0x1234"));
    EXPECT_EQ(c.identity.deviceId, 0x1234u);
    EXPECT_TRUE(ApplySetting(c, "nodeName", "Plc 7"));
    EXPECT_EQ(c.identity.nodeName, "Plc 7");
    EXPECT_TRUE(ApplySetting(c, "fault.dropBlock", "3"));
    EXPECT_EQ(c.faults.dropBlock, 3u);
    EXPECT_TRUE(ApplySetting(c, "fault.openMode", "refuseResources"));
    EXPECT_EQ(c.faults.openMode, OpenMode::RefuseResources);
    EXPECT_TRUE(ApplySetting(c, "fault.nsMode", "missingNul"));
    EXPECT_EQ(c.faults.nsMode, NsMode::MissingNul);
    EXPECT_TRUE(ApplySetting(c, "bigEndian", "1"));
    EXPECT_TRUE(c.bigEndian);
    EXPECT_TRUE(ApplySetting(c, "fault.variable", "Application.PLC_PRG.iVar"));
    EXPECT_EQ(c.faults.variable, "Application.PLC_PRG.iVar");
    // A value above the signed 32-bit range must arrive unchanged, so the number is read as
    // unsigned.
    EXPECT_TRUE(ApplySetting(c, "fault.defineSize", "0xFFFFFFF9"));
    EXPECT_EQ(c.faults.defineSize, 0xFFFFFFF9u);
}

// Besides an unknown key, the pairs cover trailing characters, an empty value, a negative number,
// an unknown mode and a hexadecimal prefix without digits.
TEST(SimSettings, BadKeysAndValuesAreRefused)
{
    Config c;
    const std::pair<const char*, const char*> bad[] = {
        {"noSuchKey", "1"}, {"port", "12x"}, {"port", ""}, {"window", "-1"}, {"fault.openMode", "maybe"}, {"deviceId", "0x"}};
    for (auto [k, v] : bad)
        EXPECT_FALSE(ApplySetting(c, k, v)) << k << "=" << v;
    // "12x" must not leave 12 behind.
    EXPECT_EQ(c.port, 0) << "a refused value changes nothing";
}

TEST(SimSettings, FileWithCommentsAndTheFailingLine)
{
    const std::string path = ::testing::TempDir() + "sim_settings_test.ini";
    {
        // The inner scope closes the stream, so the whole text is on disk before it is loaded.
        std::ofstream f(path);
        f << "# a comment\n\n  authType = 2   # inline comment\nuser=op\nbroken line\n";
    }
    Config c;
    std::string err;
    EXPECT_FALSE(LoadSettingsFile(c, path, &err));
    EXPECT_NE(err.find(":5:"), std::string::npos) << err;
    // Settings read before the failing line stay in place.
    EXPECT_EQ(c.authType, 2u);
    EXPECT_EQ(c.user, "op");
    EXPECT_FALSE(LoadSettingsFile(c, path + ".missing", &err));
    std::remove(path.c_str());
}

} // namespace
