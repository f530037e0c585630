// The TCP block driver: a client-only network interface of the router. A
// block for a peer without connection opens one on the spot; every TCP
// connection carries frames of u32 tag 0xE8170100 and u32 length 8 + block
// (9..520), both little-endian, one router block each. Received blocks go up
// on the driver's task "BlkDrvTcp", one receive per readiness into a
// connection's receive area, every whole frame taken out where it lies. The
// task sleeps in select (not while an area holds a whole frame) until a socket is
// readable, a connect completes, a partly sent frame can go on or a new
// connection is to be watched. The driver never listens.
//
// A thread that waits for a reply may receive in the task's place meanwhile
// (ReceiveHere): one thread at a time receives, hands frames up and closes
// records, the task or that caller; a task that finds a caller receiving
// watches no socket until the caller lets go, so the reply wakes the caller
// alone and is handed up on its thread.
//
// Block-driver address: 6 bytes, the TCP port high byte first, then the IPv4
// address. The own address is port 0 and the own IPv4 address.
#pragma once

#include "comm/CmpRouter/CmpRouterItf.h"

// The instance value the driver registers; its send callback refuses any other.
#define BLKDRVTCP_INSTANCE 0x12345678u
#define BLKDRVTCP_TAG 0xE8170100u
#define BLKDRVTCP_HEADER 8u
#define BLKDRVTCP_MAX_BLOCK 512u
// Bytes one receive of a connection takes at most: a few frames.
#define BLKDRVTCP_RECV_AREA 4096u

namespace rts::blkdrvtcp {

// The send callback registered with the router: ERR_OK sent, in the send
// buffer or waiting for the connection to open; ERR_PARAMETER for a wrong instance
// value or an address length other than 0 or 6; ERR_OVERFLOW while the
// connection opens or a previous frame is not yet out; ERR_FAILED when the
// block cannot be sent (client off, peer not allowed, connect failed).
RTS_RESULT BlkDrvSend(RTS_UINTPTR hBlkDrv, BlkDrvAddress addrReceiver, DataUnit data);

// One cycle of the task: close check, connect check, a wait of at most
// ulWaitMs for readiness, the receive pass. Tests drive the driver with it
// instead of the task.
void CycleStep(RTS_UI32 ulWaitMs);

// One cycle of the driver on the calling thread, for a thread that waits
// for a reply: close check, connect check, a wait of at most ulWaitMs (10 ms
// at most: a socket added meanwhile is watched from the next call on) for
// readiness, the receive pass; what arrives goes up on this thread. With one
// connection and nothing to send the wait is the receive itself, one that
// blocks for that long (the system may round it up to its tick). Call it
// holding no lock; a reply callback may run inside it. ERR_OK a cycle ran
// (whether or not anything came); ERR_IN_USE another thread receives now, so
// what arrives goes up there (wait for it the usual way); ERR_NOT_INITIALIZED
// no driver.
RTS_RESULT ReceiveHere(RTS_UI32 ulWaitMs);

// Called from a reply callback inside ReceiveHere, once the caller's whole
// reply went up: the frames that delivery collected (the acknowledgement of
// the reply's blocks) are not written when it ends, but held, to leave in one
// write with the next frame the caller sends to that connection (its next
// request, which carries the same acknowledgement number). Held frames leave
// at the latest with the next cycle of the task or of a waiting caller,
// which comes within a few milliseconds; nothing is held when the delivery
// runs on the task. Elsewhere it does nothing.
void HoldCollected();

// The interface handle the router gave (RTS_INVALID_HANDLE without one).
RTS_HANDLE InterfaceHandle();
// The number of connection records (open, opening or to be closed).
RTS_UI32 ConnectionCount();

} // namespace rts::blkdrvtcp

RTS_EXPORT RTS_RESULT CmpBlkDrvTcp__Entry(CmpEntryInfo* pInfo);
