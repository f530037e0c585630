// Directories in a temporary tree: listings (real and virtual), creation with
// parents, recursive delete and copy that never leave the tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os/SysDir/SysDirItf.h"
#include "os/SysFile/SysFileItf.h"
#include "support/SysFileTestSupport.h"

// The lower-case entries take one record: the arguments in order, then the member that receives
// the result. The tests spell these records out by hand, so member order and types must match what
// the entry expects.
extern "C" void sysdircreate(void*);
extern "C" void sysdirdelete2(void*);

using rts::test::StartFiles;
using rts::test::TempDir;

namespace {

struct Entry {
    std::string name;
    SysDirInfo info;
};

// Every entry of a listing opened without a name buffer.
std::vector<Entry> List(const char* dir)
{
    std::vector<Entry> out;
    RTS_RESULT r;
    SysDirInfo info;
    // Without a name buffer the open delivers no entry, so the read loop below gets the first one
    // too.
    RTS_HANDLE h = SysDirOpen(dir, nullptr, 0, &info, &r);
    EXPECT_NE(h, RTS_INVALID_HANDLE) << dir;
    char name[SYSFILE_MAX_NAME];
    // Any result but ERR_OK ends the loop, so a read error looks like the end of the listing.
    while (SysDirRead(h, name, sizeof(name), &info) == ERR_OK)
        out.push_back({name, info});
    EXPECT_EQ(SysDirClose(h), ERR_OK);
    return out;
}

// Drops order and duplicates, for listings whose order the operating system decides. Tests that
// care about order compare vectors instead.
std::set<std::string> Names(const std::vector<Entry>& v)
{
    std::set<std::string> s;
    for (const auto& e : v)
        s.insert(e.name);
    return s;
}

class Dirs : public ::testing::Test {
protected:
    // Points FilePath at the temporary directory, so that relative names resolve inside it. The
    // extra text lands in the same [SysFile] section and must consist of whole lines ending in
    // \r\n.
    void Start(const std::string& extra = "")
    {
        StartFiles(dir, "[SysFile]\r\nFilePath=" + dir.Path() + "\r\n" + extra);
    }
    TempDir dir;
};

TEST_F(Dirs, ListingWithAndWithoutNameBuffer)
{
    Start();
    dir.MakeDir("d/sub");
    dir.Write("d/a.txt", "12345");
    auto all = List("d");
    EXPECT_EQ(Names(all), (std::set<std::string>{".", "..", "a.txt", "sub"}));
    for (const auto& e : all) {
        if (e.name == "a.txt") {
            EXPECT_EQ(e.info.ulKind, (RTS_UI32)DIRENT_FILE);
            EXPECT_EQ(e.info.ulSize, 5u);
        }
        if (e.name == "sub") {
            EXPECT_EQ(e.info.ulKind, (RTS_UI32)DIRENT_DIRECTORY);
        }
    }
    // With a name buffer the first entry comes with the open.
    char name[SYSFILE_MAX_NAME] = "";
    SysDirInfo info;
    RTS_RESULT r;
    // The pattern matches one file and the open already returns it, so the very next read reports
    // the end.
    RTS_HANDLE h = SysDirOpen("d/*.txt", name, sizeof(name), &info, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_STREQ(name, "a.txt");
    EXPECT_EQ(SysDirRead(h, name, sizeof(name), &info), ERR_NO_MORE_ENTRIES);
    SysDirClose(h);
    // "a.txt" needs 6 bytes with its terminator; 3 are too few.
    char small[3];
    h = SysDirOpen("d/*.txt", nullptr, 0, &info, &r);
    EXPECT_EQ(SysDirRead(h, small, sizeof(small), &info), ERR_BUFFER_TOO_SMALL);
    SysDirClose(h);
}

TEST_F(Dirs, EmptyWildcardListing)
{
    Start();
    dir.MakeDir("d");
    RTS_RESULT r;
    SysDirInfo info;
    RTS_HANDLE h = SysDirOpen("d/*.none", nullptr, 0, &info, &r);
    // Opened without a name buffer, a pattern that matches nothing is a success with a special
    // handle, which read and close both accept.
    EXPECT_EQ(h, SYSDIR_EMPTY_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    char name[16];
    EXPECT_EQ(SysDirRead(h, name, sizeof(name), &info), ERR_NO_MORE_ENTRIES);
    EXPECT_EQ(SysDirClose(h), ERR_OK);
    // With a name buffer the open itself must deliver an entry. It has none, so the same pattern
    // now fails and yields no handle to close.
    EXPECT_EQ(SysDirOpen("d/*.none", name, sizeof(name), &info, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_MORE_ENTRIES);
    EXPECT_EQ(SysDirOpen("missing", name, sizeof(name), &info, &r), RTS_INVALID_HANDLE);
    // Only failure is required for a missing directory, not a particular code.
    EXPECT_NE(r, ERR_OK);
}

TEST_F(Dirs, RootListingEndsWithViewablePlaceholders)
{
    Start("PlaceholderFilePath.All.View=1\r\n");
    dir.Write("real.txt", "x");
    auto all = List("");
    ASSERT_FALSE(all.empty());
    size_t first = 0;
    // Finds where the placeholders begin. Everything before this index is real, and everything
    // from it to the end must be virtual, so a real entry listed late would break the comparisons
    // below.
    while (first < all.size() && all[first].name[0] != '$')
        ++first;
    EXPECT_TRUE(Names(std::vector<Entry>(all.begin(), all.begin() + (long)first)).count("real.txt"));
    std::vector<std::string> virt;
    for (size_t i = first; i < all.size(); ++i) {
        virt.push_back(all[i].name);
        EXPECT_EQ(all[i].info.ulKind, (RTS_UI32)DIRENT_DIRECTORY);
        // Placeholders are listed as directories with neither time nor size.
        EXPECT_EQ(all[i].info.ulLastModification, 0u);
        EXPECT_EQ(all[i].info.ulSize, 0u);
    }
    // $TBF$ is CreateOnWrite and its directory is missing.
    EXPECT_EQ(virt, (std::vector<std::string>{"$PlcLogic$", "$visu$", "$trend$", "$alarms$", "$ac_persistence$",
                                               "$_cnc$", "$logfiles$", "$projectarchive$", "$IecFilePath$"}));
}

TEST_F(Dirs, PlcLogicListingShowsItsPlaceholdersWithThePrefixOn)
{
    Start("PlcLogicPrefix=1\r\n");
    dir.MakeDir("PlcLogic");
    dir.Write("PlcLogic/app.app", "x");
    // Compared in order, with the one real file first. Against the root listing two names are
    // absent: $PlcLogic$ itself and $logfiles$.
    auto all = List("$PlcLogic$");
    std::vector<std::string> names;
    for (const auto& e : all)
        if (e.name != "." && e.name != "..")
            names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"app.app", "$visu$", "$trend$", "$alarms$", "$ac_persistence$",
                                                "$_cnc$", "$projectarchive$", "$IecFilePath$"}));
}

TEST_F(Dirs, CreateWithParents)
{
    Start();
    dir.MakeDir("a");
    // The parent x is missing, and the plain create makes no parents.
    EXPECT_EQ(SysDirCreate("x/y"), ERR_NOT_FOUND);
    // Here a exists already and only b and c are made; an existing parent is no error.
    EXPECT_EQ(SysDirCreate2("a/b/c", 1), ERR_OK);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_EQ(SysDirCreate("a"), ERR_DUPLICATE);
    // A backslash separates path parts just as a slash does.
    EXPECT_EQ(SysDirCreate2("p\\q", 1), ERR_OK);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "p/q"));
}

