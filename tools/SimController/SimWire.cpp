#include "SimWire.h"

#include <array>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Row k: the register that k zero bytes carry to the initial 0xFFFFFFFF.
// Zero bytes ahead of a message with that register give the message's CRC,
// so a length that is no multiple of 16 is made one by zeros in front. One
// step back: a set top bit says the bit shifted out was 1.
constexpr std::array<uint32_t, 16> MakeLeadIns()
{
    std::array<uint32_t, 16> t{};
    uint32_t c = 0xFFFFFFFFu;
    for (size_t k = 0; k < 16; ++k) {
        t[k] = c;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80000000u) ? (((c ^ 0xEDB88320u) << 1) | 1u) : (c << 1);
    }
    return t;
}
constexpr std::array<uint32_t, 16> kLeadIn = MakeLeadIns();

// Runs of 16 bytes folded with carry-less multiplication (x86-64 with
// PCLMULQDQ): no table is touched, so a reply's CRC costs no cache misses.
// The constants are powers of x modulo the reflected polynomial for folding
// by 512 and 128 bits, 64 to 32 bits, and the Barrett reduction; c is the
// register before the final inversion. The run is first (16 bytes), then
// len bytes at p (a multiple of 16): four lanes from 64 bytes on, one below.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SIM_CRC_CLMUL 1
#define SIM_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
SIM_CLMUL_TARGET inline __m128i Load16(const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }
// x moved 128 (k3k4) or 512 (k1k2) bits on, plus the next 16 bytes
SIM_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}
SIM_CLMUL_TARGET uint32_t FoldClmul(uint32_t c, const uint8_t* first, const uint8_t* p, size_t len)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x1 = _mm_xor_si128(Load16(first), _mm_cvtsi32_si128(int(c)));
    if (len >= 48) {
        __m128i x2 = Load16(p), x3 = Load16(p + 16), x4 = Load16(p + 32);
        p += 48;
        len -= 48;
        for (; len >= 64; p += 64, len -= 64) {
            x1 = Fold(x1, k1k2, Load16(p));
            x2 = Fold(x2, k1k2, Load16(p + 16));
            x3 = Fold(x3, k1k2, Load16(p + 32));
            x4 = Fold(x4, k1k2, Load16(p + 48));
        }
        x1 = Fold(x1, k3k4, x2);
        x1 = Fold(x1, k3k4, x3);
        x1 = Fold(x1, k3k4, x4);
    }
    for (; len >= 16; p += 16, len -= 16)
        x1 = Fold(x1, k3k4, Load16(p));
    // 128 bits to 64, then to 32
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), _mm_srli_si128(x1, 4));
    // Barrett reduction
    __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10), low32);
    x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(t, poly, 0x00));
    return uint32_t(_mm_extract_epi32(x1, 1));
}
#endif

} // namespace

uint32_t Crc32(const uint8_t* data, size_t len)
{
#ifdef SIM_CRC_CLMUL
    static const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    if (clmul) {
        if (len == 0)
            return 0;
        // the first run: zeros in front of the bytes that are no multiple of 16
        const size_t r = len % 16;
        if (r == 0)
            return ~FoldClmul(0xFFFFFFFFu, data, data + 16, len - 16);
        uint8_t first[16] = {};
        std::memcpy(first + 16 - r, data, r);
        return ~FoldClmul(kLeadIn[16 - r], first, data + r, len - r);
    }
#endif
    return Crc32BySlices(data, len);
}

uint32_t Crc32BySlices(const uint8_t* data, size_t len)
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
