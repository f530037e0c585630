// The shared-memory log: the area's size from the settings, the header block on
// an area that was there already (golden texts), a newly made area left as
// zero bytes, and lines written as a ring.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/SysShm/SysShmItf.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "support/SysFileTestSupport.h"
#include "support/SysSemProcessTestKit.h"

// As declared beside the component's tables.
RTS_ON_THROW(SysSharedMemoryCreate, Handle)

namespace {

// Gives each test an area name of its own, logger options and up to two handles, one for the
// logger and one for a viewer that made the area first. The area name and the write position
// belong to the process and not to a handle, so they are set before each test and put back after
// it; otherwise a test would start writing where the one before it stopped.
class ShmLog : public ::testing::Test {
  protected:
    void SetUp() override
    {
        m_area = rts::test::UniqueShmName("ShmLog");
        SysShmLogSetAreaName(m_area.c_str());
        SysShmLogSetPosition(0);
        // Clears the fields that are not set below, uiType among them, which one test then sets
        // itself.
        std::memset(&m_opt, 0, sizeof(m_opt));
        std::snprintf(m_opt.szName, sizeof(m_opt.szName), "shmlogger");
        m_opt.bEnable = 1;
        m_opt.uiFilter = 0x1002F;
        m_opt.iMaxEntries = 500;
        m_opt.iMaxFileSize = 1000;
        m_opt.iMaxFiles = 3;
        Settings("");
    }
    void TearDown() override
    {
        // Closes whatever is still open. A test that closes m_h itself must set it back to
        // RTS_INVALID_HANDLE, or it would be closed twice.
        if (m_h != RTS_INVALID_HANDLE) {
            EXPECT_EQ(SysShmLogBackendClose(m_h), ERR_OK);
        }
        if (m_viewer != RTS_INVALID_HANDLE) {
            EXPECT_EQ(SysSharedMemoryClose(m_viewer), ERR_OK);
        }
        SysShmLogSetAreaName(nullptr);
        SysShmLogSetPosition(0);
    }
    // Takes only the lines below the section head. Call it before Open, because the logger sizes
    // its area from these settings when it opens.
    void Settings(const std::string& cmpLog) { rts::test::StartFiles(m_dir, "[CmpLog]\r\n" + cmpLog, false); }
    // The area as a viewer makes it before the logger opens, filled with
    // bytes that are neither zero nor spaces.
    void Viewer(RTS_UI64 size)
    {
        RTS_RESULT r = 99;
        m_viewer = SysSharedMemoryCreate(m_area.c_str(), 0, &size, &r);
        ASSERT_EQ(r, ERR_OK);
        // A byte that the logger failed to overwrite shows up as # in the checks for spaces.
        std::memset(SysSharedMemoryGetPointer(m_viewer, nullptr), '#', (size_t)size);
    }
    void Open()
    {
        m_h = SysShmLogBackendOpen(nullptr, LOG_BACKEND_CLASS_SHM, &m_opt);
        ASSERT_NE(m_h, RTS_INVALID_HANDLE);
    }
    // Returns a copy, so a text taken earlier does not follow later writes and has to be fetched
    // again. The explicit size matters because the area may hold zero bytes, where a C string
    // would end.
    std::string Area() const
    {
        RTS_UI64 size = SysSharedMemoryGetSize(m_h, nullptr);
        return std::string(static_cast<const char*>(SysSharedMemoryGetPointer(m_h, nullptr)), (size_t)size);
    }
    // The time stamp and ids are fixed, so two entries with the same text give the same line and
    // Line can predict what Add writes.
    LogEntry Entry(const std::string& text) const
    {
        LogEntry e{};
        e.tTimestamp = 1234;
        e.CmpId = 0x110;
        e.iClassID = LOG_INFO;
        std::snprintf(e.szInfo, sizeof(e.szInfo), "%s", text.c_str());
        return e;
    }
    // Returns the result code, and checks on the way that the backend hands back the handle it was
    // given.
    RTS_RESULT Add(const std::string& text)
    {
        LogEntry e = Entry(text);
        RTS_RESULT r = 99;
        EXPECT_EQ(SysShmLogBackendAdd(m_h, &m_opt, &e, &r), m_h);
        return r;
    }
    // What the line of an entry is: the CSV text and CR LF.
    std::string Line(const std::string& text) const
    {
        // Uses the log's own formatter, so the tests check where a line lands and not how its
        // fields are laid out.
        LogEntry e = Entry(text);
        char buf[512] = {};
        LogFormatCsvMessage(&m_opt, &e, buf, SYSSHM_LOG_MAX_LINE - 1);
        return std::string(buf) + "\r\n";
    }

