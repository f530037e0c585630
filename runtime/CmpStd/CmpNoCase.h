// The kit's one case-blind text compare: ASCII letters only, every other byte
// as it is (names, keys and paths are compared the same in every locale).
// Thread rules: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace rts {

constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

constexpr bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

constexpr bool ContainsNoCase(std::string_view s, std::string_view sub)
{
    if (sub.size() > s.size())
        return false;
    for (size_t i = 0; i + sub.size() <= s.size(); ++i)
        if (EqualNoCase(s.substr(i, sub.size()), sub))
            return true;
    return false;
}

} // namespace rts