TEST_F(Dirs, RecursiveDeleteKeepsOrRemovesTheDirectory)
{
    Start();
    std::filesystem::create_directories(dir / "d/sub/deep");
    dir.Write("d/sub/deep/f.txt", "x");
    dir.Write("d/g.txt", "y");
    EXPECT_EQ(SysDirDelete("d"), ERR_FAILED) << "not empty";
    // With the last argument 1 the contents go and the directory stays; with 0, as below, the
    // directory goes too.
    EXPECT_EQ(SysDirDelete2("d", 1, 1), ERR_OK);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "d"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "d"));
    EXPECT_EQ(SysDirDelete2("d", 1, 0), ERR_OK);
    EXPECT_FALSE(dir.Exists("d"));
    // Deleting a directory that is already gone is reported, not taken as success.
    EXPECT_EQ(SysDirDelete2("d", 1, 0), ERR_NOT_FOUND);
}

// Names that are, or map to, the current directory or a root are refused.
// The test runs in a scratch current directory so that a fault stays inside it.
TEST(DirsRefusal, RecursiveDeleteRefusesEmptyDotAndRootNames)
{
    TempDir dir;
    dir.MakeDir("cwd");
    dir.Write("cwd/keep.txt", "k");
    std::string old = std::filesystem::current_path().string();
    // Has to be an ASSERT: if the change of directory failed, the recursive deletes below would be
    // aimed at the directory the tests were started from.
    ASSERT_EQ(chdir((dir / "cwd").c_str()), 0);
    // No FilePath is set, unlike in the fixture, so the listed placeholders can map to the current
    // directory.
    StartFiles(dir, "[SysFile]\r\n");
    for (const char* name : {"", "/", "\\", ".", "./", "$logfiles$", "$trend$", "C:/", "/.."}) {
        EXPECT_EQ(SysDirDelete2(name, 1, 0), ERR_PARAMETER) << name;
        EXPECT_EQ(SysDirDelete2(name, 1, 1), ERR_PARAMETER) << name;
    }
    // The same refusal must hold for callers that come in through the lower-case entry.
    struct {
        const char* dir;
        RTS_BOOL recursive;
        RTS_BOOL keep;
        RTS_RESULT result;
    } rec{"/", 1, 0, 0};
    sysdirdelete2(&rec);
    EXPECT_EQ(rec.result, ERR_PARAMETER);
    EXPECT_TRUE(dir.Exists("cwd/keep.txt"));
    // The current directory belongs to the whole process, so later tests would otherwise run in
    // the scratch directory.
    ASSERT_EQ(chdir(old.c_str()), 0);
}

