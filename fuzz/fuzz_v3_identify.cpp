// The device-identification reply (1/1) as CreateSession reads it, behind the
// reply-header check: every count and length bounded by its tag, nothing read
// past the reply, the session request still follows.
//
// Input: byte 0 bit 0 the byte order, then the identification reply.
#include "FuzzV3Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool big = (data[0] & 1) != 0;
    rts::fuzz::V3Transport t(big);
    t.replies.emplace_back(data + 1, data + size);
    t.replies.push_back(rts::fuzz::ReplyHeader(10, 0, big));
    t.CreateSession("fuzz", "vendor", "1.0", 1);
    PlcDeviceInfo* d = nullptr;
    t.GetDeviceInfo(&d);
    return 0;
}
