/*
 * Checks the comparison and the substring search that ignore the case of ASCII letters, with the
 * edge cases of empty, longer and non-ASCII text.
 */
#include "runtime/CmpStd/CmpNoCase.h"

#include <gtest/gtest.h>

namespace {

TEST(CmpNoCase, ComparesAsciiLettersBlindAndEveryOtherByteExactly)
{
    // '@' and '`', like '[' and '{', differ only in the bit that separates upper from lower case,
    // so folding by that bit alone would wrongly make them equal.
    struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Ostra.DAT", "ostra.dat", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"[Sec]", "[sec]", true},
        {"a_b", "a-b", false},
        {"\xC4", "\xE4", false}, // bytes beyond ASCII are not folded
        {"@[", "`{", false},     // neighbours of the letter ranges stay apart
    };
    for (const auto& c : cases)
        EXPECT_EQ(rts::EqualNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(CmpNoCase, FindsAPartAnywhere)
{
    EXPECT_TRUE(rts::ContainsNoCase("Rondel.INI", ".ini"));
    EXPECT_TRUE(rts::ContainsNoCase("x", ""));
    EXPECT_FALSE(rts::ContainsNoCase("ini", ".ini"));
    EXPECT_TRUE(rts::ContainsNoCase("filter[SysFile]", "[sysfile]"));
    // The part breaks off one character before its end, so the search must not match or read
    // beyond the text.
    EXPECT_FALSE(rts::ContainsNoCase("filter[SysFil", "[sysfile]"));
}

} // namespace
