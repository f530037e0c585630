// The gateway client: reaches controllers through a communication gateway. Every
// long operation is a Begin/End pair around one request; Begin queues it and
// returns ERR_REQUEST_PENDING, the client sets the record's event and then calls
// its callback (outside all locks) when the request is done, and exactly one End
// call collects the result and releases the request.
// Thread rules: every function may be called on any thread; End waits without
// the client's lock (receiving for its request on its own thread where the
// request's comm driver allows, below); callbacks run on the thread that completed the request and
// may call Begin functions and the End of their own request.
#pragma once

#include "comm/CmpCommunicationLib/CmpCommunicationLibItf.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CM/CmpItf.h"

struct GwAsyncResult;
typedef void (*PF_GwAsyncCallback)(struct GwAsyncResult* pAsyncRes);

// The caller's record of one asynchronous call. The caller fills user value and
// callback; Begin writes event and request id.
typedef struct GwAsyncResult {
    void* pUser;
    PF_GwAsyncCallback pfCallback;
    RTS_HANDLE hEvent;
    RTS_UI32 ulRequestId;
    RTS_UI32 ulFill;
} GwAsyncResult;
static_assert(sizeof(GwAsyncResult) == 32, "GwAsyncResult is 32 bytes");

// An address as the resolve callbacks see it: words inside the received record,
// each high byte first.
typedef struct {
    const RTS_UI16* pAddress;
    RTS_UI16 nCount;
} GwNodeAddress;

typedef struct {
    RTS_UI32 dwNumChannels;
    RTS_UI32 dwDeviceType;
    RTS_UI32 dwDeviceId;
    RTS_UI32 dwDeviceVersion;
    RTS_UI32 dwFurtherId;
    RTS_UI8 byFlags; // 0/1 for the newest layout, 0xFF for the older ones
    RTS_UI8 byReserved;
    RTS_UI16 wBlkDrvType;
    RTS_UI16 wFurther1;
    RTS_UI16 wFurther2;
    RTS_UI32 dwGatewayVersion; // major * 65536 + minor
} GwNodeInfo;
static_assert(sizeof(GwNodeInfo) == 32, "GwNodeInfo is 32 bytes");

// Resolve callbacks; texts and addresses are valid only during the call; results
// are ignored.
typedef RTS_RESULT (*GwResolveCallback)(void* pUser, const GwNodeAddress* pNode, const GwNodeAddress* pParent,
                                        RTS_UI32 dwNumChannels, RTS_UI32 dwDeviceId, const RTS_WCHAR* pwszNodeName,
                                        const RTS_WCHAR* pwszDeviceName);
typedef RTS_RESULT (*GwResolveCallback2)(void* pUser, const GwNodeAddress* pNode, const GwNodeAddress* pParent,
                                         RTS_UI32 dwNumChannels, RTS_UI32 dwDeviceType, RTS_UI32 dwDeviceId,
                                         RTS_UI32 dwDeviceVersion, const RTS_WCHAR* pwszNodeName,
                                         const RTS_WCHAR* pwszDeviceName, const RTS_WCHAR* pwszVendorName);
typedef RTS_RESULT (*GwResolveCallback3)(void* pUser, const GwNodeAddress* pNode, const GwNodeAddress* pParent,
                                         const GwNodeInfo* pInfo, const RTS_WCHAR* pwszNodeName,
                                         const RTS_WCHAR* pwszDeviceName, const RTS_WCHAR* pwszVendorName,
                                         const char* pszSerialNumber, const RTS_UI8* pExtra, RTS_UI32 dwExtraLen);

#define GW_CHANNEL_NAME_LEN 20
typedef struct {
    RTS_UI32 dwCommBufferSize;                // requested
    RTS_WCHAR wszName[GW_CHANNEL_NAME_LEN];   // ends at its first 0 or after 20 characters
} GwChannelParams;
static_assert(sizeof(GwChannelParams) == 44, "GwChannelParams is 44 bytes");

