// Pieces of SysSocket shared by its portable and platform parts and its tests;
// no other component includes this header.
// Thread rules: as in SysSocket.h.
#pragma once

#include <vector>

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

// ---- network adapters: the system's side and its test seam ----------------------
#define SYSSOCK_OS_MAX_ADDRESSES 16
#define SYSSOCK_OS_NAME_LEN 64

// One adapter as the system shows it; addresses and gateway in network order.
struct SysSockOSAdapter {
    char szName[SYSSOCK_OS_NAME_LEN]; // friendly name (the interface name here)
    char szId[SYSSOCK_OS_NAME_LEN];   // the system's id of the adapter
    RTS_UI32 ulIfIndex;
    RTS_UI8 mac[6];
    RTS_UI16 usType; // SYSSOCK_ADAPTER_TYPE_*
    bool bDown;      // operational status neither up nor unknown
    bool bDhcp;
    SysSockInAddr ulGateway;
    SysSockInAddr ulDns1;
    SysSockInAddr ulDns2;
    RTS_UI32 nAddresses;
    SysSockInAddr addresses[SYSSOCK_OS_MAX_ADDRESSES];
    SysSockInAddr masks[SYSSOCK_OS_MAX_ADDRESSES];
};

// What the adapter list asks of the system. Query fills the vector (ERR_OK, or
// ERR_FAILED when the system could not be asked: the list then stays as it
// was). The change functions take the interface name and return ERR_OK or
// ERR_FAILED.
struct SysSockAdapterOps {
    RTS_RESULT (*pfQuery)(std::vector<SysSockOSAdapter>* pList);
    RTS_RESULT (*pfAddAddress)(const char* pszIf, SysSockInAddr addr, SysSockInAddr mask);
    RTS_RESULT (*pfDeleteAddress)(const char* pszIf, SysSockInAddr addr, SysSockInAddr mask);
    RTS_RESULT (*pfAddDefaultRoute)(const char* pszIf, SysSockInAddr gateway);
    RTS_RESULT (*pfDeleteDefaultRoute)(const char* pszIf, SysSockInAddr gateway);
};

// The system's functions (the platform part).
const SysSockAdapterOps* SysSockOSAdapterOps();
// Replaces them (tests); null restores the system's.
RTS_API void SysSockSetAdapterOps(const SysSockAdapterOps* pOps);
// The adapter part of the component's hook.
RTS_API void SysSockAdapterHook(RTS_UI32 ulHook);
// One refresh now (up to five attempts); ERR_OK or the first error.
RTS_API RTS_RESULT SysSockRefreshAdapters();
// Runs the system's `ip` tool (from the system's program folders, not PATH)
// with this argv, no shell; ERR_OK when it exited with status 0, else ERR_FAILED.
RTS_RESULT SysSockOSRunIp(const char* const* argv);
// The lower-case adapter walks: copy the record in the version the buffer size picks.
RTS_API RTS_HANDLE SysSockLcGetFirstAdapterInfo(SysSockAdapterInfoIec* pIec, RTS_UI32* pSize, RTS_RESULT* pResult);
RTS_API RTS_HANDLE SysSockLcGetNextAdapterInfo(RTS_HANDLE hPrevious, SysSockAdapterInfoIec* pIec, RTS_UI32* pSize,
                                               RTS_RESULT* pResult);
