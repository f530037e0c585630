/*
 * Turns the payload of a name-service reply into node records and hands them one at a time to a
 * visitor callback. The walker checks lengths, record size and text terminators against the
 * payload first, then fills a record whose pointers lead into that payload, so nothing is copied.
 * The first record that fails a check ends the walk, while those visited before it stand. No state
 * is kept between calls.
 */
#include "comm/CmpGwClient/GwRecords.h"
#include "runtime/CmpStd/CmpByteOrder.h"

#include <cstring>

namespace rts::gw {
namespace {

// n 16-bit characters followed by a 0 character, with no 0 before it.
bool WideTextOk(const RTS_UI8* p, RTS_UI64 n)
{
    // Reads 2 * (n + 1) bytes, so the caller must have proved that they lie inside the payload.
    for (RTS_UI64 i = 0; i < n; ++i)
        if (LoadLe16(p + 2 * i) == 0)
            return false;
    return LoadLe16(p + 2 * n) == 0;
}

bool ByteTextOk(const RTS_UI8* p, RTS_UI64 n)
{
    return std::memchr(p, 0, (size_t)n) == nullptr && p[n] == 0;
}

const RTS_WCHAR kEmpty[1] = {0};

} // namespace

size_t WalkNodeRecords(const RTS_UI8* pPayload, size_t len, RecordLayout layout, RTS_UI32 dwGatewayVersion,
                       PF_NodeRecordVisit pfVisit, void* pCtx)
{
    if (pPayload == nullptr || len < 4)
        return 0;
    const RTS_UI32 count = LoadLe32(pPayload);
    // Size of the part before the texts; the length check in the loop covers it before any field
    // is read.
    const RTS_UI64 fixed = layout == RecordLayout::V05 ? 84 : layout == RecordLayout::V10 ? 96 : 116;
    // Offsets in 64 bits: a record size from outside may point far past the end.
    RTS_UI64 off = 4;
    size_t visited = 0;
    // A huge announced count is harmless, because the walk ends once the next fixed part no longer
    // fits.
    for (RTS_UI32 i = 0; i < count; ++i) {
        if (off + fixed > len)
            break;
        const RTS_UI8* r = pPayload + off;
        const RTS_UI16 nodeLen = LoadLe16(r + 8);
        const RTS_UI16 parentLen = LoadLe16(r + 40);
        if (nodeLen > MAX_NODEADDR_LEN || parentLen > MAX_NODEADDR_LEN)
            break;
        // In the two older layouts a size above 0xFFFF is taken as having the opposite byte order:
        // 0x70000000 becomes 0x70, which is 112.
        RTS_UI32 size = LoadLe32(r);
        if (layout != RecordLayout::V20 && size > 0xFFFF)
            size = __builtin_bswap32(size);
        NodeRecord rec{};
        RTS_UI64 a = 0, b = 0, c = 0, d = 0, e = 0, required = 0;
        if (layout == RecordLayout::V05) {
            a = LoadLe32(r + 76);
            b = LoadLe32(r + 80);
            // The 84 fixed bytes plus two 2-byte terminators make 88; with a = b = 6 the record
            // needs 112 bytes. A larger size is accepted here, and the surplus is skipped.
            required = 88 + 2 * (a + b);
            if (size < required)
                break;
        } else {
            a = LoadLe32(r + 84);
            b = LoadLe32(r + 88);
            c = LoadLe32(r + 92);
            if (layout == RecordLayout::V10) {
                required = 102 + 2 * (a + b + c);
            } else {
                d = LoadLe32(r + 96);
                e = LoadLe32(r + 100);
                // 116 fixed bytes, three wide terminators and one byte terminator make 123; the e
                // extra bytes have no terminator.
                required = 123 + 2 * (a + b + c) + d + e;
            }
            if (size != required)
                break;
        }
        // Must come before the text checks, which trust the lengths taken from the record.
        if (off + required > len)
            break;
        const RTS_UI8* t = r + fixed;
        if (!WideTextOk(t, a))
            break;
        const RTS_UI8* tDev = t + 2 * (a + 1);
        if (!WideTextOk(tDev, b))
            break;
        const RTS_UI8* tVendor = tDev + 2 * (b + 1);
        const RTS_UI8* tSerial = nullptr;
        if (layout != RecordLayout::V05) {
            if (!WideTextOk(tVendor, c))
                break;
            if (layout == RecordLayout::V20) {
                tSerial = tVendor + 2 * (c + 1);
                if (!ByteTextOk(tSerial, d))
                    break;
            }
        }

        rec.node = {reinterpret_cast<const RTS_UI16*>(r + 10), nodeLen};
        rec.parent = {reinterpret_cast<const RTS_UI16*>(r + 42), parentLen};
        rec.info.dwNumChannels = LoadLe32(r + 4);
        rec.info.dwGatewayVersion = dwGatewayVersion;
        rec.pwszNodeName = reinterpret_cast<const RTS_WCHAR*>(t);
        rec.pwszDeviceName = reinterpret_cast<const RTS_WCHAR*>(tDev);
        rec.pwszVendorName = kEmpty;
        rec.pszSerial = "";
        if (layout == RecordLayout::V05) {
            rec.info.dwDeviceId = LoadLe32(r + 72);
            rec.info.byFlags = 0xFF;
        } else {
            rec.info.dwDeviceType = LoadLe32(r + 72);
            rec.info.dwDeviceId = LoadLe32(r + 76);
            rec.info.dwDeviceVersion = LoadLe32(r + 80);
            rec.pwszVendorName = reinterpret_cast<const RTS_WCHAR*>(tVendor);
            rec.info.byFlags = 0xFF;
            if (layout == RecordLayout::V20) {
                rec.info.dwFurtherId = LoadLe32(r + 104);
                rec.info.byFlags = r[108] != 0 ? 1 : 0;
                rec.info.wBlkDrvType = LoadLe16(r + 110);
                rec.info.wFurther1 = LoadLe16(r + 112);
                rec.info.wFurther2 = LoadLe16(r + 114);
                rec.pszSerial = reinterpret_cast<const char*>(tSerial);
                rec.dwExtraLen = (RTS_UI32)e;
                // The extra bytes start right behind the serial text's terminator.
                rec.pExtra = e != 0 ? tSerial + d + 1 : nullptr;
            }
        }
        pfVisit(pCtx, rec);
        ++visited;
        off += size;
    }
    return visited;
}

} // namespace rts::gw
