#include "SimWire.h"

#include <cstdio>

namespace simctl {

namespace {

// Eight tables: row k maps a byte to the register change of that byte
// followed by k zero bytes, so the walk takes eight bytes per step.
struct CrcTables {
    uint32_t row[8][256];
    CrcTables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            row[0][i] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i)
                row[k][i] = row[0][row[k - 1][i] & 0xFF] ^ (row[k - 1][i] >> 8);
    }
};

} // namespace

uint32_t Crc32(const uint8_t* data, size_t len)
{
    static const CrcTables t;
    uint32_t c = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const uint32_t a = c ^ GetU32(data + i);
        const uint32_t b = GetU32(data + i + 4);
        c = t.row[7][a & 0xFF] ^ t.row[6][(a >> 8) & 0xFF] ^ t.row[5][(a >> 16) & 0xFF] ^ t.row[4][a >> 24] ^
            t.row[3][b & 0xFF] ^ t.row[2][(b >> 8) & 0xFF] ^ t.row[1][(b >> 16) & 0xFF] ^ t.row[0][b >> 24];
    }
    for (; i < len; ++i)
        c = t.row[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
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
