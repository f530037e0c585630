// The log-file backend: header block, entry lines, rotation through numbered
// and dated files, and a failed rotation that keeps what was written.
#include "support/TestName.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "os/SysFile/SysFileLog.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "support/LogCapture.h"

// As declared beside the backend's interface.
RTS_ON_THROW(SysFileLogBackendOpen, Handle)
RTS_ON_THROW(SysFileLogBackendAdd, Handle)

namespace fs = std::filesystem;

namespace {

// Drives the log-file backend through its open, add and close calls and judges it by the files it
// leaves on disk. SetUp makes an empty directory for the test and fills m_opt. A test may change
// m_opt and then calls Open, which keeps the handle in m_h for Add and TearDown. The backend reads
// m_opt at open and again with every entry, so options are set before Open. Rotation is seen from
// outside: Read shows that app.log got shorter, Files shows which names exist.
class SysFileLogTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Process id and test name together keep the directories apart, so test processes running
        // side by side don't find each other's files.
        m_dir = fs::temp_directory_path() / ("sysfilelog_" + std::to_string(::getpid()) + "_" +
                                             rts::test::CurrentTestName());
        fs::create_directories(m_dir);
        m_path = m_dir.string();
        std::memset(&m_opt, 0, sizeof(m_opt));
        std::snprintf(m_opt.szName, sizeof(m_opt.szName), "app.log");
        m_opt.bEnable = 1;
        m_opt.uiType = 0;
        m_opt.uiFilter = 0x1002F;
        m_opt.iMaxEntries = 500;
        m_opt.iMaxFileSize = 1000;
        m_opt.iMaxFiles = 3;
        m_opt.pszPath = m_path.c_str();
    }
    void TearDown() override
    {
        // A test that closes its handle itself and doesn't open another must set m_h back to
        // RTS_INVALID_HANDLE, or it is closed a second time here.
        if (m_h != RTS_INVALID_HANDLE)
            SysFileLogBackendClose(m_h);
        // The clock is set without a handle, so a fixed clock from one test could otherwise reach
        // the next.
        SysFileLogSetClock(nullptr);
        // With an error_code the filesystem calls report failure instead of throwing out of
        // TearDown. The permissions come first, because removing entries needs write access to the
        // directory.
        std::error_code ec;
        fs::permissions(m_dir, fs::perms::owner_all, ec);
        fs::remove_all(m_dir, ec);
    }

    // ASSERT_NE leaves this helper but not the test that called it; a failed open is recorded and
    // the test goes on with an invalid handle.
    void Open()
    {
        m_h = SysFileLogBackendOpen(nullptr, LOG_BACKEND_CLASS_FILE, &m_opt);
        ASSERT_NE(RTS_INVALID_HANDLE, m_h);
    }
    RTS_RESULT Add(const std::string& text)
    {
        LogEntry e{};
        e.CmpId = 0x104;
        e.iClassID = 1;
        // Text longer than szInfo is cut here and still ends in a zero.
        std::snprintf(e.szInfo, sizeof(e.szInfo), "%s", text.c_str());
        // Starting from 99 shows whether the backend wrote a result: if it leaves r alone, the
        // caller's comparison with ERR_OK fails.
        RTS_RESULT r = 99;
        EXPECT_EQ(m_h, SysFileLogBackendAdd(m_h, &m_opt, &e, &r));
        return r;
    }
    // Entries of about 80 bytes; the file passes 1000 bytes after a dozen.
    int AddUntilRotated(int& next, const std::string& file)
    {
        for (int i = 0; i < 100; ++i) {
            std::string before = Read(file);
            EXPECT_EQ(ERR_OK, Add("entry " + std::to_string(next++) + std::string(60, '.')));
            // The log only grows until it is moved away and begun again, so a shorter file means a
            // rotation. If the entry numbered 5 caused it, next is already 6 and 5 is returned.
            if (Read(file).size() < before.size())
                return next - 1; // the entry that went into the fresh file
        }
        // This marks the test as failed without stopping it; the caller gets -1 as the entry
        // number.
        ADD_FAILURE() << "no rotation";
        return -1;
    }
    // Adds entries until the file has passed its size and one more entry went in.
    void AddUntilFailedOrRotated(int& next)
    {
        // The dots alone make 30 * 60 = 1800 bytes, more than the limit of 1000 from SetUp, so at
        // least one rotation is tried.
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(ERR_OK, Add("again " + std::to_string(next++) + std::string(60, '.')));
    }
    // A missing file reads as an empty string, the same as an empty one. Binary mode keeps each
    // "\r\n" as it was written.
    std::string Read(const std::string& name) const
    {
        std::ifstream f(m_dir / name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The directory is listed in no fixed order; the set sorts the names, so a test can compare
    // the whole listing and notice a surplus file too. Directories are listed as well.
    std::set<std::string> Files() const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir))
            names.insert(e.path().filename().string());
        return names;
    }

    fs::path m_dir;
    // Holds the characters that m_opt.pszPath points at, so it must stay unchanged after SetUp.
    std::string m_path;
    LogOptions m_opt;
    RTS_HANDLE m_h = RTS_INVALID_HANDLE;
};

