// Pieces of CmpBlkDrvShm for its tests and fuzz targets.
// Thread rules: as in CmpBlkDrvShmItf.h.
#pragma once

#include "comm/CmpBlkDrvShm/CmpBlkDrvShmItf.h"

// Receive area: u32 state bits (bit 0 owned, bit 1 ready), u32 slot count,
// u32 claim bits, u32 full bits, then the slots. Broadcast area: u32 counter,
// five u32 sequence numbers, five u32 write times, 16 unused bytes, the slots.
#define BLKDRVSHM_OFF_STATE 0
#define BLKDRVSHM_OFF_COUNT 4
#define BLKDRVSHM_OFF_CLAIM 8
#define BLKDRVSHM_OFF_FULL 12
#define BLKDRVSHM_OFF_SLOTS 16
#define BLKDRVSHM_BC_OFF_COUNTER 0
#define BLKDRVSHM_BC_OFF_SEQ 4
#define BLKDRVSHM_BC_OFF_TIME 24
#define BLKDRVSHM_BC_OFF_SLOTS 60
#define BLKDRVSHM_STATE_OWNED 0x1u
#define BLKDRVSHM_STATE_READY 0x2u

// The send callback the interface registers (instance value 0).
RTS_RESULT BlkDrvShmSend(RTS_UINTPTR hBlkDrv, BlkDrvAddress addr, DataUnit data);
// Checks one slot as it lies in shared memory (at most slotSize bytes were
// readable) and hands its block up; true when it went up. Drops a length of 0
// or above 512 (logged), a sender that is no node (100 or more, or a nonzero
// high byte) and the own number.
bool BlkDrvShmDeliverSlot(const RTS_UI8* pSlot, RTS_UI32 ulSlotSize);
// One pass over the own area: every full slot taken (atomically), copied,
// released and handed up. The number of blocks handed up.
RTS_I32 BlkDrvShmReadOwn();
// One pass over the broadcast area (new blocks only); the number handed up.
RTS_I32 BlkDrvShmReadBroadcast();
// Releases send channels unused for more than ulIdleMs.
void BlkDrvShmReleaseIdle(RTS_UI32 ulIdleMs);
// One step of the task: waits up to ulWaitMs for the own event and reads the
// own area when it was set. Returns what BlkDrvShmReadOwn returned (0 on a time-out).
RTS_I32 BlkDrvShmTaskStep(RTS_UI32 ulWaitMs);
// The own number, -1 before a successful start-up; the router interface.
RTS_I32 BlkDrvShmOwnNumber();
RTS_HANDLE BlkDrvShmInterface();
// Open send channels.
RTS_I32 BlkDrvShmChannelCount();
// Test seam: CH_INIT_COMM starts no task, so a test runs the steps itself.
void BlkDrvShmTestNoTask(bool bNoTask);
