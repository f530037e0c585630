#include "SimWire.h"

#include <array>
#include <cstdio>

namespace simctl {

namespace {

std::array<uint32_t, 256> MakeTable()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        t[i] = c;
    }
    return t;
}

} // namespace

uint32_t Crc32(const uint8_t* data, size_t len)
{
    static const std::array<uint32_t, 256> table = MakeTable();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::string Hex(const uint8_t* data, size_t len)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        s += buf;
    }
    return s;
}

std::u16string Widen(const std::string& s)
{
    std::u16string w;
    for (unsigned char c : s)
        w.push_back(char16_t(c));
    return w;
}

std::string Narrow(const std::u16string& s)
{
    std::string n;
    for (char16_t c : s)
        n.push_back(c < 0x80 ? char(c) : '?');
    return n;
}

} // namespace simctl
