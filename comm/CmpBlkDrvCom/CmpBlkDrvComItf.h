// The serial block driver: router blocks over serial lines, one network
// interface per configured port (up to 16). A block travels as a frame
// '#<' escaped content '#>' whose content is the block and its CRC16 (high
// byte first); '#H' frames carry the auto-addressing announcements and
// assignments, '#T' frames the half-duplex negotiation and turn passing. In
// the content '#', 0x11 and 0x13 travel as '#_', '#1' and '#2'.
//
// Block-driver address: 1 byte; 8 address bits with auto addressing or half
// duplex, 1 bit otherwise (own address 1 in the basic protocol, 0 while an
// extension may still be detected). Every received block goes up with the
// sender address 1.
//
// Thread rules: one lock guards every port record but its receive state; the
// task "BlkDrvCom" (or the communication cycle, when the task could not start)
// does all port work through CycleStep, and only it touches the receive state
// and opens or closes a port. A receive pass reads at most one longest frame's
// bytes per port and reads them without the lock. The router calls BlkDrvSend
// with its own lock held; the driver never calls the router while holding its
// lock.
#pragma once

#include "comm/CmpRouter/CmpRouterItf.h"

#define BLKDRVCOM_MAX_PORTS 16
#define BLKDRVCOM_MAX_BLOCK 512u
// Content of a frame: a block and its CRC16.
#define BLKDRVCOM_MAX_CONTENT 514u
// An escaped data frame at its longest: delimiters and every byte escaped.
#define BLKDRVCOM_MAX_FRAME (4u + 2u * BLKDRVCOM_MAX_CONTENT)
#define BLKDRVCOM_IDENTITY_SIZE 30u

// Port states.
#define BLKDRVCOM_STATE_OPEN_FAILED 0
#define BLKDRVCOM_STATE_TO_OPEN 1
#define BLKDRVCOM_STATE_TO_CLOSE 2
#define BLKDRVCOM_STATE_TO_REREGISTER 3
#define BLKDRVCOM_STATE_RUNNING 4
#define BLKDRVCOM_STATE_HD_NEGOTIATING 5
#define BLKDRVCOM_STATE_HD_WAIT_START 6
#define BLKDRVCOM_STATE_HD_WAIT_CONFIRM 7
#define BLKDRVCOM_STATE_IDLE 8
#define BLKDRVCOM_STATE_HD_OWN_TURN 9
#define BLKDRVCOM_STATE_HD_PEER_TURN 10
#define BLKDRVCOM_STATE_NOT_CONFIGURED 11

#define BLKDRVCOM_MODE_BASIC 0
#define BLKDRVCOM_MODE_AUTO_ADDRESSING 1
#define BLKDRVCOM_MODE_HALF_DUPLEX 2

namespace rts::blkdrvcom {

// The send callback (instance value: the port's handle, PortView::hBlkDrv).
// ERR_PARAMETER for a handle of no port (closed, stale or never issued),
// ERR_FAILED when the port is closed, ERR_OVERFLOW while a frame still waits
// or (half duplex) the port is not in its turn, ERR_OK when the frame is
// queued.
RTS_RESULT BlkDrvSend(RTS_UINTPTR hBlkDrv, BlkDrvAddress addrReceiver, DataUnit data);

// One cycle of the task: receive pass, port state machine, send pass. Returns
// whether the fast poll (1 ms instead of 20 ms) is in force.
bool CycleStep();

// What a test looks at in a port record.
struct PortView {
    RTS_UINTPTR hBlkDrv; // the port's instance value at the router
    RTS_UI32 ulState;
    RTS_UI32 ulMode;
    RTS_UI32 ulComPort;
    RTS_UI8 byLocalAddress;
    RTS_UI8 byPeerAddress;
    RTS_UI8 byPendingTurn;
    RTS_UI16 usToken;
    RTS_UI32 ulSendWaiting; // bytes of the frame in the send buffer not yet written
    RTS_HANDLE hInterface;
    char szName[ROUTER_MAX_NAME];
};
RTS_UI32 PortCount();
bool GetPort(RTS_UI32 ulIndex, PortView* pView);

} // namespace rts::blkdrvcom

RTS_EXPORT RTS_RESULT CmpBlkDrvCom__Entry(CmpEntryInfo* pInfo);