// ---- comm drivers ----------------------------------------------------------------
#define GW_PARAM_TYPE_STRING 29 // pointer to 8-bit text
#define GW_PARAM_TYPE_UINT16 20 // pointer to a u16
#define GW_MAX_COMMDRIVERS 5

typedef struct {
    RTS_WCHAR wszName[20];
    RTS_UI32 dwId;
    RTS_UI32 dwType;
    void* pDefault;
} GwCommDrvParam;
static_assert(sizeof(GwCommDrvParam) == 56, "GwCommDrvParam is 56 bytes");

typedef struct {
    RTS_UI32 dwId;
    RTS_UI32 dwType;
    void* pValue;
} GwCommDrvParamValue;
static_assert(sizeof(GwCommDrvParamValue) == 16, "GwCommDrvParamValue is 16 bytes");

// The parameter descriptions of a driver as the Enum callbacks get them.
typedef struct {
    RTS_UI32 nCount;
    const GwCommDrvParam* pParams;
} GwCommDrvParamList;

typedef struct {
    void* pUnused;
    RTS_HANDLE hDriver; // drivers pass RTS_INVALID_HANDLE
    RTS_GUID guid;
    const RTS_WCHAR* pwszName;
    RTS_UI32 nParams;
    const GwCommDrvParam* pParams;
    RTS_UI32 dwDriverValue;
} GwCommDrvDesc;

// The five operations of a comm driver. Send and Receive are called with the
// client's lock held and must not block.
typedef struct {
    // ERR_OK connected at once (*phConn set), ERR_REQUEST_PENDING (the driver fills the
    // record's event and id, later sets the event and calls the callback), else a failure.
    RTS_RESULT (*CommDrvBeginConnect)(RTS_UI32 nParams, const GwCommDrvParamValue* pParams, RTS_HANDLE* phConn,
                                      GwAsyncResult* pAsyncRes);
    RTS_RESULT (*CommDrvEndConnect)(GwAsyncResult* pAsyncRes, RTS_HANDLE* phConn);
    // ERR_OK with *pdwSent bytes taken (possibly fewer, or none), else a failure.
    RTS_RESULT (*CommDrvSend)(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32* pdwSent);
    // ERR_OK with pData->ulCount received, ERR_REQUEST_PENDING nothing now, else a failure.
    RTS_RESULT (*CommDrvReceive)(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32 dwWanted);
    RTS_RESULT (*CommDrvClose)(RTS_HANDLE hConn);
} GwCommDrvOps;

typedef void (*PF_GwEnumCommDrv)(RTS_HANDLE hDriver, RTS_GUID guid, const RTS_WCHAR* pwszName,
                                 GwCommDrvParamList params, RTS_UI8 bLast, RTS_UI32 dwDriverValue);
typedef void (*PF_GwEnumCommDrv2)(void* pUser, RTS_HANDLE hDriver, RTS_GUID guid, const RTS_WCHAR* pwszName,
                                  GwCommDrvParamList params, RTS_UI8 bLast, RTS_UI32 dwDriverValue);

