/*
 * Tests events that a wait resets: a set releases one wait, and sets that nobody has consumed
 * merge into one. The SysEventKinds cases run twice, for an unnamed and for a named event, because
 * both must behave alike. The other tests cover refused handles and names, the file behind a named
 * event, which its handles share and the last close removes, and calls through the component's
 * lower-case table.
 */
#include "os/SysEvent/SysEventItf.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "os/SysSemProcess/SysNamedShmInternal.h"
#include "os/SysSemProcess/SysSemProcessItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "support/SysEntryProbe.h"
#include "support/SysSemProcessTestKit.h"
#include "support/LowerCaseCall.h"

namespace {

using rts::test::PathExists;
using rts::test::ShmPath;

std::string UniqueName(const char* tag) { return rts::test::UniqueShmName(tag); }

// The same behaviour for an unnamed and a named event.
class SysEventKinds : public ::testing::TestWithParam<bool> {
protected:
    // A name is made in both variants but passed on only in the named one. The result starts at
    // 99, so a create that forgot to write it would be noticed.
    RTS_HANDLE Create()
    {
        name_ = UniqueName("ev");
        RTS_RESULT r = 99;
        RTS_HANDLE h = SysEventCreate(GetParam() ? name_.c_str() : nullptr, &r);
        EXPECT_EQ(r, ERR_OK);
        return h;
    }
    std::string name_;
};

TEST_P(SysEventKinds, StartsUnsignalledAndResetsOnWait)
{
    RTS_HANDLE h = Create();
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysEventWait(h, 0), ERR_TIMEOUT);
    EXPECT_EQ(SysEventSet(h), ERR_OK);
    EXPECT_EQ(SysEventSet(h), ERR_OK); // signals do not add up
    // The two sets before this count as one: this wait takes the signal and the next one times
    // out.
    EXPECT_EQ(SysEventWait(h, 0), ERR_OK);
    EXPECT_EQ(SysEventWait(h, 0), ERR_TIMEOUT);

    const RTS_UI32 start = SysTimeGetMs();
    EXPECT_EQ(SysEventWait(h, 60), ERR_TIMEOUT);
    // Leaves one millisecond of slack. The unsigned subtraction stays right even when the counter
    // wraps between the two readings.
    EXPECT_GE(SysTimeGetMs() - start, 59u);
    EXPECT_EQ(SysEventDelete(h), ERR_OK);
}

TEST_P(SysEventKinds, OneSetReleasesExactlyOneOfTwoWaiters)
{
    RTS_HANDLE h = Create();
    // Plain variables are enough, as each is written by one thread and read only after that thread
    // is joined.
    RTS_RESULT a = 99, b = 99;
    // Whether the set comes before or after the waits begin, one wait consumes it
    // and the other runs into its time-out.
    std::thread ta([&] { a = SysEventWait(h, 800); });
    std::thread tb([&] { b = SysEventWait(h, 800); });
    EXPECT_EQ(SysEventSet(h), ERR_OK);
    ta.join();
    tb.join();
    EXPECT_EQ((a == ERR_OK) + (b == ERR_OK), 1) << a << " " << b;
    EXPECT_EQ((a == ERR_TIMEOUT) + (b == ERR_TIMEOUT), 1) << a << " " << b;
    // The single signal was used up by the wait that succeeded, so nothing may be left over.
    EXPECT_EQ(SysEventWait(h, 0), ERR_TIMEOUT);
    SysEventDelete(h);
}

TEST_P(SysEventKinds, WakesAWaiterWithoutLimit)
{
    RTS_HANDLE h = Create();
    RTS_HANDLE back = SysEventCreate(nullptr, nullptr);
    // Two events played against each other: the main thread sets h and waits for back, and the
    // waiter does the reverse, 100 times.
    std::thread waiter([&] {
        for (int i = 0; i < 100; ++i) {
            if (SysEventWait(h, SYSEVENT_WAIT_INFINITE) != ERR_OK)
                return;
            SysEventSet(back);
        }
    });
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        SysEventSet(h);
        // Waiting for the answer before the next set matters, because two sets without a wait
        // between them would merge and leave the waiter short of a round. The time limit turns a
        // missing answer into a lower count.
        answered += SysEventWait(back, 10000) == ERR_OK;
    }
    waiter.join();
    EXPECT_EQ(answered, 100);
    SysEventDelete(back);
    SysEventDelete(h);
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, SysEventKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST(SysEvent, InvalidHandlesAreRefused)
{
    // The cast gives both elements one type, without which the braced list could not be deduced.
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE}) {
        EXPECT_EQ(SysEventSet(bad), ERR_PARAMETER);
        EXPECT_EQ(SysEventWait(bad, 0), ERR_PARAMETER);
        EXPECT_EQ(SysEventDelete(bad), ERR_PARAMETER);
    }
    // A process lock is no event, but SysEventDelete closes it.
    RTS_HANDLE lock = SysSemProcessCreate(UniqueName("lock").c_str(), nullptr);
    ASSERT_NE(lock, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysEventSet(lock), ERR_PARAMETER);
    EXPECT_EQ(SysEventWait(lock, 0), ERR_PARAMETER);
    EXPECT_EQ(SysEventDelete(lock), ERR_OK);
}

