/*
 * Drives the logger through its public functions and checks what comes out at the ring readers,
 * the CSV formatter, the fake backends and the log event. Entries logged before start-up go into
 * an early ring, which the default logger takes over when the system starts; after a stop, logging
 * goes to an early ring again. Settings that shape the loggers are written before StartSystem,
 * since start-up reads them. Backends registered before the CH_INIT2 hook are opened by it, later
 * ones at once, and the logger's type decides whether entries reach them per cycle, on request, in
 * the logging call or at close.
 */
#include "runtime/CmpLog/CmpLogItf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpSettings/IniText.h"
#include "support/LogCapture.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "tests/runtime/CmpLog/LogFixture.h"

// As declared beside the logger's export rows.
RTS_ON_THROW_VA(LogAdd, LogAddArg)

using namespace logtest;

namespace {

// Numbers the texts, so that a wrong order or a lost entry shows in the text itself.
std::string Nth(int i) { return "entry " + std::to_string(i); }

} // namespace

// ---- early ring --------------------------------------------------------------

TEST_F(LogFixture, EarlyEntriesAreReadableAndAdoptedByTheDefaultLogger)
{
    // Filtered classes and any handle: before start-up everything goes in.
    EXPECT_EQ(ERR_OK, LogAdd(nullptr, 0x42, LOG_DEBUG, 7, 8, "early %d", 1));
    EXPECT_EQ(ERR_OK, LogAdd((RTS_HANDLE)0x1234, 0x42, LOG_COM, 0, 0, "early %d", 2));
    EXPECT_TRUE(rts::test::LogContains("early 1", 0x42, LOG_DEBUG));
    LogEntry e{};
    RTS_RESULT r = ERR_FAILED;
    ASSERT_EQ(0, LogGetFirstEntry(nullptr, &e, &r));
    // No time is stored before start-up; the ids are kept as given. The time is filled in when the
    // default logger adopts the entry.
    EXPECT_EQ(0u, e.tTimestamp);
    EXPECT_EQ(7u, e.iErrorID);
    EXPECT_EQ(8u, e.iInfoID);

    RTS_UI64 before = 0;
    {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        // Cut down to the whole second, so it cannot lie after the adoption time. The upper bound
        // of 60000 ms below leaves room for a slow run and still catches a wrong unit, such as
        // microseconds.
        before = (RTS_UI64)ts.tv_sec * 1000;
    }
    StartSystem();
    auto texts = Texts(nullptr);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ("early 1", texts[0]);
    EXPECT_EQ("early 2", texts[1]);
    ASSERT_EQ(0, LogGetFirstEntry(nullptr, &e, &r));
    // The adopted entries carry the creation time (UTC milliseconds by the default type).
    EXPECT_GE(e.tTimestamp, before);
    EXPECT_LT(e.tTimestamp, before + 60000);
}

TEST_F(LogFixture, EarlyRingOverwritesOldestAndKeepsOrderThroughAdoption)
{
    // Three entries more than the ring holds: with 500 slots, entries 501 to 503 overwrite 1 to 3,
    // which leaves entry 4 as the oldest.
    for (int i = 1; i <= LOG_EARLY_ENTRIES + 3; ++i)
        LogAdd(nullptr, 1, LOG_INFO, 0, 0, "%s", Nth(i).c_str());
    auto early = rts::test::LogEntries();
    ASSERT_EQ((size_t)LOG_EARLY_ENTRIES, early.size());
    EXPECT_STREQ("entry 4", early.front().szInfo);
    EXPECT_STREQ("entry 503", early.back().szInfo);

    StartSystem();
    auto texts = Texts(nullptr);
    // At least, not exactly: start-up may log entries of its own behind the adopted ones.
    ASSERT_GE(texts.size(), (size_t)LOG_EARLY_ENTRIES);
    // After the wrap the oldest adopted entry is still entry 4, not the newest.
    EXPECT_EQ("entry 4", texts[0]);
    EXPECT_EQ("entry 503", texts[LOG_EARLY_ENTRIES - 1]);
}

TEST_F(LogFixture, ExitSystemGoesBackToAnEmptyEarlyRingAndRestarts)
{
    StartSystem();
    LogAdd(nullptr, 1, LOG_INFO, 0, 0, "while running");
    Stop();
    EXPECT_FALSE(rts::test::LogContains("while running"));
    RTS_RESULT r = ERR_OK;
    // The loggers went with the stop, so even the default one cannot be opened until the next
    // start.
    EXPECT_EQ(RTS_INVALID_HANDLE, LogOpen("PlcLog", &r));
    LogAdd(nullptr, 1, LOG_INFO, 0, 0, "between runs");
    StartSystem();
    // The second start adopts the early ring just as the first one does.
    EXPECT_TRUE(rts::test::LogContains("between runs"));
    EXPECT_NE(RTS_INVALID_HANDLE, LogOpen("PlcLog", &r));
}

TEST_F(LogFixture, FunctionsOtherThanAddingAnswerNotStartedBeforeStartUp)
{
    LogOptions o{};
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(RTS_INVALID_HANDLE, LogCreate(&o, &r));
    EXPECT_EQ(ERR_NOT_INITIALIZED, r);
    EXPECT_EQ(RTS_INVALID_HANDLE, LogGetFirstLogger(&r));
    EXPECT_EQ(ERR_NOT_INITIALIZED, r);
    // A null handle stands for the default logger, which does not exist yet. This function reports
    // that as a bad handle, where the two calls above answer ERR_NOT_INITIALIZED.
    EXPECT_EQ(ERR_PARAMETER, LogSetFilter(nullptr, 1));
}

// ---- rings ---------------------------------------------------------------------

TEST_F(LogFixture, SmallRingKeepsTheNewestEntries)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("small", 3);
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(ERR_OK, LogAdd(h, 1, LOG_INFO, 0, 0, "%s", Nth(i).c_str()));
    LogEntry e{};
    RTS_RESULT r = ERR_FAILED;
    // The return value is a slot, not an age. Entries 1 to 5 go to slots 0, 1, 2, 0, 1, so the
    // next write goes to slot 2, and that slot holds the oldest one, entry 3.
    EXPECT_EQ(2, LogGetFirstEntry(h, &e, &r));
    EXPECT_STREQ("entry 3", e.szInfo);
    EXPECT_EQ((std::vector<std::string>{"entry 3", "entry 4", "entry 5"}), Texts(h));
    // The index counts from the oldest entry, the result is a slot again: index 2 from slot 2 is
    // (2 + 2) % 3 = 1, where entry 5 lies.
    EXPECT_EQ(1, LogGetEntryByIndex(h, 2, &e, &r));
    EXPECT_STREQ("entry 5", e.szInfo);
    EXPECT_EQ(-1, LogGetEntryByIndex(h, 3, &e, &r));
    // LogGetEntry takes a slot, so 0 to 2 are valid in this ring and 3 is refused.
    EXPECT_EQ(ERR_PARAMETER, LogGetEntry(h, 3, &e));
    EXPECT_EQ(-1, LogGetNextEntry(h, 1, &e, &r)); // slot 2 is the write index
    EXPECT_EQ(ERR_NO_MORE_ENTRIES, r);
}