    rts::test::TempDir m_dir;
    std::string m_area;
    LogOptions m_opt;
    RTS_HANDLE m_h = RTS_INVALID_HANDLE;
    RTS_HANDLE m_viewer = RTS_INVALID_HANDLE;
};

// An array and not a pointer: the tests use sizeof(kStars) - 1 as its length without the closing
// zero.
const char kStars[] = ";****************************************************************\r\n";

TEST_F(ShmLog, AnAreaThatWasThereBecomesSpacesWithTheHeaderBlock)
{
    // 500 entries, the size the logger uses when MaxEntries is not set. Making the area first is
    // what makes the logger fill it and write a header.
    Viewer(500u * SYSSHM_LOG_ENTRY_SIZE);
    Open();
    // The values come from m_opt, with the filter 0x1002F written out to eight hex digits as
    // 0x0001002f.
    const std::string golden = std::string(kStars) +
                               ";<loggername>shmlogger</loggername>\r\n"
                               ";<logoptions>\r\n"
                               ";\t<enable>1</enable>\r\n"
                               ";\t<type>normal</type>\r\n"
                               ";\t<timestamp>rtc</timestamp>\r\n"
                               ";\t<deactivatable>1</deactivatable>\r\n"
                               ";\t<dump>always</dump>\r\n"
                               ";\t<filter>0x0001002f</filter>\r\n"
                               ";\t<maxentries>500</maxentries>\r\n"
                               ";\t<maxfiles>3</maxfiles>\r\n"
                               ";\t<maxfilesize>1000</maxfilesize>\r\n"
                               ";</logoptions>\r\n"
                               ";<entries>\r\n"
                               ";Timestamp, CmpId, ClassId, ErrorId, InfoId, InfoText\r\n"
                               ";ClassId: LOG_INFO\t\t=1\r\n"
                               ";ClassId: LOG_WARNING\t=2\r\n"
                               ";ClassId: LOG_ERROR\t\t=4\r\n"
                               ";ClassId: LOG_EXCEPTION\t=8\r\n"
                               ";ClassId: LOG_DEBUG\t\t=16\r\n"
                               ";ClassId: LOG_PRINTF\t=32\r\n"
                               ";ClassId: LOG_COM\t\t=64\r\n"
                               ";</entries>\r\n" +
                               kStars;
    const std::string area = Area();
    ASSERT_EQ(area.size(), 500u * SYSSHM_LOG_ENTRY_SIZE);
    EXPECT_EQ(area.substr(0, golden.size()), golden);
    // The rest is text too, and the first entry follows the header.
    EXPECT_EQ(area.find_first_not_of(' ', golden.size()), std::string::npos);
    // The line must start right behind the header, which shows that writing the header moved the
    // write position on.
    EXPECT_EQ(Add("first"), ERR_OK);
    EXPECT_EQ(Area().substr(golden.size(), Line("first").size()), Line("first"));
}

TEST_F(ShmLog, TypeFlag4000KeepsOnlyTheFrameOfTheHeader)
{
    // Must be set before Open, which writes the header. The name and the two file limits stay; the
    // other options and the whole entries block go.
    m_opt.uiType = 0x4000;
    Viewer(500u * SYSSHM_LOG_ENTRY_SIZE);
    Open();
    const std::string golden = std::string(kStars) +
                               ";<loggername>shmlogger</loggername>\r\n"
                               ";<logoptions>\r\n"
                               ";\t<maxfiles>3</maxfiles>\r\n"
                               ";\t<maxfilesize>1000</maxfilesize>\r\n"
                               ";</logoptions>\r\n" +
                               kStars;
    const std::string area = Area();
    EXPECT_EQ(area.substr(0, golden.size()), golden);
    EXPECT_EQ(area.find_first_not_of(' ', golden.size()), std::string::npos);
}

TEST_F(ShmLog, MaxEntriesSizesTheAreaWithinItsBounds)
{
    // With 280 bytes an entry: no setting gives 500 entries, 0 and -3 are raised to one entry, 2
    // gives 560 bytes, and 100001 is cut to 100000 entries, 28000000 bytes.
    const struct {
        const char* setting;
        RTS_UI64 size;
    } cases[] = {
        {"", 500u * 280},
        {"Logger.0.MaxEntries=0\r\n", 280},
        {"Logger.0.MaxEntries=-3\r\n", 280},
        {"Logger.0.MaxEntries=2\r\n", 560},
        {"Logger.0.MaxEntries=100001\r\n", 100000u * 280},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        Settings(c.setting);
        SysShmLogSetPosition(0);
        Open();
        EXPECT_EQ(SysSharedMemoryGetSize(m_h, nullptr), c.size);
        // Closing in each round lets the next Open make a fresh area; one still in use would keep
        // its old size.
        EXPECT_EQ(SysShmLogBackendClose(m_h), ERR_OK);
        // Keeps TearDown from closing the last handle a second time.
        m_h = RTS_INVALID_HANDLE;
    }
}

TEST_F(ShmLog, ANewlyMadeAreaStaysZeroBytesWithoutHeader)
{
    // No viewer made the area, so the logger creates it itself and leaves it as it is.
    Open();
    const std::string area = Area();
    ASSERT_EQ(area.size(), 500u * SYSSHM_LOG_ENTRY_SIZE);
    EXPECT_EQ(area.find_first_not_of('\0'), std::string::npos);
    // Entries start at the write position, 0 here.
    EXPECT_EQ(Add("first"), ERR_OK);
    // Compares one byte more than the line, to show that the area behind it is still untouched.
    EXPECT_EQ(Area().substr(0, Line("first").size() + 1), Line("first") + '\0');
}

TEST_F(ShmLog, ASecondLoggerOfTheProcessWritesItsHeaderAtTheWritePosition)
{
    Open();
    EXPECT_EQ(Add("first"), ERR_OK);
    RTS_HANDLE second = SysShmLogBackendOpen(nullptr, LOG_BACKEND_CLASS_SHM, &m_opt);
    // The area is already open in this process, so the second open gives the same handle and
    // treats it as one that was there before.
    ASSERT_EQ(second, m_h);
    const std::string area = Area();
    // The area became spaces, and the header follows the first logger's line.
    EXPECT_EQ(area.substr(0, Line("first").size()), std::string(Line("first").size(), ' '));
    // The write position was kept when the area was cleared, so the header starts at the length of
    // the first line and not at 0.
    EXPECT_EQ(area.substr(Line("first").size(), sizeof(kStars) - 1), kStars);
    // The handle was opened twice and needs two closes; TearDown does the other through m_h.
    EXPECT_EQ(SysShmLogBackendClose(second), ERR_OK);
}

TEST_F(ShmLog, ALineNearTheEndContinuesAtOffsetZero)
{
    Settings("Logger.0.MaxEntries=1\r\n");
    Open();
    const std::string line = Line("wraps around the end of the ring");
    // The line has to be longer than the 10 bytes left before the end, or nothing would wrap.
    ASSERT_GT(line.size(), 10u);
    // In a ring of 280 bytes this is offset 270: ten characters go to 270 to 279 and the rest
    // starts at 0, so the next line begins at the line's length minus 10.
    SysShmLogSetPosition(SYSSHM_LOG_ENTRY_SIZE - 10);
    EXPECT_EQ(Add("wraps around the end of the ring"), ERR_OK);
    std::string area = Area();
    EXPECT_EQ(area.substr(SYSSHM_LOG_ENTRY_SIZE - 10), line.substr(0, 10));
    EXPECT_EQ(area.substr(0, line.size() - 10), line.substr(10));
    // The next line follows the wrapped part.
    EXPECT_EQ(Add("next"), ERR_OK);
    EXPECT_EQ(Area().substr(line.size() - 10, Line("next").size()), Line("next"));
}

TEST_F(ShmLog, APositionAtOrPastTheEndStartsTheLineOnTheLastByte)
{
    // Left there by an earlier, larger area of this process.
    Settings("Logger.0.MaxEntries=1\r\n");
    Open();
    const std::string line = Line("after a smaller area");
    // Positions 280 and 1280 are both pulled back to 279, the last byte. One character goes there
    // and the rest to offset 0.
    for (RTS_SIZE past : {(RTS_SIZE)SYSSHM_LOG_ENTRY_SIZE, (RTS_SIZE)SYSSHM_LOG_ENTRY_SIZE + 1000}) {
        SCOPED_TRACE(past);
        SysShmLogSetPosition(past);
        EXPECT_EQ(Add("after a smaller area"), ERR_OK);
        const std::string area = Area();
        EXPECT_EQ(area.substr(SYSSHM_LOG_ENTRY_SIZE - 1), line.substr(0, 1));
        EXPECT_EQ(area.substr(0, line.size() - 1), line.substr(1));
        // The next line follows the wrapped rest.
        EXPECT_EQ(Add("next"), ERR_OK);
        EXPECT_EQ(Area().substr(line.size() - 1, Line("next").size()), Line("next"));
    }
}

TEST_F(ShmLog, AHeaderThatDoesNotFitStopsAtALineAndEntriesStillGoIn)
{
    // One entry leaves 280 bytes, too few for the full header. The viewer has to make the area
    // first, as a new one would get no header at all.
    Settings("Logger.0.MaxEntries=1\r\n");
    Viewer(SYSSHM_LOG_ENTRY_SIZE);
    Open();
    std::string area = Area();
    // Only whole lines: the header ends with a line end, followed by spaces.
    size_t end = area.find_last_of('\n');
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(area.substr(0, sizeof(kStars) - 1), kStars);
    EXPECT_EQ(area.find_first_not_of(' ', end + 1), std::string::npos);
    EXPECT_EQ(Add("entry"), ERR_OK);
    // Two copies end to end turn the ring into a straight text, so a line that starts at end + 1
    // can be read in one piece even when it runs past the end.
    const std::string twice = Area() + Area(); // the line may wrap
    EXPECT_EQ(twice.substr(end + 1, Line("entry").size()), Line("entry"));
}

TEST_F(ShmLog, ALongEntryIsCutTo255CharactersWithItsLineEnd)
{
    Open();
    const std::string before = Area();
    SysShmLogSetPosition(0);
    // The fields before the text push the line over the limit even where the text alone might fit.
    EXPECT_EQ(Add(std::string(255, 'x')), ERR_OK);
    const std::string area = Area();
    // The text is shortened and the line end kept, so CR LF takes the last two bytes of the
    // longest line.
    EXPECT_EQ(area.find("\r\n"), (size_t)SYSSHM_LOG_MAX_LINE - 2);
    EXPECT_EQ(area.substr(SYSSHM_LOG_MAX_LINE), before.substr(SYSSHM_LOG_MAX_LINE)); // nothing behind it
}

TEST_F(ShmLog, TheInstanceHandsOutTheFunctionsAndTheBackend)
{
    CmpEntryInfo info{};
    ASSERT_EQ(SysShm__Entry(&info), ERR_OK);
    RTS_RESULT r = 99;
    EXPECT_EQ(info.pfCreateInstance(0x104, &r), nullptr) << "only the component's own class";
    void* inst = info.pfCreateInstance(CLASSID_CSysShm, &r);
    ASSERT_NE(inst, nullptr);
    auto* base = static_cast<CmpInstanceBase*>(inst);
    EXPECT_EQ(base->pfQueryInterface(inst, 0, &r), base);
    struct Functions {
        void* pInstance;
        RTS_VOID_FCTPTR pf[9];
    };
    auto* fns = static_cast<Functions*>(base->pfQueryInterface(inst, ITFID_ISysShm, &r));
    ASSERT_NE(fns, nullptr);
    // The first and the last slot are enough here to show that the table starts and ends where
    // this layout expects it.
    EXPECT_EQ(fns->pf[0], (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryCreate));
    EXPECT_EQ(fns->pf[8], (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryWriteByte));
    EXPECT_EQ(base->pfQueryInterface(inst, 9999, &r), nullptr);
    auto* itf = static_cast<LogBackendItf*>(base->pfQueryInterface(inst, ITFID_ILogBackend, &r));
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(itf->pInstance, inst);
    // Kept in m_h so that Area reads this logger's memory and TearDown closes it.
    m_h = itf->pfLogBackendOpen(itf->pInstance, LOG_BACKEND_CLASS_SHM, &m_opt);
    ASSERT_NE(m_h, RTS_INVALID_HANDLE);
    LogEntry e = Entry("through the instance");
    EXPECT_EQ(itf->pfLogBackendAdd(m_h, &m_opt, &e, &r), m_h);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_NE(Area().find(Line("through the instance")), std::string::npos);
    // The logger's handle is still open here and is closed later without the instance, so it must
    // not depend on it.
    EXPECT_EQ(info.pfDeleteInstance(inst), ERR_OK);
}

TEST_F(ShmLog, BadHandlesAreRefusedWithoutWriting)
{
    LogEntry e = Entry("x");
    RTS_RESULT r = 99;
    // The add gives back the handle it got, here the invalid one, so the reason is found only in
    // r.
    EXPECT_EQ(SysShmLogBackendAdd(RTS_INVALID_HANDLE, &m_opt, &e, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    // Closing an invalid handle counts as nothing to do and is no error, unlike adding to one.
    EXPECT_EQ(SysShmLogBackendClose(RTS_INVALID_HANDLE), ERR_OK);
}

} // namespace
