// Application backup against the simulated controller: meta.info and the
// copied "$PlcLogic$" tree in a temporary directory, the refusals before
// anything is written, and names from the controller that would lead out of
// the backup directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "AppFixture.h"
#include "SimRetain.h"
#include "SimServices.h"

namespace rts::test {
namespace {

namespace fs = std::filesystem;
using simctl::Bytes;

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class BackupTest : public AppFixture {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rondel_backupXXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        top = tmpl;
        dir = top / "b";
        fs::create_directory(dir);
        AppFixture::SetUp();
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
    simctl::FileServices& Files() { return t->Services().Files(); }
    simctl::RetainServices& Retain() { return t->Services().Retain(); }
    // A directory of "$PlcLogic$" with its parent.
    void PlcDir(const std::string& name)
    {
        Files().AddDirectory("$PlcLogic$");
        Files().AddDirectory("$PlcLogic$/" + name);
    }
    // Stopped applications, each with its ".app" file and one more.
    void Controller(std::initializer_list<const char*> names)
    {
        for (const char* n : names) {
            Apps().Add(n, simctl::kAppStopped);
            PlcDir(n);
            const std::string d = std::string("$PlcLogic$/") + n + "/";
            Files().AddFile(d + n + ".app", {1, 2, 3});
            Files().AddFile(d + n + ".crc", {4});
        }
    }
    RTS_I32 Backup(RTS_I32 force = 0)
    {
        lr = 1;
        online = t->ApplicationsBackup(dir.c_str(), force, 0, &lr);
        return lr;
    }

    fs::path top, dir;
    RTS_I32 lr = 1, online = 1;
};

TEST_P(BackupTest, WritesMetaInfoAndMirrorsTheTree)
{
    Controller({"App1", "App2"});
    PlcDir("shared");
    Files().AddFile("$PlcLogic$/shared/lib.bin", {7, 7});
    EXPECT_EQ(0, Backup());
    EXPECT_EQ(0, online);
    PlcDeviceInfo* info = nullptr;
    ASSERT_EQ(0, t->GetDeviceInfo(&info));
    int a = 0, b = 0, c = 0, d = 0;
    long version = 0;
    if (info->pszTargetVersion != nullptr && std::sscanf(info->pszTargetVersion, "%d.%d.%d.%d", &a, &b, &c, &d) == 4)
        version = (long)(RTS_I32)(((RTS_UI32)a << 24) | ((RTS_UI32)b << 16) | ((RTS_UI32)c << 8) | (RTS_UI32)d);
    const std::string want = "VERSION=2.0\nDEVICE_TYPE=" + std::to_string((long)(RTS_I32)info->ulTargetType) +
                             "\nDEVICE_ID=" + std::to_string((long)(RTS_I32)info->ulTargetId) +
                             "\nDEVICE_VERSION=" + std::to_string(version) +
                             "\nBACKUP_MODE=SIMPLE\n[Registered Applications]\nOPTIONAL|App1\nOPTIONAL|App2\n"
                             "[File System]\n"
                             "OPTIONAL|$PlcLogic$/App1/App1.app\nOPTIONAL|$PlcLogic$/App1/App1.crc\n"
                             "OPTIONAL|$PlcLogic$/App2/App2.app\nOPTIONAL|$PlcLogic$/App2/App2.crc\n"
                             "OPTIONAL|$PlcLogic$/shared/lib.bin\n";
    EXPECT_EQ(want, ReadAll(dir / "meta.info"));
    EXPECT_EQ(std::string("\1\2\3"), ReadAll(dir / "$PlcLogic$/App2/App2.app"));
    EXPECT_EQ(std::string("\7\7"), ReadAll(dir / "$PlcLogic$/shared/lib.bin"));
    // the controller saved its retains in mode 1, then mode 2
    ASSERT_EQ(2u, Retain().Calls().size());
    EXPECT_EQ(1, Retain().Calls()[0].mode);
    EXPECT_EQ(2, Retain().Calls()[1].mode);
}

TEST_P(BackupTest, RefusalsWriteNothing)
{
    struct Case {
        const char* what;
        std::function<void()> set;
        RTS_I32 lResult;
    };
    const Case cases[] = {
        {"no applications", [] {}, PLCCOM_NO_PROGRAM},
        {"one running", [this] { Controller({"App1"}); Apps().Start("App1"); }, -533},
        {"no .app anywhere",
         [this] {
             Apps().Add("App1", simctl::kAppStopped);
             PlcDir("App1");
             Files().AddFile("$PlcLogic$/App1/other.bin", {1});
         },
         -536},
        {"one .app missing",
         [this] {
             Controller({"App1"});
             Apps().Add("App2", simctl::kAppStopped);
             PlcDir("App2");
             Files().AddFile("$PlcLogic$/App2/App1.app", {1});
         },
         -537},
        {"boot project inconsistent",
         [this] {
             Controller({"App1"});
             Apps().Find("App1")->bootCode = 1;
         },
         -537},
        {"retain save refused",
         [this] {
             Controller({"App1"});
             Retain().Switches().result[54] = 7;
         },
         -540},
        {"name that would break meta.info lines",
         [this] {
             Controller({"App1"});
             Apps().Add("Evil|x", simctl::kAppStopped);
         },
         -543},
        {"name with a line feed",
         [this] { Apps().Add("Evil\nBACKUP_MODE=SIMPLE", simctl::kAppStopped); }, -543},
    };
    for (const Case& c : cases) {
        Connect();
        c.set();
        EXPECT_EQ(c.lResult, Backup()) << c.what;
        EXPECT_FALSE(fs::exists(dir / "meta.info")) << c.what;
        EXPECT_FALSE(fs::exists(dir / "$PlcLogic$")) << c.what;
    }
}

TEST_P(BackupTest, RunningApplicationWithForce)
{
    Controller({"App1"});
    Apps().Start("App1");
    EXPECT_EQ(0, Backup(1));
    EXPECT_TRUE(fs::exists(dir / "$PlcLogic$/App1/App1.app"));
}

TEST_P(BackupTest, OldRuntimeCore)
{
    sim.identity.runtimeVersion = 0x030507FF; // 3.5.7.255
    Connect();
    Controller({"App1"});
    EXPECT_EQ(-538, Backup());
    EXPECT_EQ(0u, Apps().Count(2, 24));
}

TEST_P(BackupTest, FailedUploadFailsTheBackup)
{
    Controller({"App1"});
    Files().switches.inject[5] = 7; // every upload's information refused
    EXPECT_EQ(-543, Backup());

    // one file of several fails: its second block is never answered
    Connect();
    Controller({"App1"});
    Files().AddFile("$PlcLogic$/App1/big.bin", Bytes(10, 5));
    Files().switches.uploadBlock = 4;
    Files().switches.uploadFailBlock = 2;
    EXPECT_EQ(-543, Backup());
    EXPECT_TRUE(fs::exists(dir / "$PlcLogic$/App1/App1.app"));
}

TEST_P(BackupTest, ListingNamesThatLeaveTheDirectoryAreRefused)
{
    struct Case {
        const char* entry;
    };
    const Case cases[] = {{"..\\..\\..\\evil"}, {"a\\..\\..\\..\\..\\evil"}, {"C:evil"}, {"..evil"}};
    for (const Case& c : cases) {
        Connect();
        Controller({"App1"});
        Files().AddFile(std::string("$PlcLogic$/App1/") + c.entry, {6, 6, 6});
        EXPECT_EQ(-543, Backup()) << c.entry;
        EXPECT_FALSE(fs::exists(top / "evil")) << c.entry;
        EXPECT_FALSE(fs::exists(dir / "evil")) << c.entry;
        for (const auto& e : fs::recursive_directory_iterator(top))
            EXPECT_EQ(std::string::npos, e.path().filename().string().find("evil")) << e.path();
    }
}

TEST_P(BackupTest, LinkOutOfTheDirectoryIsNotFollowed)
{
    Controller({"App1"});
    fs::create_directory(top / "outside");
    fs::create_directory_symlink(top / "outside", dir / "$PlcLogic$");
    EXPECT_EQ(-543, Backup());
    EXPECT_TRUE(fs::is_empty(top / "outside"));
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, BackupTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Big" : "Little"; });

} // namespace
} // namespace rts::test
