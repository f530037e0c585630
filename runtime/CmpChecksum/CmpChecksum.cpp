#include "runtime/CmpChecksum/CmpChecksumItf.h"

#include <array>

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
