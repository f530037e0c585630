// File access in a temporary folder: open modes, reads, writes, positions,
// rename, copy, the open/close events and the CRC cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/SysFile/SysFileItf.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/SysFileTestSupport.h"

// Takes one untyped pointer to a parameter record. The tests lay that record out themselves, so
// the order and types of their fields must stay in step with what this function reads.
extern "C" void sysfileopen(void*);

using rts::test::StartFiles;
using rts::test::TempDir;

namespace {

// A snapshot of one posted event. The name is copied into a string, so a test can compare it after
// the post is over, whatever became of the path pointer.
struct Posted {
    RTS_UI32 event;
    RTS_HANDLE h;
    std::string name;
    RTS_UI32 am;
};
// Filled by Record and read by the tests. It is global because the callback is a plain function
// that is handed nothing but the event data.
std::vector<Posted> g_posted;

void Record(EventPostData* p)
{
    auto* e = static_cast<EVTPARAM_SysFile*>(p->pParameter);
    // A null path is stored as an empty name, since a std::string must not be built from a null
    // pointer.
    g_posted.push_back({p->ulEventId, e->hFile, e->pszPath != nullptr ? e->pszPath : "", e->am});
}

// Starts the file component on a fresh temporary folder for each test and listens to its open and
// close events, so a test can check results, disk content and events together.
class FileAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // FilePath points to the temporary folder, so a bare name such as "f.txt" lands there. The
        // text in extra joins the same section; a derived fixture must set it in its constructor,
        // because SetUp runs after that.
        StartFiles(dir, "[SysFile]\r\nFilePath=" + dir.Path() + "\r\n" + extra);
        for (RTS_UI32 id : {EVT_SYSFILE_OPENED, EVT_SYSFILE_CLOSED}) {
            RTS_HANDLE h = EventOpen(id, CMPID_SysFile, nullptr);
            ASSERT_NE(h, RTS_INVALID_HANDLE);
            EventRegisterCallbackFunction(h, Record, 0);
        }
        // The list outlives a single test, so entries from an earlier test or from the start above
        // are dropped here.
        g_posted.clear();
    }
    std::string Cache(const std::string& rel)
    {
        char v[128] = "";
        // Goes in as the size of the buffer.
        RTS_I32 n = sizeof(v);
        if (SettgGetStringValue("SysFileMap", (dir / rel).c_str(), v, &n, nullptr, 0) != ERR_OK)
            return "<none>";
        return v;
    }
    // Counts the opened events for one file by its full path. A CRC that has to read the file
    // raises the count, one answered from the cache does not.
    int Opens(const std::string& rel) const
    {
        int n = 0;
        for (const auto& p : g_posted)
            n += p.event == EVT_SYSFILE_OPENED && p.name == dir / rel;
        // The comparison binds before the addition, so each entry adds 1 if both the event and the
        // name match, else 0.
        return n;
    }
    std::string extra;
    TempDir dir;
};

// One case: the mode, whether the file exists with "abcdef" beforehand, and what the open, the
// position and a write must then give.
struct ModeRow {
    RTS_UI32 mode;
    bool exists;
    RTS_RESULT open;
    RTS_SIZE posAfterOpen;
    const char* afterWriteAtZero; // "XY" written after SetPos(0); null: write fails
};

// The same write of "XY" after a seek to 0 tells the modes apart. On "abcdef", a write mode has
// emptied the file and leaves "XY", AM_READ_PLUS overwrites in place and leaves "XYcdef", and an
// append mode ignores the seek and leaves "abcdefXY". AM_APPEND needs an existing file where
// AM_APPEND_PLUS creates one. The last row is a number outside the known modes.
const ModeRow kModes[] = {
    {AM_READ, false, ERR_NOT_FOUND, 0, nullptr},
    {AM_READ, true, ERR_OK, 0, nullptr},
    {AM_WRITE, false, ERR_OK, 0, "XY"},
    {AM_WRITE, true, ERR_OK, 0, "XY"},
    {AM_APPEND, false, ERR_NOT_FOUND, 0, nullptr},
    {AM_APPEND, true, ERR_OK, 6, "abcdefXY"},
    {AM_READ_PLUS, false, ERR_NOT_FOUND, 0, nullptr},
    {AM_READ_PLUS, true, ERR_OK, 0, "XYcdef"},
    {AM_WRITE_PLUS, false, ERR_OK, 0, "XY"},
    {AM_WRITE_PLUS, true, ERR_OK, 0, "XY"},
    {AM_APPEND_PLUS, false, ERR_OK, 0, "XY"},
    {AM_APPEND_PLUS, true, ERR_OK, 6, "abcdefXY"},
    {6, true, ERR_FAILED, 0, nullptr},
};

