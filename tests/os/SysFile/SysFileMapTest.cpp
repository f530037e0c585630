// Name mapping through the file-path, IEC file-path and placeholder tables,
// and the checks built on it. Names like "C:/rt" are text only: the mapping
// never touches them.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/SysFileTestSupport.h"

using rts::test::RunHook;
using rts::test::StartFiles;
using rts::test::TempDir;

namespace {

// Turns names into paths under different [SysFile] settings and checks the answers built on that
// mapping: protected, invisible and online-denied names, and the listing of placeholders. Plain
// name-to-path examples are rows of one table, run by a single parameterized test; cases that need
// directories, several calls or small buffers have tests of their own. Settings take effect
// through StartFiles, so a test calls it before mapping a name. The last part captures the tables
// that the component registers with its caller.
enum Table { FILEPATH, IEC };

struct MapRow {
    // Also becomes the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* label;
    const char* settings; // [SysFile] lines
    Table table;
    const char* name;
    const char* expected; // null: the output must be all zero bytes
    RTS_RESULT result;
};

const char* kNone = "";
const char* kRt = "FilePath=C:\\rt\r\n";
const char* kDotRt = "FilePath=./rt\r\n";
// An entry is a directory, optionally followed by the patterns it serves. The first entry has none
// and is the default; the second takes plain *.log and *.txt names.
const char* kLogs = "FilePath=C:\\rt\r\nFilePath.1=D:\\logs, *.log, *.txt\r\n";
const char* kPrefix = "PlcLogicPrefix=1\r\n";
const char* kForced = "FilePath=C:\\rt\r\nForceFilePath=1\r\n";
// The placeholder's path contains the placeholder itself, so replacing it can never finish; the
// mapping has to give up with an error.
const char* kLoop = "FilePath=C:\\rt\r\nPlaceholderFilePath=$loop$/x, $loop$\r\n";

// Placeholders are replaced first and the directory is put in front afterwards: with the prefix
// on, "$visu$/a.png" becomes "visu/a.png" and then "PlcLogic/visu/a.png". With kLogs, "a.log"
// matches a pattern and goes to D:/logs, but "x/a.log" already names a folder, so it falls to the
// default and becomes C:/rt/x/a.log. Protected names such as "kelvracontrol.cfg" get no directory
// at all, in any letter case.
const MapRow kRows[] = {
    {"PlainNameUnmapped", kNone, FILEPATH, "data.txt", "data.txt", ERR_OK},
    {"VisuPlaceholder", kNone, FILEPATH, "$visu$/a.png", "visu/a.png", ERR_OK},
    {"VisuName", kNone, FILEPATH, "visu/a.png", "visu/a.png", ERR_OK},
    {"EmptyPlaceholderPath", kNone, FILEPATH, "$trend$/t.csv", "t.csv", ERR_OK},
    {"LogfilesPlaceholder", kNone, FILEPATH, "$logfiles$/x.log", "x.log", ERR_OK},
    {"BackslashesConverted", kNone, FILEPATH, "$visu$\\a.png", "visu/a.png", ERR_OK},
    {"DefaultDirectory", kRt, FILEPATH, "data.txt", "C:/rt/data.txt", ERR_OK},
    {"DotSlashRelative", kRt, FILEPATH, "./sub/x", "C:/rt/sub/x", ERR_OK},
    {"RelativeWithDir", kRt, FILEPATH, "sub/x", "C:/rt/sub/x", ERR_OK},
    {"AbsoluteUnchanged", kRt, FILEPATH, "C:/rt/sub/x", "C:/rt/sub/x", ERR_OK},
    {"EmptyNameIsDefault", kRt, FILEPATH, "", "C:/rt/", ERR_OK},
    {"RelativeDefault", kDotRt, FILEPATH, "x", "./rt/x", ERR_OK},
    {"RelativeDefaultNotTwice", kDotRt, FILEPATH, "./rt/x", "./rt/x", ERR_OK},
    {"ExtensionPattern", kLogs, FILEPATH, "a.log", "D:/logs/a.log", ERR_OK},
    {"SecondExtensionOfPattern", kLogs, FILEPATH, "b.txt", "D:/logs/b.txt", ERR_OK},
    {"ExtensionNotInPattern", kLogs, FILEPATH, "a.csv", "C:/rt/a.csv", ERR_OK},
    {"PatternOnlyForPlainNames", kLogs, FILEPATH, "x/a.log", "C:/rt/x/a.log", ERR_OK},
    {"IecPrefix", kPrefix, IEC, "prog.app", "PlcLogic/prog.app", ERR_OK},
    {"IecOstraNotPrefixed", kPrefix, IEC, "Ostra.dat", "Ostra.dat", ERR_OK},
    {"PrefixedVisu", kPrefix, FILEPATH, "$visu$/a.png", "PlcLogic/visu/a.png", ERR_OK},
    {"UnknownPlaceholderLosesSigns", kRt, FILEPATH, "$.pki$/own/cert.der", "C:/rt/.pki/own/cert.der", ERR_OK},
    {"ForcedOutside", kForced, FILEPATH, "C:/Windows/x", nullptr, ERR_ACCESS_DENIED},
    {"ForcedPercent", kForced, FILEPATH, "a%b%/c", nullptr, ERR_ACCESS_DENIED},
    {"ForcedClimb", kForced, FILEPATH, "../x", nullptr, ERR_ACCESS_DENIED},
    {"ForcedInside", kForced, FILEPATH, "C:/rt/x", "C:/rt/x", ERR_OK},
    // Two dots inside a file name do not climb anywhere.
    {"ForcedDotsInName", kForced, FILEPATH, "a..b.txt", "C:/rt/a..b.txt", ERR_OK},
    {"ProtectedBackupForm", kRt, FILEPATH, "KelvraControl.cf_", "KelvraControl.cf_", ERR_OK},
    {"ProtectedAnyCase", kRt, FILEPATH, "kelvracontrol.cfg", "kelvracontrol.cfg", ERR_OK},
    {"SettingsFileProtected", kRt, FILEPATH, "Rondel.ini_", "Rondel.ini_", ERR_OK},
    {"SelfReferenceEnds", kLoop, FILEPATH, "$loop$/a", "", ERR_FAILED},
};

// Found by GoogleTest through the argument's namespace, so it must stay beside MapRow; without it
// a failing row is printed as raw bytes.
void PrintTo(const MapRow& row, std::ostream* os) { *os << row.label; }

class PathMapping : public ::testing::TestWithParam<MapRow> {};

TEST_P(PathMapping, MapsAsConfigured)
{
    const MapRow& row = GetParam();
    TempDir dir;
    // The rows hold only the lines below the section header, so the header is added here.
    StartFiles(dir, std::string("[SysFile]\r\n") + row.settings);
    char out[SYSFILE_MAX_NAME];
    // Filled with a non-zero byte so that zeros found later must have been written by the call.
    std::memset(out, 'x', sizeof(out));
    RTS_RESULT r = row.table == IEC ? SysFileGetIecPath2(row.name, PT_FULL, out, sizeof(out))
                                    : SysFileGetFullPath2(row.name, PT_FULL, out, sizeof(out));
    EXPECT_EQ(r, row.result);
    // A null expectation means a refusal, where the whole buffer must be zero and not just its
    // first byte. The self-reference row fails with a non-null expectation, so only its result
    // code is checked.
    if (row.expected == nullptr) {
        for (char c : out)
            ASSERT_EQ(c, 0) << "a refusal leaves no text behind";
    } else if (row.result == ERR_OK) {
        EXPECT_STREQ(out, row.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, PathMapping, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<MapRow>& i) { return std::string(i.param.label); });

// Gives each test a fresh directory but no settings, because the settings text often contains
// paths that the test has to create first.
class Mapping : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(Mapping, BeforeTheTablesExistNamesPassUnchanged)
{
    // With false as the last argument the settings are in place but the tables are not built, so
    // FilePath has no effect yet.
    StartFiles(dir, "[SysFile]\r\nFilePath=C:\\rt\r\n", false);
    char out[64];
    EXPECT_EQ(SysFileGetFullPath("$visu$\\a.png", out, sizeof(out)), ERR_OK);
    // Even the backslashes stay: converting them is part of the mapping, not a separate step
    // before it.
    EXPECT_STREQ(out, "$visu$\\a.png");
    EXPECT_EQ(SysFileIsBlacklisted("x"), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SysFileAddToBlacklist("x"), ERR_NOT_INITIALIZED);
    RTS_RESULT r;
    EXPECT_EQ(SysFileGetFirstConfiguredPath(nullptr, 0, nullptr, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_INITIALIZED);
    EXPECT_EQ(SysFileRegisterPlaceholder("$x$", "x", 0), ERR_NOT_INITIALIZED);
}

TEST_F(Mapping, TruncationAndBadArguments)
{
    StartFiles(dir, "[SysFile]\r\nFilePath=C:\\rt\r\n");
    char out[8];
    // The full result "C:/rt/data.txt" has 14 characters. Eight bytes hold seven of them and the
    // terminator, which leaves "C:/rt/d": cut and terminated, but reported as an error.
    EXPECT_EQ(SysFileGetFullPath("data.txt", out, sizeof(out)), ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(out, "C:/rt/d");
    EXPECT_EQ(SysFileGetFullPath(nullptr, out, sizeof(out)), ERR_PARAMETER);
    // With size 0 there is no room even for the terminator, so this counts as a bad argument and
    // not as a small buffer.
    EXPECT_EQ(SysFileGetFullPath("x", out, 0), ERR_PARAMETER);
}

TEST_F(Mapping, GetPathCutsToTheDirectory)
{
    StartFiles(dir, "[SysFile]\r\n");
    char out[64];
    // A plain name with no configured directory has no directory part to cut to, so PT_FILE_DIR
    // fails where PT_FULL below gives the name back.
    EXPECT_EQ(SysFileGetPath2("data.txt", PT_FILE_DIR, out, sizeof(out)), ERR_FAILED);
    EXPECT_EQ(SysFileGetPath2("data.txt", PT_FULL, out, sizeof(out)), ERR_OK);
    EXPECT_STREQ(out, "data.txt");
    EXPECT_EQ(SysFileGetPath("C:/rt/sub/x.txt", out, sizeof(out)), ERR_OK);
    // The closing slash is kept, so a file name can be appended directly.
    EXPECT_STREQ(out, "C:/rt/sub/");
    EXPECT_EQ(SysFileGetPath("a/%HOME%", out, sizeof(out)), ERR_OK);
    // A name with percent signs comes back whole instead of being cut after its last slash.
    EXPECT_STREQ(out, "a/%HOME%");
    // The name has 13 characters and the buffer 64 bytes, so this code does not only mean that the
    // caller's buffer is too short.
    EXPECT_EQ(SysFileGetPath("ABCDEFGHIJ:/x", out, sizeof(out)), ERR_BUFFER_TOO_SMALL);
}

TEST_F(Mapping, RegisteredPlaceholderMapsAndIsUnique)
{
    StartFiles(dir, "[SysFile]\r\n");
    EXPECT_EQ(SysFileRegisterPlaceholder("$cert$", "/etc/pki", 0), ERR_OK);
    // The second registration is refused and changes nothing; the mapping below still uses the
    // first path.
    EXPECT_EQ(SysFileRegisterPlaceholder("$cert$", "/other", 0), ERR_DUPLICATE);
    char out[64];
    EXPECT_EQ(SysFileGetFullPath("$cert$/own.der", out, sizeof(out)), ERR_OK);
    EXPECT_STREQ(out, "/etc/pki/own.der");
}

TEST_F(Mapping, ProtectedFilesAndBlacklist)
{
    dir.MakeDir("ext");
    StartFiles(dir, "[SysFile]\r\n[CmpSettings]\r\nFileReference.0=" + (dir / "ext/extra.cfg") + ", Sec\r\n");
    struct {
        const char* name;
        // ERR_OK means the name is on the list, ERR_FAILED that it is not.
        RTS_RESULT blacklisted;
    } rows[] = {
        {"KelvraControl.cfg", ERR_OK}, {"sub/KELVRACONTROL.CFG", ERR_OK}, {"KelvraControl.cf_", ERR_OK},
        {"Rondel.ini", ERR_OK},        {"Rondel.ini_", ERR_OK},           {"extra.cfg", ERR_OK},
        {"K_", ERR_FAILED},            {"data.txt", ERR_FAILED},          {"Rondel.txt", ERR_FAILED},
    };
    // Folder and letter case do not matter. The backup form counts as the file itself, whether the
    // underscore replaces the last letter, as in "KelvraControl.cf_", or follows it, as in
    // "Rondel.ini_". An underscore alone is not enough: "K_" is not listed.
    for (const auto& row : rows)
        EXPECT_EQ(SysFileIsBlacklisted(row.name), row.blacklisted) << row.name;
    EXPECT_EQ(SysFileIsBlacklisted(""), ERR_PARAMETER);
    // A reference file named relatively with a folder goes to its configured place.
    char out[64];
    EXPECT_EQ(SysFileGetFullPath("./extra.cfg", out, sizeof(out)), ERR_OK);
    EXPECT_EQ(std::string(out), dir / "ext/extra.cfg");
    // The underscore replaces the last letter of the configured name, so "extra.cfg_" and
    // "extra.cf_" lead to one backup file.
    EXPECT_EQ(SysFileGetFullPath("./extra.cfg_", out, sizeof(out)), ERR_OK);
    EXPECT_EQ(std::string(out), dir / "ext/extra.cf_");

    EXPECT_EQ(SysFileAddToBlacklist("secret"), ERR_OK);
    // An added entry matches anywhere in the name and in any letter case, so "secret" covers
    // "MySecret.txt". Short entries therefore cover many names.
    EXPECT_EQ(SysFileIsBlacklisted("a/MySecret.txt"), ERR_OK);
    // An entry that is too long is refused instead of being cut; a shortened entry would match
    // other names than the one asked for.
    EXPECT_EQ(SysFileAddToBlacklist(std::string(255, 'a').c_str()), ERR_OVERFLOW);
}

TEST_F(Mapping, InvisibleNames)
{
    // ERR_OK means invisible. The last part of the name decides, so "a/.hidden" counts; a lone dot
    // and a name starting with two dots do not.
    struct {
        const char* name;
        RTS_RESULT r;
    } rows[] = {{".hidden", ERR_OK}, {"a/.hidden", ERR_OK}, {".", ERR_FAILED}, {"..x", ERR_FAILED},
                {"a.txt", ERR_FAILED}};
    for (const auto& row : rows)
        EXPECT_EQ(SysFileIsInvisible(row.name), row.r) << row.name;
    EXPECT_EQ(SysFileIsInvisible(nullptr), ERR_PARAMETER);
}

TEST_F(Mapping, PlcLogicPrefixBuildsNames)
{
    // The names built here keep the placeholder "$PlcLogic$" as text; replacing it is left to the
    // mapping.
    StartFiles(dir, "[SysFile]\r\nPlcLogicPrefix=1\r\n");
    EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "$PlcLogic$");
    struct {
        const char* sub;
        const char* name;
        const char* suffix;
        // How much of the buffer the call is told about. With 12 bytes, 11 characters fit; the
        // suffix ".app" is kept whole and takes four, so the front is cut to seven: "$PlcLog" and
        // then ".app". A name that has its own folder, as "dir/prog", gets neither the prefix nor
        // the sub-folder.
        size_t size;
        const char* expected;
        RTS_RESULT r;
    } rows[] = {
        {"app", "prog", ".app", 64, "$PlcLogic$/app/prog.app", ERR_OK},
        {"app/", "prog", "", 64, "$PlcLogic$/app/prog", ERR_OK},
        {"", "prog", ".x", 64, "$PlcLogic$/prog.x", ERR_OK},
        {"app", "dir/prog", ".app", 64, "dir/prog.app", ERR_OK},
        {"app", "prog", ".app", 12, "$PlcLog.app", ERR_BUFFER_TOO_SMALL},
        // A suffix that fills the buffer leaves no room at all.
        {"app", "prog", ".app", 4, "", ERR_BUFFER_TOO_SMALL},
    };
    for (const auto& row : rows) {
        // A new buffer for each row, so text left by the row before cannot satisfy the comparison.
        char out[64] = "";
        EXPECT_EQ(SysFilePlcLogicPrefix(out, row.size, row.sub, row.name, row.suffix), row.r) << row.expected;
        EXPECT_STREQ(out, row.expected);
    }
    char out[8];
    EXPECT_EQ(SysFilePlcLogicPrefix(out, sizeof(out), "a", nullptr, ""), ERR_PARAMETER);
}

TEST_F(Mapping, PlcLogicPrefixOffLeavesNames)
{
    StartFiles(dir, "[SysFile]\r\n");
    char out[64];
    EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "");
    EXPECT_EQ(SysFilePlcLogicPrefix(out, sizeof(out), "app", "prog", ".app"), ERR_OK);
    // With the prefix off the sub-folder is dropped as well: the result is "prog.app" and not
    // "app/prog.app".
    EXPECT_STREQ(out, "prog.app");
}

// Entries flagged Volatile, CreateOnWrite or Temporary are listed only while
// their directory exists.
TEST_F(Mapping, EnumerationListsFlaggedEntriesOnlyWhenTheirDirectoryExists)
{
    // In a placeholder entry the path comes first and the placeholder second. The flags are keys
    // under the same entry: the first entry has no number in its keys, the next one uses ".1".
    StartFiles(dir, "[SysFile]\r\nFilePath=" + dir.Path() +
                        "\r\nPlaceholderFilePath.All.View=1\r\n"
                        "PlaceholderFilePath=vol, $vol$\r\nPlaceholderFilePath.Volatile=1\r\n"
                        "PlaceholderFilePath.1=tmp, $tmp$\r\nPlaceholderFilePath.1.Temporary=1\r\n");
    // Walks the whole enumeration and joins the placeholder names. The directory outputs are
    // passed as null with size 0, since only the names are compared.
    auto list = [] {
        std::string names;
        char ph[100];
        RTS_RESULT r;
        RTS_HANDLE h = SysFileGetFirstConfiguredPath(nullptr, 0, ph, sizeof(ph), &r);
        while (h != RTS_INVALID_HANDLE) {
            names += std::string(ph) + " ";
            // The handle from the previous step goes in and a new one comes out. The walk ends
            // with an invalid handle, and r must then say ERR_NO_MORE_ENTRIES; any other code
            // would mean that it broke off early.
            h = SysFileGetNextConfiguredPath(h, nullptr, 0, ph, sizeof(ph), &r);
        }
        EXPECT_EQ(r, ERR_NO_MORE_ENTRIES);
        return names;
    };
    std::string before = list();
    EXPECT_EQ(before.find("$vol$"), std::string::npos);
    EXPECT_EQ(before.find("$tmp$"), std::string::npos);
    // $TBF$ is CreateOnWrite: hidden too while TBF/ is missing.
    EXPECT_EQ(before.find("$TBF$"), std::string::npos);
    // An entry without these flags is listed from the start, before the test has made any folder.
    EXPECT_NE(before.find("$PlcLogic$"), std::string::npos);
    dir.MakeDir("vol");
    dir.MakeDir("tmp");
    // Nothing is restarted between the two walks, so the directories are looked up during the walk
    // and not once at start.
    std::string after = list();
    EXPECT_NE(after.find("$vol$"), std::string::npos);
    EXPECT_NE(after.find("$tmp$"), std::string::npos);
    // Compares positions in the joined text, so a smaller position means listed earlier.
    EXPECT_LT(after.find("$vol$"), after.find("$PlcLogic$")) << "configured entries come first";
    EXPECT_NE(after.find("$IecFilePath$"), std::string::npos);
}

TEST_F(Mapping, SetIecPathNeedsAnExistingDirectory)
{
    StartFiles(dir, "[SysFile]\r\nFilePath=" + dir.Path() + "\r\n");
    // The refused call must leave the path usable; the next call sets it normally.
    EXPECT_EQ(SysFileSetIecPath("nothere"), ERR_NOT_FOUND);
    dir.MakeDir("iec");
    // The relative name is resolved under FilePath, so the directory just made in the test folder
    // is the one found.
    EXPECT_EQ(SysFileSetIecPath("iec"), ERR_OK);
    char out[SYSFILE_MAX_NAME];
    EXPECT_EQ(SysFileGetIecPath2("prog.app", PT_FULL, out, sizeof(out)), ERR_OK);
    EXPECT_EQ(std::string(out), dir / "iec/prog.app");
    // The placeholder follows the new path too, so both ways of naming an IEC file lead to one
    // folder.
    EXPECT_EQ(SysFileGetFullPath("$IecFilePath$/p.app", out, sizeof(out)), ERR_OK);
    EXPECT_EQ(std::string(out), dir / "iec/p.app");
}

// Online clients reach only the configured directories, whatever the name.
TEST_F(Mapping, OnlineChecksKeepNamesInsideTheConfiguredDirectories)
{
    dir.MakeDir("root/sub");
    dir.MakeDir("outside");
    // Text comparison alone would place "escape/a.txt" inside root; only following the link shows
    // that it leads outside.
    std::filesystem::create_directory_symlink(dir / "outside", dir / "root/escape");
    StartFiles(dir, "[SysFile]\r\nFilePath=" + (dir / "root") + "\r\n");
    struct {
        const char* name;
        // The functions answer whether access is denied: ERR_OK means denied and ERR_FAILED means
        // allowed. Reading these as success and failure turns the check round. What counts is
        // where the name ends up, so "sub/../a.txt" is allowed while "../outside/a.txt" is denied.
        RTS_RESULT read, modify;
    } rows[] = {
        {"a.txt", ERR_FAILED, ERR_FAILED},
        {"sub/a.txt", ERR_FAILED, ERR_FAILED},
        {"sub/../a.txt", ERR_FAILED, ERR_FAILED},
        {"../outside/a.txt", ERR_OK, ERR_OK},
        {"../../x", ERR_OK, ERR_OK},
        {"%HOME%/x", ERR_OK, ERR_OK},
        {"/etc/passwd", ERR_OK, ERR_OK},
        {"escape/a.txt", ERR_OK, ERR_OK}, // a link inside that points outside
        {"KelvraControl.cfg", ERR_OK, ERR_OK}, // protected names stay unmapped, so outside root
        {"Rondel.ini_", ERR_OK, ERR_OK},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SysFileIsOnlineAccessDenied(row.name), row.read) << row.name;
        EXPECT_EQ(SysFileIsOnlineModifyAccessDenied(row.name), row.modify) << row.name;
    }
    // An absolute name is not denied as such; it is allowed when it lies inside a configured
    // directory.
    std::string inside = dir / "root/x.txt";
    EXPECT_EQ(SysFileIsOnlineAccessDenied(inside.c_str()), ERR_FAILED);
    EXPECT_EQ(SysFileIsOnlineAccessDenied(nullptr), ERR_PARAMETER);
}

// The online check and the mapping agree on long names: a name allowed
// online is one the mapping gives, and one that does not fit is refused by both.
TEST_F(Mapping, OnlineCheckAndMappingShareTheNameCap)
{
    StartFiles(dir, "[SysFile]\r\nFilePath=" + (dir / "root") + "\r\n");
    // The longest name that still fits: the cap less one byte for the terminator and less the
    // directory with its slash. If the directory part has 20 characters, room is SYSFILE_MAX_NAME
    // - 21.
    size_t room = SYSFILE_MAX_NAME - 1 - (dir / "root/").size();
    for (size_t len : {room - 1, room, room + 1, (size_t)250}) {
        std::string name(len, 'a');
        // Twice the cap, so a refusal can come only from the cap on names and never from this
        // buffer.
        char out[2 * SYSFILE_MAX_NAME];
        RTS_RESULT mapped = SysFileGetFullPath2(name.c_str(), PT_FULL, out, sizeof(out));
        RTS_RESULT online = SysFileIsOnlineAccessDenied(name.c_str());
        if (len <= room) {
            EXPECT_EQ(mapped, ERR_OK) << len;
            // ERR_FAILED is the good answer here: the online check does not deny the name.
            EXPECT_EQ(online, ERR_FAILED) << len << ": allowed";
        } else {
            EXPECT_EQ(mapped, ERR_BUFFER_TOO_SMALL) << len << ": even into a larger buffer";
            EXPECT_EQ(online, ERR_OK) << len << ": refused";
        }
    }
}

// A name whose IEC step does not fit still leaves a terminated output.
TEST_F(Mapping, IecNameTooLongForItsFirstStepLeavesATerminatedOutput)
{
    dir.MakeDir("iec");
    StartFiles(dir, "[SysFile]\r\nFilePath=" + dir.Path() + "\r\nIecFilePath=" + (dir / "iec") + "\r\n");
    std::string name(250, 'a');
    char out[SYSFILE_MAX_NAME];
    // No zero byte is in the buffer before the call, so one found afterwards was written by it.
    std::memset(out, 'Z', sizeof(out));
    EXPECT_EQ(SysFileGetIecPath2(name.c_str(), PT_FULL, out, sizeof(out)), ERR_BUFFER_TOO_SMALL);
    // Searches only within the buffer; a string function would run past its end if the terminator
    // were missing.
    EXPECT_NE(std::memchr(out, 0, sizeof(out)), nullptr);
}

// The folder of a placeholder may itself be changed online only when the
// placeholder is Temporary; what lies inside it may.
TEST_F(Mapping, PlaceholderFolderItselfIsModifiableOnlyWhenTemporary)
{
    dir.MakeDir("root/logs");
    dir.MakeDir("root/tmp");
    StartFiles(dir, "[SysFile]\r\nFilePath=" + (dir / "root") +
                        "\r\nPlaceholderFilePath=logs, $logs$\r\nPlaceholderFilePath.1=tmp, $tmp$\r\n"
                        "PlaceholderFilePath.1.Temporary=1\r\n");
    // Reading the folder is allowed; the next two lines show that changing the folder itself is
    // denied while changing a file in it is not.
    EXPECT_EQ(SysFileIsOnlineAccessDenied("$logs$"), ERR_FAILED);
    EXPECT_EQ(SysFileIsOnlineModifyAccessDenied("$logs$"), ERR_OK);
    EXPECT_EQ(SysFileIsOnlineModifyAccessDenied("$logs$/a.log"), ERR_FAILED);
    EXPECT_EQ(SysFileIsOnlineModifyAccessDenied("$tmp$"), ERR_FAILED);
}

} // namespace

