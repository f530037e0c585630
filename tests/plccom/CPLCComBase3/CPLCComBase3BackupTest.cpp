// Application backup and restore against the simulated controller: meta.info
// and the copied "$PlcLogic$" tree in a temporary directory, the refusals
// before anything is written, names from the controller that would lead out
// of the backup directory; a restore onto a fresh controller, the ways of
// writing meta.info a restore reads, and the refusals that leave the
// controller as it was because they come before its origin reset.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "AppFixture.h"
#include "SimRetain.h"
#include "SimServices.h"
#include "support/LogCapture.h"

namespace rts::test {
namespace {

namespace fs = std::filesystem;
using simctl::Bytes;

// Binary mode keeps every byte, so line ends in meta.info compare exactly. A file that can't be
// opened gives an empty string, which then fails the comparison in the test instead of throwing.
std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own host directory next to a simulated controller. Tests fill the controller
// through Controller() and PlcDir(), run Backup() or Restore() on dir, and compare the host files,
// the controller's tree and the two results left in lr and online.
class BackupTest : public AppFixture {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rondel_backupXXXXXX";
        // mkdtemp() writes the chosen name over the X characters, so tmpl has to be a writable
        // array and not a pointer to a literal.
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        top = tmpl;
        // The backup directory lies one level below the temporary root. A file that climbs one
        // level out of it still lands under top, where the tests can find it and TearDown()
        // removes it.
        dir = top / "b";
        fs::create_directory(dir);
        AppFixture::SetUp();
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload reports a failed removal in ec instead of throwing out of the
        // teardown.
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
            // The contents matter: tests compare the bytes 1, 2, 3 of the ".app" file with its
            // copy on the host.
            Files().AddFile(d + n + ".app", {1, 2, 3});
            Files().AddFile(d + n + ".crc", {4});
        }
    }
    RTS_I32 Backup(RTS_I32 force = 0)
    {
        // Preset to a value other than 0, so a call that never writes its result can't pass for a
        // success. The outcome of the backup arrives in lr, the return value of the call itself in
        // online; the tests check them separately.
        lr = 1;
        online = t->ApplicationsBackup(dir.c_str(), force, 0, &lr);
        return lr;
    }
    RTS_I32 Restore(RTS_I32 start = 0)
    {
        lr = 1;
        online = t->ApplicationsRestore(dir.c_str(), start, &lr);
        return lr;
    }
    // The controller's files with their bytes.
    std::map<std::string, Bytes> Tree()
    {
        // The map sorts by name, so two trees compare equal whatever order their files were
        // created in.
        std::map<std::string, Bytes> out;
        for (const std::string& n : Files().FileNames())
            out[n] = Files().File(n)->data;
        return out;
    }
    // Keeps the controller's own order, so a comparison with a vector also checks the sequence of
    // the applications and not just which ones exist.
    std::vector<std::string> Listed()
    {
        std::vector<std::string> names;
        for (const simctl::Application& a : Apps().Applications())
            names.push_back(a.name);
        return names;
    }
    // Replaces the whole file. Binary mode matters because some tests pass CR LF, a byte-order
    // mark or a missing last line feed, which must reach the reader unchanged.
    void WriteMeta(const std::string& text)
    {
        std::ofstream out(dir / "meta.info", std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The header lines a backup of the connected device starts with.
    std::string Header()
    {
        PlcDeviceInfo* info = nullptr;
        EXPECT_EQ(0, t->GetDeviceInfo(&info));
        int a = 0, b = 0, c = 0, d = 0;
        long version = 0;
        if (info->pszTargetVersion != nullptr &&
            std::sscanf(info->pszTargetVersion, "%d.%d.%d.%d", &a, &b, &c, &d) == 4)
            version = (long)(RTS_I32)(((RTS_UI32)a << 24) | ((RTS_UI32)b << 16) | ((RTS_UI32)c << 8) | (RTS_UI32)d);
        // The identifiers go through a signed 32-bit type before printing, so a value from
        // 0x80000000 up is expected as a negative number.
        return "VERSION=2.0\nDEVICE_TYPE=" + std::to_string((long)(RTS_I32)info->ulTargetType) +
               "\nDEVICE_ID=" + std::to_string((long)(RTS_I32)info->ulTargetId) +
               "\nDEVICE_VERSION=" + std::to_string(version) + "\nBACKUP_MODE=SIMPLE\n";
    }
    // Two stopped applications and a shared file, backed up into dir.
    void BackUpTwo()
    {
        Controller({"App1", "App2"});
        PlcDir("shared");
        Files().AddFile("$PlcLogic$/shared/lib.bin", {7, 7});
        ASSERT_EQ(0, Backup());
        ASSERT_EQ(0, online);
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
    // The text is compared as a whole, so the order counts as well: applications as the controller
    // lists them, then the files of each subdirectory, then those lying directly in "$PlcLogic$".
    const std::string want = Header() + "[Registered Applications]\nOPTIONAL|App1\nOPTIONAL|App2\n"
                             "[File System]\n"
                             "OPTIONAL|$PlcLogic$/App1/App1.app\nOPTIONAL|$PlcLogic$/App1/App1.crc\n"
                             "OPTIONAL|$PlcLogic$/App2/App2.app\nOPTIONAL|$PlcLogic$/App2/App2.crc\n"
                             "OPTIONAL|$PlcLogic$/shared/lib.bin\n"
                             // the retain files the controller saved in modes 1 and 2
                             "OPTIONAL|$PlcLogic$/App1.ret\nOPTIONAL|$PlcLogic$/App2.ret\n";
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
    // Each entry changes the empty controller just enough to reach one refusal. In the last one
    // the name has 250 letters, and with the 9 characters of "OPTIONAL|" the line would be 259
    // long, above the limit of 254 that the restore tests use.
    const Case cases[] = {
        {"no applications", [] {}, PLCCOM_NO_PROGRAM},
        {"one running", [this] { Controller({"App1"}); Apps().Start("App1"); }, -533},
        {"no .app anywhere",
         [this] {
             Apps().Add("App1", simctl::kAppStopped);
             PlcDir("App1");
             // The application's directory exists and isn't empty; only an ".app" file is lacking
             // on the whole controller, which has its own result, -536.
             Files().AddFile("$PlcLogic$/App1/other.bin", {1});
         },
         -536},
        {"one .app missing",
         [this] {
             Controller({"App1"});
             Apps().Add("App2", simctl::kAppStopped);
             PlcDir("App2");
             // App2's directory does hold an ".app" file, but one named after App1. The result
             // -537 shows that the file must bear the name of its application.
             Files().AddFile("$PlcLogic$/App2/App1.app", {1});
         },
         -537},
        {"boot project inconsistent",
         [this] {
             Controller({"App1"});
             // Both files of App1 are present here, so the refusal can only come from the state
             // the controller reports for the boot project.
             Apps().Find("App1")->bootCode = 1;
         },
         -537},
        {"retain save refused",
         [this] {
             Controller({"App1"});
             // Service 54 is the retain save; its counterpart, the restore, is service 55 in the
             // tests further down.
             Retain().Switches().result[54] = 7;
         },
         -540},
        {"name that would break meta.info lines",
         [this] {
             Controller({"App1"});
             // The "|" separates the fields of a meta.info line, so a name containing it could not
             // be read back as one field.
             Apps().Add("Evil|x", simctl::kAppStopped);
         },
         -543},
        {"name with a line feed",
         [this] { Apps().Add("Evil\nBACKUP_MODE=SIMPLE", simctl::kAppStopped); }, -543},
        // its line would be longer than a restore reads
        {"name too long for a meta.info line", [this] { Apps().Add(std::string(250, 'a'), simctl::kAppStopped); },
         -543},
    };
    // All cases share one backup directory while Connect() supplies a new controller. Anything a
    // case left behind would therefore also fail the cases after it.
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
    // The same state without force is refused with -533 in the test above.
    EXPECT_EQ(0, Backup(1));
    EXPECT_TRUE(fs::exists(dir / "$PlcLogic$/App1/App1.app"));
}

TEST_P(BackupTest, OldRuntimeCore)
{
    // Set before Connect(), so that the new connection already meets the old version.
    sim.identity.runtimeVersion = 0x030507FF; // 3.5.7.255
    Connect();
    Controller({"App1"});
    EXPECT_EQ(-538, Backup());
    EXPECT_EQ(-538, Restore());
    // Both calls give up before this request is sent even once.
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
    // The 10 bytes of big.bin travel as blocks of 4, 4 and 2, so the failure at block 2 comes in
    // the middle of the file. App1.app with its 3 bytes fits into one block and isn't affected.
    Files().switches.uploadBlock = 4;
    Files().switches.uploadFailBlock = 2;
    EXPECT_EQ(-543, Backup());
    // A failed backup keeps the files that were copied successfully, so the result has to be
    // checked and not the presence of files.
    EXPECT_TRUE(fs::exists(dir / "$PlcLogic$/App1/App1.app"));
}

TEST_P(BackupTest, ListingNamesThatLeaveTheDirectoryAreRefused)
{
    struct Case {
        const char* entry;
        bool raw; // listed as it stands: a name holding "/"
    };
    // Counted from "$PlcLogic$/App1" below dir, "../../../evil" would end at top/evil and
    // "x/../../../evil" at dir/evil, the two places checked below. The others try backslashes, a
    // drive prefix, leading dots and an absolute path.
    const Case cases[] = {{"..\\..\\..\\evil", false}, {"a\\..\\..\\..\\..\\evil", false}, {"C:evil", false},
                          {"..evil", false},          {"../../../evil", true},          {"x/../../../evil", true},
                          {"/tmp/evil", true}};
    for (const Case& c : cases) {
        Connect();
        Controller({"App1"});
        Files().AddFile(std::string("$PlcLogic$/App1/") + c.entry, {6, 6, 6});
        if (c.raw)
            Files().switches.rawEntries["$PlcLogic$/App1"] = {c.entry};
        EXPECT_EQ(-543, Backup()) << c.entry;
        EXPECT_FALSE(fs::exists(top / "evil")) << c.entry;
        EXPECT_FALSE(fs::exists(dir / "evil")) << c.entry;
        // On Linux a backslash is an ordinary character, so a name such as "..\..\..\evil" could
        // turn up as one oddly named file. Searching every file name under top finds that form
        // too.
        for (const auto& e : fs::recursive_directory_iterator(top))
            EXPECT_EQ(std::string::npos, e.path().filename().string().find("evil")) << e.path();
    }
}

TEST_P(BackupTest, LinkOutOfTheDirectoryIsNotFollowed)
{
    Controller({"App1"});
    fs::create_directory(top / "outside");
    // The link stands where the backup would create its tree, so each copied file would pass
    // through it into the outside directory.
    fs::create_directory_symlink(top / "outside", dir / "$PlcLogic$");
    EXPECT_EQ(-543, Backup());
    EXPECT_TRUE(fs::is_empty(top / "outside"));
}

// ---- restore -------------------------------------------------------------------------------

TEST_P(BackupTest, RestoreOntoAFreshControllerReproducesFilesAndRegistrations)
{
    BackUpTwo();
    // Taken after the backup, so it includes the retain files that the backup made the controller
    // save.
    const auto tree = Tree();
    Connect(); // a new controller, empty
    EXPECT_EQ(0, Restore());
    EXPECT_EQ(0, online);
    EXPECT_EQ(tree, Tree());
    EXPECT_EQ((std::vector<std::string>{"App1", "App2"}), Listed());
    EXPECT_EQ((std::set<std::string>{"App1", "App2"}), Apps().BootRegistered());
    for (const simctl::Application& a : Apps().Applications())
        EXPECT_EQ(simctl::kAppStopped, a.state) << a.name;
    // every application's retains came back from the restored retain files
    std::set<std::string> restored;
    // Only service 55 counts, as this is the one that restores retains. The set makes repeated
    // calls for one application irrelevant.
    for (const auto& c : Retain().Calls())
        if (c.service == 55)
            restored.insert(c.app);
    EXPECT_EQ((std::set<std::string>{"App1", "App2"}), restored);

    // again on the same controller, now with the start flag: it is cleared first
    Files().AddFile("$PlcLogic$/stray.bin", {9});
    EXPECT_EQ(0, Restore(1));
    EXPECT_EQ(tree, Tree());
    for (const simctl::Application& a : Apps().Applications())
        EXPECT_EQ(simctl::kAppRunning, a.state) << a.name;
}

TEST_P(BackupTest, RestoreReadsEveryFormOfMetaInfo)
{
    BackUpTwo();
    const auto tree = Tree();
    const std::string meta = ReadAll(dir / "meta.info");
    const std::string apps = "[Registered Applications]\nOPTIONAL|App1\nOPTIONAL|App2\n";
    // The helper below replaces what find() returns without checking it; on a text that isn't
    // there, replace() would throw.
    ASSERT_NE(std::string::npos, meta.find(apps));
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string m = meta;
        m.replace(m.find(from), from.size(), to);
        return m;
    };
    std::string crlf;
    for (char ch : meta)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    struct Case {
        const char* what;
        std::string text;
    };
    // The path after {COMMENT} doesn't exist on the host, and a listed file that is missing makes
    // a restore fail with -543. That case can only succeed if reading stops at the marker.
    const Case cases[] = {
        // the controller lists them as App1, App2
        {"applications in another order", replaced(apps, "[Registered Applications]\nOPTIONAL|App2\nOPTIONAL|App1\n")},
        // one application per ".app" file instead
        {"no application section", replaced(apps, "")},
        {"last line without a line feed", meta.substr(0, meta.size() - 1)},
        {"byte-order mark and CR LF", "\xEF\xBB\xBF" + crlf},
        {"no VERSION line", meta.substr(meta.find('\n') + 1)},
        {"ended by {COMMENT}", meta + "{COMMENT}\nOPTIONAL|$PlcLogic$/not/there.bin\n"},
    };
    for (const Case& c : cases) {
        WriteMeta(c.text);
        Connect();
        EXPECT_EQ(0, Restore()) << c.what;
        EXPECT_EQ(0, online) << c.what;
        EXPECT_EQ(tree, Tree()) << c.what;
        EXPECT_EQ((std::set<std::string>{"App1", "App2"}), Apps().BootRegistered()) << c.what;
    }
}

TEST_P(BackupTest, RefusalsBeforeTheOriginResetLeaveTheControllerUntouched)
{
    BackUpTwo();
    const std::string meta = ReadAll(dir / "meta.info");
    // One file listed in the backup serves all cases that tamper with the host side; its bytes are
    // kept so that each round can recreate it.
    const fs::path crc = dir / "$PlcLogic$/App1/App1.crc";
    const std::string crcBytes = ReadAll(crc);
    // a host file outside the backup directory that nothing may read
    { std::ofstream(top / "secret") << "TOPSECRET"; }
    auto line = [&](const std::string& from, const std::string& to) {
        // The texts are captured by value because the inner function runs later, in the loop, when
        // the temporaries passed to the outer one are gone. meta outlives the loop and can stay a
        // reference.
        return [&, from, to] {
            std::string m = meta;
            m.replace(m.find(from), from.size(), to);
            WriteMeta(m);
        };
    };
    // The file section is the last one in meta.info, so an appended line is read as one more file.
    auto added = [&](const std::string& l) { return [&, l] { WriteMeta(meta + l + "\n"); }; };
    struct Case {
        const char* what;
        std::function<void()> set;
        RTS_I32 lResult;
    };
    // Replacing "DEVICE_TYPE=" by "DEVICE_TYPE=9" puts a digit in front of the real number, so
    // 4096 would read as 94096. The results tell the causes apart: -520 for another device, -401
    // for an unreadable meta.info, -543 for a file entry that can't be used.
    const Case cases[] = {
        {"newer major version", line("VERSION=2.0", "VERSION=3.0"), -546},
        {"another device type", line("DEVICE_TYPE=", "DEVICE_TYPE=9"), -520},
        {"another device id", line("DEVICE_ID=", "DEVICE_ID=7"), -520},
        {"another backup mode", line("BACKUP_MODE=SIMPLE", "BACKUP_MODE=FULL"), -536},
        {"no meta.info", [&] { fs::remove(dir / "meta.info"); }, -401},
        {"empty meta.info", [&] { WriteMeta(""); }, -401},
        {"line longer than 254", added("OPTIONAL|$PlcLogic$/" + std::string(250, 'a')), -401},
        {"application name with a separator", line("OPTIONAL|App2", "OPTIONAL|../App2"), -401},
        {"file climbing out", added("OPTIONAL|$PlcLogic$/../../secret"), -543},
        {"file climbing out with backslashes", added("OPTIONAL|$PlcLogic$/App1\\..\\..\\..\\secret"), -543},
        {"file outside $PlcLogic$", added("OPTIONAL|../secret"), -543},
        {"absolute file", added("OPTIONAL|/etc/passwd"), -543},
        {"listed file missing on the host", [&] { fs::remove(crc); }, -543},
        {"listed file a link out of the directory",
         [&] {
             fs::remove(crc);
             // The target exists and can be read, so the refusal is due to the link itself and not
             // to a missing file.
             fs::create_symlink(top / "secret", crc);
         },
         -543},
        {"listed file a directory", [&] { fs::remove(crc); fs::create_directory(crc); }, -543},
        {"an application running", [&] { Apps().Start("App9"); }, -533},
        {"operating mode 2", [&] { Sw().opMode = 2; }, PLCCOM_NEEDS_MODE_1},
    };
    for (const Case& c : cases) {
        WriteMeta(meta);
        std::error_code ec;
        // The previous case may have left the file missing, as a link or as a directory.
        // remove_all() copes with each of these and deletes a link without touching its target.
        fs::remove_all(crc, ec);
        { std::ofstream(crc, std::ios::binary) << crcBytes; }
        Connect();
        // App9 isn't part of the backup, so a reset or a registration that did happen would show
        // in the list and in the tree.
        Apps().Add("App9", simctl::kAppStopped);
        Files().AddFile("$PlcLogic$/App9/App9.app", {5});
        const auto before = Tree();
        c.set();
        EXPECT_EQ(c.lResult, Restore()) << c.what;
        // The refusal shows only in lr; the call itself still returns 0.
        EXPECT_EQ(0, online) << c.what;
        EXPECT_EQ(0u, Apps().Count(1, 4)) << c.what; // no origin reset sent
        EXPECT_EQ(before, Tree()) << c.what;
        EXPECT_EQ(std::vector<std::string>{"App9"}, Listed()) << c.what;
        for (const auto& f : Tree())
            EXPECT_EQ(std::string::npos, std::string(f.second.begin(), f.second.end()).find("TOPSECRET"));
    }
}

TEST_P(BackupTest, FailuresAfterTheOriginReset)
{
    BackUpTwo();
    struct Case {
        const char* what;
        std::function<void()> set;
        RTS_I32 start;
        RTS_I32 lResult;
    };
    // The keys are the service group and the service of the request to disturb. Only the last case
    // asks for a start, because without the flag that step would not be reached.
    const Case cases[] = {
        {"origin reset refused", [&] { Sw().result[{1, 4}] = 1; }, 0, -530},
        {"downloads refused", [&] { Files().switches.inject[2] = 7; }, 0, -543},
        {"registration refused", [&] { Sw().result[{2, 39}] = 5; }, 0, PLCCOM_FAILED},
        {"reload refused", [&] { Sw().result[{2, 38}] = 5; }, 0, -541},
        {"reload never answered", [&] { Sw().noReply.insert({2, 38}); }, 0, -541},
        {"reload answered as another service", [&] { Sw().otherReply.insert({2, 38}); }, 0, -541},
        {"retain restore refused", [&] { Retain().Switches().result[55] = 7; }, 0, -540},
        {"start refused", [&] { Sw().result[{2, 16}] = 5; }, 1, -542},
    };
    for (const Case& c : cases) {
        // A restore only reads the host directory, so the one backup serves all cases, while each
        // gets a new controller. From the reset on the old contents are no longer promised, so
        // only the result is checked.
        Connect();
        c.set();
        EXPECT_EQ(c.lResult, Restore(c.start)) << c.what;
    }
    // the caller learns which file the restore failed on
    EXPECT_TRUE(LogContains("ApplicationsRestore(): stopped at $PlcLogic$/App1/App1.app"));
}

// Runs every test twice, once for each byte order, with "Little" or "Big" as the suffix of its
// name.
INSTANTIATE_TEST_SUITE_P(ByteOrders, BackupTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Big" : "Little"; });

} // namespace
} // namespace rts::test