TEST_F(FileAccess, OpenModeTable)
{
    for (const auto& row : kModes) {
        SCOPED_TRACE("mode " + std::to_string(row.mode) + (row.exists ? " existing" : " missing"));
        std::error_code ec;
        // Takes away what the row before left. The error code form is used because the file may
        // not exist, as in the first row, and that must not throw.
        std::filesystem::remove(dir / "f.txt", ec);
        if (row.exists)
            dir.Write("f.txt", "abcdef");
        RTS_RESULT r;
        RTS_HANDLE h = SysFileOpen("f.txt", row.mode, &r);
        EXPECT_EQ(r, row.open);
        if (row.open != ERR_OK) {
            EXPECT_EQ(h, RTS_INVALID_HANDLE);
            EXPECT_EQ(dir.Exists("f.txt"), row.exists) << "a failed open creates nothing";
            continue;
        }
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        EXPECT_EQ(std::string(SysFileGetName(h, &r)), dir / "f.txt");
        // No row expects 99, so a call that reports success without setting the position is
        // noticed.
        RTS_SIZE pos = 99;
        EXPECT_EQ(SysFileGetPos(h, &pos), ERR_OK);
        EXPECT_EQ(pos, row.posAfterOpen);
        EXPECT_EQ(SysFileSetPos(h, 0), ERR_OK);
        RTS_SIZE n = SysFileWrite(h, (const unsigned char*)"XY", 2, &r);
        // Close returns its own result, so r still holds that of the write for the checks below.
        EXPECT_EQ(SysFileClose(h), ERR_OK);
        // A handle opened for reading only must refuse the write and leave the content as it was.
        if (row.afterWriteAtZero == nullptr) {
            EXPECT_NE(r, ERR_OK);
            EXPECT_EQ(dir.Read("f.txt"), "abcdef");
        } else {
            EXPECT_EQ(n, 2u);
            EXPECT_EQ(dir.Read("f.txt"), row.afterWriteAtZero);
        }
    }
}

