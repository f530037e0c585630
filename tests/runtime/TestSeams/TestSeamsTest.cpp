// The shared seams of tests/support: the fake clock over SysTime's clock seam
// and the lower-case call helper against a record laid out by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "support/FakeClock.h"
#include "support/LowerCaseCall.h"

namespace {

TEST(FakeClock, AdvancesByHandWrapsAndRestoresTheRealClock)
{
    {
        rts::test::FakeClock clock(0xFFFFFF00u);
        EXPECT_EQ(SysTimeGetMs(), 0xFFFFFF00u);
        EXPECT_EQ(SysTimeGetMs(), 0xFFFFFF00u); // stands still between advances
        clock.Advance(0x180);
        EXPECT_EQ(SysTimeGetMs(), 0x80u); // across the 2^32 wrap
        EXPECT_EQ(SysTimeGetMs() - 0xFFFFFF00u, 0x180u);
        clock.Set(7);
        EXPECT_EQ(clock.Now(), 7u);
    }
    // The real tick moves again on its own.
    const RTS_UI32 a = SysTimeGetMs();
    RTS_UI32 b = a;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (b == a && std::chrono::steady_clock::now() < deadline)
        b = SysTimeGetMs();
    EXPECT_NE(a, b);
}

// Arguments of mixed size and alignment, so that every padding rule of the
// record shows.
RTS_UI64 g_seen[4];
RTS_UI16 Mixed(RTS_UI8 a, RTS_UI64 b, RTS_UI16 c, const char* d)
{
    g_seen[0] = a;
    g_seen[1] = b;
    g_seen[2] = c;
    g_seen[3] = (RTS_UI64)(RTS_UINTPTR)d;
    return (RTS_UI16)(a + c);
}
void NoResult(RTS_UI32 v) { g_seen[0] = v; }

} // namespace

CMP_LOWERCASE(seammixed, Mixed)
CMP_LOWERCASE(seamnoresult, NoResult)

namespace {

TEST(LowerCaseCall, BuildsTheRecordTheWrapperReads)
{
    const char* text = "x";
    EXPECT_EQ(rts::test::CallLowerCase<RTS_UI16>(seammixed, (RTS_UI8)3, (RTS_UI64)0x1122334455667788ull,
                                                 (RTS_UI16)40, text),
              43);
    EXPECT_EQ(g_seen[0], 3u);
    EXPECT_EQ(g_seen[1], 0x1122334455667788ull);
    EXPECT_EQ(g_seen[2], 40u);
    EXPECT_EQ(g_seen[3], (RTS_UI64)(RTS_UINTPTR)text);

    // The same call through a record laid out by hand: byte 0, 8-byte value at
    // 8, 2-byte value at 16, pointer at 24, result at 32.
    alignas(8) unsigned char rec[40] = {};
    rec[0] = 5;
    const RTS_UI64 b = 9;
    const RTS_UI16 c = 1;
    std::memcpy(rec + 8, &b, 8);
    std::memcpy(rec + 16, &c, 2);
    std::memcpy(rec + 24, &text, 8);
    seammixed(rec);
    RTS_UI16 r = 0;
    std::memcpy(&r, rec + 32, 2);
    EXPECT_EQ(r, 6);
    EXPECT_EQ(g_seen[1], 9u);

    rts::test::CallLowerCase<void>(seamnoresult, (RTS_UI32)77);
    EXPECT_EQ(g_seen[0], 77u);
}

} // namespace