TEST_F(LogFixture, EmptyRingAndBadArguments)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("empty", 4);
    LogEntry e{};
    RTS_RESULT r = ERR_OK;
    // An empty ring and a bad argument both return -1; the result code alone tells them apart.
    EXPECT_EQ(-1, LogGetFirstEntry(h, &e, &r));
    EXPECT_EQ(ERR_NO_MORE_ENTRIES, r);
    EXPECT_EQ(-1, LogGetFirstEntry(RTS_INVALID_HANDLE, &e, &r));
    EXPECT_EQ(ERR_PARAMETER, r);
    EXPECT_EQ(-1, LogGetFirstEntry(h, nullptr, &r));
    EXPECT_EQ(ERR_PARAMETER, r);
    // Slot 4 is one past the last slot of a four-slot ring, so this is a bad argument and not the
    // end of the entries.
    EXPECT_EQ(-1, LogGetNextEntry(h, 4, &e, &r));
    EXPECT_EQ(ERR_PARAMETER, r);
}

TEST_F(LogFixture, MaxEntriesOfZeroGivesOneSlot)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("one", 0);
    LogAdd(h, 1, LOG_INFO, 0, 0, "a");
    LogAdd(h, 1, LOG_INFO, 0, 0, "b");
    // A ring has at least one slot, so the second entry lands on the first.
    EXPECT_EQ((std::vector<std::string>{"b"}), Texts(h));
}

TEST_F(LogFixture, LongMessagesAreCutTo255Characters)
{
    StartSystem();
    std::string big(400, 'x');
    LogAdd(nullptr, 1, LOG_INFO, 0, 0, "%s", big.c_str());
    auto texts = Texts(nullptr);
    // Looks at the newest text, because start-up may have put entries in front of it.
    EXPECT_EQ(std::string(255, 'x'), texts.back());
}

TEST_F(LogFixture, RelativeTimestampClassPrefixesTheDifference)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("rel", 4, LT_TIMESTAMP_MS);
    LogAdd(h, 1, LOG_TIMESTAMP_RELATIVE, 0, 0, "first");
    LogAdd(h, 1, LOG_TIMESTAMP_RELATIVE, 0, 0, "second");
    auto texts = Texts(h);
    ASSERT_EQ(2u, texts.size());
    // The first relative entry has no earlier one to measure from, so its difference is 0. The
    // second depends on the run, hence the pattern.
    EXPECT_EQ("<TimeRel>0</TimeRel> first", texts[0]);
    EXPECT_TRUE(std::regex_match(texts[1], std::regex("<TimeRel>[0-9]+</TimeRel> second"))) << texts[1];
}

TEST_F(LogFixture, EntryTextEndsCleanWhenASlotIsReusedAndAfterAPrefix)
{
    StartSystem();
    // With a single slot the short text must land on the bytes of the long one.
    RTS_HANDLE h = MakeLogger("reuse", 1, LT_TIMESTAMP_MS);
    const std::string big(400, 'y');
    LogAdd(h, 1, LOG_INFO, 0, 0, "%s", big.c_str());
    LogAdd(h, 1, LOG_INFO, 0, 0, "short");
    // Left uninitialised on purpose: the zero bytes checked below have to come from the logger and
    // not from this declaration.
    LogEntry e;
    RTS_RESULT r = ERR_FAILED;
    ASSERT_GE(LogGetFirstEntry(h, &e, &r), 0);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_STREQ(e.szInfo, "short");
    // Nothing of the long entry before it shows behind the text.
    for (size_t i = 5; i < sizeof(e.szInfo); ++i)
        ASSERT_EQ(e.szInfo[i], '\0') << "byte " << i;

    // The prefix goes in front and the whole is still cut to 255 characters.
    LogAdd(h, 1, LOG_TIMESTAMP_RELATIVE, 0, 0, "%s", big.c_str());
    ASSERT_GE(LogGetFirstEntry(h, &e, &r), 0);
    const std::string text(e.szInfo);
    // The prefix counts towards the limit: "<TimeRel>0</TimeRel> " takes 21 characters, which
    // leaves 234 of the 400 y.
    EXPECT_EQ(text.size(), 255u);
    EXPECT_TRUE(std::regex_match(text, std::regex("<TimeRel>-?[0-9]+</TimeRel> y+"))) << text;
}

// ---- loggers -----------------------------------------------------------------------

TEST_F(LogFixture, CreateOpenAndEnumerate)
{
    StartSystem();
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE def = LogOpen("PlcLog", &r);
    ASSERT_NE(RTS_INVALID_HANDLE, def);
    // An empty name opens the default logger, while a null name is refused further down.
    EXPECT_EQ(def, LogOpen("", &r));
    RTS_HANDLE a = MakeLogger("A", 10);
    // The same name gives the same logger; its options stay.
    LogOptions other{};
    std::snprintf(other.szName, sizeof(other.szName), "A");
    other.iMaxEntries = 99;
    EXPECT_EQ(a, LogCreate(&other, &r));
    LogOptions* po = nullptr;
    ASSERT_EQ(ERR_OK, LogGetOptions(a, &po));
    EXPECT_EQ(10, po->iMaxEntries);
    EXPECT_EQ(a, LogOpen("A", &r));
    EXPECT_EQ(RTS_INVALID_HANDLE, LogOpen("a", &r)); // names are case-sensitive
    // An unknown name answers ERR_FAILED; ERR_PARAMETER is kept for a missing name.
    EXPECT_EQ(ERR_FAILED, r);
    EXPECT_EQ(RTS_INVALID_HANDLE, LogOpen(nullptr, &r));
    EXPECT_EQ(ERR_PARAMETER, r);

    // The walk goes in creation order with the default logger first, and its end is reported as
    // ERR_NOT_FOUND.
    EXPECT_EQ(def, LogGetFirstLogger(&r));
    EXPECT_EQ(a, LogGetNextLogger(def, &r));
    EXPECT_EQ(RTS_INVALID_HANDLE, LogGetNextLogger(a, &r));
    EXPECT_EQ(ERR_NOT_FOUND, r);

    // Room for three characters and the NUL: "A" fits, while "PlcLog" is cut to "Plc". The cut
    // name is still terminated, although the call reports the small buffer.
    char name[4];
    EXPECT_EQ(ERR_OK, LogGetName(a, name, sizeof(name)));
    EXPECT_STREQ("A", name);
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, LogGetName(def, name, sizeof(name)));
    EXPECT_STREQ("Plc", name);
}

TEST_F(LogFixture, DeletedHandleIsRefused)
{
    StartSystem();
    RTS_HANDLE a = MakeLogger("gone", 10);
    EXPECT_EQ(ERR_OK, LogDelete(a));
    EXPECT_EQ(ERR_PARAMETER, LogAdd(a, 1, LOG_INFO, 0, 0, "x"));
    // A second delete is refused like the other uses of the stale handle, so a caller may try it
    // without harm to other loggers.
    EXPECT_EQ(ERR_PARAMETER, LogDelete(a));
    EXPECT_EQ(ERR_PARAMETER, LogSetFilter(a, 1));
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(RTS_INVALID_HANDLE, LogOpen("gone", &r));
    // Further loggers are made as before.
    RTS_HANDLE b = MakeLogger("next", 10);
    EXPECT_EQ(ERR_OK, LogAdd(b, 1, LOG_INFO, 0, 0, "y"));
    EXPECT_EQ((std::vector<std::string>{"y"}), Texts(b));
}