TEST(SysEventNamed, HandlesOfOneNameShareTheEventAndTheLastCloseRemovesIt)
{
    const std::string name = UniqueName("a/b\\c%d");
    const std::string path = ShmPath("event", name);
    // The separators and the percent sign are escaped, since the name becomes part of a file name.
    // Escaping % as %25 keeps "a/b" apart from a name that literally contains "a%2Fb".
    EXPECT_NE(path.find("a%2Fb%5Cc%25d"), std::string::npos) << path;

    RTS_HANDLE a = SysEventCreate(name.c_str(), nullptr);
    RTS_HANDLE b = SysEventCreate(name.c_str(), nullptr);
    ASSERT_NE(a, RTS_INVALID_HANDLE);
    ASSERT_NE(b, RTS_INVALID_HANDLE);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(SysEventSet(a), ERR_OK);
    // Set through one handle and consumed through the other; the first handle then finds nothing
    // left.
    EXPECT_EQ(SysEventWait(b, 0), ERR_OK);
    EXPECT_EQ(SysEventWait(a, 0), ERR_TIMEOUT);

    EXPECT_EQ(SysEventDelete(a), ERR_OK);
    // One handle is still open, so the file must stay until b is closed.
    EXPECT_TRUE(PathExists(path));
    EXPECT_EQ(SysEventDelete(b), ERR_OK);
    EXPECT_FALSE(PathExists(path));

    // A fresh event of the same name starts unsignalled.
    EXPECT_EQ(SysEventSet(b = SysEventCreate(name.c_str(), nullptr)), ERR_OK);
    // The event is deleted while still signalled, so the next create of that name would show any
    // state that was carried over.
    SysEventDelete(b);
    b = SysEventCreate(name.c_str(), nullptr);
    EXPECT_EQ(SysEventWait(b, 0), ERR_TIMEOUT);
    SysEventDelete(b);
}

TEST(SysEventNamed, EmptyOrOverlongNamesAreRefused)
{
    RTS_RESULT r = 0;
    EXPECT_EQ(SysEventCreate("", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    // 300 characters exceed the usual 255-byte limit for a file name. This yields ERR_FAILED,
    // whereas the empty name is a parameter error.
    EXPECT_EQ(SysEventCreate(std::string(300, 'n').c_str(), &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
}

TEST(SysEventEntry, TablesAndLowerCaseCalls)
{
    auto probe = rts::test::ProbeSysEntry(SysEvent__Entry);
    ASSERT_EQ(probe.entryResult, ERR_OK);
    EXPECT_EQ(probe.info.ulComponentId, 0x102u);
    EXPECT_EQ(probe.info.pfHookFunction(CH_INIT_SYSTEM, 0, 0), ERR_OK);
    EXPECT_EQ(probe.info.pfHookFunction(CH_EXIT_SYSTEM, 0, 0), ERR_OK);
    // Create, set, wait and delete: the four names called below are the whole lower-case table.
    EXPECT_EQ(probe.lower.size(), 4u);
    EXPECT_EQ(probe.c.size(), 4u);

    using rts::test::CallLowerCase;
    using Lc = rts::test::PF_LowerCase;
    // The casts give the null arguments their real pointer types, since a bare nullptr would reach
    // the template as a type of its own.
    RTS_HANDLE h =
        CallLowerCase<RTS_HANDLE>(probe.Lower<Lc>("syseventcreate"), (const char*)nullptr, (RTS_RESULT*)nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(CallLowerCase<RTS_RESULT>(probe.Lower<Lc>("syseventset"), h), ERR_OK);
    EXPECT_EQ(CallLowerCase<RTS_RESULT>(probe.Lower<Lc>("syseventwait"), h, (RTS_UI32)0), ERR_OK);
    EXPECT_EQ(CallLowerCase<RTS_RESULT>(probe.Lower<Lc>("syseventwait"), h, (RTS_UI32)0), ERR_TIMEOUT);
    EXPECT_EQ(CallLowerCase<RTS_RESULT>(probe.Lower<Lc>("syseventdelete"), h), ERR_OK);
}

} // namespace