TEST_F(FileAccess, EndOfFileOnlyAfterAShortRead)
{
    dir.Write("f.txt", "abc");
    RTS_RESULT r;
    RTS_HANDLE h = SysFileOpen("f.txt", AM_READ, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // The answer is a result code: ERR_OK means the end was met, ERR_FAILED means not yet.
    EXPECT_EQ(SysFileEOF(h), ERR_FAILED);
    unsigned char buf[8];
    EXPECT_EQ(SysFileRead(h, buf, 3, &r), 3u);
    EXPECT_EQ(SysFileEOF(h), ERR_FAILED) << "at the end but no short read yet";
    EXPECT_EQ(SysFileGetStatus(h, &r), FS_OK);
    // Four bytes are asked and none are left. Reading at the end is no error, so r stays ERR_OK
    // and only the status turns to FS_EOF.
    EXPECT_EQ(SysFileRead(h, buf, 4, &r), 0u);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(SysFileGetStatus(h, &r), FS_EOF);
    EXPECT_EQ(SysFileEOF(h), ERR_OK);
    // Moving the position clears the end state, even though no byte has been read since.
    EXPECT_EQ(SysFileSetPos(h, 1), ERR_OK);
    EXPECT_EQ(SysFileGetStatus(h, &r), FS_OK);
    EXPECT_EQ(SysFileGetSizeByHandle(h, &r), 3u);
    EXPECT_EQ(SysFileClose(h), ERR_OK);
    EXPECT_EQ(SysFileRead(h, buf, 1, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER) << "a closed handle is invalid";
    EXPECT_EQ(SysFileGetStatus(h, &r), FS_NO_FILE);
    EXPECT_EQ(SysFileClose(h), ERR_PARAMETER);
}

TEST_F(FileAccess, BadArguments)
{
    RTS_RESULT r;
    EXPECT_EQ(SysFileOpen("", AM_READ, &r), RTS_INVALID_HANDLE);
    // An empty name counts as a file that is not there, unlike the owner-only and no-follow opens,
    // which answer ERR_PARAMETER.
    EXPECT_EQ(r, ERR_NOT_FOUND);
    RTS_HANDLE h = SysFileOpen("f.txt", AM_WRITE, &r);
    // The handle is valid here, so it is the length of 0 that is refused.
    EXPECT_EQ(SysFileWrite(h, (const unsigned char*)"x", 0, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysFileWrite(RTS_INVALID_HANDLE, (const unsigned char*)"x", 1, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysFileGetName(RTS_INVALID_HANDLE, &r), nullptr);
    SysFileClose(h);
}

TEST_F(FileAccess, RenameNeverReplaces)
{
    dir.Write("a.txt", "A");
    dir.Write("b.txt", "B");
    // Both files exist, so the rename is refused, and the two reads show that neither side was
    // changed.
    EXPECT_EQ(SysFileRename("a.txt", "b.txt"), ERR_DUPLICATE);
    EXPECT_EQ(dir.Read("a.txt"), "A");
    EXPECT_EQ(dir.Read("b.txt"), "B");
    EXPECT_EQ(SysFileRename("missing.txt", "c.txt"), ERR_NOT_FOUND);
    EXPECT_EQ(SysFileRename("a.txt", "c.txt"), ERR_OK);
    EXPECT_FALSE(dir.Exists("a.txt"));
    EXPECT_EQ(dir.Read("c.txt"), "A");
    EXPECT_EQ(SysFileRename("", "c.txt"), ERR_PARAMETER);
    // The platform part alone refuses an existing target as well.
    EXPECT_EQ(SysFileRename_((dir / "c.txt").c_str(), (dir / "b.txt").c_str()), ERR_FAILED);
    EXPECT_EQ(dir.Read("b.txt"), "B");
}

TEST_F(FileAccess, CopyDeleteSizeAndTimes)
{
    dir.Write("src.bin", std::string(1000, 'q'));
    RTS_SIZE n = 0;
    EXPECT_EQ(SysFileCopy("dst.bin", "src.bin", &n), ERR_OK);
    EXPECT_EQ(n, 1000u);
    EXPECT_EQ(dir.Read("dst.bin"), std::string(1000, 'q'));
    EXPECT_EQ(SysFileCopy("dst2.bin", "missing.bin", &n), ERR_NOT_FOUND);
    // n still held 1000 from the copy before, so 0 shows that a failed copy resets the count.
    EXPECT_EQ(n, 0u);
    RTS_RESULT r;
    EXPECT_EQ(SysFileGetSize("dst.bin", &r), 1000u);
    EXPECT_EQ(r, ERR_OK);
    // A size of 0 could also be an empty file; only r tells that the file is missing.
    EXPECT_EQ(SysFileGetSize("missing.bin", &r), 0u);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    SysFileTimes t{};
    EXPECT_EQ(SysFileGetTime("dst.bin", &t), ERR_OK);
    EXPECT_NE(t.ulLastModification, 0u);
    EXPECT_EQ(SysFileDelete("dst.bin"), ERR_OK);
    EXPECT_FALSE(dir.Exists("dst.bin"));
    EXPECT_EQ(SysFileDelete("dst.bin"), ERR_FAILED);

    RTS_HANDLE h = SysFileOpen("t.bin", AM_WRITE_PLUS, &r);
    SysFileWrite(h, (const unsigned char*)"0123456789", 10, &r);
    // Ten bytes were written, so the position is 10. Cutting to 4 changes the size alone and
    // leaves the position beyond the new end.
    EXPECT_EQ(SysFileTruncate(h, 4), ERR_OK);
    RTS_SIZE pos = 0;
    SysFileGetPos(h, &pos);
    EXPECT_EQ(pos, 10u) << "truncating keeps the position";
    EXPECT_EQ(SysFileGetSizeByHandle(h, &r), 4u);
    EXPECT_EQ(SysFileDeleteByHandle(h), ERR_OK);
    EXPECT_FALSE(dir.Exists("t.bin"));
}

// A copy onto the source itself, under any of its names, fails and keeps the data.
TEST_F(FileAccess, CopyOntoItselfKeepsTheFile)
{
    dir.Write("self.bin", "precious");
    // A hard link has a path of its own but shares the data, so comparing names, even cleaned-up
    // ones, cannot detect it. Opening such a target for writing would empty the source before it
    // was read.
    std::filesystem::create_hard_link(dir / "self.bin", dir / "hard.bin");
    for (const char* dest : {"self.bin", "./self.bin", "hard.bin"}) {
        // Begins at a value that is no valid count here, so the 0 below must come from the call.
        RTS_SIZE n = 77;
        EXPECT_EQ(SysFileCopy(dest, "self.bin", &n), ERR_FAILED) << dest;
        EXPECT_EQ(n, 0u) << dest;
        EXPECT_EQ(dir.Read("self.bin"), "precious") << dest;
    }
}

// The device itself is no file; its descriptor is put under a regular file's
// handle to show the full-disk result of a write.
TEST_F(FileAccess, FullDiskGives41)
{
    // A Linux device on which writes fail as if the disk were full.
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    RTS_RESULT r;
    EXPECT_EQ(SysFileOpen("/dev/full", AM_WRITE, &r), RTS_INVALID_HANDLE);
    RTS_HANDLE h = SysFileOpen("full.bin", AM_WRITE, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    int fd = -1;
    // Each entry in this folder is a link from a descriptor number to its open file. The one that
    // leads to full.bin gives the number behind the handle, which the interface used here does not
    // tell.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // An entry that cannot be read gives an empty path, which matches nothing, instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == dir / "full.bin")
            fd = std::stoi(e.path().filename().string());
    }
    ASSERT_GE(fd, 0);
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // Puts the device under the same descriptor number, closing full.bin there. The handle notices
    // nothing and writes to the device from now on.
    ASSERT_EQ(dup2(full, fd), fd);
    // Only the spare number goes; the copy made by dup2 stays open until the handle is closed.
    close(full);
    EXPECT_EQ(SysFileWrite(h, (const unsigned char*)"x", 1, &r), 0u);
    EXPECT_EQ(r, ERR_DISK_FULL);
    SysFileClose(h);
}

// A FIFO (or a device) is never opened as a file: an open in read mode would
// block until a writer comes, and a copy from an endless device would fill
// the disk. Every road that opens a file by name refuses it at once.
TEST_F(FileAccess, FifosAndDevicesAreNoFiles)
{
    // Nobody writes to this pipe, so a blocking open for reading would hang the test instead of
    // failing it.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    dir.Write("plain.txt", "plain");
    RTS_RESULT r = ERR_OK;
    for (RTS_UI32 am : {AM_READ, AM_WRITE, AM_APPEND, AM_READ_PLUS}) {
        EXPECT_EQ(SysFileOpen("pipe", am, &r), RTS_INVALID_HANDLE) << am;
        EXPECT_NE(r, ERR_OK) << am;
    }
    struct {
        const char* name;
        RTS_UI32 am;
        RTS_RESULT* pResult;
        RTS_HANDLE result;
    } rec{"pipe", AM_READ, &r, nullptr};
    // The entry for IEC callers must refuse the pipe as well, and it hands the invalid handle back
    // in the record.
    sysfileopen(&rec);
    EXPECT_EQ(rec.result, RTS_INVALID_HANDLE);
    SysFileGetSize("pipe", &r);
    EXPECT_NE(r, ERR_OK);
    SysFileTimes t{};
    EXPECT_NE(SysFileGetTime("pipe", &t), ERR_OK);
    RTS_UI32 crc = 0;
    EXPECT_NE(SysFileGenerateCRC("pipe", 0, &crc), ERR_OK);
    RTS_SIZE n = 0;
    EXPECT_NE(SysFileCopy("copy.txt", "pipe", &n), ERR_OK);
    // The source is refused before the target is made, so not even an empty copy.txt is left.
    EXPECT_FALSE(dir.Exists("copy.txt"));
    EXPECT_NE(SysFileRename("pipe", "moved"), ERR_OK);
    EXPECT_NE(SysFileCopy("copy.txt", "/dev/zero", &n), ERR_OK);
    EXPECT_FALSE(dir.Exists("copy.txt"));
    // A regular file still opens, with blocking reads.
    RTS_HANDLE h = SysFileOpen("plain.txt", AM_READ, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    unsigned char buf[8];
    EXPECT_EQ(SysFileRead(h, buf, sizeof(buf), &r), 5u);
    SysFileClose(h);
}

TEST_F(FileAccess, EnvironmentExpansion)
{
    // A name between percent signs is replaced by the value of that environment variable, so the
    // file ends up in the temporary folder under its absolute path.
    setenv("RTS_FILES_TEST_DIR", dir.Path().c_str(), 1);
    RTS_RESULT r;
    RTS_HANDLE h = SysFileOpen("%RTS_FILES_TEST_DIR%/e.txt", AM_WRITE, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysFileClose(h);
    EXPECT_TRUE(dir.Exists("e.txt"));
    // An expansion that does not fit is refused instead of naming another file.
    setenv("RTS_FILES_TEST_DIR", (dir.Path() + "/" + std::string(300, 'a')).c_str(), 1);
    // The variable now adds 300 letters to the folder path, too long for the expanded name. A
    // cut-off name would stand for some other file, hence the error.
    EXPECT_EQ(SysFileOpen("%RTS_FILES_TEST_DIR%/e.txt", AM_WRITE, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_BUFFER_TOO_SMALL);
    // The environment is shared by the whole process, so the variable must not reach later tests.
    unsetenv("RTS_FILES_TEST_DIR");
}

TEST_F(FileAccess, OpenAndCloseEventsCarryHandleNameAndMode)
{
    RTS_RESULT r;
    RTS_HANDLE h = SysFileOpen("ev.txt", AM_APPEND_PLUS, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysFileClose(h);
    // One event for the open and one for the close, in that order.
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[0].event, EVT_SYSFILE_OPENED);
    // Both events carry the very handle the caller got, so a listener can pair an open with its
    // close.
    EXPECT_EQ(g_posted[0].h, h);
    EXPECT_EQ(g_posted[0].name, dir / "ev.txt");
    EXPECT_EQ(g_posted[0].am, (RTS_UI32)AM_APPEND_PLUS);
    EXPECT_EQ(g_posted[1].event, EVT_SYSFILE_CLOSED);
    EXPECT_EQ(g_posted[1].h, h);
    g_posted.clear();
    EXPECT_EQ(SysFileOpen("nothere.txt", AM_READ, &r), RTS_INVALID_HANDLE);
    EXPECT_TRUE(g_posted.empty()) << "a failed open posts nothing";
}

// Maps $logfiles$ to the folder logs and marks it volatile. With FilePath set by the base fixture,
// "$logfiles$/sub/x.log" becomes logs/sub/x.log in the temporary folder.
class VolatileFiles : public FileAccess {
protected:
    VolatileFiles() { extra = "PlaceholderFilePath=logs, $logfiles$\r\nPlaceholderFilePath.Volatile=1\r\n"; }
};

TEST_F(VolatileFiles, WriteOpenCreatesMissingDirectoriesBelowAVolatilePlaceholder)
{
    RTS_RESULT r;
    EXPECT_EQ(SysFileOpen("$logfiles$/sub/x.log", AM_APPEND, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_FALSE(dir.Exists("logs")) << "mode 2 never creates directories";
    // Neither logs nor logs/sub exists at this point, so the open has to create two levels before
    // the file.
    RTS_HANDLE h = SysFileOpen("$logfiles$/sub/x.log", AM_WRITE, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysFileClose(h);
    EXPECT_TRUE(dir.Exists("logs/sub/x.log"));
    // Other directories are not created.
    EXPECT_EQ(SysFileOpen("other/x.log", AM_WRITE, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
}

// A CRC-32 computed bit by bit, independent of the table in the code.
RTS_UI32 ReferenceCrc(const std::string& s)
{
    // CRC-32 starts with all bits set and inverts the register once at the end.
    RTS_UI32 c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        // For each bit the register moves right by one, and the polynomial is mixed in only if a 1
        // fell out. 0 minus that bit gives all ones or all zeros as a mask: c = 1 becomes
        // 0xEDB88320, c = 2 becomes 1.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

TEST_F(FileAccess, CrcOfWholeFilesAndPrefixes)
{
    std::string data;
    // The bytes run 3, 10, 17 and wrap at 256, so i = 37 gives 262 and is stored as 6. As 7 is
    // odd, the first 256 bytes hold every value once.
    for (int i = 0; i < 300; ++i)
        data.push_back((char)(i * 7 + 3));
    dir.Write("a300.app", data);
    // Exactly one block long, whereas a300.app has one block and 44 bytes more. The two sizes
    // cover both ways a file can end.
    dir.Write("a256.app", data.substr(0, 256));
    RTS_UI32 crc = 0;
    EXPECT_EQ(SysFileGenerateCRC2("a300.app", 0, &crc), ERR_OK);
    EXPECT_EQ(crc, ReferenceCrc(data));
    EXPECT_EQ(SysFileGenerateCRC2("a256.app", 0, &crc), ERR_OK);
    EXPECT_EQ(crc, ReferenceCrc(data.substr(0, 256)));
    // A length other than 0 limits the sum to that many bytes from the start; 0 above means the
    // whole file.
    EXPECT_EQ(SysFileGenerateCRC3("a300.app", 100, &crc, 0), ERR_OK);
    EXPECT_EQ(crc, ReferenceCrc(data.substr(0, 100)));
    // The older form inverts the register at each block (an empty last one
    // included), so only a file below one block gives the standard value.
    dir.Write("a100.app", data.substr(0, 100));
    EXPECT_EQ(SysFileGenerateCRC("a100.app", 0, &crc), ERR_OK);
    EXPECT_EQ(crc, ReferenceCrc(data.substr(0, 100)));
    // The full block leaves the standard value in the register, and the empty block after it
    // inverts that once more, so the complement is expected.
    EXPECT_EQ(SysFileGenerateCRC("a256.app", 0, &crc), ERR_OK);
    EXPECT_EQ(crc, ~ReferenceCrc(data.substr(0, 256)));
    // The 44 remaining bytes are added to a register already inverted after the first block, so
    // the value is neither the standard one nor its complement by design of the loop.
    EXPECT_EQ(SysFileGenerateCRC("a300.app", 0, &crc), ERR_OK);
    EXPECT_NE(crc, ReferenceCrc(data));
    // A missing file is reported as ERR_PARAMETER here, not as ERR_NOT_FOUND like in the open.
    EXPECT_EQ(SysFileGenerateCRC2("missing.app", 0, &crc), ERR_PARAMETER);
    EXPECT_EQ(SysFileGenerateCRC2_("a300.app", 0, &crc), ERR_NOT_IMPLEMENTED);
}

TEST_F(FileAccess, CrcCacheIsWrittenHitAndInvalidated)
{
    // 6699 is 0x1A2B, the number the cache entry must show twice below.
    std::string data(6699, 'z');
    dir.Write("a.app", data);
    RTS_UI32 crc = 0;
    ASSERT_EQ(SysFileGenerateCRC2("a.app", 0, &crc), ERR_OK);
    char expect[64];
    std::snprintf(expect, sizeof(expect), "0x1A2B, 0x%X, %X.app, 0x1A2B, 0x", crc, crc);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the last 0x is left open.
    EXPECT_EQ(Cache("a.app").rfind(expect, 0), 0u) << Cache("a.app");
    EXPECT_EQ(Opens("a.app"), 1);

    g_posted.clear();
    RTS_UI32 again = 0;
    EXPECT_EQ(SysFileGenerateCRC2("a.app", 0, &again), ERR_OK);
    EXPECT_EQ(again, crc);
    EXPECT_EQ(Opens("a.app"), 0) << "answered from the cache";

    // A change behind the component's back makes the entry stale.
    data[10] = 'y';
    // One letter changes but the length stays 6699, so the size alone cannot reveal that the entry
    // is stale.
    dir.Write("a.app", data);
    EXPECT_EQ(SysFileGenerateCRC2("a.app", 0, &again), ERR_OK);
    EXPECT_EQ(again, ReferenceCrc(data));

    RTS_RESULT r;
    RTS_HANDLE h = SysFileOpen("a.app", AM_READ_PLUS, &r);
    SysFileClose(h);
    EXPECT_NE(Cache("a.app"), "<none>") << "a read open keeps the entry";
    // Nothing is written through this handle; opening in a write mode is enough to drop the entry.
    h = SysFileOpen("a.app", AM_APPEND, &r);
    SysFileClose(h);
    EXPECT_EQ(Cache("a.app"), "<none>") << "a write open removes the entry";

    // The append open removed the entry, so it is built anew before the rename is tried.
    SysFileGenerateCRC2("a.app", 0, &crc);
    ASSERT_NE(Cache("a.app"), "<none>");
    EXPECT_EQ(SysFileRename("a.app", "b.app"), ERR_OK);
    EXPECT_EQ(Cache("a.app"), "<none>");
    EXPECT_NE(Cache("b.app"), "<none>") << "the entry moves with the file";
    EXPECT_EQ(SysFileDelete("b.app"), ERR_OK);
    EXPECT_EQ(Cache("b.app"), "<none>");
}

// IEC callers go through the blacklist first.
TEST_F(FileAccess, LowerCaseOpenRefusesProtectedFiles)
{
    // The test's own layout of the parameter record. The call answers in two places: the handle in
    // result, and the code through pResult, which is filled in once r exists.
    struct {
        const char* name;
        RTS_UI32 am;
        RTS_RESULT* pResult;
        RTS_HANDLE result;
    } rec{"KelvraControl.cfg", AM_READ, nullptr, nullptr};
    RTS_RESULT r = 0;
    rec.pResult = &r;
    sysfileopen(&rec);
    EXPECT_EQ(rec.result, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_ACCESS_DENIED);
    // The same record is used again and again, so every call has to set both answers afresh.
    rec.name = "";
    sysfileopen(&rec);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    dir.Write("ok.txt", "x");
    rec.name = "ok.txt";
    sysfileopen(&rec);
    ASSERT_NE(rec.result, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    // A handle from this entry is an ordinary one and is closed with the normal function.
    SysFileClose(rec.result);
}

} // namespace

namespace {

// The reset callback empties the project folders (keeping them), switches
// the PlcLogic prefix on when it was 0 and clears the CRC cache.
TEST(SysFileReset, EmptiesPlaceholderFoldersAndClearsTheCache)
{
    TempDir dir;
    StartFiles(dir, "[SysFile]\r\nFilePath=" + dir.Path() + "\r\nPlcLogicPrefix=0\r\n");
    // The test creates this event itself, before the init hook runs, and deletes it at the end.
    RTS_HANDLE evt = EventCreate(0x10031u, 2, nullptr);
    ASSERT_NE(evt, RTS_INVALID_HANDLE);
    ASSERT_EQ(rts::test::RunHook(SysFile__Entry, CH_INIT3), ERR_OK);
    // A folder inside the project folder, so that emptying has to remove whole trees and not just
    // files.
    dir.MakeDir("PlcLogic/sub");
    dir.Write("PlcLogic/sub/app.app", "a");
    dir.MakeDir("visu");
    dir.Write("visu/pic.png", "p");
    // Lies beside the project folders, not in them: the file must survive the reset, yet its cache
    // entry must go.
    dir.Write("keep.txt", "k");
    RTS_UI32 crc;
    ASSERT_EQ(SysFileGenerateCRC2("keep.txt", 0, &crc), ERR_OK);
    RTS_I32 size = 0;
    // Without a buffer no text is fetched; the result alone tells whether the entry exists, and
    // the same call after the reset must fail.
    ASSERT_EQ(SettgGetStringValue("SysFileMap", (dir / "keep.txt").c_str(), nullptr, &size, nullptr, 0), ERR_OK);

    RTS_UI32 param[2] = {3, 0};
    // The checks come right after this line, so the callback must have finished when the post
    // returns.
    EXPECT_EQ(EventPost2(evt, 1, 1, param), ERR_OK);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "PlcLogic"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "PlcLogic"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "visu"));
    EXPECT_EQ(dir.Read("keep.txt"), "k");
    EXPECT_EQ(SettgGetStringValue("SysFileMap", (dir / "keep.txt").c_str(), nullptr, &size, nullptr, 0),
              ERR_FAILED);
    // Both the variable and the default passed in are 0, so a 1 can only come from the stored
    // setting.
    RTS_I32 prefix = 0;
    SettgGetIntValue("SysFile", "PlcLogicPrefix", &prefix, 0, 0);
    EXPECT_EQ(prefix, 1);
    // The switch must work at once and not only in the stored setting, so the prefix in use is
    // asked too.
    EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "$PlcLogic$");
    // The exit hook runs while the event still exists, which mirrors the order of the start.
    EXPECT_EQ(rts::test::RunHook(SysFile__Entry, CH_EXIT3), ERR_OK);
    EventDelete(evt);
}

} // namespace
