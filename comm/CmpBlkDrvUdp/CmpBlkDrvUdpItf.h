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
// created, in the communication cycle; tests call one step instead. The slots
// are changed only under the driver's configuration lock (comm rank, taken
// above the router's lock, held across registrations); what a send or a
// receive reads of them is guarded by the driver's own lock (comm-driver rank,
// taken under the router's lock, never held while the router is called).
// Datagrams go up to the router with no lock held. A slot's sockets close when
// the last send or receive that took them lets go.
#pragma once

#include "comm/CmpCommunicationLib/CmpCommunicationLibItf.h"
#include "runtime/CM/CmpItf.h"

#define BLKDRVUDP_BASE_PORT 1740
#define BLKDRVUDP_PORT_COUNT 4
#define BLKDRVUDP_RECV_BUFFER 600
#define BLKDRVUDP_MAX_INTERFACES 15
#define BLKDRVUDP_DATAGRAMS_PER_PASS 5

RTS_EXPORT RTS_RESULT CmpBlkDrvUdp__Entry(CmpEntryInfo* pInfo);
