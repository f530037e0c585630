// IPv4 sockets for every other component: TCP and UDP sockets, select over
// 64-entry sets, options and keep-alive, address texts and byte order, host
// lookup, ping, small UDP helpers, and the socket interface SysSockItf that
// plain and TLS sockets share.
//
// Numbers at this interface (levels, options, message flags, ioctl commands)
// are the SOCKET_* constants below; the platform part translates them. Every
// failing system call reports one of the ERR_SOCK_* codes.
// Thread rules: any function from any thread; one socket used by several
// threads at once is the callers' matter. SysSockGetHostByName fills storage
// of the calling thread.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

#define CLASSID_CSysSocket 309
// Class of the TLS sockets that share the socket interface.
#define CLASSID_CTlsSocket 103
#define ITFID_ISysSocket 304
#define ITFID_ILogBackend 22

// The operating system's socket in a pointer-sized value; RTS_INVALID_HANDLE is none.
typedef RTS_HANDLE RTS_SOCKET_HANDLE;

// ---- constants of the interface ---------------------------------------------
#define SOCKET_AF_INET 2
#define SOCKET_STREAM 1
#define SOCKET_DGRAM 2
#define SOCKET_RAW 3
#define SOCKET_IPPROTO_IP 0
#define SOCKET_IPPROTO_ICMP 1
#define SOCKET_IPPROTO_TCP 6
#define SOCKET_IPPROTO_UDP 17

#define SOCKET_SOL 0xFFFF
#define SOCKET_SO_REUSEADDR 0x0004
#define SOCKET_SO_KEEPALIVE 0x0008
#define SOCKET_SO_BROADCAST 0x0020
#define SOCKET_SO_LINGER 0x0080
#define SOCKET_SO_SNDBUF 0x1001
#define SOCKET_SO_RCVBUF 0x1002
// The longest a blocking receive waits, an RTS_UI32 of milliseconds (0: no
// bound); the system may round it up to its tick. A receive that runs out
// gives ERR_SOCK_WOULD_BLOCK.
#define SOCKET_SO_RCVTIMEO 0x1006
#define SOCKET_TCP_NODELAY 0x0001
// A level with this bit set is handed to the system unchanged (bit cleared),
// level and option in the system's own numbers.
#define SOCKET_LEVEL_NATIVE 0x80000000u

#define SOCKET_SD_RECEIVE 0
#define SOCKET_SD_SEND 1
#define SOCKET_SD_BOTH 2

#define SOCKET_MSG_OOB 0x1
#define SOCKET_MSG_PEEK 0x2
#define SOCKET_MSG_DONTROUTE 0x4
#define SOCKET_MSG_WAITALL 0x8
// This one call does not block, whatever the socket's mode.
#define SOCKET_MSG_DONTWAIT 0x40

// SysSockIoctl commands: bytes readable without blocking; non-blocking mode.
#define SOCKET_FIONREAD 1
#define SOCKET_FIONBIO 2

#define SOCKET_INADDR_ANY 0u
#define SOCKET_INADDR_NONE 0xFFFFFFFFu
#define SOCKET_FD_SETSIZE 64
// Addresses kept by one host lookup.
#define SOCKET_MAX_HOST_ADDRESSES 16

// ---- records ----------------------------------------------------------------
// IPv4 address in network byte order.
typedef RTS_UI32 SysSockInAddr;

// Layout of the system's IPv4 socket address: port and address in network order.
typedef struct {
    RTS_UI16 sin_family;
    RTS_UI16 sin_port;
    SysSockInAddr sin_addr;
    RTS_UI8 sin_zero[8];
} SysSockAddress;
static_assert(sizeof(SysSockAddress) == 16, "a socket address is 16 bytes");

typedef struct {
    RTS_UI32 fd_count;
    RTS_UI32 ulPadding;
    RTS_SOCKET_HANDLE fd_array[SOCKET_FD_SETSIZE];
} SysSockFdSet;
static_assert(sizeof(SysSockFdSet) == 520, "a socket set is 520 bytes");

typedef struct {
    RTS_I32 tv_sec;
    RTS_I32 tv_usec;
} SysSockTimeout;

