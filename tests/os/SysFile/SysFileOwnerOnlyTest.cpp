// Files and folders for secrets: only their owner may read, write or enter
// them, whatever the umask and whatever was there before.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "os/SysDir/SysDirItf.h"
#include "os/SysFile/SysFileItf.h"
#include "support/SysFileTestSupport.h"

using rts::test::StartFiles;
using rts::test::TempDir;

namespace {

// Returns only the permission bits. If the stat call fails, the expectation names the path and the
// zeroed struct gives mode 0, which matches no mode expected below.
mode_t ModeOf(const std::string& path, bool follow = true)
{
    struct stat st {};
    EXPECT_EQ(follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

RTS_RESULT WriteSecret(const std::string& path, const char* text)
{
    // Begins as a failure and is then overwritten by the open and by the write, so the caller gets
    // the result of the last step reached.
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysFileOpenOwnerOnly(path.c_str(), &r);
    if (h == RTS_INVALID_HANDLE)
        return r;
    // strlen leaves out the terminating zero, so "k2" puts exactly two bytes into the file, which
    // the later compare of the content relies on.
    SysFileWrite(h, reinterpret_cast<const unsigned char*>(text), std::strlen(text), &r);
    SysFileClose(h);
    return r;
}

TEST(SysFileOwnerOnly, NewAndExistingFilesEndOwnerOnly)
{
    TempDir dir;
    StartFiles(dir, "[SysFile]\r\n");
    // A umask of 0 takes no bits away, so 0600 can only come from the open itself. The mask
    // belongs to the whole process, hence the old one is put back below.
    mode_t old = ::umask(0);
    EXPECT_EQ(WriteSecret(dir / "new.key", "k1"), ERR_OK);
    EXPECT_EQ(ModeOf(dir / "new.key"), 0600u);
    // The old content has 30 bytes and the new text 2, so an open that did not empty the file
    // would leave 28 old bytes behind "k2".
    dir.Write("old.key", "a much longer previous content");
    ASSERT_EQ(::chmod((dir / "old.key").c_str(), 0644), 0);
    EXPECT_EQ(WriteSecret(dir / "old.key", "k2"), ERR_OK);
    ::umask(old);
    EXPECT_EQ(ModeOf(dir / "old.key"), 0600u);
    EXPECT_EQ(dir.Read("old.key"), "k2"); // emptied first
}

TEST(SysFileOwnerOnly, ALinkInTheFilesPlaceIsNotFollowed)
{
    TempDir dir;
    StartFiles(dir, "[SysFile]\r\n");
    dir.Write("target", "public");
    ASSERT_EQ(::chmod((dir / "target").c_str(), 0644), 0);
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link.key").c_str()), 0);
    // Following the link would show in the target in two ways: its text would be replaced or its
    // mode 0644 narrowed. Both are checked after the refusal.
    EXPECT_NE(WriteSecret(dir / "link.key", "secret"), ERR_OK);
    EXPECT_EQ(dir.Read("target"), "public");
    EXPECT_EQ(ModeOf(dir / "target"), 0644u);
    EXPECT_EQ(WriteSecret("", "x"), ERR_PARAMETER);
}

TEST(SysFileOwnerOnly, FoldersAreMadeWithParentsAndNarrowed)
{
    TempDir dir;
    StartFiles(dir, "[SysFile]\r\n");
    // Neither a nor a/b exists yet, so one call has to make three levels.
    EXPECT_EQ(SysDirCreateOwnerOnly((dir / "a/b/keys").c_str()), ERR_OK);
    EXPECT_EQ(ModeOf(dir / "a/b/keys"), 0700u);
    dir.MakeDir("open");
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
    EXPECT_EQ(SysDirCreateOwnerOnly((dir / "open").c_str()), ERR_OK); // an existing one is kept and narrowed
    EXPECT_EQ(ModeOf(dir / "open"), 0700u);
    ASSERT_EQ(::symlink((dir / "open").c_str(), (dir / "dirlink").c_str()), 0);
    // Widened again after the narrowing above. A call that went through the link would leave 0700
    // here, so 0755 at the end proves the folder was not touched.
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
    EXPECT_NE(SysDirCreateOwnerOnly((dir / "dirlink").c_str()), ERR_OK);
    EXPECT_EQ(ModeOf(dir / "open"), 0755u);
}

// A read that must not leave a folder: the file itself is read, a link in its place is refused.
TEST(SysFileNoFollow, ReadsTheFileAndRefusesALinkInItsPlace)
{
    TempDir dir;
    StartFiles(dir, "[SysFile]\r\n");
    dir.Write("inside", "mine");
    dir.Write("outside", "elsewhere");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysFileOpenNoFollow((dir / "inside").c_str(), &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    unsigned char buf[8] = {};
    // Eight bytes are asked of a four-byte file: the call returns the count it got, 4.
    EXPECT_EQ(SysFileRead(h, buf, sizeof(buf), &r), 4u);
    EXPECT_EQ(std::memcmp(buf, "mine", 4), 0);
    SysFileClose(h);
    EXPECT_EQ(SysFileOpenNoFollow((dir / "link").c_str(), &r), RTS_INVALID_HANDLE);
    EXPECT_NE(r, ERR_OK);
    EXPECT_EQ(SysFileOpenNoFollow("", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST(SysFileOwnerOnly, ReadableByOthersTellsTheGroupAndOtherBits)
{
    TempDir dir;
    StartFiles(dir, "[SysFile]\r\n");
    dir.Write("settings.ini", "x");
    // ERR_OK means yes, others can read it, and ERR_FAILED means no. 0640 and 0604 each hold one
    // foreign read bit, while 0620 lets the group write but not read and so counts as no.
    const struct {
        mode_t mode;
        RTS_RESULT expected;
    } cases[] = {{0600, ERR_FAILED}, {0400, ERR_FAILED}, {0640, ERR_OK}, {0604, ERR_OK}, {0620, ERR_FAILED}};
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod((dir / "settings.ini").c_str(), c.mode), 0);
        EXPECT_EQ(SysFileIsReadableByOthers((dir / "settings.ini").c_str()), c.expected) << std::oct << c.mode;
    }
    EXPECT_EQ(SysFileIsReadableByOthers((dir / "missing.ini").c_str()), ERR_NOT_FOUND);
    EXPECT_EQ(SysFileIsReadableByOthers(nullptr), ERR_PARAMETER);
}

} // namespace
