// Pieces of SysSocket shared by its portable and platform parts and its tests;
// no other component includes this header.
// Thread rules: as in SysSocket.h.
#pragma once

#include "os/SysSocket/SysSocketItf.h"

// Sorts the address list of a host entry ascending (addresses read as unsigned
// host-order numbers); the 4-byte addresses move, the pointers stay. At most
// SOCKET_MAX_HOST_ADDRESSES entries are looked at.
RTS_API void SysSockSortHostAddresses(SysSockHostent* pHost);

// Fills the calling thread's host storage from up to SOCKET_MAX_HOST_ADDRESSES
// addresses (network order) and points the record at it, sorted.
RTS_API void SysSockFillHostent(const char* pszName, const SysSockInAddr* pAddresses, RTS_SIZE count,
                                SysSockHostent* pHost);

// What one packet received by a ping is: no answer to this request, the
// target's answer, or an answer from another host.
enum class SysSockPingReply { None, Match, Other };
// Classifies a received ICMP packet (with its IP header first when bRaw) for
// the request of this identifier (compared only when bRaw: the datagram
// socket's is the kernel's) and sequence number. Outside input: every length
// is checked against len.
RTS_API SysSockPingReply SysSockClassifyPingReply(const RTS_UI8* p, RTS_SIZE len, bool bRaw, RTS_UI16 id,
                                                  RTS_UI16 seq, SysSockInAddr from, SysSockInAddr target);
