/*
 * Pins the conversions between time since 1970, calendar dates, ISO text and local time, largely
 * against the C library as reference. The local and zone tests set TZ for the whole process and
 * leave it set, so each picks its own zone before converting. Setting the clock runs through a
 * replaceable function that records the value and returns a chosen errno, while reads are
 * bracketed by the system clock. The last test goes through the entry table, where the date
 * conversion accepts fewer years and stores a marker on failure.
 */
#include "os/SysTimeRtc/SysTimeRtcItf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/SysEntryProbe.h"

namespace {

// Weekday and day of year stay 0. Conversions from a date must therefore accept a record without
// them, and a test that compares whole records fills them in first.
SysTimeRtcDate Date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    SysTimeRtcDate date{};
    date.wYear = (RTS_UI16)y;
    date.wMonth = (RTS_UI16)mo;
    date.wDay = (RTS_UI16)d;
    date.wHour = (RTS_UI16)h;
    date.wMinute = (RTS_UI16)mi;
    date.wSecond = (RTS_UI16)s;
    date.wMilliseconds = (RTS_UI16)ms;
    return date;
}

// The C library's UTC arithmetic, as an independent oracle.
RTS_UI64 OracleSeconds(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    // tm counts years from 1900 and months from 0, so March 2024 goes in as 124 and 2.
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // timegm ignores TZ, so the result holds under any UseZone. The local-time tests also use it
    // to encode a wall-clock time as if it were UTC.
    return (RTS_UI64)timegm(&t);
}