// A link that points out of the tree is neither followed by delete nor copy.
TEST_F(Dirs, LinkPointingOutsideIsNotFollowed)
{
    Start();
    std::filesystem::create_directories(dir / "outside");
    dir.Write("outside/precious.txt", "p");
    std::filesystem::create_directories(dir / "tree/sub");
    dir.Write("tree/sub/f.txt", "f");
    // One link to a directory sits deep in the tree and one to a file at its top, so both kinds
    // are met during the recursion.
    std::filesystem::create_directory_symlink(dir / "outside", dir / "tree/sub/link");
    std::filesystem::create_symlink(dir / "outside/precious.txt", dir / "tree/filelink");

    // Listed as what they point to: callers know only files and directories.
    auto all = List("tree/sub");
    bool listed = false;
    for (const auto& e : all)
        if (e.name == "link") {
            listed = true;
            EXPECT_EQ(e.info.ulKind, (RTS_UI32)DIRENT_DIRECTORY);
        }
    EXPECT_TRUE(listed) << "the link is listed";
    for (const auto& e : List("tree"))
        if (e.name == "filelink") {
            EXPECT_EQ(e.info.ulKind, (RTS_UI32)DIRENT_FILE);
            // "p" is 1 byte long. The link's own size would be the length of the path it holds.
            EXPECT_EQ(e.info.ulSize, 1u) << "the target's size";
        }

    // The destination comes first, then the source. Links are left out of the copy, and the call
    // still answers ERR_OK.
    EXPECT_EQ(SysDirCopy("copy", "tree", 1, 1), ERR_OK);
    EXPECT_EQ(dir.Read("copy/sub/f.txt"), "f");
    EXPECT_FALSE(dir.Exists("copy/sub/link"));
    EXPECT_FALSE(dir.Exists("copy/sub/link/precious.txt"));
    EXPECT_FALSE(dir.Exists("copy/filelink"));

    // The links are removed as entries of the tree, while the file they lead to survives.
    EXPECT_EQ(SysDirDelete2("tree", 1, 0), ERR_OK);
    EXPECT_FALSE(dir.Exists("tree"));
    EXPECT_EQ(dir.Read("outside/precious.txt"), "p");

    // The top of a recursive delete may not be a link to outside either.
    std::filesystem::create_directory_symlink(dir / "outside", dir / "toplink");
    EXPECT_NE(SysDirDelete2("toplink", 1, 1), ERR_OK);
    EXPECT_EQ(dir.Read("outside/precious.txt"), "p");
}

TEST_F(Dirs, CopyWithoutOverwriteAndRecursion)
{
    Start();
    dir.MakeDir("d1/sub");
    dir.Write("d1/new.txt", "new");
    dir.Write("d1/both.txt", "from d1");
    dir.Write("d1/sub/s.txt", "s");
    dir.MakeDir("d2");
    dir.Write("d2/both.txt", "from d2");
    // Without overwriting, both.txt keeps the text of d2, and without recursion sub is left out.
    // Neither counts as an error.
    EXPECT_EQ(SysDirCopy("d2", "d1", 0, 0), ERR_OK);
    EXPECT_EQ(dir.Read("d2/new.txt"), "new");
    EXPECT_EQ(dir.Read("d2/both.txt"), "from d2");
    EXPECT_FALSE(dir.Exists("d2/sub"));
    EXPECT_EQ(SysDirCopy("d3/x", "d1", 1, 1), ERR_OK) << "the destination is created with parents";
    EXPECT_EQ(dir.Read("d3/x/sub/s.txt"), "s");
    EXPECT_EQ(SysDirCopy("d2", "d1", 1, 1), ERR_OK);
    EXPECT_EQ(dir.Read("d2/both.txt"), "from d1");
}

