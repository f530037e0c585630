// File handles refused once closed, stale, foreign or never issued; a closed
// handle never reaches the next file opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/SysEvent/SysEvent.h"
#include "os/SysFile/SysFileItf.h"
#include "support/BadHandles.h"
#include "support/SysFileTestSupport.h"

using rts::test::StartFiles;
using rts::test::TempDir;

namespace {

class FileHandles : public ::testing::Test {
protected:
    void SetUp() override { StartFiles(dir, "[SysFile]\r\nFilePath=" + dir.Path() + "\r\n"); }
    RTS_HANDLE Open(const std::string& rel, RTS_UI32 am = AM_WRITE)
    {
        RTS_RESULT r = 99;
        RTS_HANDLE h = SysFileOpen((dir / rel).c_str(), am, &r);
        EXPECT_EQ(r, ERR_OK) << rel;
        return h;
    }
    TempDir dir;
};

TEST_F(FileHandles, WriteThroughAClosedHandleNeverLandsInTheNextFile)
{
    RTS_HANDLE first = Open("first.txt");
    ASSERT_EQ(SysFileClose(first), ERR_OK);
    RTS_HANDLE second = Open("second.txt");
    ASSERT_NE(second, first);
    RTS_RESULT r = 99;
    const unsigned char text[] = "late";
    EXPECT_EQ(SysFileWrite(first, text, 4, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysFileClose(first), ERR_PARAMETER);
    EXPECT_EQ(SysFileClose(second), ERR_OK);
    EXPECT_EQ(dir.Read("second.txt"), "");
    EXPECT_EQ(dir.Read("first.txt"), "");
}

TEST_F(FileHandles, EveryCallRefusesABadHandle)
{
    RTS_RESULT r = 0;
    RTS_HANDLE event = SysEventCreate(nullptr, &r);
    std::vector<RTS_HANDLE> keep;
    int n = 0;
    auto bad = rts::test::MakeBadHandles([&] { return Open("f" + std::to_string(n++) + ".txt"); },
                                         [](RTS_HANDLE h) { SysFileClose(h); }, event, &keep);
    unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.label);
        RTS_HANDLE h = b.h;
        r = 99;
        EXPECT_EQ(SysFileRead(h, buf, sizeof(buf), &r), 0u);
        EXPECT_EQ(r, ERR_PARAMETER);
        r = 99;
        EXPECT_EQ(SysFileWrite(h, buf, sizeof(buf), &r), 0u);
        EXPECT_EQ(r, ERR_PARAMETER);
        EXPECT_EQ(SysFileSetPos(h, 1), ERR_PARAMETER);
        RTS_SIZE pos = 0;
        EXPECT_EQ(SysFileGetPos(h, &pos), ERR_PARAMETER);
        r = 99;
        EXPECT_EQ(SysFileGetSizeByHandle(h, &r), 0u);
        EXPECT_EQ(r, ERR_PARAMETER);
        EXPECT_EQ(SysFileEOF(h), ERR_PARAMETER);
        EXPECT_EQ(SysFileFlush(h), ERR_PARAMETER);
        EXPECT_EQ(SysFileTruncate(h, 0), ERR_PARAMETER);
        EXPECT_EQ(SysFileGetName(h, &r), nullptr);
        EXPECT_EQ(r, ERR_PARAMETER);
        EXPECT_EQ(SysFileGetStatus(h, &r), FS_NO_FILE);
        EXPECT_EQ(r, ERR_PARAMETER);
        EXPECT_EQ(SysFileDeleteByHandle(h), ERR_PARAMETER);
        EXPECT_EQ(SysFileClose(h), ERR_PARAMETER);
    }
    // The file that took the freed slot is untouched by all of it.
    ASSERT_EQ(keep.size(), 1u);
    EXPECT_EQ(SysFileGetStatus(keep[0], &r), FS_OK);
    EXPECT_EQ(SysFileClose(keep[0]), ERR_OK);
    EXPECT_EQ(dir.Read("f1.txt"), "");
    // And an event call refuses a file handle.
    RTS_HANDLE file = Open("g.txt");
    EXPECT_EQ(SysEventSet(file), ERR_PARAMETER);
    EXPECT_EQ(SysEventDelete(file), ERR_PARAMETER);
    EXPECT_EQ(SysFileClose(file), ERR_OK);
    EXPECT_EQ(SysEventDelete(event), ERR_OK);
}

} // namespace
