// The wide-text escape codec of the settings files.
#include <cstdio>
#include <cstring>

#include "runtime/CmpSettings/CmpSettingsInternal.h"

namespace settg {

std::string EscapeW(const RTS_WCHAR* w, size_t n)
{
    std::string s;
    char hex[8];
    for (size_t i = 0; i < n; ++i) {
        unsigned u = w[i];
        // Characters the reader would drop, cut at or take as an escape go in
        // the hex form; so does a leading blank, which a reader skips.
        if (((u > 32 && u <= 126) || (u == 32 && i > 0)) && std::strchr("\\\";[]", (int)u) == nullptr) {
            s.push_back((char)u);
            s.append("\\00");
        } else {
            std::snprintf(hex, sizeof(hex), "\\%02x\\%02x", u & 0xFF, (u >> 8) & 0xFF);
            s.append(hex);
        }
    }
    return s;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::u16string UnescapeW(std::string_view s)
{
    if (s.size() > SETTG_MAX_WSTRING_TEXT)
        s = s.substr(0, SETTG_MAX_WSTRING_TEXT);
    std::string bytes;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"')
            continue;
        if (s[i] == '\\' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            bytes.push_back((char)(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
            i += 2;
            continue;
        }
        bytes.push_back(s[i]);
    }
    std::u16string w;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        w.push_back((char16_t)((unsigned char)bytes[i] | ((unsigned char)bytes[i + 1] << 8)));
    return w;
}

} // namespace settg
