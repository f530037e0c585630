// The UDP block driver: router packets as UDP datagrams, one datagram per
// packet, on ports 1740 to 1743. Every usable IPv4 address of the host's
// adapters becomes one network interface of the router; a node on it is
// addressed by its port index (port - 1740) above the host part of its IP
// address. While no adapter is usable, an interface on 127.0.0.1 ("ether
// local") stands in. Broadcasts go to the subnet's broadcast address and to
// the own address, each on all four ports.
//
// Thread rules: the refresh and the receive pass run on the driver's task
// "BlkDrvUdp" (group "Communication", priority 95), or, when that cannot be
// created, in the communication cycle; tests call one step instead. One lock
// guards the slots; datagrams go up to the router after it is released.
// BlkDrvSend runs on the router's callers' threads without it. Slots are unregistered from the router (under its lock) before
// their sockets close, so a send never meets a closed socket of a live slot.
#pragma once

#include "comm/CmpCommunicationLib/CmpCommunicationLibItf.h"
#include "runtime/CM/CmpItf.h"

#define BLKDRVUDP_BASE_PORT 1740
#define BLKDRVUDP_PORT_COUNT 4
#define BLKDRVUDP_RECV_BUFFER 600
#define BLKDRVUDP_MAX_INTERFACES 15
#define BLKDRVUDP_DATAGRAMS_PER_PASS 5

RTS_EXPORT RTS_RESULT CmpBlkDrvUdp__Entry(CmpEntryInfo* pInfo);
