#pragma once
// The running test's name as one path or object-name component: a
// parameterised test is named "Case/param", and the slash would make a
// scratch folder a folder inside another one that the test's clean-up never
// removes (or an invalid shared-object name).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace rts::test {

inline std::string CurrentTestName()
{
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

} // namespace rts::test
