/*
 * Counts the calls that rts::CmpScopeLock makes to a fake enter and leave function, to show that a
 * scope leaves exactly what it entered. The fakes share global counters and a preset enter result,
 * which are set anew for every case.
 */
#include "runtime/CmpStd/CmpScopeLock.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

int g_enters = 0;
int g_leaves = 0;
RTS_RESULT g_enterResult = ERR_OK;

RTS_RESULT Enter(RTS_HANDLE) { ++g_enters; return g_enterResult; }
RTS_RESULT Leave(RTS_HANDLE) { ++g_leaves; return ERR_OK; }

using Lock = rts::CmpScopeLock<Enter, Leave>;

struct Case {
    const char* what;
    RTS_HANDLE h;
    bool bLock;
    RTS_RESULT enterResult;
    int enters;
    int leaves;
};

TEST(CmpScopeLock, LeavesOnlyWhatItEntered)
{
    int dummy = 0;
    const Case cases[] = {
        {"entered and left", &dummy, true, ERR_OK, 1, 1},
        {"a failed enter is not left", &dummy, true, ERR_FAILED, 1, 0},
        {"not asked to lock", &dummy, false, ERR_OK, 0, 0},
        {"an invalid handle is not entered", RTS_INVALID_HANDLE, true, ERR_OK, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_enters = g_leaves = 0;
        g_enterResult = c.enterResult;
        {
            Lock l(c.h, c.bLock);
            // A lock is held just in the row that expects a leave, so that column serves here too.
            EXPECT_EQ(l.Held(), c.leaves == 1);
            // The leave must wait for the end of the scope.
            EXPECT_EQ(g_leaves, 0);
        }
        EXPECT_EQ(g_enters, c.enters);
        EXPECT_EQ(g_leaves, c.leaves);
    }
    // A copy would leave the same lock a second time.
    static_assert(!std::is_copy_constructible_v<Lock> && !std::is_copy_assignable_v<Lock>);
}

} // namespace