// ---- the exported interface ----------------------------------------------------
RTS_EXPORT RTS_RESULT BeginConnectToGateway2(RTS_HANDLE hDriver, RTS_UI32 nParams, GwCommDrvParamValue* pParams,
                                             RTS_UI32 ulInactivityTimeoutMs, RTS_HANDLE* phGateway,
                                             GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT BeginConnectToGateway(RTS_HANDLE hDriver, RTS_UI32 nParams, GwCommDrvParamValue* pParams,
                                            RTS_HANDLE* phGateway, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT EndConnectToGateway(GwAsyncResult* pAsyncRes, RTS_HANDLE* phGateway);
RTS_EXPORT RTS_RESULT DisconnectFromGateway(RTS_HANDLE hGateway);

RTS_EXPORT RTS_RESULT BeginOpenChannel2(RTS_HANDLE hGateway, PeerAddress addr, GwChannelParams params,
                                        RTS_HANDLE* phChannel, RTS_UI32* pdwCommBufferSize, RTS_UI8* pbByteOrder,
                                        GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT BeginOpenChannel(RTS_HANDLE hGateway, GwNodeAddress addr, GwChannelParams params,
                                       RTS_HANDLE* phChannel, RTS_UI32* pdwCommBufferSize, RTS_UI8* pbByteOrder,
                                       GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT EndOpenChannel(GwAsyncResult* pAsyncRes, RTS_HANDLE* phChannel, RTS_UI32* pdwCommBufferSize,
                                     RTS_UI8* pbByteOrder);
RTS_EXPORT RTS_RESULT BeginCloseChannel(RTS_HANDLE hGateway, RTS_HANDLE hChannel, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT EndCloseChannel(GwAsyncResult* pAsyncRes);
// The request data must stay valid and unchanged until the request is done; the
// reply goes to *pReply in the synchronous form only.
RTS_EXPORT RTS_RESULT BeginSendRequest(RTS_HANDLE hGateway, RTS_HANDLE hChannel, DataUnit request,
                                       DataUnit* pReply, GwAsyncResult* pAsyncRes);
// pReply: pointer and capacity in, length out; ERR_BUFFER_TOO_SMALL stores the
// needed length and keeps the request for another call.
RTS_EXPORT RTS_RESULT EndSendRequest(GwAsyncResult* pAsyncRes, DataUnit* pReply);

RTS_EXPORT RTS_RESULT BeginIncrementalResolveAllNodes(RTS_HANDLE hGateway, void* pUser, GwResolveCallback pfCallback,
                                                      GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT BeginIncrementalResolveAllNodes2(RTS_HANDLE hGateway, void* pUser,
                                                       GwResolveCallback2 pfCallback, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT BeginIncrementalResolveAllNodes3(RTS_HANDLE hGateway, RTS_UI32 ulTimeoutMs, void* pUser,
                                                       GwResolveCallback3 pfCallback, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT EndIncrementalResolveAllNodes(GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT BeginIncrementalResolveName(const RTS_WCHAR* pwszName, RTS_HANDLE hGateway, void* pUser,
                                                  GwResolveCallback pfCallback, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT BeginIncrementalResolveName3(const RTS_WCHAR* pwszName, RTS_HANDLE hGateway,
                                                   RTS_UI32 ulTimeoutMs, RTS_UI8 byFlags, void* pUser,
                                                   GwResolveCallback3 pfCallback, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT EndIncrementalResolveName(GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT BeginResolveAddress(RTS_UI8 nWords, const RTS_UI16* pWords, RTS_HANDLE hGateway, void* pUser,
                                          GwResolveCallback2 pfCallback, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT BeginResolveAddress3(RTS_UI8 nWords, const RTS_UI16* pWords, RTS_HANDLE hGateway,
                                           RTS_UI32 ulTimeoutMs, void* pUser, GwResolveCallback3 pfCallback,
                                           GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT EndResolveAddress(GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT BeginResolveBlockDriverAddress(RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits,
                                                     const RTS_UI8* pAddress, RTS_HANDLE hGateway, void* pUser,
                                                     GwResolveCallback2 pfCallback, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT BeginResolveBlockDriverAddress3(RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits,
                                                      const RTS_UI8* pAddress, RTS_HANDLE hGateway,
                                                      RTS_UI32 ulTimeoutMs, void* pUser,
                                                      GwResolveCallback3 pfCallback, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT EndResolveBlockDriverAddress(GwAsyncResult* pAsyncRes);

// The caller's record keeps designating the pending resolve request.
RTS_EXPORT RTS_RESULT AdjustIncrementalResolveAllNodesTimeout(RTS_UI32 ulTimeoutMs, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT AdjustIncrementalResolveNameTimeout(RTS_UI32 ulTimeoutMs, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT AdjustResolveAddressTimeout(RTS_UI32 ulTimeoutMs, GwAsyncResult* pAsyncRes);
RTS_EXPORT RTS_RESULT AdjustResolveBlockDriverAddressTimeout(RTS_UI32 ulTimeoutMs, GwAsyncResult* pAsyncRes);

RTS_EXPORT RTS_RESULT GetRequestStatus(GwAsyncResult* pAsyncRes, RTS_UI16* pwStatus, RTS_UI8* pbyScale,
                                       RTS_I32* piDone, RTS_I32* piTotal);
RTS_EXPORT void EnumCommDrivers(PF_GwEnumCommDrv pfCallback);
RTS_EXPORT void EnumCommDrivers2(PF_GwEnumCommDrv2 pfCallback, void* pUser);
RTS_EXPORT RTS_RESULT GetInterfaceVersion(RTS_UI16* pwMajor, RTS_UI16* pwMinor);

// Published only in the component's table.
RTS_API RTS_RESULT GWClientRegisterCommDrv(GwCommDrvOps* pOps, GwCommDrvDesc* pDesc, RTS_HANDLE* phDriver);
// dwDirection 0 writable, 1 readable; always ERR_OK.
RTS_API RTS_RESULT GWClientConnectionReady(RTS_HANDLE hDriver, RTS_HANDLE hConn, RTS_UI32 dwDirection);
RTS_API RTS_RESULT GWClientEnumCommDrivers(PF_GwEnumCommDrv pfCallback);
RTS_API RTS_RESULT GWClientEnumCommDrivers2(PF_GwEnumCommDrv2 pfCallback, void* pUser);

RTS_EXPORT RTS_RESULT CmpGwClient__Entry(CmpEntryInfo* pInfo);

// ---- a waiting caller receives on its own thread -----------------------------
// A caller that waits for a request (End, AwaitRequest) receives for it on its
// own thread where the request's comm driver allows it: the driver waits on
// the connection there, its own task leaves that connection alone meanwhile,
// and the reply is read and dispatched by the caller, so no other thread has
// to be woken to hand it over. Drivers that offer nothing leave the caller to
// its request's event.
namespace rts {
class SysSockWait;
namespace gw {

// Reads a connection that became readable on the calling thread. ERR_OK it
// took what was there, ERR_REQUEST_PENDING more may be left, ERR_IN_USE
// another thread handles the connection's message now.
typedef RTS_RESULT (*PF_GwReadHere)(RTS_HANDLE hDriver, RTS_HANDLE hConn);
// A driver's wait on the calling thread, holding no lock: at most ulWaitMs
// until hConn is readable or wait.Wake() is called, with the driver's task off
// that connection meanwhile; a readable connection is then read with pfRead.
// ERR_OK such a wait ran; ERR_IN_USE another caller waits on the connection, or
// pfRead said so; any other result: no wait here (the connection is gone).
typedef RTS_RESULT (*PF_GwCommDrvReceiveHere)(RTS_HANDLE hConn, RTS_UI32 ulWaitMs, rts::SysSockWait& wait,
                                              PF_GwReadHere pfRead);
// Offered by a driver once it is registered; ERR_PARAMETER for a handle that
// is no registered driver.
RTS_RESULT RegisterReceiveHere(RTS_HANDLE hDriver, PF_GwCommDrvReceiveHere pfReceiveHere);
// One wait of at most ulWaitMs for the record's request, receiving for it on
// this thread where its driver allows; a request whose time-out has passed
// ends as End would end it. ERR_OK the request is done (End returns at once),
// ERR_TIMEOUT not yet, ERR_PARAMETER no such request. Call it holding no lock.
RTS_RESULT AwaitRequest(const GwAsyncResult* pAsyncRes, RTS_UI32 ulWaitMs);

} // namespace gw
} // namespace rts