namespace {

// Collects the registered names, one list for each table, in the order of the rows.
struct Registered {
    std::vector<std::string> lc, c;
};
// Global because the registration callback is a plain function pointer and has no argument to
// carry a test object.
Registered g_reg;

// Takes the place of the component manager's registration function; the flag tells which of the
// two tables is being handed over.
RTS_RESULT CaptureTables(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 flag, RTS_UI32)
{
    auto* rows = static_cast<const CmpExportEntry*>(pTable);
    // The table comes without a usable length here: a row whose function pointer is null ends it,
    // and without that row the loop would run past the array.
    for (; rows->pfExportFunction != nullptr; ++rows)
        (flag == CM_TABLE_LOWERCASE ? g_reg.lc : g_reg.c).push_back(rows->pszName);
    return ERR_OK;
}

TEST(SysFileFrame, EntryRegistersTheLowerCaseTableThenTheCTable)
{
    CmpEntryInfo info{};
    // Set before the entry call, so the component has the callback when it exports its functions.
    info.in.pfCMRegisterAPI = CaptureTables;
    ASSERT_EQ(SysFile__Entry(&info), ERR_OK);
    EXPECT_EQ(info.ulComponentId, (RTS_UINTPTR)CMPID_SysFile);
    EXPECT_EQ(info.pfGetVersion(), (RTS_UI32)CMPVERSION_SysFile);
    ASSERT_EQ(info.pfExportFunctions(nullptr, 0, nullptr, nullptr), ERR_OK);
    // These counts are exact, so adding or removing an exported function means changing them here
    // too.
    EXPECT_EQ(g_reg.lc.size(), 21u);
    EXPECT_EQ(g_reg.lc.front(), "sysfileclose");
    EXPECT_EQ(g_reg.c.size(), 48u);
    EXPECT_NE(std::find(g_reg.c.begin(), g_reg.c.end(), "SysFileOpen"), g_reg.c.end());

    RTS_RESULT r;
    // An unknown class id yields null instead of an instance of some default class.
    EXPECT_EQ(info.pfCreateInstance(7, &r), nullptr);
    void* inst = info.pfCreateInstance(CLASSID_CSysFile, &r);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(info.pfDeleteInstance(inst), ERR_OK);
}

} // namespace
