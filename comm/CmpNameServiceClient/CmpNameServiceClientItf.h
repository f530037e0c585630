// The name-service client: finds controller nodes by name, by address or all
// at once. A request (router service 3) goes to one node or as a broadcast;
// each reply (service 4) is matched to its pending request by the request id
// and handed to the caller's callback with the answering node's address and
// its identity. A request ends at its first answer (addressed requests, and
// by-name requests with the first-answer flag) or at its time-out, when the
// callback is called one last time with ERR_TIMEOUT and last flag 1.
//
// Wire format: little-endian; texts UTF-16 each followed by a 0 character.
// Request: u16 0xC201 (by name) or 0xC202 (identify), u16 0x0400, u32 request
// id, then the name (0xC201 only). Reply: u16 0xC280, u16 version (0x0101,
// 0x0102, 0x0103, 0x0400; 0x0201 reads as 0x0102 and 0x0301 as 0x0103), u32
// request id, the fields of that version, parent address words and texts;
// the length must be exactly what its fields announce.
//
// Thread rules: any thread. One lock guards the table of 80 pending requests;
// callbacks are called without it (on the thread that delivered the reply,
// on the communication cycle for time-outs, on the caller's thread for a
// local answer), so a callback may start a new request. The call with last
// flag 1 starts only after every other call of its request has returned: a
// time-out that falls while an answer is being handed out is made by the
// thread that hands out the last one.
#pragma once

#include "comm/CmpRouter/CmpRouterItf.h"

#define NS_MAX_PENDING 80
// Largest node-information record handed to a callback.
#define NS_MAX_NODEINFO 504

#define NS_REQUEST_BY_NAME 0xC201
#define NS_REQUEST_IDENTIFY 0xC202
#define NS_REQUESTER_VERSION 0x0400
#define NS_REPLY_MAGIC 0xC280

// Node information in the 0x0101 layout (the reply from offset 8), then the
// parent address words, node name and 0, device name and 0.
#pragma pack(push, 1)
typedef struct {
    RTS_UI32 dwTargetId;
    RTS_UI16 wMaxChannels;
    RTS_UI8 byFlags;
    RTS_UI8 byOwnPartLength;
    RTS_UI16 wParentAddrSize; // words
    RTS_UI16 wNodeNameLength; // characters, without the 0
    RTS_UI16 wDeviceNameLength;
} NodeInfo1;
static_assert(sizeof(NodeInfo1) == 14, "the 0x0101 node information has a 14-byte head");

// The 0x0102 layout, then parent address words and node, device and vendor name.
typedef struct {
    RTS_UI16 wMaxChannels;
    RTS_UI8 byFlags;
    RTS_UI8 byOwnPartLength;
    RTS_UI16 wParentAddrSize;
    RTS_UI16 wNodeNameLength;
    RTS_UI16 wDeviceNameLength;
    RTS_UI16 wVendorNameLength;
    RTS_UI32 dwTargetType;
    RTS_UI32 dwTargetId;
    RTS_UI32 dwTargetVersion;
} NodeInfo2;
static_assert(sizeof(NodeInfo2) == 24, "the 0x0102 node information has a 24-byte head");

// The 0x0400 layout given to version-3 callbacks, then parent address words,
// node, device and vendor name, the serial number as 8-bit text and a 0 byte,
// the extra bytes. The own-part byte is always 0 here.
typedef struct {
    NodeInfo2 head;
    RTS_UI32 dwFurther;
    RTS_UI8 bySerialNumberLength;
    RTS_UI8 byExtraLength;
    RTS_UI8 byBlkDrvType;
    RTS_UI8 byReserved;
    RTS_UI32 dwReserved[2];
} NodeInfo;
static_assert(sizeof(NodeInfo) == 40, "the 0x0400 node information has a 40-byte head");
#pragma pack(pop)

// Result 0 for an answer, ERR_TIMEOUT at the end; bLast 1 when no further call
// comes for this request. At the time-out: an empty address, no information,
// version 0.
typedef void (*NSResolveCallback)(RTS_RESULT result, const NodeAddress* pAddr, const NodeInfo1* pInfo,
                                  RTS_UI16 usVersion, RTS_UINTPTR ulUser, RTS_UI32 bLast);