// One host lookup; the pointers refer to storage of the calling thread, valid
// until its next lookup. Addresses are sorted ascending.
typedef struct {
    char* h_name;
    char** h_aliases;
    RTS_I16 h_addrtype;
    RTS_I16 h_length;
    char** h_addr_list;
} SysSockHostent;
static_assert(sizeof(SysSockHostent) == 32, "a host entry is 32 bytes");

typedef struct {
    SysSockInAddr ulAddress;
    char szAddress[32];
    RTS_UI64 ulRecvBytes;
    RTS_UI16 usPort; // host byte order
} SysSockUdpPeer;
static_assert(sizeof(SysSockUdpPeer) == 56, "a UDP peer record is 56 bytes");

// The older record of syssockrecvfromudp, without the port.
typedef struct {
    SysSockInAddr ulAddress;
    char szAddress[32];
    RTS_UI64 ulRecvBytes;
} SysSockUdpPeerNoPort;
static_assert(sizeof(SysSockUdpPeerNoPort) == 48, "the old UDP peer record is 48 bytes");

#define SYSSOCK_KIND_PLAIN 1
#define SYSSOCK_KIND_TLS 2
#define SYSSOCK_KIND_TLS_STARTTLS 3

// Handed to the interface's Create.
typedef struct {
    RTS_UI32 ulKind;
    union {
        struct {
            RTS_I32 iFamily;
            RTS_I32 iType;
            RTS_I32 iProtocol;
        } plain;
        void* pTlsParams;
    } u;
} SysSockCreateParams;

// The create parameters of syssock2create: i16 kind; kind 1 has i16 family at
// 8, i32 type at 12, i32 protocol at 16; kinds 2 and 3 a pointer at 8.
typedef struct {
    RTS_I16 sKind;
    union {
        struct {
            RTS_I16 sFamily;
            RTS_I32 iType;
            RTS_I32 iProtocol;
        } plain;
        void* pTlsParams;
    } u;
} SysSockCreateParamsIec;
static_assert(offsetof(SysSockCreateParamsIec, u.plain.iType) == 12, "IEC create parameters: type at 12");

// Keep-alive record of option SOCKET_SO_KEEPALIVE with length 28.
typedef struct {
    RTS_UI32 ulOnOff;
    RTS_UI32 ulReserved1;
    RTS_UI32 ulSize;        // written: 24
    RTS_UI32 ulTimeMs;      // idle time before the first probe
    RTS_UI32 ulReserved4;   // written: 0
    RTS_UI32 ulIntervalMs;  // between probes
    RTS_UI32 ulReserved6;   // written: 0
} SysSockKeepAlive;
static_assert(sizeof(SysSockKeepAlive) == 28, "the keep-alive record is 28 bytes");

// ---- the socket interface (plain sockets here, TLS sockets in CLASSID_CTlsSocket) ----
struct SysSockItf_;
typedef RTS_SOCKET_HANDLE (*PF_SysSockItfCreate)(void* pInstance, CLASSID classId, SysSockCreateParams* pParams,
                                                 RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_SysSockItfClose)(RTS_SOCKET_HANDLE hSocket);
typedef RTS_RESULT (*PF_SysSockItfSetOption)(RTS_SOCKET_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption,
                                             void* pValue, RTS_I32 iLength);
typedef RTS_RESULT (*PF_SysSockItfGetOption)(RTS_SOCKET_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption,
                                             void* pValue, RTS_I32* piLength);
typedef RTS_RESULT (*PF_SysSockItfBind)(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32 iSize);
typedef RTS_RESULT (*PF_SysSockItfListen)(RTS_SOCKET_HANDLE hSocket, RTS_I32 iBacklog);
typedef RTS_SOCKET_HANDLE (*PF_SysSockItfAccept)(struct SysSockItf_* pListenItf, CLASSID classId,
                                                 RTS_SOCKET_HANDLE hListen, SysSockAddress* pAddress,
                                                 RTS_I32* piSize, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_SysSockItfConnect)(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32 iSize);
typedef RTS_RESULT (*PF_SysSockItfSelect)(RTS_SOCKET_HANDLE hSocket, RTS_I32 iCount, SysSockFdSet* pRead,
                                          SysSockFdSet* pWrite, SysSockFdSet* pExcept, SysSockTimeout* pTimeout,
                                          RTS_I32* piReady);