// Create and delete in a loop reuses the deleted records: the pool does not
// grow, and a reused record starts empty, with its own options.
TEST_F(LogFixture, DeletedLoggersAreReused)
{
    StartSystem();
    std::set<RTS_HANDLE> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "loop" + std::to_string(i);
        // Sizes run through 4, 5 and 6, so options left over from the previous user of the record
        // would show up below.
        RTS_HANDLE h = MakeLogger(name.c_str(), 4 + i % 3);
        ASSERT_NE(RTS_INVALID_HANDLE, h);
        seen.insert(h);
        EXPECT_EQ((std::vector<std::string>{}), Texts(h)) << i;
        LogOptions* po = nullptr;
        ASSERT_EQ(ERR_OK, LogGetOptions(h, &po));
        EXPECT_EQ(name, po->szName);
        EXPECT_EQ(4 + i % 3, po->iMaxEntries);
        EXPECT_EQ(ERR_OK, LogAdd(h, 1, LOG_INFO, 0, 0, "entry %d", i));
        EXPECT_EQ((std::vector<std::string>{"entry " + std::to_string(i)}), Texts(h));
        ASSERT_EQ(ERR_OK, LogDelete(h));
    }
    // One distinct value over 200 rounds: a reused record gives the same handle again, so two
    // equal handles from different times can mean different loggers.
    EXPECT_EQ(1u, seen.size());
}

TEST_F(LogFixture, EnableDisableAndFilter)
{
    StartSystem();
    EXPECT_EQ(ERR_FAILED, LogDisable(nullptr)); // the default type is not disableable
    EXPECT_EQ(ERR_FAILED, LogEnable(nullptr));
    EXPECT_EQ(ERR_PARAMETER, LogEnable(RTS_INVALID_HANDLE));
    RTS_HANDLE h = MakeLogger("f", 10);
    ASSERT_EQ(ERR_OK, LogDisable(h));
    // A disabled logger answers ERR_FAILED even for an error entry, whereas a class stopped by the
    // filter answers ERR_PARAMETER. Callers can tell the two cases apart.
    EXPECT_EQ(ERR_FAILED, LogAdd(h, 1, LOG_ERROR, 0, 0, "off"));
    ASSERT_EQ(ERR_OK, LogEnable(h));
    ASSERT_EQ(ERR_OK, LogSetFilter(h, LOG_ERROR));
    EXPECT_EQ((RTS_UI32)LOG_ERROR, LogGetFilter(h));
    EXPECT_EQ(ERR_PARAMETER, LogAdd(h, 1, LOG_INFO, 0, 0, "filtered"));
    EXPECT_EQ(ERR_OK, LogAdd(h, 1, LOG_ERROR, 0, 0, "kept"));
    EXPECT_EQ((std::vector<std::string>{"kept"}), Texts(h));
    // A refused handle reads as 0, which is also what a logger with an empty filter gives. The
    // stress test waits for this 0 to see that a delete has made its handle stale.
    EXPECT_EQ(0u, LogGetFilter(RTS_INVALID_HANDLE));
}

TEST_F(LogFixture, UserNotifyIsHandedOutOnceAsACopy)
{
    StartSystem();
    LogSetFilter(nullptr, LOG_ERROR);
    // The filter lets only errors through, so the entry is refused. The notification is kept all
    // the same, as the read below shows.
    EXPECT_EQ(ERR_PARAMETER, LogAdd(nullptr, 5, LOG_INFO | LOG_USER_NOTIFY, 1, 2, "notify %s", "me"));
    // The caller's variable is one pointer with guards around it: nothing but
    // the pointer may be written.
    struct {
        RTS_UI64 before = 0xA5A5A5A5A5A5A5A5ull;
        LogEntry* p = nullptr;
        RTS_UI64 after = 0x5A5A5A5A5A5A5A5Aull;
    } out;
    ASSERT_EQ(ERR_OK, LogGetUserNotify(&out.p));
    EXPECT_EQ(0xA5A5A5A5A5A5A5A5ull, out.before);
    EXPECT_EQ(0x5A5A5A5A5A5A5A5Aull, out.after);
    ASSERT_NE(nullptr, out.p);
    EXPECT_STREQ("notify me", out.p->szInfo);
    EXPECT_EQ(5u, out.p->CmpId);
    LogEntry* e = out.p;
    // Reading consumes the notification. The second call finds none and sets the caller's pointer
    // to null, so an old entry cannot be taken for a new one.
    EXPECT_EQ(ERR_NOT_FOUND, LogGetUserNotify(&e));
    EXPECT_EQ(nullptr, e);
    EXPECT_EQ(ERR_PARAMETER, LogGetUserNotify(nullptr));

    // An accepted one stays readable even after its ring slot is overwritten,
    // and another thread's call leaves this thread's copy alone.
    RTS_HANDLE h = MakeLogger("n", 1);
    LogAdd(h, 6, LOG_ERROR | LOG_USER_NOTIFY, 0, 0, "accepted");
    LogAdd(h, 6, LOG_ERROR, 0, 0, "overwrites the slot");
    ASSERT_EQ(ERR_OK, LogGetUserNotify(&e));
    ASSERT_NE(nullptr, e);
    // Logged after this thread fetched its copy, so that the next read, on the other thread, has a
    // new notification to take.
    LogAdd(h, 6, LOG_ERROR | LOG_USER_NOTIFY, 0, 0, "for the other thread");
    std::thread([] {
        LogEntry* other = nullptr;
        EXPECT_EQ(ERR_OK, LogGetUserNotify(&other));
        ASSERT_NE(nullptr, other);
        EXPECT_STREQ("for the other thread", other->szInfo);
    }).join();
    // Checked after the join: had the threads shared one copy, the text read by the other thread
    // would stand here now.
    EXPECT_STREQ("accepted", e->szInfo);
}

TEST_F(LogFixture, AddThroughFilterRecord)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("rec", 20);
    // A call mask of 0 skips the mask test; otherwise it must share a bit with the record's mask:
    // 0x0F & 0x10 is 0 and rejects, 0x0F & 0x01 is 1 and passes. The last two rows pass with both
    // filter and mask at 0.
    struct Row {
        RTS_UI32 filter, mask, cls, callMask;
        bool added;
    } rows[] = {
        {LOG_INFO, 0x7FFFFFFF, LOG_INFO, 0, true},      // class passes, no mask
        {LOG_INFO, 0x7FFFFFFF, LOG_DEBUG, 0, false},    // class rejected
        {LOG_INFO, 0x0F, LOG_INFO, 0x10, false},        // mask rejects
        {LOG_INFO, 0x0F, LOG_INFO, 0x01, true},         // mask shares a bit
        {0, 0, LOG_WARNING, 0x10, true},                // warnings, errors and exceptions always pass
        {0, 0, LOG_EXCEPTION, 0, true},
    };
    int n = 0;
    for (const Row& row : rows) {
        LogFilter f{h, 9, row.filter, row.mask};
        // The answer is ERR_OK for a rejected row too, so only the ring can tell whether the entry
        // was added. Its 20 slots hold all the rows without overwriting one.
        EXPECT_EQ(ERR_OK, LogAdd3(f, row.cls, row.callMask, 0, 0, "row %d", n));
        bool found = false;
        for (const auto& t : Texts(h))
            found = found || t == "row " + std::to_string(n);
        EXPECT_EQ(row.added, found) << "row " << n;
        ++n;
    }
}

