// A component manager with its registries up, for one test: the memory-pool
// component enabled, the lists locked, CM itself in the list, and helpers to
// add built-in components the way the start-up does.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/CM/CMItf.h"

namespace rts::test {

class CMFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Settings read when the registries come up; call before Start().
    void SetSetting(const char* key, int value);
    // Brings the registries up and adds CM (state 4).
    void Start();
    // Adds a built-in component, calls its entry and gives it state 4, as the
    // start-up does.
    CmpRecord* AddBuiltIn(const char* name, PF_CmpEntry entry);

    std::string m_dir;
    PF_CmpHookFunction m_memPoolHook = nullptr;
    bool m_started = false;
};

} // namespace rts::test