// Spells out the header for the options of SetUp, so a changed default there needs the same change
// here. For example, the filter 0x1002F appears as eight digits, 0x0001002f. The short form keeps
// the logger name and the two file limits and drops the other options and the class list.
std::string ExpectedHeader(const std::string& path, bool bShort)
{
    const std::string stars = ";" + std::string(64, '*') + "\r\n";
    std::string h = stars + ";<loggername>app.log</loggername>\r\n;<logoptions>\r\n";
    if (!bShort)
        h += ";\t<enable>1</enable>\r\n;\t<path>" + path +
             "</path>\r\n;\t<type>normal</type>\r\n;\t<timestamp>rtc</timestamp>\r\n"
             ";\t<deactivatable>1</deactivatable>\r\n;\t<dump>always</dump>\r\n;\t<filter>0x0001002f</filter>\r\n"
             ";\t<maxentries>500</maxentries>\r\n";
    h += ";\t<maxfiles>3</maxfiles>\r\n;\t<maxfilesize>1000</maxfilesize>\r\n;</logoptions>\r\n";
    if (!bShort)
        h += ";<entries>\r\n;Timestamp, CmpId, ClassId, ErrorId, InfoId, InfoText\r\n"
             ";ClassId: LOG_INFO\t\t=1\r\n;ClassId: LOG_WARNING\t=2\r\n;ClassId: LOG_ERROR\t\t=4\r\n"
             ";ClassId: LOG_EXCEPTION\t=8\r\n;ClassId: LOG_DEBUG\t\t=16\r\n;ClassId: LOG_PRINTF\t=32\r\n"
             ";ClassId: LOG_COM\t\t=64\r\n;</entries>\r\n";
    return h + stars;
}

TEST_F(SysFileLogTest, HeaderBlockForNormalAndShortType)
{
    Open();
    EXPECT_EQ(ExpectedHeader(m_path, false), Read("app.log"));
    SysFileLogBackendClose(m_h);
    // Each open writes a header, also behind what the file holds.
    m_opt.uiType = 0x4000;
    Open();
    EXPECT_EQ(ExpectedHeader(m_path, false) + ExpectedHeader(m_path, true), Read("app.log"));
}

TEST_F(SysFileLogTest, HeaderLinesFollowTheTypeBits)
{
    // Some lines depend on a combination of bits: 0x0020 is part of both 0x2020 and 0x0060, and
    // the other bit decides between high resolution and milliseconds. Likewise 0x1000 alone gives
    // "on request", and 0x0800 added to it gives "on close".
    struct Case {
        RTS_UI32 type;
        const char* line;
    } cases[] = {
        {0x0001, ";\t<type>highspeed</type>\r\n"},
        {0x0002, ";\t<type>safe</type>\r\n"},
        {0x2020, ";\t<timestamp>rtc high resolution</timestamp>\r\n"},
        {0x0060, ";\t<timestamp>milliseconds</timestamp>\r\n"},
        {0x0080, ";\t<timestamp>nanoseconds</timestamp>\r\n"},
        {0x0100, ";\t<deactivatable>0</deactivatable>\r\n"},
        {0x1800, ";\t<dump>on close</dump>\r\n"},
        {0x1000, ";\t<dump>on request</dump>\r\n"},
    };
    for (const Case& c : cases) {
        // An open appends its header to an existing file, so without the removal a line from an
        // earlier case could satisfy the search.
        fs::remove(m_dir / "app.log");
        m_opt.uiType = c.type;
        Open();
        EXPECT_NE(std::string::npos, Read("app.log").find(c.line)) << std::hex << c.type;
        SysFileLogBackendClose(m_h);
        m_h = RTS_INVALID_HANDLE;
    }
}

