/*
 * Reads the header of one router packet into a RouterHeader and writes the header of a reply. Both
 * follow the same layout: fixed words, receiver words, sender words, then padding to a multiple of
 * four. The building functions are layered: BuildRouterReply uses BuildRouterReplyInto, which lets
 * BuildRouterHeaderInto replace the buffer before it appends the data.
 */
#include "SimRouter.h"

#include <algorithm>

namespace simctl {

bool ParseRouterHeader(const uint8_t* p, size_t n, RouterHeader& h)
{
    if (n < 6 || n > kMaxPacket || p[0] != kRouterMagic)
        return false;
    h.fixedWords = p[1] & 0x07;
    if (h.fixedWords != 3 && h.fixedWords != 4)
        return false;
    h.hop = uint8_t(p[1] >> 3);
    h.priority = uint8_t(p[2] >> 6);
    h.extension = (p[2] & 0x20) != 0;
    h.relative = (p[2] & 0x10) != 0;
    h.service = p[3];
    h.messageId = p[4];
    // The low nibble counts receiver words, the high one sender words. 0x31 with a 3-word fixed
    // header gives 6 + 2 * 4 = 14 bytes, padded to 16.
    size_t rw = p[5] & 0x0F, sw = p[5] >> 4;
    size_t off = size_t(h.fixedWords) * 2;
    const size_t words = off + 2 * (rw + sw);
    // the padding may be missing when no data follows
    size_t len = std::min(RoundUp4(words), n);
    // The extension's 4 bytes sit behind the padding, so here the padding may not be missing.
    if (h.extension)
        len = RoundUp4(words) + 4;
    if (words > n || len > n)
        return false;
    h.receiver.assign(p + off, p + off + 2 * rw);
    h.sender.assign(p + off + 2 * rw, p + off + 2 * (rw + sw));
    h.headerLength = len;
    return true;
}

void BuildRouterHeaderInto(Bytes& b, const Bytes& receiver, const Bytes& ownAddress, uint8_t service,
                           const Faults& f)
{
    const Bytes noWords;
    const Bytes& sender = f.noSenderWords ? noWords : ownAddress;
    const size_t words = RoundUp4(6 + receiver.size() + sender.size());
    b.assign(words, 0); // the padding stays 0
    b[0] = f.badRouterMagic ? uint8_t(0xC4) : kRouterMagic;
    b[1] = uint8_t(3 | ((f.hopZero ? 0 : 15) << 3));
    b[2] = uint8_t(0x40 | (f.relativeReply ? 0x10 : 0));
    b[3] = service;
    b[4] = 0;
    // Each count has four bits, so an address may hold at most 15 words (30 bytes).
    b[5] = uint8_t(((sender.size() / 2) << 4) | (receiver.size() / 2));
    auto out = std::copy(receiver.begin(), receiver.end(), b.begin() + 6);
    std::copy(sender.begin(), sender.end(), out);
}

void BuildRouterReplyInto(Bytes& b, const Bytes& receiver, const Bytes& ownAddress, uint8_t service,
                          const Bytes& data, const Faults& f)
{
    BuildRouterHeaderInto(b, receiver, ownAddress, service, f);
    b.insert(b.end(), data.begin(), data.end());
}

Bytes BuildRouterReply(const Bytes& receiver, const Bytes& ownAddress, uint8_t service, const Bytes& data,
                       const Faults& f)
{
    Bytes b;
    BuildRouterReplyInto(b, receiver, ownAddress, service, data, f);
    return b;
}

Bytes OwnAddress(uint16_t port) { return {uint8_t(port >> 8), uint8_t(port), 127, 0, 0, 1}; }

} // namespace simctl
