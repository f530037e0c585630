// Addresses of the UDP block driver as they arrive from the router: any bytes
// decode without reading past the address, and whatever decodes encodes back
// to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "comm/CmpBlkDrvUdp/CmpBlkDrvUdpInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    RTS_I32 h = data[0] % 33;
    BlkDrvAddress a{};
    a.nLength = (RTS_UI32)((size - 1) < MAX_BLKDRV_ADDR_LEN ? size - 1 : MAX_BLKDRV_ADDR_LEN);
    std::memcpy(a.address, data + 1, a.nLength);
    (void)BlkDrvUdpIsBroadcast(a, h);
    RTS_UI32 port = 0, host = 0;
    if (!BlkDrvUdpDecode(a, h, &port, &host))
        return 0;
    BlkDrvAddress back{};
    BlkDrvUdpEncode(port, host, h, &back);
    // Bits above the port index are not part of the address: compare what the
    // address can carry.
    BlkDrvAddress masked = a;
    RTS_UI32 extra = a.nLength * 8 - (RTS_UI32)(h + 2);
    if (extra > 0)
        masked.address[0] &= (RTS_UI8)(0xFFu >> extra);
    if (back.nLength != masked.nLength || std::memcmp(back.address, masked.address, back.nLength) != 0)
        std::abort();
    return 0;
}
