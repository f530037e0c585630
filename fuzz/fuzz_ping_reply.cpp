// The check of a packet received by a ping. First byte: bit 0 raw socket (an
// IP header comes first), bit 1 the sender is the target; then the request's
// identifier and sequence number (2 bytes each); the rest is the packet.
#include <cstdint>
#include <cstring>
#include <vector>

#include "os/SysSocket/SysSocketInternal.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const bool raw = (data[0] & 1) != 0;
    const SysSockInAddr target = 0x0100007F;
    const SysSockInAddr from = (data[0] & 2) ? target : 0x0200007F;
    const RTS_UI16 id = (RTS_UI16)(data[1] << 8 | data[2]);
    const RTS_UI16 seq = (RTS_UI16)(data[3] << 8 | data[4]);
    // Exactly the packet's bytes, so a read past its end is seen.
    std::vector<RTS_UI8> packet(data + 5, data + size);
    const RTS_UI8* p = packet.empty() ? nullptr : packet.data();
    const SysSockPingReply rep = SysSockClassifyPingReply(p, packet.size(), raw, id, seq, from, target);
    if (rep == SysSockPingReply::None)
        return 0;
    // An answer is an echo reply with this sequence number (and, raw, this id),
    // and it is the target's exactly when it came from the target.
    Check(rep == (from == target ? SysSockPingReply::Match : SysSockPingReply::Other));
    size_t at = 0;
    if (raw) {
        Check(packet.size() >= 20);
        at = (size_t)(packet[0] & 0x0F) * 4;
        Check(at >= 20);
    }
    Check(packet.size() >= at + 8);
    Check(packet[at] == 0);
    Check((RTS_UI16)(packet[at + 6] << 8 | packet[at + 7]) == seq);
    if (raw)
        Check((RTS_UI16)(packet[at + 4] << 8 | packet[at + 5]) == id);
    // The datagram socket's identifier is the kernel's: it never decides.
    if (!raw)
        Check(SysSockClassifyPingReply(p, packet.size(), raw, (RTS_UI16)~id, seq, from, target) == rep);
    return 0;
}
