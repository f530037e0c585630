// The login reply of types 0 and 1 (1/2) behind the reply-header check: the
// result boxes 0xFF82 and 130, their result code, session id and flags.
//
// Input: byte 0 bit 0 the byte order, then the login reply.
#include "FuzzV3Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    rts::fuzz::V3Transport t((data[0] & 1) != 0);
    t.SetAuth(0);
    t.replies.emplace_back(data + 1, data + size);
    t.Login();
    return 0;
}
