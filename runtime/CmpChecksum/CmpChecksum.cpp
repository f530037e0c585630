#include "runtime/CmpChecksum/CmpChecksumItf.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "runtime/CmpStd/CmpByteOrder.h"

namespace {

constexpr std::array<RTS_UI16, 256> MakeCrc16Table()
{
    std::array<RTS_UI16, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        RTS_UI16 r = (RTS_UI16)(i << 8);
        for (int k = 0; k < 8; ++k)
            r = (RTS_UI16)((r & 0x8000) ? ((r << 1) ^ 0x1021) : (r << 1));
        t[i] = r;
    }
    return t;
}

// Eight tables: t[k][b] is the register change of byte b followed by k zero
// bytes, so eight bytes are taken in one step (t[0] is the byte-wise table).
constexpr std::array<std::array<RTS_UI32, 256>, 8> MakeCrc32Tables()
{
    std::array<std::array<RTS_UI32, 256>, 8> t{};
    for (RTS_UI32 i = 0; i < 256; ++i) {
        RTS_UI32 r = i;
        for (int k = 0; k < 8; ++k)
            r = (r & 1) ? ((r >> 1) ^ 0xEDB88320u) : (r >> 1);
        t[0][i] = r;
    }
    for (int k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr auto s_crc16Table = MakeCrc16Table();
constexpr auto s_crc32 = MakeCrc32Tables();
static_assert(s_crc16Table[1] == 0x1021);
static_assert(s_crc32[0][1] == 0x77073096u);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RTS_CRC32_CLMUL 1
// The register over n bytes (at least 16) by folding with carry-less
// multiplication: from 64 bytes on, four 16-byte lanes are folded 64 bytes at
// a time, then into one; then 16 bytes at a time; a last partial block is
// folded in by shifting the lane by its length; then the lane is reduced to
// 32 bits (Barrett). So no byte goes through the tables. The constants are
// powers of x modulo the reflected polynomial 0xEDB88320 (x^(4*128+32),
// x^(4*128-32), x^(128+32), x^(128-32), x^64 mod P), then P and its Barrett
// quotient.
#define RTS_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
RTS_CLMUL_TARGET inline __m128i load(const RTS_UI8* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }
// x times the two halves of k, added to the next 16 bytes.
RTS_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

RTS_CLMUL_TARGET RTS_UI32 Crc32Clmul(RTS_UI32 crc, const RTS_UI8* p, RTS_SIZE n)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128((int)crc));
    if (n >= 64) {
        __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
        p += 64;
        n -= 64;
        for (; n >= 64; n -= 64, p += 64) {
            x1 = fold(x1, k1k2, load(p));
            x2 = fold(x2, k1k2, load(p + 16));
            x3 = fold(x3, k1k2, load(p + 32));
            x4 = fold(x4, k1k2, load(p + 48));
        }
        x1 = fold(x1, k3k4, x2);
        x1 = fold(x1, k3k4, x3);
        x1 = fold(x1, k3k4, x4);
    } else {
        p += 16;
        n -= 16;
    }
    for (; n >= 16; n -= 16, p += 16)
        x1 = fold(x1, k3k4, load(p));
    if (n > 0) {
        // The lane and r more bytes are the lane's first r bytes, as a block
        // of 16 - r zero bytes and them, then its other 16 - r bytes and the
        // r new ones (the last 16 bytes of the data, read where they end).
        alignas(16) static const RTS_UI8 kShift[48] = {
            0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
            0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
            0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
        const __m128i up = load(kShift + n);        // byte i from i - (16 - r), zero below
        const __m128i down = load(kShift + 16 + n); // byte i from i + r, zero above
        const __m128i first = _mm_shuffle_epi8(x1, up);
        const __m128i rest = _mm_blendv_epi8(load(p + n - 16), _mm_shuffle_epi8(x1, down), up);
        x1 = fold(first, k3k4, rest);
    }
    // 128 bits to 64, then to 32 with Barrett's reduction.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return (RTS_UI32)_mm_extract_epi32(_mm_xor_si128(x1, t), 1);
}

// Read once at start-up; a caller before that (another file's static
// initialiser) finds it false and takes the tables.
const bool s_hasClmul = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();
#else
#define RTS_CRC32_CLMUL 0
#endif

} // namespace

RTS_UI16 CRC16Init(void) { return 0xFFFF; }

RTS_UI16 CRC16Update(RTS_UI16 usCRC, const void* pData, RTS_SIZE ulSize)
{
    if (pData == nullptr)
        return usCRC;
    const auto* p = static_cast<const RTS_UI8*>(pData);
    for (RTS_SIZE i = 0; i < ulSize; ++i)
        usCRC = (RTS_UI16)(((RTS_UI16)(usCRC << 8) | p[i]) ^ s_crc16Table[usCRC >> 8]);
    return usCRC;
}

RTS_UI16 CRC16Finish(RTS_UI16 usCRC)
{
    static const RTS_UI8 zeros[2] = {0, 0};
    return CRC16Update(usCRC, zeros, sizeof(zeros));
}

RTS_UI32 CRC32Init(void) { return 0xFFFFFFFFu; }

RTS_UI32 CRC32Update2(RTS_UI32 ulCRC, const void* pData, RTS_SIZE ulSize)
{
    if (pData == nullptr)
        return ulCRC;
    const auto* p = static_cast<const RTS_UI8*>(pData);
#if RTS_CRC32_CLMUL
    if (ulSize >= 16 && s_hasClmul)
        return Crc32Clmul(ulCRC, p, ulSize);
#endif
    for (; ulSize >= 8; ulSize -= 8, p += 8) {
        const RTS_UI32 a = rts::LoadLe32(p) ^ ulCRC;
        const RTS_UI32 b = rts::LoadLe32(p + 4);
        ulCRC = s_crc32[7][a & 0xFF] ^ s_crc32[6][(a >> 8) & 0xFF] ^ s_crc32[5][(a >> 16) & 0xFF] ^
                s_crc32[4][a >> 24] ^ s_crc32[3][b & 0xFF] ^ s_crc32[2][(b >> 8) & 0xFF] ^
                s_crc32[1][(b >> 16) & 0xFF] ^ s_crc32[0][b >> 24];
    }
    for (; ulSize > 0; --ulSize, ++p)
        ulCRC = (ulCRC >> 8) ^ s_crc32[0][(ulCRC ^ *p) & 0xFF];
    return ulCRC;
}

RTS_UI32 CRC32Finish2(RTS_UI32 ulCRC) { return ~ulCRC; }

RTS_UI32 CRC32Update(RTS_UI32 ulCRC, const void* pData, RTS_SIZE ulSize) { return ~CRC32Update2(ulCRC, pData, ulSize); }

RTS_UI32 CRC32Finish(RTS_UI32 ulCRC) { return ulCRC; }

// Every exported function of the component, once.
#define CMPCHECKSUM_EXPORTS(BOTH, LC, OWN, C) \
    BOTH(crc16init, CRC16Init)           \
    BOTH(crc16update, CRC16Update)       \
    BOTH(crc16finish, CRC16Finish)       \
    BOTH(crc32init, CRC32Init)           \
    BOTH(crc32update, CRC32Update)       \
    BOTH(crc32finish, CRC32Finish)       \
    BOTH(crc32update2, CRC32Update2)     \
    C(CRC32Finish2)
CMP_EXPORT_TABLES(CmpChecksum, CMPCHECKSUM_EXPORTS)

CMP_ENTRY(CmpChecksum, {})
