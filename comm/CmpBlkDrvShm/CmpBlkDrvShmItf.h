// The shared-memory block driver: router blocks between the processes of one
// machine. Up to 100 nodes share a subnet named by the setting BaseName; each
// owns one numbered receive area (0 to 99) that the others write into, and
// all share one broadcast area. A node takes the lowest number nobody owns.
//
// Areas, events and the broadcast lock are owner-only named objects of the
// operating-system layer. A node holds its number through the area's owner
// mark, so a node that dies (even by SIGKILL) gives its number back: the next
// claimant takes it over and starts the area afresh.
//
// Thread rules: BlkDrvSend runs on the router's callers' threads (with the
// router lock held); the own area is read by the task "BlkDrvShm" and by the
// communication cycle, each block handed up exactly once; the broadcast area
// and idle channels are handled in the communication cycle.
#pragma once

#include "comm/CmpCommunicationLib/CmpCommunicationLibItf.h"
#include "runtime/CM/CmpItf.h"

#define BLKDRVSHM_MAX_NODES 100
#define BLKDRVSHM_SLOTS 5
#define BLKDRVSHM_MAX_BLOCK 512
#define BLKDRVSHM_SLOT_SIZE 516     // u16 length, sender byte, 0, 512 bytes
#define BLKDRVSHM_AREA_SIZE 2596    // 16 header bytes and five slots
#define BLKDRVSHM_BC_AREA_SIZE 2640 // 60 header bytes and five slots
#define BLKDRVSHM_BROADCAST 255
#define BLKDRVSHM_MAX_BASENAME 68

RTS_EXPORT RTS_RESULT CmpBlkDrvShm__Entry(CmpEntryInfo* pInfo);
