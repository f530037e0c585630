/*
 * Turns a name-service request into at most one reply. ParseNsRequest fills an NsRequest from the
 * raw bytes, AnswerNsRequest decides whether this node speaks, and BuildNsReply lays out the bytes
 * for the chosen version and then applies the fault. No state is kept between requests.
 */
#include "SimNameService.h"

namespace simctl {

namespace {

void PutWide(Bytes& b, const std::string& s)
{
    for (char16_t c : Widen(s))
        PutU16(b, uint16_t(c));
    PutU16(b, 0);
}

} // namespace

bool ParseNsRequest(const uint8_t* p, size_t n, NsRequest& r)
{
    if (n < 8)
        return false;
    r.type = GetU16(p);
    r.version = GetU16(p + 2);
    r.requestId = GetU32(p + 4);
    // The caller may reuse r, so an older name must not survive into an identify request.
    r.name.clear();
    if (r.type == kNsIdentify)
        return true;
    if (r.type != kNsResolveName)
        return false;
    // Characters start at byte 8; an odd last byte is ignored.
    for (size_t i = 8; i + 1 < n; i += 2) {
        char16_t c = char16_t(GetU16(p + i));
        if (c == 0)
            return true;
        r.name.push_back(c);
    }
    return false;
}

std::optional<Bytes> AnswerNsRequest(const NsRequest& r, const Identity& id, const Faults& f)
{
    if (f.nsMode == NsMode::Silent)
        return std::nullopt;
    if (r.type == kNsResolveName && r.name != Widen(id.nodeName))
        return std::nullopt;
    // The reply's version comes from the faults, not from the request.
    return BuildNsReply(r.requestId, id, f.nsVersion, f.nsMode);
}

Bytes BuildNsReply(uint32_t requestId, const Identity& id, uint16_t version, NsMode mode)
{
    Bytes b;
    PutU16(b, kNsReplyMagic);
    PutU16(b, version);
    PutU32(b, requestId);
    // The lengths leave out the closing 0 that PutWide adds.
    const uint16_t nodeLen = uint16_t(id.nodeName.size());
    const uint16_t devLen = uint16_t(id.deviceName.size());
    const uint16_t vendLen = uint16_t(id.vendorName.size());
    if (version == 0x0101) {
        PutU32(b, id.deviceId);
        PutU16(b, id.channels);
        PutU8(b, id.nsFlags);
        PutU8(b, 0); // own part
        PutU16(b, 0); // parent words
        PutU16(b, nodeLen);
        PutU16(b, devLen);
        PutWide(b, id.nodeName);
        PutWide(b, id.deviceName);
    } else {
        PutU16(b, id.channels);
        PutU8(b, id.nsFlags);
        PutU8(b, 0);
        PutU16(b, 0);
        PutU16(b, nodeLen);
        PutU16(b, devLen);
        PutU16(b, vendLen);
        PutU32(b, id.deviceType);
        PutU32(b, id.deviceId);
        PutU32(b, id.deviceVersion);
        if (version == 0x0400) {
            PutU32(b, id.furtherValue);
            PutU8(b, uint8_t(id.serial.size()));
            PutU8(b, 0); // extra bytes
            PutU8(b, 1); // block-driver type: TCP
            PutU8(b, mode == NsMode::ReservedNonZero ? 1 : 0);
            PutU32(b, 0);
            PutU32(b, 0);
        }
        PutWide(b, id.nodeName);
        PutWide(b, id.deviceName);
        PutWide(b, id.vendorName);
        if (version == 0x0400) {
            b.insert(b.end(), id.serial.begin(), id.serial.end());
            PutU8(b, 0);
        }
    }
    // Where the node name starts, the sum of the fields above: 22 for 0x0101, 32 for the middle
    // versions, 16 more for 0x0400. A change to those fields must be made here too.
    const size_t nameAt = version == 0x0101 ? 22 : version == 0x0400 ? 48 : 32;
    // Overwrites the node name's closing 0: with 4 characters in version 0x0400 it is at 48 + 8 =
    // 56.
    if (mode == NsMode::MissingNul)
        SetU16(&b[nameAt + 2 * nodeLen], 'X');
    if (mode == NsMode::LengthPlusOne)
        b.push_back(0);
    // Takes the 0 behind the serial in version 0x0400, otherwise half of the last name's closing
    // 0.
    if (mode == NsMode::LengthMinusOne)
        b.pop_back();
    return b;
}

} // namespace simctl
