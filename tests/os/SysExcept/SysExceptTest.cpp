/*
 * Tests how a reported exception travels: the code is mapped, an announcement is posted, and then
 * control either jumps back into an open try frame of the reporting thread or goes on to the
 * registered handlers. The fixture registers a counting handler and watches both events, so a test
 * can tell which way a report took. Further tests cover the growth of the handler table, the
 * suspension of a failing task, the refusal before start-up, the names and mapping of codes, and
 * the try protocol without an exception.
 */
#include "os/SysExcept/SysExceptItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "support/SysTaskTestKit.h"

namespace {

using rts::test::TaskKit;

constexpr RTS_UI32 kWait = 10000;

// Atomic because reports, and with them the handler, also run on other threads.
std::atomic<int> g_calls{0};
std::atomic<RTS_UI32> g_lastCode{0};
std::atomic<RTS_UINTPTR> g_lastThread{0};
RTS_RESULT Handler(RTS_UINTPTR thread, RTS_UI32 code, SysCpuContext*)
{
    ++g_calls;
    g_lastCode = code;
    g_lastThread = thread;
    return ERR_OK;
}

class SysExceptReport : public TaskKit {
protected:
    // The base set-up has to come first, as registering a handler is refused before start-up. The
    // handler registered here is the one that every later count includes.
    void SetUp() override
    {
        TaskKit::SetUp();
        g_calls = 0;
        events_.Watch(EVT_SysExcept_Announce, CMPID_SysExcept);
        events_.Watch(EVT_SysExcept_Handlers, CMPID_SysExcept);
        ASSERT_EQ(SysExceptRegisterInterface(Handler), ERR_OK);
    }
};

// Reports inside a guarded region; returns the frame's code, 0 when the
// guarded code ran to its end. The region holds nothing with a destructor.
RTS_UI32 Guarded(SysExceptCode exc, RTS_RESULT* pCatch1, RTS_RESULT* pCatch2, int* pRanOn)
{
    SysExceptTryFrame f;
    SYSEXCEPT_TRY_PREPARE(f);
    // Works as a block that runs once: the first call returns 0 and enters the body, the next one
    // ends the loop. A caught report leaves the body at once, so the line after it is not reached.
    while (SysExceptTry(&f) == 0) {
        SysExceptGenerateException(~(RTS_UINTPTR)0, exc, nullptr);
        *pRanOn = 1;
    }
    *pCatch1 = SysExceptCatch(&f);
    *pCatch2 = SysExceptCatch(&f);
    return f.ulCode;
}

TEST_F(SysExceptReport, OsCodeInTryFrameJumpsBackMapped)
{
    RTS_RESULT c1 = 9, c2 = 9;
    int ranOn = 0;
    // The system code 0xC0000005 is mapped to 0x51 before it is stored in the frame.
    EXPECT_EQ(Guarded({0xC0000005, SYSEXCEPT_KIND_OS}, &c1, &c2, &ranOn), 0x51u);
    EXPECT_EQ(ranOn, 0);
    EXPECT_EQ(c1, ERR_OK);
    // The first catch consumes the exception, so a second one finds nothing.
    EXPECT_EQ(c2, ERR_FAILED);
    EXPECT_EQ(events_.Count(EVT_SysExcept_Announce), 1);
    // The announcement is posted even for a caught report, but neither the second event nor a
    // handler follows.
    EXPECT_EQ(events_.Count(EVT_SysExcept_Handlers), 0);
    EXPECT_EQ(g_calls.load(), 0);

    // The frame is unlinked again: a later report reaches the handlers.
    EXPECT_EQ(SysExceptGenerateException(~(RTS_UINTPTR)0, {0x51, SYSEXCEPT_KIND_KIT}, nullptr), ERR_OK);
    EXPECT_EQ(g_calls.load(), 1);
}

TEST_F(SysExceptReport, UncatchableCodeEmptiesChainAndReachesHandlers)
{
    RTS_RESULT c1 = 9, c2 = 9;
    int ranOn = 0;
    // This code may not be caught: the frame stays without a code, the report returns, and the
    // guarded body runs on to its end.
    EXPECT_EQ(Guarded({RTSEXCPT_CYCLE_TIME_EXCEED, SYSEXCEPT_KIND_KIT}, &c1, &c2, &ranOn), 0u);
    EXPECT_EQ(ranOn, 1);
    EXPECT_EQ(c1, ERR_FAILED);
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_EQ(g_lastCode.load(), 0x16u);
    EXPECT_EQ(events_.Count(EVT_SysExcept_Announce), 1);
    EXPECT_EQ(events_.Count(EVT_SysExcept_Handlers), 1);

    // Chain emptied inside an inner frame: a catchable report after it finds
    // the outer frame again once the inner one is left.
    SysExceptTryFrame outer;
    // Volatile because it changes inside the guarded region and is read after a jump back; an
    // ordinary local might then show an old value.
    volatile int innerDone = 0;
    SYSEXCEPT_TRY_PREPARE(outer);
    while (SysExceptTry(&outer) == 0) {
        RTS_RESULT d1, d2;
        int r2 = 0;
        // The report inside empties the chain while both frames are open. The report after it must
        // still land in the outer frame.
        Guarded({0x16, SYSEXCEPT_KIND_KIT}, &d1, &d2, &r2);
        innerDone = 1;
        SysExceptGenerateException(~(RTS_UINTPTR)0, {0x102, SYSEXCEPT_KIND_KIT}, nullptr);
    }
    EXPECT_EQ(innerDone, 1);
    // Asking for a code that was not raised fails without consuming the exception, so the next
    // line can still catch 0x102.
    EXPECT_EQ(SysExceptCatchException(&outer, 0x51), ERR_FAILED);
    EXPECT_EQ(SysExceptCatchException(&outer, 0x102), ERR_OK);
}

TEST_F(SysExceptReport, AnnounceOnlyPostsTheFirstEvent)
{
    RTS_RESULT c1 = 9, c2 = 9;
    int ranOn = 0;
    // The same code as in the first test, but this kind neither jumps into the open frame nor
    // calls a handler.
    EXPECT_EQ(Guarded({0xC0000005, SYSEXCEPT_KIND_ANNOUNCE}, &c1, &c2, &ranOn), 0u);
    EXPECT_EQ(ranOn, 1);
    EXPECT_EQ(events_.Count(EVT_SysExcept_Announce), 1);
    EXPECT_EQ(events_.Count(EVT_SysExcept_Handlers), 0);
    EXPECT_EQ(g_calls.load(), 0);
}

TEST_F(SysExceptReport, ChainsArePerThread)
{
    // A frame open on this thread is not jumped into by another thread's report.
    SysExceptTryFrame f;
    SYSEXCEPT_TRY_PREPARE(f);
    while (SysExceptTry(&f) == 0) {
        std::atomic<RTS_RESULT> r{99};
        std::thread other(
            [&] { r = SysExceptGenerateException(~(RTS_UINTPTR)0, {0xC0000094, SYSEXCEPT_KIND_OS}, nullptr); });
        // Joined inside the body, so that the frame is certainly open while the other thread
        // reports.
        other.join();
        EXPECT_EQ(r.load(), ERR_OK);
        // Mapped from 0xC0000094, as the handlers too receive the converted code.
        EXPECT_EQ(g_lastCode.load(), 0x102u);
        EXPECT_EQ(g_lastThread.load(), ~(RTS_UINTPTR)0); // no task
        // Nor by a report that names another thread.
        SysExceptGenerateException(1, {0x51, SYSEXCEPT_KIND_KIT}, nullptr);
        // One call from the other thread and one from the report naming thread 1.
        EXPECT_EQ(g_calls.load(), 2);
    }
    EXPECT_EQ(SysExceptCatch(&f), ERR_FAILED);
}

// Leaves the call counter alone, which the sum in the next test relies on.
RTS_RESULT Suspends(RTS_UINTPTR, RTS_UI32, SysCpuContext*) { return ERR_TASK_SUSPENDED; }

TEST_F(SysExceptReport, HandlerTableGrowsAndAnswers36)
{
    // Five handlers fit the first table; the sixth grows it.
    SysExceptHandler more[] = {
        [](RTS_UINTPTR, RTS_UI32, SysCpuContext*) -> RTS_RESULT { return ++g_calls, ERR_OK; },
        [](RTS_UINTPTR, RTS_UI32, SysCpuContext*) -> RTS_RESULT { return ++g_calls, ERR_OK; },
        [](RTS_UINTPTR, RTS_UI32, SysCpuContext*) -> RTS_RESULT { return ++g_calls, ERR_OK; },
        [](RTS_UINTPTR, RTS_UI32, SysCpuContext*) -> RTS_RESULT { return ++g_calls, ERR_OK; },
        [](RTS_UINTPTR, RTS_UI32, SysCpuContext*) -> RTS_RESULT { return ++g_calls, ERR_OK; },
    };
    for (SysExceptHandler h : more)
        ASSERT_EQ(SysExceptRegisterInterface(h), ERR_OK);
    EXPECT_EQ(SysExceptGenerateException(~(RTS_UINTPTR)0, {0x10, SYSEXCEPT_KIND_KIT}, nullptr), ERR_OK);
    // Five new handlers plus the one from the fixture.
    EXPECT_EQ(g_calls.load(), 6);

    EXPECT_EQ(SysExceptUnregisterInterface(Suspends), ERR_FAILED); // never registered
    EXPECT_EQ(SysExceptUnregisterInterface(more[1]), ERR_OK);
    EXPECT_EQ(SysExceptRegisterInterface(Suspends), ERR_OK); // takes the freed slot
    EXPECT_EQ(SysExceptGenerateException(~(RTS_UINTPTR)0, {0x10, SYSEXCEPT_KIND_KIT}, nullptr),
              ERR_TASK_SUSPENDED);
    // One counting handler was removed, so this report adds 5 to the earlier 6. All of them ran
    // although another handler answered ERR_TASK_SUSPENDED, and that answer prevails over their
    // ERR_OK.
    EXPECT_EQ(g_calls.load(), 11);
}

// More handlers than one batch of the report: every one is called.
TEST_F(SysExceptReport, EveryHandlerIsCalledHoweverMany)
{
    // The same function is registered again and again. Each registration takes its own place and
    // is called separately, and each unregister below removes just one.
    constexpr int kMore = 149; // with the fixture's one: 150
    for (int i = 0; i < kMore; ++i)
        ASSERT_EQ(SysExceptRegisterInterface(Handler), ERR_OK) << i;
    EXPECT_EQ(SysExceptGenerateException(~(RTS_UINTPTR)0, {0x10, SYSEXCEPT_KIND_KIT}, nullptr), ERR_OK);
    EXPECT_EQ(g_calls.load(), kMore + 1);
    for (int i = 0; i < kMore; ++i)
        ASSERT_EQ(SysExceptUnregisterInterface(Handler), ERR_OK) << i;
}

// Does not use the fixture, so nothing has been started when these calls are made.
TEST(SysExceptPhase, RefusedBeforeStartUp)
{
    EXPECT_EQ(SysExceptGenerateException(~(RTS_UINTPTR)0, {0x10, 0}, nullptr), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SysExceptRegisterInterface(Handler), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SysExceptUnregisterInterface(Handler), ERR_NOT_INITIALIZED);
}

// A task that reports through the lower-case entry is suspended until its
// owner resumes it.
std::atomic<RTS_RESULT> g_reportResult{0};
extern "C" void sysexceptgenerateexception(void*);
// The report does not return until the owner resumes the task. Its result is stored before the
// event is set, so whoever waits for the event can read it.
RTS_RESULT Reporter(SysTaskRunInfo* p)
{
    SysTaskEnter(p->hTask);
    // The record names no thread; it is the calling task that gets suspended.
    struct {
        RTS_UI32 code;
        RTS_RESULT result;
    } rec{0x10, 0};
    sysexceptgenerateexception(&rec);
    g_reportResult = rec.result;
    SysEventSet(p->pParameter);
    while (!p->bExit)
        SysTaskSuspend(p->hTask); // woken by the exit request
    SysTaskLeave(p->hTask);
    return SysTaskEnd(p->hTask, 0);
}

TEST_F(SysExceptReport, Report2SuspendsTheFailingTask)
{
    // There is no task to suspend for this thread value, and the next line names one that isn't
    // known. Both reports fail, yet their handlers run.
    EXPECT_EQ(SysExceptGenerateException2(~(RTS_UINTPTR)0, {0x10, 0}, nullptr, 1), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysExceptGenerateException2(0x7FFFFFF0u, {0x10, 0}, nullptr, 1), ERR_FAILED);

    RTS_HANDLE done = SysEventCreate(nullptr, nullptr);
    RTS_HANDLE h = SysTaskCreate("Reporter", Reporter, done, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(h);
    SysTaskInfo* info = nullptr;
    SysTaskGetInfo(h, &info);
    RTS_UI32 t0 = 0;
    // Polls until the task is marked as suspended, with a bound so that a failure ends in the
    // ASSERT below. A resume sent earlier could come before the suspension.
    while ((info->ulFlags.load() & SYSTASK_FLAG_SUSPENDED) == 0 && t0++ < 1000000)
        std::this_thread::yield();
    ASSERT_NE(info->ulFlags.load() & SYSTASK_FLAG_SUSPENDED, 0u);
    // Two calls from the failed reports above and one from the task itself.
    EXPECT_EQ(g_calls.load(), 3);
    SysTaskResume(h);
    ASSERT_EQ(SysEventWait(done, kWait), ERR_OK);
    EXPECT_EQ(g_reportResult.load(), ERR_TASK_SUSPENDED);
    // The task has to end before its event is deleted.
    EXPECT_EQ(SysTaskExit(h, kWait), ERR_OK);
    SysEventDelete(done);
}

TEST(SysExceptNames, ConvertToStringAndMap)
{
    struct Row {
        RTS_UI32 code;
        const char* text;
        RTS_RESULT result;
    };
    // The number in a vendor name comes from the low bits, not from subtracting the base 0x2000:
    // 0x3005 gives 5, where a subtraction would give 4101. The base itself has no number, while
    // 0x10000 shows a 0. The code 0x1FFF, just below the base, is unknown.
    const Row names[] = {
        {0x0, "NoException", ERR_OK},
        {0x105, "ProcessorLoadWatchdog", ERR_OK},
        {0x51, "AccessViolation", ERR_OK},
        {0x152, "FPU DivisionByZero", ERR_OK},
        {0x1010, "OmittedCycle watchdog", ERR_OK},
        {0x2000, "VendorException", ERR_OK},
        {0x2005, "VendorException 5", ERR_OK},
        {0x3005, "VendorException 5", ERR_OK},
        // Above the vendor base without its bit: still named as a vendor code.
        {0x4005, "VendorException 5", ERR_OK},
        {0x10000, "VendorException 0", ERR_OK},
        {0x2001, "VendorException 1", ERR_OK},
        {0x60, "UNKNOWN", ERR_PARAMETER},
        {0x1FFF, "UNKNOWN", ERR_PARAMETER},
    };
    for (const Row& r : names) {
        // The initial text shows that the buffer is written for unknown codes too, together with
        // ERR_PARAMETER.
        char buf[64] = "x";
        EXPECT_EQ(SysExceptConvertToString(r.code, buf, sizeof(buf)), r.result) << std::hex << r.code;
        EXPECT_STREQ(buf, r.text) << std::hex << r.code;
    }
    char small[6];
    EXPECT_EQ(SysExceptConvertToString(0x51, small, sizeof(small)), ERR_BUFFER_TOO_SMALL);
    // Six bytes hold five characters and the terminator, so a text that is cut short still ends
    // properly.
    EXPECT_STREQ(small, "Acces");
    EXPECT_EQ(SysExceptConvertToString(0x51, nullptr, 10), ERR_PARAMETER);

    struct MapRow {
        RTS_UI32 os, kit;
    };
    // Codes without an entry come back unchanged, whether they are system codes or already mapped
    // ones such as 0x16.
    const MapRow map[] = {{0x80000002, 0x100}, {0xC0000005, 0x51}, {0xC000008E, 0x152}, {0xC0000094, 0x102},
                          {0xC00000FD, 0x54},  {0xC000001D, 0xC000001D} /* illegal instruction: unmapped */,
                          {0x16, 0x16}};
    for (const MapRow& m : map)
        EXPECT_EQ(SysExceptMapException(m.os), m.kit) << std::hex << m.os;
}

TEST(SysExceptTryProtocol, CatchWithoutException)
{
    // A null frame is answered as having nothing to catch.
    EXPECT_EQ(SysExceptCatch(nullptr), ERR_FAILED);
    SysExceptTryFrame f;
    SYSEXCEPT_TRY_PREPARE(f);
    int runs = 0;
    while (SysExceptTry(&f) == 0)
        ++runs;
    EXPECT_EQ(runs, 1);
    // Leaving the loop clears the mark in the frame, even when nothing was raised.
    EXPECT_EQ(f.ulMagic, 0u);
    EXPECT_EQ(SysExceptCatch(&f), ERR_FAILED);
}

} // namespace
