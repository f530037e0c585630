// Base64 decoding of any text: it fits the capacity it asks for, and what it
// decodes encodes and decodes again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCryptoStart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!rts::fuzz::Ready())
        std::abort();
    std::vector<RTS_UI8> text(data, data + size);
    RtsByteString in{};
    in.pByData = text.empty() ? nullptr : text.data();
    in.ui32Len = in.ui32MaxLen = (RTS_UI32)text.size();
    size_t cap = 3 * ((size + 3) / 4);
    std::vector<RTS_UI8> plain(cap + 1, 0xEE); // one guard byte behind the capacity
    RtsByteString out{};
    out.pByData = plain.data();
    out.ui32MaxLen = (RTS_UI32)cap;
    if (CryptoBase64Decode(&in, &out) != ERR_OK || out.ui32Len == 0) {
        if (plain[cap] != 0xEE)
            std::abort();
        return 0;
    }
    if (out.ui32Len > cap || plain[cap] != 0xEE)
        std::abort();

    std::vector<RTS_UI8> again(4 * ((out.ui32Len + 2) / 3) + 1);
    RtsByteString dec = out, enc{};
    enc.pByData = again.data();
    enc.ui32MaxLen = (RTS_UI32)again.size();
    if (CryptoBase64Encode(&dec, &enc) != ERR_OK)
        std::abort();
    std::vector<RTS_UI8> back(3 * ((enc.ui32Len + 3) / 4));
    RtsByteString b{};
    b.pByData = back.data();
    b.ui32MaxLen = (RTS_UI32)back.size();
    if (CryptoBase64Decode(&enc, &b) != ERR_OK || b.ui32Len != out.ui32Len ||
        std::memcmp(back.data(), plain.data(), out.ui32Len) != 0)
        std::abort();
    return 0;
}
