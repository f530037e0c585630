// The records in which the layers of the communication stack pass messages and
// addresses to each other, and the component that compares and copies node
// addresses. The records are plain values; pointers in them stay the caller's.
// Thread rules: any thread; the functions take no lock.
#pragma once

#include "runtime/CM/CmpItf.h"


// Most words of a node address.
#define MAX_NODEADDR_LEN 15
// Most bytes of a block-driver address.
#define MAX_BLKDRV_ADDR_LEN 8

// One whole message or block. The receiver reads the bytes during the call and
// keeps no pointer to them unless the operation says otherwise.
typedef struct {
    RTS_UI8* pData;
    RTS_UI32 ulCount;
} DataUnit;

// Address of a node in the router network. Each word is held high byte first,
// so that addresses compare and copy as byte strings; words beyond the count
// are 0.
typedef struct {
    RTS_UI32 nCount; // 0 to MAX_NODEADDR_LEN
    RTS_UI16 address[MAX_NODEADDR_LEN];
} NodeAddress;

// The far end as the router, the channels and the name service exchange it.
// A word count of 0 with the relative flag 0 is a broadcast. When parsed out of
// a received packet, pAddress points into that packet.
typedef struct {
    RTS_UI32 bRelative;       // 0 absolute, 1 relative
    RTS_I32 nRelativeOffset;  // 0 for an absolute address
    RTS_UI32 nCount;          // 0 to MAX_NODEADDR_LEN
    const RTS_UI16* pAddress; // words laid out as in NodeAddress
} PeerAddress;

// Address of a peer on the physical network of one block driver, most
// significant byte first; each block driver defines the content. An address
// whose address bits are all 1 is the broadcast address of its network.
typedef struct {
    RTS_UI32 nLength; // 0 to MAX_BLKDRV_ADDR_LEN
    RTS_UI8 address[MAX_BLKDRV_ADDR_LEN];
} BlkDrvAddress;

// 1 when both counts are equal, at most 15, and the first count words match.
RTS_API RTS_UI32 AddrEquals(NodeAddress addrA, NodeAddress addrB);
// 1 when nCount equals the address's count, is at most 15, and the words match.
RTS_API RTS_UI32 AddrEqualsBuffer(NodeAddress addr, const RTS_UI16* pWords, RTS_UI32 nCount);
// Copies nSrcCount words when *pnCount (the destination's capacity in words) is
// large enough and sets *pnCount to nSrcCount; else 2 and nothing changes.
RTS_API RTS_UI32 CopyAddrToBuffer(RTS_UI16* pDest, RTS_UI32* pnCount, const RTS_UI16* pSrc, RTS_UI32 nSrcCount);

RTS_EXPORT RTS_RESULT CmpCommunicationLib__Entry(CmpEntryInfo* pInfo);