TEST_F(LogFixture, PerComponentFilterFromSettings)
{
    // Written before start-up under the component's name; the lookup below goes by its id, 0x111.
    SetInt("SysSocket.Filter", 0x1);
    SetInt("SysSocket.Mask", 0x30);
    StartSystem();
    LogSetFilter(nullptr, 0xFFFFFFFF); // let the debug hint in
    LogFilter f{};
    RTS_RESULT r = ERR_FAILED;
    LogGetFilter2(&f, nullptr, 0x111, &r);
    EXPECT_EQ(ERR_OK, r);
    EXPECT_EQ(1u, f.uiFilter);
    EXPECT_EQ(0x30u, f.uiMask);
    // A component whose filter is narrowed by a setting leaves a hint in the log, so that someone
    // who misses entries learns which key to change.
    EXPECT_TRUE(rts::test::LogContains(
        "Component <SysSocket> could log more info with additional setting SysSocket.Filter=0xFFFFFFFF!"));
    // An unnamed component keeps the logger's filter.
    LogGetFilter2(&f, nullptr, 0x222, &r);
    EXPECT_EQ(LOG_STD_FILTER, f.uiFilter);
    EXPECT_EQ(0x7FFFFFFFu, f.uiMask);
    // The component is known, but a bad logger handle is still refused.
    LogGetFilter2(&f, RTS_INVALID_HANDLE, 0x111, &r);
    EXPECT_EQ(ERR_PARAMETER, r);
}

// ---- settings ------------------------------------------------------------------------

TEST_F(LogFixture, SettingsRenameTheDefaultLoggerAndMakeFurtherLoggers)
{
    // Logger.0 configures the default logger instead of making a new one; further numbers make
    // further loggers.
    SetStr("Logger.0.Name", "Main");
    SetInt("Logger.0.MaxEntries", 7);
    SetStr("Logger.1.Name", "Second");
    SetInt("Logger.1.Filter", LOG_ERROR | LOG_INFO);
    StartSystem();
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE def = LogOpen("PlcLog", &r);
    // The renamed default logger answers to both names, so code that opens "PlcLog" keeps working
    // whatever the settings say.
    EXPECT_EQ(def, LogOpen("Main", &r));
    LogOptions* po = nullptr;
    ASSERT_EQ(ERR_OK, LogGetOptions(def, &po));
    EXPECT_EQ(7, po->iMaxEntries);
    RTS_HANDLE second = LogOpen("Second", &r);
    ASSERT_NE(RTS_INVALID_HANDLE, second);
    EXPECT_EQ((RTS_UI32)(LOG_ERROR | LOG_INFO), LogGetFilter(second));
    // The options log went into each changed logger.
    auto texts = Texts(second);
    ASSERT_FALSE(texts.empty());
    // The options are logged as a block with an opening and a closing line. The second logger is
    // new, so the block is all it holds.
    EXPECT_EQ("<logoptions>", texts.front());
    EXPECT_EQ("</logoptions>", texts.back());
    bool filterLine = false;
    // LOG_INFO is 1 and LOG_ERROR is 4, so the filter set above is 5, written as eight hex digits.
    for (const auto& t : texts)
        filterLine = filterLine || t == "<Filter>0x00000005</Filter>";
    EXPECT_TRUE(filterLine);
    // 7 slots: the default logger holds its newest 7 entries.
    EXPECT_EQ(7u, Texts(def).size());
}

// A name longer than 31 characters is used cut, and the loggers after it still come.
TEST_F(LogFixture, LongLoggerNameFromSettingsIsCutNotTheEndOfTheList)
{
    const std::string longName(40, 'L');
    SetStr("Logger.0.Name", "PlcLog");
    SetStr("Logger.1.Name", longName.c_str());
    SetStr("Logger.2.Name", "Third");
    StartSystem();
    RTS_RESULT r = ERR_FAILED;
    // Opens by the first LOG_MAX_NAME_LEN - 1 characters, as the last byte of the name field is
    // for the NUL.
    RTS_HANDLE cut = LogOpen(longName.substr(0, LOG_MAX_NAME_LEN - 1).c_str(), &r);
    EXPECT_EQ(ERR_OK, r);
    ASSERT_NE(RTS_INVALID_HANDLE, cut);
    char name[LOG_MAX_NAME_LEN] = {};
    ASSERT_EQ(ERR_OK, LogGetName(cut, name, sizeof(name)));
    EXPECT_EQ(longName.substr(0, LOG_MAX_NAME_LEN - 1), name);
    // The logger after the overlong name proves that reading the list went on.
    EXPECT_NE(RTS_INVALID_HANDLE, LogOpen("Third", &r));
}

// Each pair is the configured number of entries and the ring size expected from it.
class MaxEntriesClamp : public LogFixture, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(MaxEntriesClamp, RingSizeIsClamped)
{
    SetStr("Logger.0.Name", "PlcLog");
    SetInt("Logger.0.MaxEntries", GetParam().first);
    StartSystem();
    LogOptions* po = nullptr;
    ASSERT_EQ(ERR_OK, LogGetOptions(nullptr, &po));
    EXPECT_EQ(GetParam().second, po->iMaxEntries);
    for (int i = 0; i < 3; ++i)
        LogAdd(nullptr, 1, LOG_INFO, 0, 0, "%s", Nth(i).c_str());
    auto texts = Texts(nullptr);
    EXPECT_LE(texts.size(), (size_t)GetParam().second);
    // The newest entry must survive at each size, including the ring of one slot, where it is the
    // only one left.
    EXPECT_EQ("entry 2", texts.back());
    if (GetParam().second == 1) {
        EXPECT_EQ(1u, texts.size());
    }
}

// Values below 1 become 1 and those above 100000 become 100000. 600 stays as it is and is larger
// than the early ring, so the adopted ring has to grow for it.
INSTANTIATE_TEST_SUITE_P(Settings, MaxEntriesClamp,
                         ::testing::Values(std::pair{0, 1}, std::pair{-5, 1}, std::pair{200000, 100000},
                                           std::pair{600, 600}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& i) {
                             // Named by position, because a test name may not contain the minus
                             // sign of -5.
                             return "max" + std::to_string(i.index);
                         });

