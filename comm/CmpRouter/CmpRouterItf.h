// The router: carries packets of at most 512 bytes between node addresses.
// Block drivers register network interfaces with it and hand it every packet
// they receive; the address service, the name service and the channel manager
// above it send through it and get their packets delivered by service id.
//
// Buffer rule of the communication stack (every layer follows it):
// - A DataUnit handed across a layer boundary is BORROWED for the call: the
//   callee reads (or copies) the bytes before it returns and keeps no pointer
//   to them. This holds for RouterSend/RouterSend2, for RouterHandleData, for
//   the block driver's send callback, and for the router's deliveries to the
//   services above it (ChannelMgrHandleData, NSClientHandleData). So a block
//   driver may reuse its receive buffer as soon as RouterHandleData returns,
//   and a sender may free or refill its send buffer as soon as RouterSend2
//   returns, whatever the result.
// - PeerAddress records handed up with a delivered packet point into that
//   packet (the router's copy, or for a packet to this node the block the
//   driver handed up, which the router never writes): valid only during the call.
// - Whoever allocates a buffer frees it; no layer frees a buffer it was given.
//   The router copies a packet it must keep (a queued packet) into a block of
//   its own pool and frees that block when the packet leaves the queue.
// - A layer that needs a message to outlive the call says so in its own header
//   (channel messages); it then keeps the buffer itself.
//
// Thread rules: any thread. One recursive router lock guards all state. Block
// drivers' send callbacks are called with it held, so a send callback must not
// call back into the router. It is NOT held while a packet is delivered to the
// channel manager or the name service, so they may send from their handlers.
#pragma once

#include "comm/CmpCommunicationLib/CmpCommunicationLibItf.h"

// Largest router packet, header included.
#define ROUTER_MAX_PACKET 512
// Characters of an interface or router name, the terminating NUL included.
#define ROUTER_MAX_NAME 20

// Service ids of the router header.
#define ROUTER_SERVICE_ADDRESS_REQUEST 1
#define ROUTER_SERVICE_ADDRESS_NOTIFICATION 2
#define ROUTER_SERVICE_NAME_REQUEST 3
#define ROUTER_SERVICE_NAME_REPLY 4
#define ROUTER_SERVICE_CHANNEL 0x40

// Block-driver types.
#define BLKDRV_TYPE_NONE 0
#define BLKDRV_TYPE_TCP 1
#define BLKDRV_TYPE_SERIAL 2
#define BLKDRV_TYPE_SHM 4
#define BLKDRV_TYPE_UDP 5

// The block driver's send callback: hands one packet to the driver for the
// given receiver. The driver sends or copies the bytes before it returns (the
// packet is borrowed). 0 accepted; ERR_OVERFLOW busy (a packet sent with the
// queue flag is then kept and offered again in every communication cycle);
// anything else refuses the packet. A receiver of length 0 is the broadcast of
// the address service on the interface's network. Called with the router lock
// held, on the thread that sends or routes.
typedef RTS_RESULT (*PFBLKDRVSEND)(RTS_UINTPTR hBlkDrv, BlkDrvAddress addrReceiver, DataUnit data);

// What a block driver registers; the router copies it.
typedef struct {
    PFBLKDRVSEND pfBlkDrvSend;
    RTS_UINTPTR hBlkDrv;          // handed back to the send callback
    RTS_UI32 ulMaxBlockSize;      // 512; rounded down to a multiple of 32
    RTS_UI32 ulAddressSize;       // address bits of a BlkDrvAddress on this network
    RTS_UI32 ulReserved;          // 0
    BlkDrvAddress addrOwn;        // the interface's own address on its network
    char szName[ROUTER_MAX_NAME]; // NUL-terminated
    RTS_UI16 usType;              // BLKDRV_TYPE_*
    RTS_UINTPTR pReserved;        // 0
} NetworkInterfaceDesc;

// The version-1 description: no type and no last reserved field.
typedef struct {
    PFBLKDRVSEND pfBlkDrvSend;
    RTS_UINTPTR hBlkDrv;
    RTS_UI32 ulMaxBlockSize;
    RTS_UI32 ulAddressSize;
    RTS_UI32 ulReserved;
    BlkDrvAddress addrOwn;
    char szName[ROUTER_MAX_NAME];
} NetworkInterfaceDesc1;

// What a service above the router implements to get its packets: the router
// instance and interface they came in on (RTS_INVALID_HANDLE for a packet this
// node sent to itself), service and message id, both addresses, the data and
// the extension value (0 without an extension field). Called without the
// router lock. The channel manager publishes it as "ChannelMgrHandleData", the
// name-service client as "NSClientHandleData"; the router finds them by name.
typedef RTS_RESULT (*PFROUTERHANDLEDATA)(RTS_HANDLE hRouter, RTS_HANDLE hInterface, RTS_UI8 byServiceId,
                                         RTS_UI8 byMessageId, PeerAddress addrSender, PeerAddress addrReceiver,
                                         DataUnit data, RTS_I32 nExtension);

// ---- packets --------------------------------------------------------------------------
// Builds a packet to the receiver and routes it as sent by this node on the
// router instance. A broadcast (not relative, no words) only for service 3.
// ERR_PARAMETER for null arguments or such a broadcast; ERR_MSGSIZE when
// header and data exceed 512 bytes; ERR_BAD_RELATIVE_ADDRESS for a relative
// receiver with a positive offset beyond its words, or a negative offset
// beyond the router's own words; ERR_NO_ROUTE when no interface takes it;
// ERR_OVERFLOW when the driver is busy (and, with bQueue, the queue is full).
// With bQueue a busy driver's packet is kept and offered again for 3001 ms.
RTS_API RTS_RESULT RouterSend2(RTS_HANDLE hRouter, const PeerAddress* pAddrReceiver, RTS_UI8 byServiceId,
                               RTS_UI8 byMessageId, RTS_UI8 byPriority, DataUnit data, RTS_UI32 bQueue);
