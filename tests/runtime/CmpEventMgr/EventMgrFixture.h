// The memory-pool component and the event manager up for one test; the
// teardown fails the test when a pool still holds blocks.
#pragma once

#include <gtest/gtest.h>

#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "support/LogCapture.h"

class Events : public ::testing::Test {
  protected:
    void SetUp() override
    {
        CmpEntryInfo mp{}, em{};
        ASSERT_EQ(CmpMemPool__Entry(&mp), ERR_OK);
        ASSERT_EQ(CmpEventMgr__Entry(&em), ERR_OK);
        m_memPoolHook = mp.pfHookFunction;
        m_hook = em.pfHookFunction;
        m_memPoolHook(CH_INIT_SYSTEM, 0, 0);
        ASSERT_EQ(m_hook(CH_INIT, 0, 0), ERR_OK);
    }
    void TearDown() override
    {
        m_hook(CH_EXIT3, 0, 0);
        m_hook(CH_EXIT, 0, 0);
        m_memPoolHook(CH_EXIT, 0, 0);
        m_memPoolHook(CH_EXIT_SYSTEM, 0, 0);
        EXPECT_EQ(rts::test::LogCount("**** Pool leak"), 0);
    }
    PF_CmpHookFunction m_memPoolHook = nullptr;
    PF_CmpHookFunction m_hook = nullptr;
};

