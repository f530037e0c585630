// The frame layer of the serial block driver, shared by the driver, its tests
// and the fuzz target: escaping, the byte-by-byte receiver, the CRC check and
// the layouts of the address and half-duplex frames.
#pragma once

#include <cstddef>

#include "comm/CmpBlkDrvCom/CmpBlkDrvComItf.h"

namespace rts::blkdrvcom {

constexpr RTS_UI8 kEsc = '#';

enum FrameKind : RTS_UI8 { kKindData = 0, kKindAddress = 1, kKindHalfDuplex = 2 };

// Half-duplex commands.
constexpr RTS_UI8 kHdRequest = 1, kHdAnswer = 129, kHdStart = 2, kHdStartConfirm = 130, kHdTurnToAnswerer = 3,
                  kHdTurnToRequester = 131;

// Receive state of one port.
struct RxState {
    RTS_I32 iIndex = -1; // -1 outside a frame
    RTS_UI8 byKind = kKindData;
    bool bEscape = false;
    RTS_UI8 content[BLKDRVCOM_MAX_CONTENT];
};

// What one byte did to the receive state.
enum class RxEvent {
    None,          // stored, dropped outside a frame, or an escape started
    FrameComplete, // an end delimiter closed a frame: content[0..iIndex)
    Discarded,     // the frame was dropped (reason logged)
    EndWithoutStart,
};

// One port.
struct Port {
    RTS_HANDLE hPort = RTS_INVALID_HANDLE; // the instance value the router calls BlkDrvSend with
    RTS_HANDLE hCom = RTS_INVALID_HANDLE;
    RTS_UI32 ulComPort = 0;
    RTS_UI32 ulBaudrate = 57600;
    RTS_UI32 ulState = BLKDRVCOM_STATE_NOT_CONFIGURED;
    RTS_HANDLE hInterface = RTS_INVALID_HANDLE;
    RTS_UI32 ulSendLength = 0;
    RTS_UI32 ulSendDone = 0;
    RTS_UI8 send[BLKDRVCOM_MAX_FRAME];
    RxState rx;
    RTS_UI32 ulTime = 0;     // last activity, also the step timers
    RTS_UI32 ulInterval = 0; // ms
    RTS_UI32 ulAnnounceTime = 0;
    bool bLegacyKeys = false;
    bool bAnswerPending = false;
    bool bReregister = false;
    RTS_UI32 ulPortTimeout = 1;
    RTS_UI32 ulMode = BLKDRVCOM_MODE_BASIC;
    RTS_I32 iAutoAddressing = 2;
    RTS_I32 iHalfDuplex = 2;
    RTS_I32 iRtsToggle = 0;
    RTS_UI16 usToken = 0;
    RTS_UI8 byPendingTurn = 0;
    RTS_UI8 byPeerAddress = 0;
    RTS_UI8 byLocalAddress = 0;
    RTS_UI8 byParity = 0;
    RTS_UI8 byStopBits = 1;
    RTS_UI8 byRetries = 0;
    RTS_UI8 byRegAddress = 0; // what the interface is registered with
    RTS_UI32 ulRegBits = 1;
    char szName[ROUTER_MAX_NAME] = {};
    RTS_UI8 identity[BLKDRVCOM_IDENTITY_SIZE] = {};
};

// A frame the receiver completed, evaluated by its kind: address and
// half-duplex frames change the port, a data frame with a good CRC gives its
// block (copied to pBlock, room for BLKDRVCOM_MAX_CONTENT bytes) and its length,
// 0 otherwise. The receive state is reset.
RTS_UI32 TakeFrame(Port& p, RTS_UI32 ulNow, RTS_UI8* pBlock);

// Feeds one received byte. A content byte that would be stored at index 514
// or later discards the frame first, so the content never overruns.
RxEvent RxFeed(RxState& rx, RTS_UI8 byte);
// Forgets any frame in progress.
void RxReset(RxState& rx);

// Appends the escaped form of n bytes; returns the new length.
RTS_UI32 Escape(const RTS_UI8* p, RTS_UI32 n, RTS_UI8* out, RTS_UI32 at);
// A whole frame: start delimiter ('<', 'H' or 'T'), escaped content, end
// delimiter ('>', 'h' or 't'). out needs 4 + 2 n bytes.
RTS_UI32 BuildFrame(RTS_UI8 byKind, const RTS_UI8* content, RTS_UI32 n, RTS_UI8* out);
// The CRC16 of n bytes (start, update, finish), high byte first.
RTS_UI16 Crc16(const RTS_UI8* p, RTS_UI32 n);
// A content with its CRC16 behind it is valid when the CRC16 over all of it
// is 0 and it has at least minLength bytes.
bool CrcValid(const RTS_UI8* p, RTS_UI32 n, RTS_UI32 minLength);
// A router block whose service id (fourth byte) is 5 or more: fast polling.
bool IsFastPollBlock(const RTS_UI8* p, RTS_UI32 n);

// What an address frame says.
struct AddressFrame {
    bool bValid = false;
    bool bAssignment = false; // else an announcement
    RTS_UI8 byAssigned = 0;   // assignment: the receiver's new address
    RTS_UI8 bySender = 0;     // the sender's own address
};
AddressFrame ParseAddressFrame(const RTS_UI8* p, RTS_UI32 n);

// What a half-duplex frame says: bValid only for a known command of its
// length with a good CRC and first byte 1; bCrcError when the CRC is wrong.
struct HalfDuplexFrame {
    bool bValid = false;
    bool bCrcError = false;
    RTS_UI8 byCommand = 0;
    RTS_UI8 identity[BLKDRVCOM_IDENTITY_SIZE] = {};
    RTS_UI16 usToken = 0;
    RTS_UI8 byAddress = 0;
};
HalfDuplexFrame ParseHalfDuplexFrame(const RTS_UI8* p, RTS_UI32 n);
// The content of a half-duplex frame (1, command, data, CRC16); returns its length.
RTS_UI32 BuildHalfDuplexContent(RTS_UI8 byCommand, const RTS_UI8* data, RTS_UI32 n, RTS_UI8* out);

} // namespace rts::blkdrvcom
