// The two replies of the type-2 login (1/2) behind the reply-header check:
// the challenge, the controller's PEM key (imported by the crypto component,
// whose size is checked before anything is encrypted) and the result box,
// then the second reply's result code.
//
// Input: byte 0 bit 0 the byte order, then "<len16 LE><first reply><second reply>".
#include "FuzzCryptoStart.h"
#include "FuzzV3Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || !rts::fuzz::Ready())
        return 0;
    rts::fuzz::V3Transport t((data[0] & 1) != 0);
    t.SetAuth(2);
    rts::fuzz::Bytes first, second;
    rts::fuzz::SplitTwo(data + 1, size - 1, first, second);
    t.replies.push_back(first);
    t.replies.push_back(second);
    t.Login();
    return 0;
}
