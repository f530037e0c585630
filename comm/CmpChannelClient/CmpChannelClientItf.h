// The channel client: opens and closes layer-4 channels with meta packets,
// keeps the list of channels and of pending open requests, and hands whole
// replies and channel errors to the transport's callbacks.
//
// Meta packets (little-endian, CRC-32 at offset 4 computed with those bytes 0):
//   open request 0xC3 (20 bytes), open response 0x83 (28/24/20 bytes by
//   version), close 0xC4 and closed by peer 0x84 (16 bytes, 12 below 0x102).
//
// Callbacks run on the thread that delivered the packet (a block driver's
// task) or, for time-outs, on the thread of the communication cycle, with no
// lock of the stack held. A channel lives until its last reference is gone, so
// closing it while one of its callbacks runs frees it only after the callback
// has returned; unregistering the interface waits until no callback of that
// channel is running on another thread.
//
// Thread rules: any thread. The channel-client lock (recursive) guards both
// lists, the reference counts (a reference that is not the last one is given
// back without it) and the counters; it is released before every send and
// every callback. Lock order: channel client, then router.
#pragma once

#include "comm/CmpChannelMgr/CmpChannelMgrItf.h"

#define META_OPEN_REQUEST 0xC3
#define META_OPEN_RESPONSE 0x83
#define META_CLOSE 0xC4
#define META_CLOSED_BY_PEER 0x84

typedef RTS_RESULT (*PFAPPMESSAGERECEIVED)(RTS_UINTPTR ulUser, RTS_UI16 usChannelHandle, DataUnit msg);
struct tagChannelAppInterface;
typedef RTS_RESULT (*PFAPPCHANNELERROR)(RTS_UINTPTR ulUser, RTS_UI16 usChannelHandle, RTS_UI32 ulError,
                                        struct tagChannelAppInterface* pItf);

// The owner record's second pointer-sized field is the user value of both callbacks.
typedef struct tagChannelAppInterface {
    void* pOwner;
    PFAPPMESSAGERECEIVED pfAppMessageReceived;
    PFAPPCHANNELERROR pfAppChannelError;
} ChannelAppInterface;

typedef RTS_RESULT (*PFCHANNELVISITOR)(void* pChBuffer, RTS_UINTPTR ulUser);

RTS_API RTS_RESULT NetClientOpenChannel(PeerAddress addrPeer, RTS_UI32 ulCommBufferSize, RTS_UI32* pulRequest);
// A channel that closes (a close notice, a time-out) before its opener comes
// for it gives the close result instead of a handle.
RTS_API RTS_RESULT NetClientOpenChannelResult(RTS_UI32 ulRequest, RTS_UI16* pusChannelHandle,
                                              RTS_UI32* pulCommBufferSize, RTS_UI8* pbyByteOrder);
// Once it returns, no byte of a message handed to NetClientSend is read any
// more, not even by a sender running on another thread: the caller may reuse
// the buffer. The channel itself lives until its last reference is gone.
RTS_API RTS_RESULT NetClientCloseChannel(RTS_UI16 usChannelHandle);
RTS_API RTS_RESULT NetClientSend(RTS_UI16 usChannelHandle, DataUnit msg);
RTS_API RTS_RESULT NetClientGetStatus(RTS_UI16 usChannelHandle, RTS_I16* psState, RTS_UI8* pbyScale,
                                      RTS_I32* piProgress, RTS_UI32* pulTotal);
RTS_API RTS_RESULT NetClientRegisterAppInterface(RTS_UI16 usChannelHandle, ChannelAppInterface* pItf);
RTS_API RTS_RESULT NetClientUnregisterAppInterface(RTS_UI16 usChannelHandle, ChannelAppInterface* pItf);
RTS_API RTS_RESULT NetClientGetChannel(PeerAddress addrPeer, RTS_UI16 usChannelId, void** ppChBuffer);
RTS_API RTS_RESULT NetClientReleaseChannel(void* pChBuffer);
// The channel manager's road for one received packet: a counted reference to
// the open channel of that id and peer (its buffer in *ppChBuffer), null when
// there is none. The reference is given back with NetClientReleaseChannelRef,
// which takes no lock while another reference stays; while it is held the
// buffer stays valid, and NetClientMessageReceivedRef hands a message over.
typedef struct NetClientChannelRef NetClientChannelRef;
RTS_API NetClientChannelRef* NetClientGetChannelRef(PeerAddress addrPeer, RTS_UI16 usChannelId, void** ppChBuffer);
RTS_API void NetClientReleaseChannelRef(NetClientChannelRef* pRef);
RTS_API RTS_RESULT NetClientMessageReceivedRef(NetClientChannelRef* pRef, DataUnit msg);
RTS_API RTS_RESULT NetClientHandleMetaResponse(RTS_HANDLE hRouter, PeerAddress addrSender, DataUnit packet);
RTS_API RTS_RESULT NetClientForEachChannel(PFCHANNELVISITOR pfVisit, RTS_UINTPTR ulUser);
RTS_API RTS_RESULT NetClientMessageReceived(void* pChBuffer, DataUnit msg);
RTS_API RTS_RESULT NetClientChannelError(void* pChBuffer, RTS_UI32 ulError);

// Test seam: the source of request ids (null: the system random source, SysCrypto).
typedef RTS_UI32 (*PFNETCLIENTRANDOM)(void);
RTS_API void NetClientTestSetRandomSource(PFNETCLIENTRANDOM pf);
// Test seam: the next channel handle to try.
RTS_API void NetClientTestSetNextHandle(RTS_UI16 usNext);

RTS_EXPORT RTS_RESULT CmpChannelClient__Entry(CmpEntryInfo* pInfo);