// The C library takes up a changed TZ reliably only after tzset. Nothing restores the former zone.
void UseZone(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

TEST(SysTimeRtcDate, KnownDates)
{
    const struct {
        RTS_UI64 ms;
        SysTimeRtcDate date;
        // Monday is 1 and Sunday is 7: 1 January 1970, a Thursday, gives 4.
        RTS_UI16 weekday;
        // Counted from 1, so 1 March is 31 + 28 + 1 = 60 in 2023 and 2100 but 61 in the leap year
        // 2024.
        RTS_UI16 yday;
    } rows[] = {
        {0, Date(1970, 1, 1), 4, 1},
        {OracleSeconds(2000, 2, 29) * 1000 + 123, Date(2000, 2, 29, 0, 0, 0, 123), 2, 60},
        {OracleSeconds(2023, 3, 1) * 1000, Date(2023, 3, 1), 3, 60},
        {OracleSeconds(2024, 3, 1) * 1000, Date(2024, 3, 1), 5, 61},
        {OracleSeconds(2100, 3, 1) * 1000, Date(2100, 3, 1), 1, 60},
        {OracleSeconds(2024, 12, 31, 23, 59, 59) * 1000 + 999, Date(2024, 12, 31, 23, 59, 59, 999), 2, 366},
        {0xFFFFFFFFull * 1000, Date(2106, 2, 7, 6, 28, 15), 7, 38},
    };
    for (const auto& row : rows) {
        SysTimeRtcDate d{};
        ASSERT_EQ(SysTimeRtcConvertHighResToDate(&row.ms, &d), ERR_OK) << row.ms;
        SysTimeRtcDate want = row.date;
        want.wDayOfWeek = row.weekday;
        want.wYday = row.yday;
        // Comparing the whole record also covers the weekday and day of year, which the checks by
        // field in other tests mostly pass over.
        EXPECT_EQ(std::memcmp(&d, &want, sizeof(d)), 0)
            << row.ms << ": " << d.wYear << "-" << d.wMonth << "-" << d.wDay << " " << d.wHour << ":" << d.wMinute
            << ":" << d.wSecond << "." << d.wMilliseconds << " wd " << d.wDayOfWeek << " yd " << d.wYday;
        RTS_UI64 back = 0;
        EXPECT_EQ(SysTimeRtcConvertDateToHighRes(&d, &back), ERR_OK);
        EXPECT_EQ(back, row.ms);
    }
    SysTimeRtcDate d{};
    EXPECT_EQ(SysTimeRtcConvertUtcToDate(0, &d), ERR_OK);
    EXPECT_EQ(d.wDayOfWeek, 4);
    EXPECT_EQ(SysTimeRtcConvertUtcToDate(0, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcConvertHighResToDate(nullptr, &d), ERR_PARAMETER);
}

// Every u32 second value of the calendar, sampled, agrees with the C library
// and comes back unchanged.
TEST(SysTimeRtcDate, RoundTripsAgreeWithTheCLibrary)
{
    // The step is 2855551 s, 33 days and about 1 h 12 min, so month, weekday and time of day all
    // shift between the roughly 1500 samples. The counter has 64 bits because a 32-bit one could
    // never exceed the limit and the loop would not end.
    for (RTS_UI64 s = 0; s <= 0xFFFFFFFFull; s += 7919ull * 360 + 4711) {
        SysTimeRtcDate d{};
        ASSERT_EQ(SysTimeRtcConvertUtcToDate((RTS_UI32)s, &d), ERR_OK);
        time_t t = (time_t)s;
        tm g{};
        gmtime_r(&t, &g);
        ASSERT_EQ(d.wYear, g.tm_year + 1900) << s;
        ASSERT_EQ(d.wMonth, g.tm_mon + 1) << s;
        ASSERT_EQ(d.wDay, g.tm_mday) << s;
        ASSERT_EQ(d.wHour, g.tm_hour) << s;
        ASSERT_EQ(d.wMinute, g.tm_min) << s;
        ASSERT_EQ(d.wSecond, g.tm_sec) << s;
        // tm_wday has Sunday as 0 where the record has 7; the other days match.
        ASSERT_EQ(d.wDayOfWeek, g.tm_wday == 0 ? 7 : g.tm_wday) << s;
        ASSERT_EQ(d.wYday, g.tm_yday + 1) << s;
        RTS_UI32 back = 0;
        ASSERT_EQ(SysTimeRtcConvertDateToUtc(&d, &back), ERR_OK);
        ASSERT_EQ(back, s);
    }
}

TEST(SysTimeRtcDate, InvalidDatesAreRefused)
{
    // Each date breaks one rule at its edge, such as hour 24, second 60 (no leap seconds) or the
    // day before 1970. 2100 has no 29 February because it divides by 100 but not by 400.
    const SysTimeRtcDate bad[] = {
        Date(2024, 0, 1),        Date(2024, 13, 1),      Date(2024, 1, 0),          Date(2023, 2, 29),
        Date(2100, 2, 29),       Date(2024, 4, 31),      Date(2024, 1, 1, 24),      Date(2024, 1, 1, 0, 60),
        Date(2024, 1, 1, 0, 0, 60), Date(2024, 1, 1, 0, 0, 0, 1000), Date(1969, 12, 31),
    };
    for (const SysTimeRtcDate& d : bad) {
        RTS_UI64 ms = 77;
        RTS_UI32 s = 77;
        EXPECT_EQ(SysTimeRtcConvertDateToHighRes(&d, &ms), ERR_PARAMETER) << d.wYear << "-" << d.wMonth << "-" << d.wDay;
        EXPECT_EQ(SysTimeRtcConvertDateToUtc(&d, &s), ERR_PARAMETER);
    }
    // 2000 divides by 400, so the century exception does not apply and this day exists.
    SysTimeRtcDate leap = Date(2000, 2, 29);
    RTS_UI64 ms = 0;
    EXPECT_EQ(SysTimeRtcConvertDateToHighRes(&leap, &ms), ERR_OK);
    // 06:28:15 is 0xFFFFFFFF, so this date is exactly 2^32 s. The conversion to seconds must
    // refuse it rather than wrap to 0, while the 64-bit millisecond form still holds it.
    SysTimeRtcDate beyond = Date(2106, 2, 7, 6, 28, 16); // one second past u32
    RTS_UI32 s = 0;
    EXPECT_EQ(SysTimeRtcConvertDateToUtc(&beyond, &s), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcConvertDateToHighRes(&beyond, &ms), ERR_OK);
    EXPECT_EQ(SysTimeRtcConvertDateToUtc(nullptr, &s), ERR_PARAMETER);
}

TEST(SysTimeRtcIso, Texts)
{
    const struct {
        SysTimeRtcDate date;
        // Minutes east of UTC. It only selects the suffix and does not shift the time: 0 gives Z,
        // -330 gives -0530, and -45 keeps its sign as -0045.
        RTS_I32 offset;
        // Counts the terminator: the 20-character text needs 21. A smaller buffer gets as much as
        // fits, still terminated, so size 10 leaves 9 characters.
        RTS_SIZE size;
        RTS_RESULT result;
        const char* text;
    } rows[] = {
        {Date(2024, 5, 6, 7, 8, 9), 0, 64, ERR_OK, "2024-05-06T07:08:09Z"},
        {Date(2024, 5, 6, 7, 8, 9, 45), -330, 64, ERR_OK, "2024-05-06T07:08:09.045-0530"},
        {Date(2024, 5, 6, 7, 8, 9), 120, 64, ERR_OK, "2024-05-06T07:08:09+0200"},
        {Date(2024, 5, 6, 7, 8, 9), -45, 64, ERR_OK, "2024-05-06T07:08:09-0045"},
        {Date(2024, 5, 6, 7, 8, 9), 0, 10, ERR_BUFFER_TOO_SMALL, "2024-05-0"},
        {Date(2024, 5, 6, 7, 8, 9), 0, 21, ERR_OK, "2024-05-06T07:08:09Z"},
        {Date(2024, 5, 6, 7, 8, 9), 0, 20, ERR_BUFFER_TOO_SMALL, "2024-05-06T07:08:09"},
        {Date(2024, 5, 6, 7, 8, 9), 0, 1, ERR_BUFFER_TOO_SMALL, ""},
    };
    for (const auto& row : rows) {
        char buf[64];
        // The filler ensures that the terminator found by the string comparison was written by the
        // call.
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(SysTimeRtcConvertDateToISO8601(&row.date, buf, row.size, row.offset), row.result) << row.text;
        EXPECT_STREQ(buf, row.text);
    }
    char buf[4];
    SysTimeRtcDate d = Date(2024, 1, 1);
    EXPECT_EQ(SysTimeRtcConvertDateToISO8601(&d, nullptr, 4, 0), ERR_PARAMETER);
    // Size 0 has no room even for a terminator, so it is a parameter error, whereas size 1 yields
    // an empty string and ERR_BUFFER_TOO_SMALL.
    EXPECT_EQ(SysTimeRtcConvertDateToISO8601(&d, buf, 0, 0), ERR_PARAMETER);
}

TEST(SysTimeRtcLocal, ConversionsUnderAFixedZoneIncludingGapAndOverlap)
{
    // POSIX zone strings count westward, so CET-1 is one hour ahead of UTC. Summer time runs from
    // the last Sunday of March at 02:00 to the last Sunday of October at 03:00 local time, and
    // both changes fall at 01:00 UTC.
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    // On 31 March 02:30 is skipped; taking off the winter hour gives 01:30 UTC, which shows as
    // 03:30 local. On 27 October 02:30 occurs at both 00:30 and 01:30 UTC, and the first is
    // chosen.
    const struct {
        const char* what;
        RTS_UI64 local;
        RTS_UI64 utc;
    } toUtc[] = {
        {"winter", OracleSeconds(2024, 1, 15, 12), OracleSeconds(2024, 1, 15, 11)},
        {"summer", OracleSeconds(2024, 7, 15, 12), OracleSeconds(2024, 7, 15, 10)},
        {"just before the gap", OracleSeconds(2024, 3, 31, 1, 59, 59), OracleSeconds(2024, 3, 31, 0, 59, 59)},
        {"in the gap: read with winter time", OracleSeconds(2024, 3, 31, 2, 30), OracleSeconds(2024, 3, 31, 1, 30)},
        {"just after the gap", OracleSeconds(2024, 3, 31, 3, 0), OracleSeconds(2024, 3, 31, 1, 0)},
        {"in the overlap: the earlier instant", OracleSeconds(2024, 10, 27, 2, 30),
         OracleSeconds(2024, 10, 27, 0, 30)},
        {"after the overlap", OracleSeconds(2024, 10, 27, 3, 0), OracleSeconds(2024, 10, 27, 2, 0)},
    };
    for (const auto& row : toUtc) {
        RTS_UI32 utc = 0;
        EXPECT_EQ(SysTimeRtcConvertLocalToUtc((RTS_UI32)row.local, &utc), ERR_OK) << row.what;
        EXPECT_EQ(utc, row.utc) << row.what;
    }
    // Both overlap passes give the same local time, so converting back cannot recover the second
    // one.
    const struct {
        const char* what;
        RTS_UI64 utc;
        RTS_UI64 local;
    } toLocal[] = {
        {"winter", OracleSeconds(2024, 1, 15, 11), OracleSeconds(2024, 1, 15, 12)},
        {"last winter second", OracleSeconds(2024, 3, 31, 0, 59, 59), OracleSeconds(2024, 3, 31, 1, 59, 59)},
        {"first summer second", OracleSeconds(2024, 3, 31, 1), OracleSeconds(2024, 3, 31, 3)},
        {"first overlap pass", OracleSeconds(2024, 10, 27, 0, 30), OracleSeconds(2024, 10, 27, 2, 30)},
        {"second overlap pass", OracleSeconds(2024, 10, 27, 1, 30), OracleSeconds(2024, 10, 27, 2, 30)},
    };
    for (const auto& row : toLocal) {
        RTS_UI32 local = 0;
        EXPECT_EQ(SysTimeRtcConvertUtcToLocal((RTS_UI32)row.utc, &local), ERR_OK) << row.what;
        EXPECT_EQ(local, row.local) << row.what;
    }
    // Zero passes through unchanged in both directions, although this zone would otherwise turn
    // UTC 0 into 3600. Starting from 99 shows that the output is really written.
    RTS_UI32 v = 99;
    EXPECT_EQ(SysTimeRtcConvertUtcToLocal(0, &v), ERR_OK);
    EXPECT_EQ(v, 0u);
    v = 99;
    EXPECT_EQ(SysTimeRtcConvertLocalToUtc(0, &v), ERR_OK);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(SysTimeRtcConvertUtcToLocal(1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcConvertLocalToUtc(1, nullptr), ERR_PARAMETER);

    // Milliseconds ride along through the local date forms.
    RTS_UI64 ms = OracleSeconds(2024, 7, 15, 10) * 1000 + 250;
    SysTimeRtcDate d{};
    EXPECT_EQ(SysTimeRtcConvertHighResToLocal(&ms, &d), ERR_OK);
    EXPECT_EQ(d.wHour, 12);
    EXPECT_EQ(d.wMilliseconds, 250);
    RTS_UI64 back = 0;
    EXPECT_EQ(SysTimeRtcConvertLocalToHighRes(&d, &back), ERR_OK);
    EXPECT_EQ(back, ms);
    SysTimeRtcDate bad = Date(2024, 13, 1);
    EXPECT_EQ(SysTimeRtcConvertLocalToHighRes(&bad, &back), ERR_PARAMETER);
}

// The last Sunday of a month at the given UTC hour, by the C library.
RTS_UI32 LastSunday(int year, int month, int hourUtc)
{
    // Starting at 31 works for shorter months too: timegm carries 31 April over to 1 May, and the
    // month check then skips it. For October 2024 the search goes from Thursday the 31st down to
    // the 27th.
    for (int day = 31; day > 0; --day) {
        tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hourUtc;
        time_t s = timegm(&t);
        tm check{};
        gmtime_r(&s, &check);
        if (check.tm_mon == month - 1 && check.tm_wday == 0)
            return (RTS_UI32)s;
    }
    return 0;
}

// The year is that of the zone in force, which near New Year can differ from the UTC year, so
// UseZone has to come first.
int CurrentYear()
{
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

TEST(SysTimeRtcZone, RecordHoldsTheRealTransitionsOfThisYear)
{
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    SysTimeRtcTimezone tz{};
    ASSERT_EQ(SysTimeRtcGetTimezone(&tz), ERR_OK);
    const int year = CurrentYear();
    // 02:00 CET and 03:00 CEST are both 01:00 UTC, hence hour 1 for both dates.
    EXPECT_EQ(tz.ulDaylightDate, LastSunday(year, 3, 1));
    EXPECT_EQ(tz.ulStandardDate, LastSunday(year, 10, 1));
    EXPECT_STREQ(tz.szStandardName, "CET");
    EXPECT_STREQ(tz.szDaylightName, "CEST");
    // A bias is the number of minutes to add to local time to get UTC. The daylight bias comes on
    // top of it: -60 and -60 make -120 in summer.
    EXPECT_EQ(tz.iBias, -60);
    EXPECT_EQ(tz.iStandardBias, 0);
    EXPECT_EQ(tz.iDaylightBias, -60);

    // Southern hemisphere: daylight time starts late in the year.
    UseZone("AEST-10AEDT,M10.1.0,M4.1.0/3");
    ASSERT_EQ(SysTimeRtcGetTimezone(&tz), ERR_OK);
    // Within one calendar year the April return to standard time precedes the October start of
    // daylight time, so the two dates are in the opposite order to Europe.
    EXPECT_GT(tz.ulDaylightDate, tz.ulStandardDate);
    EXPECT_NE(tz.ulStandardDate, 0u);
    EXPECT_EQ(tz.iBias, -600);
    EXPECT_EQ(tz.iDaylightBias, -60);

    UseZone("JST-9");
    ASSERT_EQ(SysTimeRtcGetTimezone(&tz), ERR_OK);
    // tz still holds the previous zone's values, so the zero dates, empty daylight name and zero
    // bias show that a zone without summer time clears them.
    EXPECT_EQ(tz.ulDaylightDate, 0u);
    EXPECT_EQ(tz.ulStandardDate, 0u);
    EXPECT_STREQ(tz.szStandardName, "JST");
    EXPECT_STREQ(tz.szDaylightName, "");
    EXPECT_EQ(tz.iBias, -540);
    EXPECT_EQ(tz.iDaylightBias, 0);

    EXPECT_EQ(SysTimeRtcGetTimezone(nullptr), ERR_PARAMETER);
    // Even a record just filled by the getter is refused, as the zone cannot be set here; a null
    // pointer is reported separately as a parameter error.
    EXPECT_EQ(SysTimeRtcSetTimezone(&tz), ERR_FAILED);
    EXPECT_EQ(SysTimeRtcSetTimezone(nullptr), ERR_PARAMETER);
}

RTS_UI64 s_setMs = 0;
int s_setErr = 0;
// Takes milliseconds since 1970 and returns 0 or an errno value, keeping the argument so the test
// can see what would have been set.
int FakeSetClock(RTS_UI64 ms)
{
    s_setMs = ms;
    return s_setErr;
}

// The machine's clock is never touched: the setter runs against the seam.
TEST(SysTimeRtcClock, SetGoesThroughTheSeamAndMapsErrors)
{
    SysTimeRtcSetOsClockHook(FakeSetClock);
    const struct {
        int err;
        RTS_RESULT result;
    } rows[] = {{0, ERR_OK}, {EPERM, ERR_NOT_PERMITTED}, {EINVAL, ERR_FAILED}};
    // EPERM has its own result, and EINVAL shows the general failure. The value reaches the hook
    // in each case, with seconds multiplied by 1000 and milliseconds passed on unchanged.
    for (const auto& row : rows) {
        s_setErr = row.err;
        EXPECT_EQ(SysTimeRtcSet(1700000000u), row.result);
        EXPECT_EQ(s_setMs, 1700000000000ull);
        RTS_UI64 ms = 1700000000123ull;
        EXPECT_EQ(SysTimeRtcHighResSet(&ms), row.result);
        EXPECT_EQ(s_setMs, 1700000000123ull);
    }
    EXPECT_EQ(SysTimeRtcHighResSet(nullptr), ERR_PARAMETER);
    // The hook would otherwise stay installed for whatever runs next.
    SysTimeRtcSetOsClockHook(nullptr);
}

TEST(SysTimeRtcClock, ReadsAgreeWithTheSystemClock)
{
    // Bounded with the clock the code reads: time() reads the coarse clock,
    // which may lag it by a tick and so stand a second behind.
    auto now = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    RTS_RESULT r = 99;
    // The order matters: before, seconds, milliseconds, after. Each reading is a lower bound for
    // the next as long as the clock is not stepped back in between.
    const time_t before = now();
    RTS_UI32 s = SysTimeRtcGet(&r);
    RTS_UI64 ms = 0;
    EXPECT_EQ(SysTimeRtcHighResGet(&ms), ERR_OK);
    const time_t after = now();
    EXPECT_EQ(r, ERR_OK);
    EXPECT_GE(s, (RTS_UI32)before);
    EXPECT_LE(s, (RTS_UI32)after);
    EXPECT_GE(ms / 1000, (RTS_UI64)s);
    EXPECT_LE(ms / 1000, (RTS_UI64)after);
    EXPECT_EQ(SysTimeRtcHighResGet(nullptr), ERR_PARAMETER);

    RTS_UI32 param = 0;
    // Command 0 stores its answer through the pointer, 1 is accepted and 2 is refused.
    EXPECT_EQ(SysTimeRtcControl(0, &param), ERR_OK);
    EXPECT_EQ(param, 1u);
    EXPECT_EQ(SysTimeRtcControl(1, &param), ERR_OK);
    EXPECT_EQ(SysTimeRtcControl(2, &param), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcControl(0, nullptr), ERR_PARAMETER);
}

TEST(SysTimeRtcEntry, TablesAndTheCheckingLowerCaseDateConversion)
{
    auto probe = rts::test::ProbeSysEntry(SysTimeRtc__Entry);
    ASSERT_EQ(probe.entryResult, ERR_OK);
    EXPECT_EQ(probe.info.ulComponentId, 0x127u);
    // One fewer than the other table: the ISO text conversion has no lower-case entry.
    EXPECT_EQ(probe.lower.size(), 15u);
    EXPECT_EQ(probe.c.size(), 16u);
    EXPECT_EQ(probe.lower.count("systimertcconvertdatetoiso8601"), 0u);

    auto lc = probe.Lower<void (*)(void*)>("systimertcconvertdatetoutc");
    ASSERT_NE(lc, nullptr);
    // This entry is stricter than the direct call: 2039 is refused although 32 bits reach into
    // 2106, and 2038 is the last year accepted. A refused date stores 0xFFFFFFFF in the output.
    // The end of 2038 lies beyond 2^31 s, so the result has to be read as unsigned.
    const struct {
        SysTimeRtcDate date;
        RTS_RESULT result;
        RTS_UI32 seconds;
    } rows[] = {
        {Date(2024, 13, 1), ERR_PARAMETER, 0xFFFFFFFFu},
        {Date(2039, 1, 1), ERR_PARAMETER, 0xFFFFFFFFu},
        {Date(1969, 12, 31), ERR_PARAMETER, 0xFFFFFFFFu},
        {Date(2024, 1, 1, 0, 0, 0, 1000), ERR_PARAMETER, 0xFFFFFFFFu},
        {Date(2024, 1, 1, 0, 0, 1), ERR_OK, (RTS_UI32)OracleSeconds(2024, 1, 1, 0, 0, 1)},
        {Date(2038, 12, 31), ERR_OK, (RTS_UI32)OracleSeconds(2038, 12, 31)},
    };
    for (const auto& row : rows) {
        // 5 is neither the failure marker nor an expected time, so an output left untouched fails
        // the row.
        RTS_UI32 seconds = 5;
        // The arguments come first in call order and the result last; the entry reads and writes
        // them through the one pointer it is given.
        struct {
            const SysTimeRtcDate* d;
            RTS_UI32* s;
            RTS_RESULT result;
        } rec{&row.date, &seconds, 99};
        lc(&rec);
        EXPECT_EQ(rec.result, row.result) << row.date.wYear << "-" << row.date.wMonth;
        EXPECT_EQ(seconds, row.seconds) << row.date.wYear << "-" << row.date.wMonth;
    }
}

} // namespace