TEST_F(LogFixture, GrowingTheDefaultRingAfterAWrapKeepsTheOrder)
{
    // Wraps the early ring before it is adopted: in 500 slots, entries 501 to 510 take slots 0 to
    // 9, and the oldest, entry 11, lies in slot 10. A copy slot by slot into the larger ring would
    // put entry 501 first.
    for (int i = 1; i <= LOG_EARLY_ENTRIES + 10; ++i)
        LogAdd(nullptr, 1, LOG_INFO, 0, 0, "%s", Nth(i).c_str());
    SetStr("Logger.0.Name", "PlcLog");
    SetInt("Logger.0.MaxEntries", 1000);
    StartSystem();
    auto texts = Texts(nullptr);
    ASSERT_GT(texts.size(), (size_t)LOG_EARLY_ENTRIES);
    for (int i = 0; i < LOG_EARLY_ENTRIES; ++i)
        ASSERT_EQ(Nth(11 + i), texts[(size_t)i]) << i;
    // The options log follows the last adopted entry directly, so growing left no gap and lost
    // nothing at the join.
    EXPECT_EQ("<logoptions>", texts[LOG_EARLY_ENTRIES]);
}

// ---- CSV lines -------------------------------------------------------------------------

struct CsvCase {
    // Decides the unit of the timestamp and how it is printed, and whether the short form leaves
    // out the component, class and id fields.
    RTS_UI32 type;
    // In the unit of the type. Calendar types print the milliseconds only when they are not 0: 045
    // gives ".045Z", 000 just "Z". Millisecond counts are padded to 8 digits (1234 gives 00001234)
    // and microsecond counts to 14.
    RTS_UI64 ts;
    RTS_UI32 cls;
    // Line ends at the end of the text are dropped, and each CR or LF inside it becomes a space,
    // so one entry stays one line.
    const char* text;
    const char* line;
};

// Does without LogFixture: the formatter takes all it needs from the options and the entry, with
// no started system.
class CsvLine : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvLine, Golden)
{
    const CsvCase& c = GetParam();
    LogOptions o{};
    o.uiType = c.type;
    LogEntry e{};
    e.tTimestamp = c.ts;
    e.CmpId = 0x13;
    // The text prefix goes by the whole class value: LOG_ERROR alone gives "**** ERROR: ", while
    // LOG_ERROR with LOG_USER_NOTIFY prints as 65540 (65536 + 4) and gets none.
    e.iClassID = c.cls;
    e.iErrorID = 5;
    e.iInfoID = 0;
    std::snprintf(e.szInfo, sizeof(e.szInfo), "%s", c.text);
    char line[300];
    ASSERT_EQ(ERR_OK, LogFormatCsvMessage(&o, &e, line, sizeof(line)));
    EXPECT_STREQ(c.line, line);
}

// 1714979289045 ms is 2024-05-06 07:08:09.045 UTC.
INSTANTIATE_TEST_SUITE_P(
    Formats, CsvLine,
    ::testing::Values(
        CsvCase{LOG_STD_TYPE, 1714979289045ull, LOG_ERROR, "abc",
                "2024-05-06T07:08:09.045Z, 0x00000013, 4, 5, 0, **** ERROR: abc"},
        CsvCase{LOG_STD_TYPE | LT_SHORT_CSV, 1714979289045ull, LOG_ERROR, "abc",
                "2024-05-06T07:08:09.045Z, **** ERROR: abc"},
        CsvCase{LOG_STD_TYPE, 1714979289000ull, LOG_ERROR | LOG_USER_NOTIFY, "abc",
                "2024-05-06T07:08:09Z, 0x00000013, 65540, 5, 0, abc"},
        CsvCase{LOG_STD_TYPE, 1714979289000ull, LOG_WARNING, "w", "2024-05-06T07:08:09Z, 0x00000013, 2, 5, 0, !!!! Warning: w"},
        CsvCase{LOG_STD_TYPE, 1714979289000ull, LOG_EXCEPTION, "x",
                "2024-05-06T07:08:09Z, 0x00000013, 8, 5, 0, #### Exception: x"},
        CsvCase{LT_TIMESTAMP_RTC, 1714979289ull, LOG_INFO, "s", "2024-05-06T07:08:09Z, 0x00000013, 1, 5, 0, s"},
        CsvCase{LT_TIMESTAMP_MS, 1234ull, LOG_INFO, "ms", "00001234, 0x00000013, 1, 5, 0, ms"},
        CsvCase{LT_TIMESTAMP_US, 98765ull, LOG_INFO, "us", "00000000098765, 0x00000013, 1, 5, 0, us"},
        // Trailing line ends go; embedded ones cannot start a forged line.
        CsvCase{LT_TIMESTAMP_MS, 1ull, LOG_INFO, "end\r\n", "00000001, 0x00000013, 1, 5, 0, end"},
        CsvCase{LT_TIMESTAMP_MS, 1ull, LOG_INFO, "dev\r\n00000002, 0x00000013, 4, 0, 0, **** ERROR: forged",
                "00000001, 0x00000013, 1, 5, 0, dev  00000002, 0x00000013, 4, 0, 0, **** ERROR: forged"}),
    [](const ::testing::TestParamInfo<CsvCase>& i) { return "case" + std::to_string(i.index); });

// Stripping line ends belongs to the CSV formatter. The ring keeps the text as it was logged, so
// readers of the entry still see them.
TEST_F(LogFixture, MessageKeepsItsLineEndInTheRing)
{
    StartSystem();
    LogAdd(nullptr, 0x13, LOG_ERROR, 5, 0, "abc\r\n");
    LogEntry e{};
    RTS_RESULT r = ERR_OK;
    RTS_I32 i = LogGetFirstEntry(nullptr, &e, &r);
    // Walks to the newest entry: i keeps the last valid slot, since the step past the end returns
    // -1 and ends the loop before it is stored.
    for (RTS_I32 next = i; next >= 0; next = LogGetNextEntry(nullptr, next, &e, &r))
        i = next;
    // Read again by slot, so the check does not depend on what the failed last step left in e.
    LogGetEntry(nullptr, i, &e);
    EXPECT_STREQ("abc\r\n", e.szInfo);
    LogOptions* po = nullptr;
    LogGetOptions(nullptr, &po);
    char line[300];
    LogFormatCsvMessage(po, &e, line, sizeof(line));
    // The time is the real one, so only its form is checked; the pattern takes it with or without
    // milliseconds.
    EXPECT_TRUE(std::regex_match(line, std::regex(
                                           "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z, 0x00000013, 4, 5, 0, \\*\\*\\*\\* ERROR: abc")))
        << line;
}

TEST_F(LogFixture, ConvertTimestampByType)
{
    StartSystem();
    SysTimeRtcDate d{};
    RTS_RESULT r = ERR_FAILED;
    // Returns the logger's timestamp type, here that of the default logger, whose times are UTC
    // milliseconds.
    EXPECT_EQ((RTS_UI32)LT_TIMESTAMP_RTC_HIGH_RES, LogConvertTimestamp(nullptr, 1714979289045ull, &d, &r));
    EXPECT_EQ(ERR_OK, r);
    EXPECT_EQ(2024, d.wYear);
    EXPECT_EQ(45, d.wMilliseconds);
    EXPECT_EQ(1, d.wDayOfWeek); // a Monday
    RTS_HANDLE h = MakeLogger("us", 2, LT_TIMESTAMP_US);
    EXPECT_EQ((RTS_UI32)LT_TIMESTAMP_US, LogConvertTimestamp(h, 5, &d, &r));
    // Microseconds of this type are no calendar time, so there is no date to give. The type is
    // still returned, and the year left from the call above is set back to 0, so a caller that
    // ignores the code gets no stale date.
    EXPECT_EQ(ERR_NOT_SUPPORTED, r);
    EXPECT_EQ(0, d.wYear);
    // 0 is no timestamp type; it marks the refused handle.
    EXPECT_EQ(0u, LogConvertTimestamp(RTS_INVALID_HANDLE, 5, &d, &r));
    EXPECT_EQ(ERR_PARAMETER, r);
}

