// Pieces of CmpBlkDrvUdp for its tests and fuzz targets.
#pragma once

#include "comm/CmpBlkDrvUdp/CmpBlkDrvUdpItf.h"
#include "os/SysSocket/SysSocketItf.h"

// Host bits h of a host mask (host order) that is a contiguous block of low
// bits; -1 otherwise.
RTS_I32 BlkDrvUdpHostBits(RTS_UI32 ulHostMask);
// The host mask of an address by its first octet (no mask known): 0-126 /8,
// 128-191 /16, others /24.
RTS_UI32 BlkDrvUdpClassHostMask(RTS_UI32 ulAddressHost);
// port index * 2^h + host part, big-endian in (h + 9) / 8 bytes.
void BlkDrvUdpEncode(RTS_UI32 ulPortIndex, RTS_UI32 ulHostPart, RTS_I32 h, BlkDrvAddress* pAddr);
// The reverse: false when the length is not (h + 9) / 8.
bool BlkDrvUdpDecode(const BlkDrvAddress& addr, RTS_I32 h, RTS_UI32* pPortIndex, RTS_UI32* pHostPart);
// Empty, or the h + 2 low bits all 1.
bool BlkDrvUdpIsBroadcast(const BlkDrvAddress& addr, RTS_I32 h);

// One datagram as received on slot iSlot from (address, port), both host
// order: the checks, the sender's address and the hand-up to the router.
// True when it went up.
bool BlkDrvUdpHandleDatagram(RTS_I32 iSlot, RTS_UI32 ulFromHost, RTS_UI16 usFromPort, const RTS_UI8* pData,
                             RTS_UI32 ulSize);
// The send callback the interfaces register (instance value: the slot index).
// ERR_OK sent; ERR_PARAMETER for a slot not in use or a wrong address length;
// ERR_OVERFLOW when the socket would block; ERR_FAILED otherwise.
RTS_RESULT BlkDrvUdpSend(RTS_UINTPTR hBlkDrv, BlkDrvAddress addr, DataUnit data);
// One step of the communication cycle in single-tasking mode: refresh when
// due, then a receive pass. Returns whether anything was received.
bool BlkDrvUdpStep();
// One step of the task "BlkDrvUdp": refresh when due, a wait of at most
// ulWaitMs until a socket is readable, then the receive pass. The task sleeps
// after some of the results (no socket 100 ms, nothing read 5 ms, a failed
// select 20 ms); a test calls the step instead of starting the task.
#define BLKDRVUDP_SELECT_MS 97
#define BLKDRVUDP_STEP_RECEIVED 0
#define BLKDRVUDP_STEP_QUIET 1
#define BLKDRVUDP_STEP_NOTHING_READ 2
#define BLKDRVUDP_STEP_NO_SOCKET 3
#define BLKDRVUDP_STEP_SELECT_FAILED 4
RTS_I32 BlkDrvUdpTaskStep(RTS_UI32 ulWaitMs);
// False once the task could not be created (the cycle does its work then).
bool BlkDrvUdpMultitasking();
// Tests and fuzz targets: fills slot iSlot as the interface of an address
// (host order) with a host mask and a port index, on router interface
// hInterface, without sockets (nothing is received or sent through it), and
// sets SortOption. ERR_PARAMETER for a slot outside the table or a mask that
// is no block of low bits.
RTS_RESULT BlkDrvUdpSetTestSlot(RTS_I32 iSlot, RTS_UI32 ulAddressHost, RTS_UI32 ulHostMask, RTS_UI32 ulPortIndex,
                                RTS_HANDLE hInterface, RTS_I32 iSortOption);
// The slots in use and what one holds ("loopback" or "adapter"), for tests.
RTS_I32 BlkDrvUdpSlotCount();
bool BlkDrvUdpSlotInfo(RTS_I32 i, char* pszName, RTS_UI32 ulSize, RTS_UI32* pAddress, RTS_I32* pHostBits,
                       RTS_UI32* pPortIndex, RTS_HANDLE* phInterface);