typedef void (*NSResolveCallback2)(RTS_RESULT result, const NodeAddress* pAddr, const NodeInfo2* pInfo,
                                   RTS_UI16 usVersion, RTS_UINTPTR ulUser, RTS_UI32 bLast);
typedef void (*NSResolveCallback3)(RTS_RESULT result, const NodeAddress* pAddr, const NodeInfo* pInfo,
                                   RTS_UI16 usVersion, RTS_UI8 byBlkDrvType, RTS_UINTPTR ulUser, RTS_UI32 bLast);

// Every operation: 0 the request is sent (or answered at once); ERR_FAILED no
// router, name too long for one packet, block-driver address without node
// address, or the component not started; ERR_NO_FREE_ENTRY with 80 pending;
// ERR_NO_MEMORY; else what RouterSend2 gave (the entry stays and times out).
// A time-out of 0 is the default ("ScanTimeSeconds").
RTS_API RTS_RESULT NSResolveName(const RTS_WCHAR* pwszName, RTS_UINTPTR ulUser, NSResolveCallback pfCallback);
RTS_API RTS_RESULT NSResolveName3(const RTS_WCHAR* pwszName, RTS_UI32 ulTimeoutMs, RTS_UI32 bFirstAnswer,
                                  RTS_UINTPTR ulUser, NSResolveCallback3 pfCallback);
RTS_API RTS_RESULT NSResolveAddress(const NodeAddress* pAddr, RTS_UINTPTR ulUser, NSResolveCallback pfCallback);
RTS_API RTS_RESULT NSResolveAddress2(const NodeAddress* pAddr, RTS_UINTPTR ulUser, NSResolveCallback2 pfCallback);
RTS_API RTS_RESULT NSResolveAddress3(const NodeAddress* pAddr, RTS_UI32 ulTimeoutMs, RTS_UINTPTR ulUser,
                                     NSResolveCallback3 pfCallback);
// Flag bit 1 (value 2) with type 0: answered at once for this node, nothing sent.
RTS_API RTS_RESULT NSResolveBlkDrvAddress2(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddressBits,
                                           const BlkDrvAddress* pBlkAddr, RTS_UINTPTR ulUser,
                                           NSResolveCallback2 pfCallback);
RTS_API RTS_RESULT NSResolveBlkDrvAddress3(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddressBits,
                                           const BlkDrvAddress* pBlkAddr, RTS_UI32 ulTimeoutMs, RTS_UINTPTR ulUser,
                                           NSResolveCallback3 pfCallback);
RTS_API RTS_RESULT NSResolveAll(RTS_UINTPTR ulUser, NSResolveCallback pfCallback);
RTS_API RTS_RESULT NSResolveAll2(RTS_UINTPTR ulUser, NSResolveCallback2 pfCallback);
RTS_API RTS_RESULT NSResolveAll3(RTS_UI32 ulTimeoutMs, RTS_UINTPTR ulUser, NSResolveCallback3 pfCallback);
// The first pending request with this user value now ends ulMs from now;
// ERR_NOT_FOUND when there is none.
RTS_API RTS_RESULT NSAdjustResolveTimeout(RTS_UI32 ulMs, RTS_UINTPTR ulUser);

// A reply the router delivers (borrowed). 0 handled or ignored (unknown id,
// or an addressed request answered by another node); ERR_FAILED not started
// or no callback; ERR_MALFORMED_DATA; ERR_NO_SERVICE for a service id other than
// 4 or a wrong magic; ERR_PROTOCOL_VERSION.
RTS_API RTS_RESULT NSClientHandleData(RTS_HANDLE hRouter, RTS_HANDLE hInterface, RTS_UI8 byServiceId,
                                      RTS_UI8 byMessageId, PeerAddress addrSender, PeerAddress addrReceiver,
                                      DataUnit data, RTS_I32 nExtension);

// One communication cycle's duty: at most one expired request ends.
RTS_API void NSClientCommCycleStep(RTS_UI32 ulNow);
// Number of pending requests.
RTS_API RTS_UI32 NSClientPendingCount(void);

RTS_EXPORT RTS_RESULT CmpNameServiceClient__Entry(CmpEntryInfo* pInfo);
