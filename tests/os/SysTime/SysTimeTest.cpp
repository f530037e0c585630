/*
 * Checks that the millisecond, microsecond and nanosecond ticks agree, then replaces or shifts the
 * millisecond tick to step it over the 32-bit wrap. The source hook and the offset outlast a call,
 * so a test that sets one puts it back before it ends. The last test reaches the same functions
 * through the entry table, passing each a single record.
 */
#include "os/SysTime/SysTimeItf.h"

#include <gtest/gtest.h>

#include "support/SysEntryProbe.h"

namespace {

TEST(SysTime, TicksAgreeAndNeverRunBackwards)
{
    RTS_UI64 us0 = 0, ns0 = 0, us1 = 0, ns1 = 0;
    // The reads are nested, ns, us, ms, us, ns, so each value is bounded by the ones taken before
    // and after it.
    ASSERT_EQ(SysTimeGetNs(&ns0), ERR_OK);
    ASSERT_EQ(SysTimeGetUs(&us0), ERR_OK);
    RTS_UI32 ms = SysTimeGetMs();
    ASSERT_EQ(SysTimeGetUs(&us1), ERR_OK);
    ASSERT_EQ(SysTimeGetNs(&ns1), ERR_OK);
    EXPECT_LE(ns0 / 1000, us0);
    EXPECT_LE(us0, us1);
    EXPECT_LE(us1 * 1000, ns1);
    EXPECT_GE(ms, (RTS_UI32)(us0 / 1000));
    EXPECT_LE(ms, (RTS_UI32)(us1 / 1000));
    EXPECT_EQ(SysTimeGetUs(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTimeGetNs(nullptr), ERR_PARAMETER);
}

RTS_UI32 s_fakeMs = 0;
RTS_UI32 FakeSource() { return s_fakeMs; }

TEST(SysTime, SourceHookTicksByHand)
{
    s_fakeMs = 0xFFFFFFF0u;
    SysTimeSetMsSource(FakeSource);
    const RTS_UI32 start = SysTimeGetMs();
    EXPECT_EQ(start, 0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x30 is 0x100000020, which leaves 0x20 in 32 bits.
    s_fakeMs += 0x30; // across the wrap
    EXPECT_EQ(SysTimeGetMs(), 0x20u);
    EXPECT_EQ(SysTimeGetMs() - start, 0x30u);
    SysTimeSetMsSource(nullptr);
    RTS_UI64 before = 0, after = 0;
    SysTimeGetUs(&before);
    const RTS_UI32 real = SysTimeGetMs();
    SysTimeGetUs(&after);
    EXPECT_GE(real, (RTS_UI32)(before / 1000)) << "the real clock is back";
    EXPECT_LE(real, (RTS_UI32)(after / 1000));
}

// The live clock run across 2^32 by the offset hook: the unsigned difference
// still measures the time that passed.
TEST(SysTime, TimeoutArithmeticAcrossTheWrap)
{
    SysTimeSetMsOffset(0);
    const RTS_UI32 real = SysTimeGetMs();
    SysTimeSetMsOffset(0xFFFFFFFFu - real - 15); // 16 ms before the wrap
    const RTS_UI32 start = SysTimeGetMs();
    EXPECT_GT(start, 0xFFFFFF00u);
    RTS_UI32 now = start;
    const RTS_UI32 limit = 5000;
    // Waiting 40 ms outlasts the 16 ms left before the wrap, so the loop ends on the far side of
    // it.
    while (now - start < 40 && now - start < limit)
        now = SysTimeGetMs();
    EXPECT_LT(now, start) << "the tick wrapped";
    EXPECT_GE(now - start, 40u);
    EXPECT_LT(now - start, limit);
    SysTimeSetMsOffset(0);
}

TEST(SysTimeEntry, TablesAndLowerCaseCalls)
{
    auto probe = rts::test::ProbeSysEntry(SysTime__Entry);
    ASSERT_EQ(probe.entryResult, ERR_OK);
    EXPECT_EQ(probe.info.ulComponentId, 0x115u);
    EXPECT_EQ(probe.lower.size(), 3u);
    EXPECT_EQ(probe.c.size(), 3u);
    s_fakeMs = 1234;
    SysTimeSetMsSource(FakeSource);
    struct {
        RTS_UI32 result;
    } ms{0};
    probe.Lower<void (*)(void*)>("systimegetms")(&ms);
    EXPECT_EQ(ms.result, 1234u);
    SysTimeSetMsSource(nullptr);
    RTS_UI64 us = 0;
    struct {
        RTS_UI64* p;
        // Preset to 99 so that ERR_OK can only come from the call.
        RTS_RESULT result;
    } get{&us, 99};
    probe.Lower<void (*)(void*)>("systimegetus")(&get);
    EXPECT_EQ(get.result, ERR_OK);
    EXPECT_GT(us, 0u);
}

} // namespace