typedef RTS_RESULT (*PF_SysSockItfShutdown)(RTS_SOCKET_HANDLE hSocket, RTS_I32 iHow);
typedef RTS_RESULT (*PF_SysSockItfIoctl)(RTS_SOCKET_HANDLE hSocket, RTS_I32 iCommand, RTS_UI32* pulArg);
typedef RTS_I32 (*PF_SysSockItfFdIsset)(RTS_SOCKET_HANDLE hSocket, SysSockFdSet* pSet);
typedef RTS_RESULT (*PF_SysSockItfFdInit)(RTS_SOCKET_HANDLE hSocket, SysSockFdSet* pSet);
typedef RTS_SIZE (*PF_SysSockItfRecv)(RTS_SOCKET_HANDLE hSocket, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags,
                                      RTS_RESULT* pResult);
typedef RTS_SIZE (*PF_SysSockItfSend)(RTS_SOCKET_HANDLE hSocket, const char* pData, RTS_SIZE size, RTS_I32 iFlags,
                                      RTS_RESULT* pResult);
typedef RTS_SIZE (*PF_SysSockItfRecvFrom)(RTS_SOCKET_HANDLE hSocket, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags,
                                          SysSockAddress* pFrom, RTS_I32 iFromSize, RTS_RESULT* pResult);
typedef RTS_SIZE (*PF_SysSockItfSendTo)(RTS_SOCKET_HANDLE hSocket, const char* pData, RTS_SIZE size, RTS_I32 iFlags,
                                        SysSockAddress* pTo, RTS_I32 iToSize, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_SysSockItfGetName)(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32* piSize);
typedef CLASSID (*PF_SysSockItfGetClass)(RTS_SOCKET_HANDLE hSocket, RTS_RESULT* pResult);

// Interface 304; the slots in this order are shared with the TLS sockets.
typedef struct SysSockItf_ {
    void* pInstance;
    PF_SysSockItfCreate pfCreate;
    PF_SysSockItfClose pfClose;
    PF_SysSockItfSetOption pfSetOption;
    PF_SysSockItfGetOption pfGetOption;
    PF_SysSockItfBind pfBind;
    PF_SysSockItfListen pfListen;
    PF_SysSockItfAccept pfAccept;
    PF_SysSockItfConnect pfConnect;
    PF_SysSockItfSelect pfSelect;
    PF_SysSockItfShutdown pfShutdown;
    PF_SysSockItfIoctl pfIoctl;
    PF_SysSockItfFdIsset pfFdIsset;
    PF_SysSockItfFdInit pfFdInit;
    PF_SysSockItfRecv pfRecv;
    PF_SysSockItfSend pfSend;
    PF_SysSockItfRecvFrom pfRecvFrom;
    PF_SysSockItfSendTo pfSendTo;
    PF_SysSockItfGetName pfGetPeerName;
    PF_SysSockItfGetName pfGetSockName;
    PF_SysSockItfGetClass pfGetClass;
} SysSockItf;
static_assert(sizeof(SysSockItf) == 21 * sizeof(void*), "the socket interface has 21 slots");

#define SYSSOCK_INVALID_ITF ((SysSockItf*)RTS_INVALID_HANDLE)

