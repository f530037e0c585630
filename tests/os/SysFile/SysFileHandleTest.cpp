// File handles refused once closed, stale, foreign or never issued; a closed
// handle never reaches the next file opened.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/SysEvent/SysEventItf.h"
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

// Writers keep writing through handles while the owner closes them and opens
// the next files: a write lands in its own file or is refused, never in a file
// opened later. Run under the thread sanitizer too.
TEST_F(FileHandles, CloseWhileInUseFromSeveralThreads)
{
    constexpr int kFiles = 40;
    std::vector<RTS_HANDLE> handles(kFiles, RTS_INVALID_HANDLE);
    std::atomic<int> current{0};
    handles[0] = Open("0.txt");
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&] {
            while (!stop.load()) {
                // Each handle is stored before its number is published.
                int n = current.load();
                RTS_HANDLE h = handles[n];
                const std::string mark = std::to_string(n) + ";";
                RTS_RESULT r = 99;
                SysFileWrite(h, (const unsigned char*)mark.data(), mark.size(), &r);
                // ERR_FAILED: the write held the record while the close came.
                EXPECT_TRUE(r == ERR_OK || r == ERR_PARAMETER || r == ERR_FAILED) << r;
            }
        });
    for (int i = 1; i < kFiles; ++i) {
        RTS_HANDLE next = Open(std::to_string(i) + ".txt");
        handles[i] = next;
        int before = current.exchange(i);
        EXPECT_EQ(SysFileClose(handles[before]), ERR_OK);
    }
    stop = true;
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(SysFileClose(handles[kFiles - 1]), ERR_OK);
    for (int i = 0; i < kFiles; ++i) {
        const std::string text = dir.Read(std::to_string(i) + ".txt");
        const std::string mark = std::to_string(i) + ";";
        for (size_t at = 0; at < text.size(); at += mark.size())
            ASSERT_EQ(text.compare(at, mark.size(), mark), 0) << "file " << i << " holds " << text.substr(at, 8);
    }
}

} // namespace
