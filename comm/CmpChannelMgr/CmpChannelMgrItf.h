// The channel manager: carries whole messages of up to the channel's
// negotiated size over the router as numbered, acknowledged, checksummed
// blocks with a window, retransmission, delayed acknowledgements, keep-alives
// and a time-out. The channel client owns the channels (and their buffers)
// and opens and closes them; this component keeps the block protocol of each.
//
// Wire format (data of router service 0x40, little-endian):
//   block header: u8 type (1 data, 2 ack, 3 keep-alive), u8 flags (0x80 sent
//   by a client, 0x01 first block), u16 channel id, u32 check value (from
//   protocol 0x102 on). Data block: header, u32 block number, u32 ack number,
//   on the first block u32 message size and u32 CRC-32, then data. Ack:
//   header, u32 ack number. Keep-alive: the header alone. A first byte of
//   0x80 or more is a meta packet of the channel client.
//
// Buffer rule: NetworkSendMessage does NOT copy the message; its bytes must
// stay unchanged until the channel leaves the send turn (every block
// acknowledged). A received message stays in the channel's receive area until
// the next message arrives.
//
// Thread rules: any thread. One channel-manager lock guards every channel's
// state; it is never held across a call to the router or to the channel
// client. The sender of one channel runs on one thread at a time.
#pragma once

#include "comm/CmpRouter/CmpRouterItf.h"

#define L4_PT_DATA 1
#define L4_PT_ACK 2
#define L4_PT_KEEPALIVE 3
#define L4_PTF_CLIENT 0x80
#define L4_PTF_FIRSTPACKAGE 0x01
#define L4_PROTOCOL_VERSION 0x0102

// Channel flags.
#define CHF_SERVER 0x01
#define CHF_SENDMODE 0x02
#define CHF_RELATIVE 0x04
#define CHF_SENDING 0x08
#define CHF_KEEPALIVE_MARK 0x10
// A sender found CHF_SENDING taken: the one holding it looks again before it lets go.
#define CHF_SENDAGAIN 0x20

// Slot flags.
#define CHSLOT_SENT 0x01
#define CHSLOT_RECEIVED 0x02
#define CHSLOT_RESENT 0x04

// Size of the state record at the head of every channel buffer.
#define CHANNEL_STATE_SIZE 152
#define CHANNEL_SLOT_SIZE 16
#define CHANNEL_INFO_SIZE 160

typedef struct {
    RTS_UI32 ulTime;
    RTS_UI32 ulPos;
    RTS_UI32 ulBlock;
    RTS_UI16 usLength;
    RTS_UI16 usFlags;
} ChannelSlot;

// The state record; the first 144 bytes are what NetworkGetChannelInfo hands out.
typedef struct {
    RTS_UI8 byPeerOffset;
    RTS_UI8 byPeerCount;
    RTS_UI16 peer[MAX_NODEADDR_LEN];
    RTS_UI16 usChannelId;
    RTS_UI16 usSendWaitLo; // low half of the time the message being sent last moved on
    RTS_UI32 ulAckDue;     // arrival of the oldest block not yet acknowledged
    RTS_HANDLE hRouter;
    RTS_UI32 ulMaxMessageSize;
    RTS_UI16 usSlots;
    RTS_UI16 usMaxBlockSize;
    RTS_UI16 usFlags; // changed with atomic bit operations
    RTS_UI16 usWindow;
    RTS_UI16 usBlocksSinceChange;
    RTS_UI16 usPrevWindow;
    RTS_UI16 usRememberedWindow;
    RTS_I16 sWindowPhase; // -1 frozen
    RTS_UI32 ulFreezeTime;
    RTS_UI32 ulRtt;
    RTS_UI32 ulRto;
    RTS_UI8* pReceiveArea;
    const RTS_UI8* pSendMessage;
    RTS_UI32 ulSendAssigned;
    RTS_UI32 ulOldestUnacked;
    RTS_UI32 ulNextBlock;
    RTS_UI32 ulSendSize;
    RTS_UI32 ulSendCrc;
    RTS_UI32 ulLastSend;
    RTS_UI32 ulRecvStored;
    RTS_UI32 ulLastAckSent;
    RTS_UI32 ulLastInOrder;
    RTS_UI32 ulRecvSize;
    RTS_UI32 ulRecvCrc;
    RTS_UI32 ulLastRecv;
    RTS_UI16 usVersion;
    RTS_UI16 usSendWaitHi; // high half of that time
    RTS_UI32 ulCheck;
} ChannelState;

// Buffer size for a channel: 152 + 16 x slots + comm buffer size; *pulSlots
// the slot count (a power of two, at least 2).
RTS_API RTS_UI32 NetworkGetChBufferSize(RTS_UI32 ulCommBufferSize, RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion,
                                        RTS_UI32* pulSlots);
// Sets up a channel buffer; the largest message of the channel, 0 on failure.
RTS_API RTS_UI32 NetworkInitChannelBuffer(void* pChBuffer, RTS_HANDLE hRouter, RTS_UI32 ulBufferSize,
                                          RTS_UI16 usChannelId, PeerAddress addrPeer, RTS_UI16 usFlags,
                                          RTS_UI32 ulCommBufferSize, RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion,
                                          RTS_UI32 ulCheck);
// Starts one message: ERR_CHANNEL_BUSY when it is not this side's turn or a
// message is still being sent, ERR_CHANNEL_MSG_TOO_LARGE above the channel's
// size. The message is not copied (see the buffer rule above). A message that
// no acknowledgement moves on for the channel's time-out fails the channel
// with ERR_CHANNEL_TIMEOUT, as silence does.
RTS_API RTS_RESULT NetworkSendMessage(void* pChBuffer, DataUnit msg);
// Ends the channel's hold on the message being sent (the channel client calls
// it when the channel is closed). A sender running on another thread sees it
// before its next block: once this returns, no byte of the message is read.
RTS_API void ChannelMgrDropMessage(void* pChBuffer);
// Seals a meta packet (CRC-32 at offset 4) and sends it queued.
RTS_API RTS_RESULT NetworkSendMetaPkg(RTS_HANDLE hRouter, PeerAddress addrPeer, RTS_UI8* pPacket, RTS_UI32 ulLength);
RTS_API RTS_RESULT NetworkGetStatus(void* pChBuffer, RTS_I16* psState, RTS_UI8* pbyScale, RTS_I32* piProgress,
                                    RTS_UI32* pulTotal);
RTS_API RTS_RESULT NetworkGetChannelInfo(void* pChBuffer, void* pInfo, RTS_UI64* pullSize);
// The router's delivery of one service-0x40 packet.
RTS_API RTS_RESULT ChannelMgrHandleData(RTS_HANDLE hRouter, RTS_HANDLE hInterface, RTS_UI8 byServiceId,
                                        RTS_UI8 byMessageId, PeerAddress addrSender, PeerAddress addrReceiver,
                                        DataUnit data, RTS_I32 nExtension);

// The standard CRC-32 of a buffer (the one messages and meta packets carry).
RTS_API RTS_UI32 ChannelMgrCrc32(const void* pData, RTS_UI32 ulSize);
// One communication cycle at the given time: time-outs, then the sender, for
// every open channel. The cyclic hook calls it with the clock's time.
RTS_API void ChannelMgrCommCycleStep(RTS_UI32 ulNow);
// The sender of one channel (what runs after a send and a received packet).
RTS_API void ChannelMgrRunSender(void* pChBuffer);

RTS_EXPORT RTS_RESULT CmpChannelMgr__Entry(CmpEntryInfo* pInfo);