// ---- backends and dumps --------------------------------------------------------------

TEST_F(LogFixture, CyclicDumpHandsFourEntriesPerCycle)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("cyc", 50, LT_NORMAL | LT_DUMP_CYCLIC);
    // Registered before CH_INIT2, so this only notes the class; the hook then creates and opens
    // the instance, once.
    ASSERT_EQ(ERR_OK, LogRegisterBackend(h, kFakeClass));
    Hook(CH_INIT2);
    ASSERT_EQ(1u, Backends().size());
    FakeBackend* b = Backends()[0];
    EXPECT_EQ(1, b->opens);
    // Six entries at four a cycle take two cycles, 4 and then 2.
    for (int i = 1; i <= 6; ++i)
        LogAdd(h, 1, LOG_INFO, 0, 0, "%s", Nth(i).c_str());
    Hook(CH_COMM_CYCLE);
    EXPECT_EQ((std::vector<std::string>{"entry 1", "entry 2", "entry 3", "entry 4"}), b->lines);
    Hook(CH_COMM_CYCLE);
    EXPECT_EQ(6u, b->lines.size());
    EXPECT_EQ("entry 6", b->lines.back());
    // A third cycle finds nothing left: an entry that the backend accepted is not handed out
    // again.
    Hook(CH_COMM_CYCLE);
    EXPECT_EQ(6u, b->lines.size());
}

TEST_F(LogFixture, RefusedEntryIsOfferedAgain)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("retry", 10, LT_NORMAL | LT_DUMP_ON_REQUEST);
    Hook(CH_INIT2);
    ASSERT_EQ(ERR_OK, LogRegisterBackend(h, kFakeClass)); // opened at once now
    FakeBackend* b = Backends().at(0);
    LogAdd(h, 1, LOG_INFO, 0, 0, "a");
    LogAdd(h, 1, LOG_INFO, 0, 0, "b");
    // Makes the backend refuse one entry.
    b->refuse = 1;
    EXPECT_EQ(ERR_OK, LogDumpEntries(h));
    // The dump stops at the refused "a" and does not go on to "b", otherwise the later dump would
    // deliver the two out of order. The refusal is not an error of the dump call, which still
    // answers ERR_OK.
    EXPECT_TRUE(b->lines.empty());
    EXPECT_EQ(ERR_OK, LogDumpEntries(h));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), b->lines);
    EXPECT_EQ(ERR_PARAMETER, LogDumpEntries(RTS_INVALID_HANDLE));
}

TEST_F(LogFixture, DumpAlwaysWritesInTheLoggingCall)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("always", 10, LT_NORMAL | LT_DUMP_ALWAYS);
    LogRegisterBackend(h, kFakeClass);
    Hook(CH_INIT2);
    LogAdd(h, 0x13, LOG_ERROR, 5, 0, "now");
    FakeBackend* b = Backends().at(0);
    // Neither a dump request nor a cycle comes in between: with LT_DUMP_ALWAYS the entry is at the
    // backend when LogAdd returns.
    ASSERT_EQ(1u, b->csv.size());
    EXPECT_TRUE(std::regex_match(b->csv[0], std::regex("[0-9]{8}, 0x00000013, 4, 5, 0, \\*\\*\\*\\* ERROR: now")))
        << b->csv[0];
}

TEST_F(LogFixture, RegisteringTwiceAndAFourthClass)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("reg", 10);
    EXPECT_EQ(ERR_OK, LogRegisterBackend(h, kFakeClass));
    EXPECT_EQ(ERR_DUPLICATE, LogRegisterBackend(h, kFakeClass));
    EXPECT_EQ(ERR_OK, LogRegisterBackend(h, 0x10));
    EXPECT_EQ(ERR_OK, LogRegisterBackend(h, 0x11));
    // Three slots are taken by now. The class is dropped with ERR_OK, and as it was not stored,
    // the repeat on the next line is not a duplicate either.
    EXPECT_EQ(ERR_OK, LogRegisterBackend(h, 0x12)); // no free slot: nothing happens
    EXPECT_EQ(ERR_OK, LogRegisterBackend(h, 0x12));
    Hook(CH_INIT2);
    // Nothing provides classes 0x10 and 0x11, so they hold their slots without an instance.
    EXPECT_EQ(1, InstancesAlive());
    // Closes and releases the instance but does not free the slot, so unregistering makes no room
    // for another class.
    EXPECT_EQ(ERR_OK, LogUnregisterBackend(h, kFakeClass));
    EXPECT_EQ(1, Backends().at(0)->closes);
    EXPECT_EQ(0, InstancesAlive());
    // The class stays in its slot.
    EXPECT_EQ(ERR_DUPLICATE, LogRegisterBackend(h, kFakeClass));
}

TEST_F(LogFixture, FailingBackendDoesNotKeepOtherLoggersClosed)
{
    SetStr("Logger.0.Name", "PlcLog");
    SetStr("Logger.1.Name", "files");
    SetInt("Logger.1.Backend.0.ClassId", (RTS_I32)kFakeClass);
    StartSystem();
    // The default logger got LOG_BACKEND_CLASS_DEFAULT, which nobody provides.
    Hook(CH_INIT2);
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE files = LogOpen("files", &r);
    // The default logger's backend could not be created, and the opening pass still went on to the
    // next logger.
    ASSERT_EQ(1u, Backends().size());
    LogAdd(files, 1, LOG_INFO, 0, 0, "to the file");
    LogDumpEntries(files);
    // Looks at the last line only, because the options log of this configured logger may come
    // before it.
    EXPECT_EQ("to the file", Backends()[0]->lines.back());
}

TEST_F(LogFixture, BackendThatCannotOpenIsRetriedByALaterPass)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("late", 10);
    LogRegisterBackend(h, kFakeClass);
    FailOpen() = true;
    Hook(CH_INIT2);
    // An instance that fails to open is released at once, while its class stays registered for the
    // next pass.
    EXPECT_EQ(0, InstancesAlive());
    FailOpen() = false;
    LogAdd(h, 1, LOG_INFO, 0, 0, "kept for later");
    // Registering another class runs the opening pass again, for both slots.
    LogRegisterBackend(h, kOtherClass);
    EXPECT_EQ(2, InstancesAlive());
    // The entry was logged while no backend was open. It waited in the ring, and the backend
    // starts with the oldest entry it has not had.
    LogDumpEntries(h);
    EXPECT_EQ((std::vector<std::string>{"kept for later"}), Backends().at(1)->lines);
}