// RouterSend2 without queuing.
RTS_API RTS_RESULT RouterSend(RTS_HANDLE hRouter, const PeerAddress* pAddrReceiver, RTS_UI8 byServiceId,
                              RTS_UI8 byMessageId, RTS_UI8 byPriority, DataUnit data);
// A block driver hands up one received packet (borrowed). 0 once the router is
// initialised: a packet that fails any check is dropped.
RTS_API RTS_RESULT RouterHandleData(RTS_HANDLE hInterface, BlkDrvAddress addrSender, DataUnit data,
                                    RTS_UI32 ulReserved);
// Parses a header. The addresses point into the packet. ERR_PARAMETER for null
// pointers; ERR_FAILED for a packet that is no router packet.
RTS_API RTS_RESULT RouterGetBlkAddresses(DataUnit data, PeerAddress* pAddrReceiver, PeerAddress* pAddrSender,
                                         RTS_UI32* pulHeaderLength);
// 1 when both are absolute, or relative with equal offsets, and the words match.
RTS_API RTS_UI32 RouterCompareAddresses(const PeerAddress* pA, const PeerAddress* pB);
// Largest data of one packet to the receiver; 0 and ERR_MSGSIZE when none fits.
RTS_API RTS_RESULT RouterGetMaxMessageSize(RTS_HANDLE hRouter, const PeerAddress* pAddrReceiver, RTS_UI16* pusSize);
// The same for a header carrying usAddressWords words of both addresses.
RTS_API RTS_RESULT RouterGetMaxMessageSizeByAddressLength(RTS_HANDLE hRouter, RTS_UI16 usAddressWords,
                                                          RTS_UI16* pusSize);
// The router's own word count plus the address's; ERR_FAILED when below 2.
RTS_API RTS_RESULT RouterGetMaxAddressSize(RTS_HANDLE hRouter, const PeerAddress* pAddr, RTS_UI8* pbyCount);

// ---- interfaces, instances and addresses -------------------------------------------------
// ERR_PARAMETER for a bad description or address (handle RTS_INVALID_HANDLE);
// ERR_DUPLICATE when that name is registered already (its handle returned);
// ERR_INTERFACE_NOT_SUBNET for a TCP interface configured as a subnet;
// ERR_NOT_FOUND when no router instance takes it.
RTS_API RTS_RESULT RouterRegisterNetworkInterface2(const NetworkInterfaceDesc* pDesc, RTS_HANDLE* phInterface);
RTS_API RTS_RESULT RouterRegisterNetworkInterface(const NetworkInterfaceDesc1* pDesc, RTS_HANDLE* phInterface);
RTS_API RTS_RESULT RouterRegisterOnDemandNWInterface(const NetworkInterfaceDesc1* pDesc, RTS_UINTPTR ulReserved,
                                                     RTS_HANDLE* phInterface);
// The slot keeps its name and address, so the same driver finds it again.
RTS_API RTS_RESULT RouterUnregisterNetworkInterface(RTS_HANDLE hInterface);
// A null name gives router 0; ERR_FAILED and RTS_INVALID_HANDLE for an unknown name.
RTS_API RTS_RESULT RouterGetInstanceByName(const char* pszName, RTS_HANDLE* phRouter);
RTS_API RTS_RESULT RouterGetName(RTS_HANDLE hRouter, char* pszName, RTS_UI32 ulSize);
// Null or RTS_INVALID_HANDLE stand for router 0. The record is cleared first.
RTS_API RTS_RESULT RouterGetHostAddress(RTS_HANDLE hRouter, NodeAddress* pAddr);
// Word count 0 while no parent is known.
RTS_API RTS_RESULT RouterGetParentAddress(RTS_HANDLE hRouter, NodeAddress* pAddr);
RTS_API RTS_RESULT RouterGetBlkDrvType(RTS_HANDLE hInterface, RTS_UI8* pbyType);
// The node address under which a peer on a network of that type is reached
// from this node; type 0 gives router 0's own address.
RTS_API RTS_RESULT RouterCalculateNodeAddr(RTS_UI16 usBlkDrvType, RTS_UI8 byAddressBits,
                                           const BlkDrvAddress* pBlkAddr, NodeAddress* pNodeAddr);

// One communication cycle's duty at the given time: an address round when
// one is due, then the walk of the packet queues. The cyclic hook calls it
// with the clock's time; tests call it directly.
RTS_API void RouterCommCycleStep(RTS_UI32 ulNow);
// Test seam: stand-ins for the local services (null: found by name again).
RTS_API void RouterTestSetServices(PFROUTERHANDLEDATA pfChannelMgr, PFROUTERHANDLEDATA pfNameService);

// Lower-case wrappers.
RTS_API void routergetinstancebyname(void* pArgs);
RTS_API void routergetname(void* pArgs);
RTS_API void routergethostaddress(void* pArgs);
RTS_API void routergetparentaddress(void* pArgs);

RTS_EXPORT RTS_RESULT CmpRouter__Entry(CmpEntryInfo* pInfo);