TEST_F(Dirs, CopyIntoItselfIsRefused)
{
    Start();
    dir.Write("d1/f.txt", "f");
    // A copy into a directory below its own source would keep meeting its own output.
    EXPECT_EQ(SysDirCopy("d1/inner", "d1", 1, 0), ERR_PARAMETER);
    EXPECT_EQ(SysDirCopy("d1", "d1", 1, 0), ERR_PARAMETER);
    // This resolves to d1/x, inside the source, so comparing the names as typed would miss it.
    EXPECT_EQ(SysDirCopy("./d1/../d1/x", "d1", 1, 0), ERR_PARAMETER);
    // The refusal comes before the destination is created.
    EXPECT_FALSE(dir.Exists("d1/inner"));
}

TEST_F(Dirs, RenameAndCurrent)
{
    Start();
    dir.MakeDir("a");
    dir.MakeDir("b");
    // The POSIX rename call would replace an empty directory such as b without complaint, so the
    // failure expected here needs a check of its own.
    EXPECT_EQ(SysDirRename("a", "b"), ERR_FAILED);
    EXPECT_EQ(SysDirRename("a", "c"), ERR_OK);
    EXPECT_TRUE(dir.Exists("c"));
    EXPECT_EQ(SysDirRename("", "c"), ERR_PARAMETER);
    char cur[SYSFILE_MAX_NAME];
    EXPECT_EQ(SysDirGetCurrent(cur, sizeof(cur)), ERR_OK);
    // The current directory is the configured file path with a slash at its end.
    EXPECT_EQ(std::string(cur), dir.Path() + "/");
    EXPECT_EQ(SysDirSetCurrent("c"), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysDirGetCurrent_(cur, sizeof(cur)), ERR_OK);
}

TEST_F(Dirs, LowerCasePassesForcedRefusal)
{
    // The forced file path makes a name that climbs out of the directory fail with
    // ERR_ACCESS_DENIED; a plain name still works, as the second call shows.
    Start("ForceIecFilePath=1\r\n");
    struct {
        const char* dir;
        RTS_RESULT result;
    } rec{"../escape", 0};
    sysdircreate(&rec);
    EXPECT_EQ(rec.result, ERR_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.Path()).parent_path() / "escape"));
    // The record is used again and still holds the refusal, so the entry must overwrite the result
    // on success as well.
    rec.dir = "made";
    sysdircreate(&rec);
    EXPECT_EQ(rec.result, ERR_OK);
    EXPECT_TRUE(dir.Exists("made"));
}

} // namespace

namespace {

// A FIFO in a tree is neither opened (which would block) nor copied; a copy
// from an endless device would fill the disk.
TEST_F(Dirs, CopyOfATreeSkipsFifos)
{
    Start();
    std::filesystem::create_directories(dir / "src");
    dir.Write("src/a.txt", "a");
    ASSERT_EQ(mkfifo((dir / "src/pipe").c_str(), 0600), 0);
    // Skipping the FIFO does not turn the copy into a failure.
    EXPECT_EQ(SysDirCopy("dst", "src", 1, 1), ERR_OK);
    EXPECT_EQ(dir.Read("dst/a.txt"), "a");
    EXPECT_FALSE(dir.Exists("dst/pipe"));
    EXPECT_EQ(SysDirDelete2("src", 1, 0), ERR_OK) << "the FIFO goes as itself";
    EXPECT_FALSE(dir.Exists("src"));
}

// The creation time of a listing does not follow a change of the file's mode.
TEST_F(Dirs, CreationTimeStaysOnChmod)
{
    Start();
    dir.Write("t.txt", "t");
    // The access time and the modification time, in that order, both moved far into the past.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "t.txt").c_str(), old, 0), 0);
    // Answers 0 when the file is not listed, which matches neither expected value. It is written
    // 0u because both returns must have the same type for the lambda's result to be deduced.
    auto creation = [&] {
        for (const auto& e : List(dir.Path().c_str()))
            if (e.name == "t.txt")
                return e.info.ulCreation;
        return 0u;
    };
    // A status change moves the status-change time to the present.
    ASSERT_EQ(chmod((dir / "t.txt").c_str(), 0600), 0);
    struct statx sx;
    // The returned mask tells whether the file system supplied a birth time; stx_btime may only be
    // used when its bit is set.
    ASSERT_EQ(statx(AT_FDCWD, (dir / "t.txt").c_str(), 0, STATX_BTIME, &sx), 0);
    // The birth time where the file system keeps one, else the modification time.
    RTS_UI32 expected = (sx.stx_mask & STATX_BTIME) ? (RTS_UI32)sx.stx_btime.tv_sec : 1000000000u;
    EXPECT_EQ(creation(), expected);
}

} // namespace