TEST_F(LogFixture, RegisteredInstanceOpensTheBackendOfItsSettingsKey)
{
    Start();
    RTS_HANDLE h = MakeLogger("second", 10); // position 1 in creation order
    // Set after start-up, so nothing has read the key yet; the hook for a newly registered
    // instance has to look it up.
    SetInt("Logger.1.Backend.0.ClassId", (RTS_I32)kFakeClass);
    FakeBackend probe{};
    probe.base.pfQueryInterface = FakeQuery;
    Hook(CH_ON_REGISTER_INSTANCE, kOtherClass, (RTS_UINTPTR)&probe); // no key holds it
    EXPECT_EQ(0, InstancesAlive());
    // The class matches Logger.1.Backend.0.ClassId, so the logger at that position gets a backend
    // of its own.
    Hook(CH_ON_REGISTER_INSTANCE, kFakeClass, (RTS_UINTPTR)&probe);
    EXPECT_EQ(1, InstancesAlive());
    // The hook registered the class as LogRegisterBackend would, so a later call finds it taken.
    EXPECT_EQ(ERR_DUPLICATE, LogRegisterBackend(h, kFakeClass));
}

TEST_F(LogFixture, DeleteDumpsOnCloseAndReleasesBackends)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("bye", 10, LT_NORMAL | LT_DUMP_ON_CLOSE);
    LogRegisterBackend(h, kFakeClass);
    Hook(CH_INIT2);
    LogAdd(h, 1, LOG_INFO, 0, 0, "last words");
    // Fetched before the delete. The fake keeps its lines and its close count after its release,
    // which is what the checks after LogDelete read.
    FakeBackend* b = Backends().at(0);
    EXPECT_TRUE(b->lines.empty());
    EXPECT_EQ(ERR_OK, LogDelete(h));
    // The dump has to come before the close, as a closed backend could not take the entry.
    EXPECT_EQ((std::vector<std::string>{"last words"}), b->lines);
    EXPECT_EQ(1, b->closes);
    EXPECT_EQ(0, InstancesAlive());
}

TEST_F(LogFixture, UnregisterInstanceClosesTheClassEverywhere)
{
    StartSystem();
    RTS_HANDLE a = MakeLogger("a", 10);
    RTS_HANDLE b = MakeLogger("b", 10);
    LogRegisterBackend(a, kFakeClass);
    LogRegisterBackend(b, kFakeClass);
    Hook(CH_INIT2);
    // Each logger has its own instance of the class, so one class gives two here.
    EXPECT_EQ(2, InstancesAlive());
    FakeBackend probe{};
    probe.base.pfQueryInterface = FakeQuery;
    // Names the class and not a logger, so a single hook call has to go through all loggers.
    Hook(CH_ON_UNREGISTER_INSTANCE, kFakeClass, (RTS_UINTPTR)&probe);
    EXPECT_EQ(0, InstancesAlive());
}

// The file layer's exit takes every log-file backend from every logger before
// it closes its files, so no entry goes through a closed file handle.
TEST_F(LogFixture, FileLayerExitReleasesTheLogFileBackendsFirst)
{
    StartSystem();
    RTS_HANDLE a = MakeLogger("a", 10);
    RTS_HANDLE b = MakeLogger("b", 10);
    LogRegisterBackend(a, LOG_BACKEND_CLASS_FILE);
    LogRegisterBackend(b, LOG_BACKEND_CLASS_FILE);
    LogRegisterBackend(b, kFakeClass);
    Hook(CH_INIT2);
    // Two log-file backends and one of the other class.
    ASSERT_EQ(3, InstancesAlive());
    CmpEntryInfo files{};
    ASSERT_EQ(ERR_OK, SysFile__Entry(&files));
    // Calls the exit hook of the file layer itself, reached through its entry function; the logger
    // gets no exit hook here and keeps running.
    ASSERT_EQ(ERR_OK, files.pfHookFunction(CH_EXIT, 0, 0));
    EXPECT_EQ(1, InstancesAlive()) << "only the other class is left";
    for (FakeBackend* f : Backends()) {
        // The log-file backends were closed exactly once and the other one was left alone.
        EXPECT_EQ(f->classId == LOG_BACKEND_CLASS_FILE ? 1 : 0, f->closes) << f->classId;
    }
    LogAdd(b, 1, LOG_INFO, 0, 0, "after the exit");
    LogDumpEntries(b);
    for (FakeBackend* f : Backends()) {
        bool file = f->classId == LOG_BACKEND_CLASS_FILE;
        // The entry logged after the exit may reach the other backend, but no log-file backend may
        // have it as its last line.
        EXPECT_FALSE(file && !f->lines.empty() && f->lines.back() == "after the exit");
    }
}

// Start-up reads each logger's keys a fixed number of times, and each read
// is a lookup in an index, not a scan of the whole settings: with a search of
// the logger list per logger this count grew with the square of the loggers,
// and each of those lookups scanned the whole text.
TEST_F(LogFixture, StartUpCostGrowsLinearlyWithTheLoggers)
{
    constexpr int kLoggers = 300;
    std::string text = "[CmpLog]\r\n";
    for (int n = 0; n < kLoggers; ++n)
        text += "Logger." + std::to_string(n) + ".Name=L" + std::to_string(n) + "\r\nLogger." + std::to_string(n) +
                ".MaxEntries=10\r\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is named as the settings database below.
    std::ofstream(dir_ / "Rondel.ini", std::ios::binary) << text;
    ASSERT_EQ(ERR_OK, SettgSetDatabaseName((dir_ / "Rondel.ini").c_str()));
    auto& stats = rts::ini::Stats();
    // The counters run on for the whole process, so the test compares differences against this
    // starting point.
    auto lookups = stats.lookups.load();
    auto passes = stats.passes.load();
    StartSystem();
    RTS_RESULT r = ERR_FAILED;
    EXPECT_NE(nullptr, LogOpen(("L" + std::to_string(kLoggers - 1)).c_str(), &r));
    // 20 lookups for each of 300 loggers allow 6000; a search through the loggers for each logger
    // would come to about 300 * 300 = 90000.
    EXPECT_LT(stats.lookups.load() - lookups, 20u * kLoggers);
    // The bound on passes over the text does not depend on the number of loggers, which is what
    // the index is for.
    EXPECT_LT(stats.passes.load() - passes, 10u);
}

TEST_F(LogFixture, ExitSequenceDumpsEveryEntryAtOnce)
{
    SetStr("Logger.0.Name", "PlcLog");
    SetInt("Logger.0.Backend.0.ClassId", (RTS_I32)kFakeClass);
    Start();
    FakeBackend* b = Backends().at(0);
    Hook(CH_COMM_CYCLE);
    Hook(CH_COMM_CYCLE); // drain what start-up logged, four per cycle
    // Goes on until a cycle adds no line, so the number of start-up entries does not matter.
    while (true) {
        size_t n = b->lines.size();
        Hook(CH_COMM_CYCLE);
        if (b->lines.size() == n)
            break;
    }
    // From this hook on, each entry is dumped inside LogAdd. Waiting for a cycle would lose it, as
    // none needs to come any more during the exit.
    Hook(CH_EXIT3);
    LogAdd(nullptr, 1, LOG_INFO, 0, 0, "during exit");
    EXPECT_EQ("during exit", b->lines.back());
}

// ---- the log event ------------------------------------------------------------------------

