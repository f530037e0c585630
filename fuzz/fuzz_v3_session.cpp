// The session reply (1/10) behind the reply-header check: session id,
// authentication type, runtime error codes and the old-runtime fallback.
//
// Input: byte 0 bit 0 the byte order, bit 1 an identification reply with a
// runtime version of 3.5.16.0 (else none), then the session reply.
#include "FuzzV3Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool big = (data[0] & 1) != 0;
    rts::fuzz::V3Transport t(big);
    rts::fuzz::Bytes ident = rts::fuzz::ReplyHeader(1, (data[0] & 2) != 0 ? 8 : 0, big);
    if ((data[0] & 2) != 0) {
        // tag 6 (u32 runtime version): id 6, a three-byte length field of 4
        const uint8_t tag[8] = {6, 0x84, 0x80, 0x00, 0, 0, 0, 0};
        ident.insert(ident.end(), tag, tag + 8);
        const uint8_t v[4] = {3, 5, 16, 0};
        for (int i = 0; i < 4; ++i)
            ident[ident.size() - 4 + i] = big ? v[i] : v[3 - i];
    }
    t.replies.push_back(ident);
    t.replies.emplace_back(data + 1, data + size);
    t.CreateSession("fuzz", nullptr, nullptr, 0);
    t.GetSessionId();
    return 0;
}
