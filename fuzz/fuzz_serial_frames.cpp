// Serial frame reception: line bytes through the unescaper, and every frame
// it completes evaluated as the driver does (data, address and half-duplex
// frames) on a port in the mode and state the first bytes choose. Nothing
// may be stored past the content, a block must fit a router packet, and the
// port must stay in a known state with a sane send buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "comm/CmpBlkDrvCom/CmpBlkDrvComInternal.h"

using namespace rts::blkdrvcom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    static Port p;
    p = Port{};
    p.ulMode = data[0] % 3;
    p.ulState = data[1] % 12;
    p.iAutoAddressing = data[2] % 3;
    p.iHalfDuplex = (data[2] / 3) % 3;
    p.byLocalAddress = data[2];
    p.byPendingTurn = data[1] >> 6;
    RTS_UI32 now = 1000;
    for (size_t i = 3; i < size; ++i) {
        RxEvent e = RxFeed(p.rx, data[i]);
        if (p.rx.iIndex > (RTS_I32)BLKDRVCOM_MAX_CONTENT)
            abort();
        if (e != RxEvent::FrameComplete)
            continue;
        RTS_UI8 block[BLKDRVCOM_MAX_CONTENT];
        RTS_UI32 n = TakeFrame(p, now, block);
        if (n > BLKDRVCOM_MAX_BLOCK || p.rx.iIndex != -1)
            abort();
        if (n > 0)
            (void)IsFastPollBlock(block, n);
        if (p.ulState > BLKDRVCOM_STATE_NOT_CONFIGURED || p.ulSendLength > BLKDRVCOM_MAX_FRAME ||
            p.ulSendDone > p.ulSendLength)
            abort();
        now += 7;
    }
    return 0;
}