TEST_F(SysFileLogTest, NumberedRotationCyclesThroughMaxFiles)
{
    Open();
    int next = 0;
    // Holds, for each rotation, the number of the entry that was first in the new app.log.
    std::vector<int> firstInNew;
    for (const char* expected : {"app_0.log", "app_1.log", "app_2.log"}) {
        firstInNew.push_back(AddUntilRotated(next, "app.log"));
        EXPECT_TRUE(Files().count(expected)) << expected;
    }
    // iMaxFiles counts the rotated files alone: with a limit of 3 there are four files, app.log
    // among them.
    EXPECT_EQ((std::set<std::string>{"app.log", "app_0.log", "app_1.log", "app_2.log"}), Files());
    // The fourth rotation reuses app_0.log: it now holds the newer entries.
    std::string oldZero = Read("app_0.log");
    AddUntilRotated(next, "app.log");
    EXPECT_NE(oldZero, Read("app_0.log"));
    // The third rotation began a new app.log with entry firstInNew[2]; the fourth moves that file
    // to app_0.log. The dot after the number keeps "entry 1." from matching "entry 12.".
    EXPECT_NE(std::string::npos, Read("app_0.log").find("entry " + std::to_string(firstInNew[2]) + "."));
    // Every rotated file starts with its header and ends with a whole line.
    for (const char* f : {"app.log", "app_0.log", "app_1.log", "app_2.log"}) {
        std::string text = Read(f);
        EXPECT_EQ(0u, text.find(";****")) << f;
        EXPECT_EQ("\r\n", text.substr(text.size() - 2)) << f;
    }
}

TEST_F(SysFileLogTest, RestartRotatesIntoTheFirstMissingNumberedFile)
{
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the backend opens.
    std::ofstream(m_dir / "app_0.log") << "old 0";
    std::ofstream(m_dir / "app_2.log") << "old 2";
    Open();
    int next = 0;
    AddUntilRotated(next, "app.log");
    EXPECT_EQ("old 0", Read("app_0.log"));
    EXPECT_EQ("old 2", Read("app_2.log"));
    EXPECT_NE(std::string::npos, Read("app_1.log").find("entry 0."));
}

// Gives the same moment at every call. Its first six values return zero-padded in the file name, 3
// as 03 and 9 as 09.
RTS_RESULT FixedNow(SysTimeRtcDate* d)
{
    *d = SysTimeRtcDate{2024, 3, 5, 14, 7, 9, 0, 2, 65};
    return ERR_OK;
}

TEST_F(SysFileLogTest, WithoutMaxFilesRotationsGetDatedNamesThatNeverCollide)
{
    SysFileLogSetClock(FixedNow);
    m_opt.iMaxFiles = 0;
    Open();
    int next = 0;
    AddUntilRotated(next, "app.log");
    // The clock stands still, so this rotation arrives at the name already taken by the first and
    // has to add _1.
    AddUntilRotated(next, "app.log");
    EXPECT_EQ((std::set<std::string>{"app.log", "app_2024-03-05_14.07.09.log", "app_2024-03-05_14.07.09_1.log"}),
              Files());
    EXPECT_NE(std::string::npos, Read("app_2024-03-05_14.07.09.log").find("entry 0."));
}

TEST_F(SysFileLogTest, MaxFileSizeZeroNeverRotates)
{
    m_opt.iMaxFileSize = 0;
    Open();
    // The dots alone come to 40 * 80 = 3200 bytes, well past the 1000 at which the other tests
    // rotate.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(ERR_OK, Add("entry " + std::to_string(i) + std::string(80, '.')));
    EXPECT_EQ(std::set<std::string>{"app.log"}, Files());
    EXPECT_GT(Read("app.log").size(), 3000u);
}

TEST_F(SysFileLogTest, LongEntryIsCutButAlwaysEndsItsLine)
{
    m_opt.iMaxFileSize = 0;
    Open();
    std::string header = Read("app.log");
    ASSERT_EQ(ERR_OK, Add(std::string(300, 'x')));
    ASSERT_EQ(ERR_OK, Add("short"));
    std::string body = Read("app.log").substr(header.size());
    size_t end = body.find("\r\n");
    ASSERT_NE(std::string::npos, end);
    // end is the index of the "\r", so end + 2 is the length of the line with both end characters.
    EXPECT_LE(end + 2, (size_t)SYSFILELOG_MAX_LINE);
    EXPECT_NE(std::string::npos, body.find("xxxx"));
    // The next entry starts a line of its own.
    EXPECT_NE(std::string::npos, body.substr(end + 2).find("short"));
    EXPECT_EQ("\r\n", body.substr(body.size() - 2));
}

