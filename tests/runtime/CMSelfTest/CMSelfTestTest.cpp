/*
 * Runs CMBasicChecks with its normal operations, then with a faulty atomic add or GUID parser put
 * in through the setters. Each faulty run must return 0 and leave a matching error as the newest
 * log entry. A replacement outlives the call that sets it, so each test passes nullptr right after
 * the check.
 */
#include "runtime/CM/CMSelfTest.h"

#include <gtest/gtest.h>

#include "runtime/CM/CMUtils.h"
#include "runtime/CM/CmpItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "support/LogCapture.h"

TEST(CMBasicChecks, CorrectBuildPassesAndLogsNothing)
{
    size_t before = rts::test::LogEntries().size();
    EXPECT_EQ(1, CMBasicChecks());
    EXPECT_EQ(before, rts::test::LogEntries().size());
}

namespace {
// Answers the old value, as a broken atomic add would.
RTS_I32 OldValueAdd(RTS_I32* p, RTS_I32 n, RTS_RESULT* pResult)
{
    // With *p at 5 and n at 1, memory correctly becomes 6 but the answer is 5, so only the return
    // value is wrong.
    RTS_I32 old = *p;
    *p += n;
    *pResult = ERR_OK;
    return old;
}
RTS_I32 RefusingAdd(RTS_I32*, RTS_I32, RTS_RESULT* pResult)
{
    *pResult = ERR_NOT_SUPPORTED;
    return 0;
}
} // namespace

TEST(CMBasicChecks, BrokenAtomicAddFailsTheCheckWithItsLine)
{
    struct Row {
        PF_CMBasicChecksAtomicAdd add;
        // Expected iErrorID: a wrong value with a successful result logs ERR_OK, a refusal logs
        // its own code.
        RTS_RESULT errorId;
    } rows[] = {{OldValueAdd, ERR_OK}, {RefusingAdd, ERR_NOT_SUPPORTED}};
    for (const Row& row : rows) {
        // Entries accumulate across rows, so the second row starts from 1 and expects 2.
        int before = rts::test::LogCount("<cmp>CMBasicChecks</cmp>: SysCpuAtomicAdd failed");
        CMBasicChecksSetAtomicAdd(row.add);
        EXPECT_EQ(0, CMBasicChecks());
        CMBasicChecksSetAtomicAdd(nullptr);
        EXPECT_EQ(before + 1, rts::test::LogCount("<cmp>CMBasicChecks</cmp>: SysCpuAtomicAdd failed"));
        LogEntry last = rts::test::LogEntries().back();
        EXPECT_EQ((RTS_UI32)CMPID_CM, last.CmpId);
        EXPECT_EQ((RTS_UI32)LOG_ERROR, last.iClassID);
        EXPECT_EQ(row.errorId, last.iErrorID);
        EXPECT_EQ(84u, last.iInfoID);
        // Only that operation failed.
        EXPECT_EQ(before + 1, rts::test::LogCount("failed"));
    }
    EXPECT_EQ(1, CMBasicChecks());
}

namespace {
// Accepts the cut fourth text as a GUID: a parser that reads too little.
RTS_RESULT LaxParse(const char* psz, void* pGuid)
{
    RTS_RESULT r = CMUtlStringToGUID(psz, static_cast<RTS_GUID*>(pGuid));
    // Other errors still pass through unchanged.
    return r == ERR_INVALID_FORMAT ? ERR_OK : r;
}
} // namespace

TEST(CMBasicChecks, LaxGuidParserFailsTheCheckWithTheGuidLine)
{
    CMBasicChecksSetStringToGUID(LaxParse);
    EXPECT_EQ(0, CMBasicChecks());
    CMBasicChecksSetStringToGUID(nullptr);
    LogEntry last = rts::test::LogEntries().back();
    EXPECT_STREQ("<cmp>CMBasicChecks</cmp>: CMUtlStringToGUID()/CMUtlGUIDToString() check failed", last.szInfo);
    EXPECT_EQ(81u, last.iInfoID);
    EXPECT_EQ((RTS_UI32)CMPID_CM, last.CmpId);
    EXPECT_EQ(1, rts::test::LogCount("check failed"));
}