namespace {
std::vector<std::string> g_posted;
void OnLog(EventPostData* p)
{
    // The cast holds because the callback is registered only for EVT_LOG_ADD, whose parameter has
    // this type.
    auto* param = static_cast<EVTPARAM_CmpLogAdd*>(p->pParameter);
    // Copies both texts, so nothing points into the event's parameter once the callback has
    // returned.
    g_posted.push_back(std::string(param->pszInfo) + "|" + param->pszFormat);
}
} // namespace

TEST_F(LogFixture, EventCarriesTheFormattedText)
{
    Start();
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE ev = EventOpen(EVT_LOG_ADD, CMPID_CmpLog, &r);
    ASSERT_EQ(ERR_OK, r);
    ASSERT_EQ(ERR_OK, EventRegisterCallbackFunction(ev, OnLog, 0));
    LogAdd(nullptr, 1, LOG_INFO, 0, 0, "value %d of %s", 42, "forty-two");
    // Registered after start-up, so the entries logged there are not counted. Text and format
    // string both arrive, which lets a listener group entries by format.
    ASSERT_EQ(1u, g_posted.size());
    EXPECT_EQ("value 42 of forty-two|value %d of %s", g_posted[0]);
    EventUnregisterCallbackFunction(ev, OnLog);
    EventClose(ev);
}

// ---- component frame -----------------------------------------------------------------------

TEST_F(LogFixture, LowerCaseFunctionsAndTheClassInstance)
{
    StartSystem();
    LogLcOptions o{};
    std::snprintf(o.szName, sizeof(o.szName), "lc");
    o.bEnable = 1;
    o.uiType = LT_NORMAL;
    o.uiFilter = 0xFF;
    o.iMaxEntries = 4;
    RTS_RESULT r = ERR_FAILED;
    // These functions take one record for arguments and results: the options and the result
    // pointer go in, and the new handle comes back in the last field.
    logcreate_struct c{&o, &r, nullptr};
    logcreate(&c);
    ASSERT_EQ(ERR_OK, r);
    logadd_struct a{};
    a.hLogger = c.hLogger;
    a.ulClassId = LOG_INFO;
    // The text counts as finished and is not a format: a "%s" in it must come out as it is, since
    // there is no argument to fill it. The same holds for "second %d" below.
    std::snprintf(a.szInfo, sizeof(a.szInfo), "%s", "50%s literal");
    logadd(&a);
    EXPECT_EQ(ERR_OK, a.result);
    logadd2_struct a2{c.hLogger, 0x99, LOG_INFO, 0, 0, "second %d", ERR_FAILED};
    logadd2(&a2);
    EXPECT_EQ(ERR_OK, a2.result);
    EXPECT_EQ((std::vector<std::string>{"50%s literal", "second %d"}), Texts(c.hLogger));
    LogEntry e{};
    LogGetFirstEntry(c.hLogger, &e, &r);
    // The logadd record has no component field, so its entry is booked under CMPID_IEC_BIT;
    // logadd2 carries its own id.
    EXPECT_EQ((RTS_UI32)CMPID_IEC_BIT, e.CmpId);

    // A text that fills its field without a NUL is read up to the field's end
    // only: the record ends at an unreadable page, with no NUL after the text.
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, map);
    ASSERT_EQ(0, mprotect(static_cast<char*>(map) + page, page, PROT_NONE));
    // Puts the record flush against the end of the readable page, so a read one byte past it
    // faults. It stays aligned, because a page boundary is aligned and the size of a type is a
    // multiple of its alignment.
    auto* full = reinterpret_cast<logadd_struct*>(static_cast<char*>(map) + page - sizeof(logadd_struct));
    // Fills the whole record with non-zero bytes first, so that no padding or unset field can end
    // the text by chance.
    std::memset(static_cast<void*>(full), 'A', sizeof(*full));
    full->hLogger = c.hLogger;
    full->ulClassId = LOG_INFO;
    full->errorId = full->infoId = 0;
    std::memset(full->szInfo, 'x', sizeof(full->szInfo));
    logadd(full);
    EXPECT_EQ(ERR_OK, full->result);
    const std::string newest = Texts(c.hLogger).back();
    // An 'A' in the text would mean that bytes from outside the field had been read.
    EXPECT_EQ(std::string(newest.size(), 'x'), newest);
    EXPECT_GE(newest.size(), sizeof(e.szInfo) - 1);
    munmap(map, 2 * page);

    CmpEntryInfo info{};
    CmpLog__Entry(&info);
    EXPECT_EQ((RTS_UINTPTR)CMPID_CmpLog, info.ulComponentId);
    EXPECT_EQ(CMPVERSION_CmpLog, info.pfGetVersion());
    void* inst = info.pfCreateInstance(CLASSID_CCmpLog, &r);
    ASSERT_NE(nullptr, inst);
    auto* base = static_cast<CmpInstanceBase*>(inst);
    // The interface is a table of function pointers that callers use by position, so moving a
    // function breaks them. Positions 10 and 17 are checked as samples.
    auto* itf = static_cast<RTS_VOID_FCTPTR*>(base->pfQueryInterface(inst, ITFID_ICmpLog, nullptr));
    ASSERT_NE(nullptr, itf);
    // The table holds the no-throw form of each of the two functions, not the function itself, so
    // that is what the pointers are compared with.
    EXPECT_EQ((RTS_VOID_FCTPTR)RTS_NOTHROW_FN(LogAdd), itf[10]);
    EXPECT_EQ((RTS_VOID_FCTPTR)RTS_NOTHROW_FN(LogDumpEntries), itf[17]);
    // An unknown class id gives no instance.
    EXPECT_EQ(nullptr, info.pfCreateInstance(22, &r));
    EXPECT_EQ(ERR_OK, info.pfDeleteInstance(inst));
}

TEST_F(LogFixture, HooksInAnyPhaseAndTwice)
{
    // Before start-up: nothing to exit, nothing to dump.
    Hook(CH_COMM_CYCLE);
    // The exit hooks run without any logger here, and the entry logged after them must still land
    // in the early ring.
    Hook(CH_EXIT3);
    Hook(CH_EXIT2);
    Hook(CH_EXIT_SYSTEM);
    LogAdd(nullptr, 1, LOG_INFO, 0, 0, "still early");
    EXPECT_TRUE(rts::test::LogContains("still early"));
    StartSystem();
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE def = LogOpen("PlcLog", &r);
    Hook(CH_INIT_SYSTEM2); // a second start-up keeps the loggers
    Hook(CH_INIT2);
    Hook(CH_INIT2);
    EXPECT_EQ(def, LogOpen("PlcLog", &r));
    // The repeated start-up made no second default logger: the first one is still the only one in
    // the list.
    EXPECT_EQ(RTS_INVALID_HANDLE, LogGetNextLogger(def, &r));
    EXPECT_TRUE(rts::test::LogContains("still early"));
    Stop();
    // Stop has already taken the loggers down, so these hooks find nothing to release and must
    // leave the new early ring usable.
    Hook(CH_EXIT2);
    Hook(CH_EXIT_SYSTEM);
    EXPECT_EQ(ERR_OK, LogAdd(nullptr, 1, LOG_INFO, 0, 0, "early again"));
    EXPECT_TRUE(rts::test::LogContains("early again"));
}