TEST_F(SysFileLogTest, FailedRenameKeepsWritingAndMovesOnToTheNextFile)
{
    // A directory in the place of the target: neither delete nor rename works.
    fs::create_directories(m_dir / "app_0.log" / "blocker");
    // The count may include messages from earlier tests, so the difference from this start value
    // is what is checked.
    int before = rts::test::LogCount("Rotation of log file");
    m_opt.iMaxFileSize = 2000;
    Open();
    int next = 0;
    // Enough for one rotation, not for a second.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(ERR_OK, Add("entry " + std::to_string(next++) + std::string(60, '.')));
    // Entries may lie on either side of the rotation, so both files are searched together; a lost
    // entry would be in neither.
    std::string text = Read("app.log") + Read("app_1.log");
    for (int i = 0; i < next; ++i)
        EXPECT_NE(std::string::npos, text.find("entry " + std::to_string(i) + ".")) << i;
    EXPECT_NE(std::string::npos, Read("app_1.log").find("entry 0."));
    EXPECT_EQ(1, rts::test::LogCount("Rotation of log file") - before);
}

// With no target that can be replaced, entries still land in the log file,
// and the failure is logged once until a rotation succeeds again.
TEST_F(SysFileLogTest, FailedRotationIsLoggedOnceUntilOneSucceeds)
{
    // The inner directory keeps the target from being empty, so a plain delete fails, and a file
    // can't be renamed over a directory.
    for (const char* t : {"app_0.log", "app_1.log", "app_2.log"})
        fs::create_directories(m_dir / t / "blocker");
    int before = rts::test::LogCount("Rotation of log file");
    Open();
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(ERR_OK, Add("entry " + std::to_string(i) + std::string(60, '.')));
    EXPECT_NE(std::string::npos, Read("app.log").find("entry 199."));
    EXPECT_EQ(1, rts::test::LogCount("Rotation of log file") - before);
    fs::remove_all(m_dir / "app_1.log");
    // The log is still over its limit, so adding goes on trying targets. Three entries are enough
    // to come round to app_1.log among the three names.
    for (int i = 0; i < 3 && !fs::is_regular_file(m_dir / "app_1.log"); ++i)
        ASSERT_EQ(ERR_OK, Add("freed " + std::to_string(i)));
    ASSERT_TRUE(fs::is_regular_file(m_dir / "app_1.log"));
    // The last entry from the blocked time is in the rotated file, so what had piled up in app.log
    // moved with it.
    EXPECT_NE(std::string::npos, Read("app_1.log").find("entry 199."));
    // Failing again after that success is news again.
    fs::remove(m_dir / "app_1.log");
    fs::create_directories(m_dir / "app_1.log" / "blocker");
    int next = 0;
    AddUntilFailedOrRotated(next);
    EXPECT_EQ(2, rts::test::LogCount("Rotation of log file") - before);
}

TEST_F(SysFileLogTest, NamesWithoutExtensionGetDotLog)
{
    std::snprintf(m_opt.szName, sizeof(m_opt.szName), "plain");
    Open();
    EXPECT_TRUE(Files().count("plain.log"));
}

TEST_F(SysFileLogTest, ClosedOrInvalidHandlesAreLeftAlone)
{
    RTS_RESULT r = ERR_OK;
    LogEntry e{};
    EXPECT_EQ(RTS_INVALID_HANDLE, SysFileLogBackendAdd(RTS_INVALID_HANDLE, &m_opt, &e, &r));
    // r began as ERR_OK, so another value proves that the refused call wrote its result.
    EXPECT_NE(ERR_OK, r);
    EXPECT_EQ(ERR_OK, SysFileLogBackendClose(RTS_INVALID_HANDLE));
    EXPECT_EQ(ERR_OK, SysFileLogBackendClose(nullptr));
}

TEST(SysFileLogItf, InterfaceSlotsAreTheBackendBarriers)
{
    LogBackendItf itf{};
    int instance = 0;
    SysFileLogInitBackendItf(&itf, &instance);
    EXPECT_EQ(&instance, itf.pInstance);
    // The slots must hold the RTS_NOTHROW_FN forms, not the bare functions that the other tests
    // call directly.
    EXPECT_EQ(RTS_NOTHROW_FN(SysFileLogBackendOpen), itf.pfLogBackendOpen);
    EXPECT_EQ(RTS_NOTHROW_FN(SysFileLogBackendClose), itf.pfLogBackendClose);
    EXPECT_EQ(RTS_NOTHROW_FN(SysFileLogBackendAdd), itf.pfLogBackendAdd);
}

} // namespace