// ---- sockets ------------------------------------------------------------------
// Any number of sockets is waited on, and woken from another thread, with the
// wait of os/SysSocket/SysSockWait.h.
RTS_API RTS_SOCKET_HANDLE SysSockCreate(RTS_I32 iFamily, RTS_I32 iType, RTS_I32 iProtocol, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysSockClose(RTS_SOCKET_HANDLE hSocket);
// Level with SOCKET_LEVEL_NATIVE: system numbers, no special cases. Level 0
// option 1: ERR_NOT_SUPPORTED. Option SOCKET_SO_KEEPALIVE with length 28: SysSockKeepAlive.
// A failed option is logged and gives ERR_FAILED.
RTS_API RTS_RESULT SysSockSetOption(RTS_SOCKET_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, void* pValue,
                                    RTS_I32 iLength);
RTS_API RTS_RESULT SysSockGetOption(RTS_SOCKET_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, void* pValue,
                                    RTS_I32* piLength);
RTS_API RTS_RESULT SysSockBind(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32 iSize);
RTS_API RTS_RESULT SysSockListen(RTS_SOCKET_HANDLE hSocket, RTS_I32 iBacklog);
// The peer address is written and *piSize set to 16.
RTS_API RTS_SOCKET_HANDLE SysSockAccept(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32* piSize,
                                        RTS_RESULT* pResult);
// ERR_SOCK_WOULD_BLOCK when a non-blocking connect is still in progress.
RTS_API RTS_RESULT SysSockConnect(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32 iSize);
// Waits on every socket of the sets (iCount is not used; null sets and a null
// time-out, which waits without limit, are allowed) and rewrites the sets to
// the ready sockets: ERR_OK, ERR_SOCK_TIMED_OUT when the time ran out, or the
// mapped error. A
// failed connect shows in the except set, not the write set. Never touches an
// fd_set, so any descriptor number works.
RTS_API RTS_RESULT SysSockSelect(RTS_I32 iCount, SysSockFdSet* pRead, SysSockFdSet* pWrite, SysSockFdSet* pExcept,
                                 SysSockTimeout* pTimeout, RTS_I32* piReady);
RTS_API RTS_RESULT SysSockShutdown(RTS_SOCKET_HANDLE hSocket, RTS_I32 iHow);
// SOCKET_FIONREAD, SOCKET_FIONBIO; other commands ERR_FAILED.
RTS_API RTS_RESULT SysSockIoctl(RTS_SOCKET_HANDLE hSocket, RTS_I32 iCommand, RTS_UI32* pulArg);
RTS_API RTS_RESULT SysSockFdZero(SysSockFdSet* pSet);
// Appends (no duplicate test): ERR_PARAMETER for an invalid socket, ERR_FAILED
// when the set is full.
RTS_API RTS_RESULT SysSockFdInit(RTS_SOCKET_HANDLE hSocket, SysSockFdSet* pSet);
RTS_API RTS_I32 SysSockFdIsset(RTS_SOCKET_HANDLE hSocket, SysSockFdSet* pSet);
// Bytes transferred (0 on failure). Recv: 0 bytes with ERR_SOCK_CONNECTION_RESET when the peer
// closed. Send: nothing transferred gives ERR_SOCK_CONNECTION_RESET. Never raises SIGPIPE.
RTS_API RTS_SIZE SysSockRecv(RTS_SOCKET_HANDLE hSocket, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags,
                             RTS_RESULT* pResult);
RTS_API RTS_SIZE SysSockSend(RTS_SOCKET_HANDLE hSocket, const char* pData, RTS_SIZE size, RTS_I32 iFlags,
                             RTS_RESULT* pResult);
RTS_API RTS_SIZE SysSockRecvFrom(RTS_SOCKET_HANDLE hSocket, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags,
                                 SysSockAddress* pFrom, RTS_I32 iFromSize, RTS_RESULT* pResult);
RTS_API RTS_SIZE SysSockSendTo(RTS_SOCKET_HANDLE hSocket, const char* pData, RTS_SIZE size, RTS_I32 iFlags,
                               SysSockAddress* pTo, RTS_I32 iToSize, RTS_RESULT* pResult);
// *piSize must be at least 16; set to 16.
RTS_API RTS_RESULT SysSockGetPeerName(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32* piSize);
RTS_API RTS_RESULT SysSockGetSockName(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32* piSize);
RTS_API RTS_SOCKET_HANDLE SysSockGetOSHandle(RTS_SOCKET_HANDLE hSocket);

// ---- names, addresses, byte order --------------------------------------------
RTS_API RTS_RESULT SysSockGetHostName(char* pszBuffer, RTS_I32 iSize);
// ERR_FAILED with a zeroed record when the name does not resolve.
RTS_API RTS_RESULT SysSockGetHostByName(const char* pszName, SysSockHostent* pHost);
// Strict dotted form of four decimal numbers 0..255 without leading zeros;
// anything else gives all bits set and ERR_FAILED.
RTS_API RTS_RESULT SysSockInetAddr(const char* pszAddress, SysSockInAddr* pAddr);
// ERR_PARAMETER for a null argument or size 0; the text is cut to the buffer.
RTS_API RTS_RESULT SysSockInetNtoa(SysSockInAddr* pAddr, char* pszBuffer, RTS_I32 iSize);
RTS_API RTS_UI32 SysSockHtonl(RTS_UI32 ulHost);
RTS_API RTS_UI16 SysSockHtons(RTS_UI16 usHost);
RTS_API RTS_UI32 SysSockNtohl(RTS_UI32 ulNet);
RTS_API RTS_UI16 SysSockNtohs(RTS_UI16 usNet);

// ICMP echo, repeated every 25 ms until answered or the time-out passes: ERR_OK
// (reply time at least 1 ms), ERR_TIMEOUT, ERR_NOT_FOUND host not found,
// ERR_NO_MEMORY, ERR_FAILED no ICMP socket can be had.
RTS_API RTS_RESULT SysSockPing(const char* pszHost, RTS_UI32 ulTimeoutMs, RTS_UI32* pulReplyTimeMs);

// ---- UDP helpers ---------------------------------------------------------------
// Datagram socket with broadcast enabled, bound to any address and the port
// when the port is nonzero.
RTS_API RTS_SOCKET_HANDLE SysSockCreateUdp(RTS_SOCKET_HANDLE hNotUsed, RTS_I32 iPort, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysSockCloseUdp(RTS_SOCKET_HANDLE hSocket);
// Port in host order. A text that is no address gives ERR_PARAMETER (only the text
// "255.255.255.255" sends to the broadcast address).
RTS_API RTS_SIZE SysSockSendToUdp(RTS_SOCKET_HANDLE hSocket, RTS_I32 iPort, const char* pszAddress,
                                  const char* pData, RTS_SIZE size, RTS_RESULT* pResult);
RTS_API RTS_SIZE SysSockRecvFromUdp(RTS_SOCKET_HANDLE hSocket, char* pBuffer, RTS_SIZE size, SysSockUdpPeer* pPeer,
                                    RTS_RESULT* pResult);
// Timeout 0: no wait; -1: no limit; else waits that long for the socket to
// become readable (ERR_SOCK_TIMED_OUT when it does not), then the readable
// byte count.
RTS_API RTS_SIZE SysSockGetRecvSizeUdp(RTS_SOCKET_HANDLE hSocket, RTS_I32 iTimeoutMs, RTS_RESULT* pResult);

// Not available here: ERR_NOT_IMPLEMENTED.
RTS_API RTS_RESULT SysSockSetIPAddress(char* pszCard, char* pszAddress);
RTS_API RTS_RESULT SysSockSetSubnetMask(char* pszCard, char* pszSubnetMask);

// ---- network adapters ----------------------------------------------------------
// One record per IPv4 address of an adapter, kept from the system's interface
// list: refreshed at CH_INIT2, by SysSockGetFirstAdapterInfo until CH_INIT_TASKS,
// then every 5000 ms in CH_COMM_CYCLE. Records live until CH_EXIT2, so a
// record pointer stays valid; a refresh rewrites its fields under the list's
// lock, so a reader in another task takes a consistent view with
// SysSockCopyAdapterInfo. Texts are UTF-16 in fixed buffers of the record.
#define SYSSOCK_ADAPTER_TYPE_OTHER 1
#define SYSSOCK_ADAPTER_TYPE_LOOPBACK 2
#define SYSSOCK_ADAPTER_TYPE_PPP 3
#define SYSSOCK_ADAPTER_TYPE_WLAN 4

#define SYSSOCK_ADAPTER_FLAG_DOWN 0x0001u
#define SYSSOCK_ADAPTER_FLAG_EXTRA_ADDRESS 0x0002u
#define SYSSOCK_ADAPTER_FLAG_DHCP 0x0004u
#define SYSSOCK_ADAPTER_FLAG_FIXED 0x0008u
#define SYSSOCK_ADAPTER_FLAG_CONFIGURABLE 0x0010u
#define SYSSOCK_ADAPTER_FLAG_ADDRESS_VALID 0x0020u
#define SYSSOCK_ADAPTER_FLAG_LINK_VALID 0x0040u
#define SYSSOCK_ADAPTER_FLAG_DNS_VALID 0x0080u
#define SYSSOCK_ADAPTER_FLAG_PRESENT 0x8000u

#define SYSSOCK_ADAPTER_MAX_TEXT 255

typedef struct {
    RTS_UI32 ulSize;
    RTS_UI32 ulVersion;
    RTS_I32 iAdapterNumber;
    RTS_UI32 ulReserved;
    RTS_WCHAR* pwszName;
    RTS_WCHAR* pwszDescription;
    RTS_UI32 ulMacLow;  // hardware address bytes 0-3
    RTS_UI16 usMacHigh; // bytes 4-5
    RTS_UI16 usType;
    RTS_UI32 ulFlags;
    SysSockInAddr ulAddress;
    SysSockInAddr ulNetMask;
    SysSockInAddr ulGateway;
    SysSockInAddr ulDns1;
    SysSockInAddr ulDns2;
    RTS_WCHAR* pwszDnsSuffix;
    SysSockInAddr ulDhcpServer;
    RTS_UI32 ulInterfaceIndex;
} SysSockAdapterInfo;
static_assert(sizeof(SysSockAdapterInfo) == 80, "an adapter record is 80 bytes");

#define SYSSOCK_ADAPTER_IEC_SIZE1 1064u
#define SYSSOCK_ADAPTER_IEC_SIZE2 1588u
#define SYSSOCK_ADAPTER_IEC_SIZE3 1592u

// The record of the lower-case adapter functions; versions 1 and 2 are its
// first 1064 and 1588 bytes.
typedef struct {
    RTS_UI32 ulSize;
    RTS_UI32 ulVersion;
    RTS_I32 iAdapterNumber;
    RTS_UI32 ulReserved;
    RTS_WCHAR wszName[SYSSOCK_ADAPTER_MAX_TEXT + 1];
    RTS_WCHAR wszDescription[SYSSOCK_ADAPTER_MAX_TEXT + 1];
    RTS_UI32 ulMacLow;
    RTS_UI16 usMacHigh;
    RTS_UI16 usType;
    RTS_UI32 ulFlags;
    SysSockInAddr ulAddress;
    SysSockInAddr ulNetMask;
    SysSockInAddr ulGateway;
    SysSockInAddr ulDns1;
    SysSockInAddr ulDns2;
    RTS_WCHAR wszDnsSuffix[SYSSOCK_ADAPTER_MAX_TEXT + 1];
    SysSockInAddr ulDhcpServer;
    RTS_UI32 ulInterfaceIndex;
} SysSockAdapterInfoIec;
static_assert(sizeof(SysSockAdapterInfoIec) == SYSSOCK_ADAPTER_IEC_SIZE3, "the IEC adapter record is 1592 bytes");

// Events of this component around address and gateway changes; a callback may
// change the result (ERR_ALREADY_DONE: the callback made the change itself).
#define EVT_SysSockBeforeSetIpAndMask 0x10001u
#define EVT_SysSockAfterSetIpAndMask 0x10002u
#define EVT_SysSockBeforeSetGateway 0x10003u
#define EVT_SysSockAfterSetGateway 0x10004u
#define EVTPARAMID_SysSockIpAndMask 1
#define EVTPARAMID_SysSockGateway 2
#define EVTVERSION_SysSock 1
typedef struct {
    const RTS_WCHAR* pwszAdapterName;
    SysSockInAddr* pAddress;
    SysSockInAddr* pNetMask;
    RTS_RESULT result;
} EVTPARAM_SysSockIpAndMask;
typedef struct {
    const RTS_WCHAR* pwszAdapterName;
    SysSockInAddr* pGateway;
    RTS_RESULT result;
} EVTPARAM_SysSockGateway;

// First present record: ERR_NOT_INITIALIZED before the list exists,
// ERR_FAILED when none is present.
RTS_API SysSockAdapterInfo* SysSockGetFirstAdapterInfo(RTS_RESULT* pResult);
// Next present record behind pPrevious: ERR_PARAMETER for a null or invalid
// previous, ERR_NO_MORE_ENTRIES at the end.
RTS_API SysSockAdapterInfo* SysSockGetNextAdapterInfo(SysSockAdapterInfo* pPrevious, RTS_RESULT* pResult);
// The dotted mask of the first present record with that address; ERR_FAILED
// when none has it.
RTS_API RTS_RESULT SysSockGetSubnetMask(char* pszAddress, char* pszBuffer, RTS_I32 iSize);
// Allowed only for adapters whose settings entry has EnableSetIpAndMask=1
// (else ERR_ACCESS_DENIED); ERR_NOT_FOUND no such present adapter,
// ERR_ADAPTER_NOT_CONFIGURABLE DHCP, ERR_FAILED the system refused.
RTS_API RTS_RESULT SysSockSetIpAddressAndNetMask(RTS_WCHAR* pwszAdapterName, SysSockInAddr* pAddress,
                                                 SysSockInAddr* pNetMask);
// As above; ERR_NOT_PERMITTED when the system refused the route change.
// Gateway 0 only removes.
RTS_API RTS_RESULT SysSockSetDefaultGateway(RTS_WCHAR* pwszAdapterName, SysSockInAddr* pGateway);
// A consistent copy of a record (texts copied into the caller's record's
// buffers are not needed: the record's texts are fixed and never freed).
RTS_API RTS_RESULT SysSockCopyAdapterInfo(const SysSockAdapterInfo* pRecord, SysSockAdapterInfo* pCopy);

// ---- C forms of the syssock2 lower-case functions --------------------------------
// They take the SysSockItf of an instance in place of a socket. An interface
// that this component did not hand out (and that is no live instance of its
// own class) is refused with ERR_PARAMETER; 0 bytes for receive and send.
RTS_API SysSockItf* SysSock2Create(SysSockCreateParamsIec* pParams, RTS_RESULT* pResult);
RTS_API SysSockItf* SysSock2Accept(SysSockItf* pItf, SysSockAddress* pAddress, RTS_I32* piSize, RTS_RESULT* pResult);
// ERR_FAILED (instance kept) when the socket cannot be closed.
RTS_API RTS_RESULT SysSock2Close(SysSockItf* pItf);
RTS_API RTS_RESULT SysSock2Bind(SysSockItf* pItf, SysSockAddress* pAddress, RTS_I32 iSize);
RTS_API RTS_RESULT SysSock2Connect(SysSockItf* pItf, SysSockAddress* pAddress, RTS_I32 iSize);
RTS_API RTS_RESULT SysSock2FdInit(SysSockItf* pItf, SysSockFdSet* pSet);
RTS_API RTS_I32 SysSock2FdIsset(SysSockItf* pItf, SysSockFdSet* pSet);
RTS_API RTS_RESULT SysSock2GetOption(SysSockItf* pItf, RTS_I32 iLevel, RTS_I32 iOption, void* pValue,
                                     RTS_I32* piLength);
RTS_API RTS_RESULT SysSock2GetPeerName(SysSockItf* pItf, SysSockAddress* pAddress, RTS_I32* piSize);
RTS_API RTS_RESULT SysSock2GetSockName(SysSockItf* pItf, SysSockAddress* pAddress, RTS_I32* piSize);
RTS_API RTS_RESULT SysSock2Ioctl(SysSockItf* pItf, RTS_I32 iCommand, RTS_UI32* pulArg);
RTS_API RTS_RESULT SysSock2Listen(SysSockItf* pItf, RTS_I32 iBacklog);
RTS_API RTS_SIZE SysSock2Recv(SysSockItf* pItf, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags, RTS_RESULT* pResult);
RTS_API RTS_SIZE SysSock2RecvFrom(SysSockItf* pItf, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags,
                                  SysSockAddress* pFrom, RTS_I32 iFromSize, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysSock2Select(SysSockItf* pItf, RTS_I32 iCount, SysSockFdSet* pRead, SysSockFdSet* pWrite,
                                  SysSockFdSet* pExcept, SysSockTimeout* pTimeout, RTS_I32* piReady);
RTS_API RTS_SIZE SysSock2Send(SysSockItf* pItf, const char* pData, RTS_SIZE size, RTS_I32 iFlags,
                              RTS_RESULT* pResult);
RTS_API RTS_SIZE SysSock2SendTo(SysSockItf* pItf, const char* pData, RTS_SIZE size, RTS_I32 iFlags,
                                SysSockAddress* pTo, RTS_I32 iToSize, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysSock2SetOption(SysSockItf* pItf, RTS_I32 iLevel, RTS_I32 iOption, void* pValue,
                                     RTS_I32 iLength);
RTS_API RTS_RESULT SysSock2Shutdown(SysSockItf* pItf, RTS_I32 iHow);

// ---- component entry ----------------------------------------------------------------
RTS_EXPORT RTS_RESULT SysSocket__Entry(CmpEntryInfo* pInfo);
