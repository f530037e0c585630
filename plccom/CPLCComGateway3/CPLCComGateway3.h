// CPLCComGateway3: the transport of the current controller generation through a
// communication gateway (interface type IT_GATEWAY3). It uses the gateway
// client with one of its comm drivers (TCP or shared memory, chosen from the
// configuration's gateway record), lets the gateway resolve the controller's
// node address (by IP address and port, as the local node, or by name), opens
// a channel through the gateway, optionally wraps it in the secure channel and
// carries one service exchange at a time (SendService3). It also scans the
// network behind the gateway. Sessions, login and services come from
// CPLCComBase3 by way of CPLCComBase3Selector.
//
// Slots: those of CPLCComBase3Selector, with its own 0 destructor, 2 ScanNetwork,
// 7 Open, 8 Close and 82 SendService3; then 100 ReleaseCommDriverDesc,
// 101 ResolveIpAddress and 102 ResolveNodename.
//
// Every wait is bounded: an exchange waits for its reply at most 2 x tries x
// time-out (receiving it on its own thread where the comm driver allows); then the gateway connection is closed (the gateway client's only way
// to end a pending request), the request is collected and released, and the
// transport counts as closed until the next Open.
//
// Thread rules: the handler calls under its online-access lock (or the
// encryption task of CPLCComBase3 runs SendService3). Resolve, node and scan
// callbacks run on the gateway client's tasks and reach only reference-counted
// state that outlives the transport.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "comm/CmpGwClient/CmpGwClientItf.h"
#include "plccom/CPLCComBase3/CPLCComBase3Selector.h"
#include "plccom/CPLCComKESP3/PlcScanRecord.h"

#define GW3_BUFFER_DEFAULT 512000u
#define GW3_BUFFER_MIN 10000u
#define GW3_DRIVER_SPIN_MS 100u
#define GW3_RESOLVE_POLL_MS 100u
#define GW3_RESOLVE_MAX_MS 20000u
#define GW3_EXCHANGE_STEP_MS 50u
// The oldest gateway client interface this transport speaks.
#define GW3_MIN_ITF_MAJOR 1u
#define GW3_MIN_ITF_MINOR 9u

// The gateway client's interface version, replaceable for tests.
typedef RTS_RESULT (*PF_GW3_INTERFACE_VERSION)(RTS_UI16* pwMajor, RTS_UI16* pwMinor);
// Sets the function (null: the gateway client's own); returns the one before.
PF_GW3_INTERFACE_VERSION Gw3SetInterfaceVersionFunction(PF_GW3_INTERFACE_VERSION pf);

class CPLCComGateway3 : public CPLCComBase3Selector {
public:
    CPLCComGateway3(const PlcConfig* pConfig, const DeviceDesc* pDevice, PF_PLCCOM3_VERIFY_CERT pfVerify,
                    void* pVerifyUser, PF_PLCCOM3_CREDENTIALS pfCredentials, void* pCredentialsUser,
                    RTS_HANDLE hLogger);

    /* 0 */ ~CPLCComGateway3() override;
    // 0 started (the records come asynchronously); -1.
    /* 2 */ RTS_I32 ScanNetwork(void* pHandler, PF_PLCCOM_SCAN_RESULT pfScanResult) override;
    /* 7 */ RTS_I32 Open(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    // 0, or -1 when the gateway disconnect failed.
    /* 8 */ RTS_I32 Close() override;
    /* 82 */ RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) override;
    /* 100 */ virtual void ReleaseCommDriverDesc();
    // 0 with the peer address set, or -1.
    /* 101 */ virtual RTS_I32 ResolveIpAddress();
    // 0 with the peer address set; -517 without a name; -1.
    /* 102 */ virtual RTS_I32 ResolveNodename(const RTS_WCHAR* pwszName);

    // ---- not slots ---------------------------------------------------------------------
    bool Connected() const { return m_hGateway != RTS_INVALID_HANDLE; }
    bool Secure() const { return m_hSecure != RTS_INVALID_HANDLE; }
    bool DriverMatched() const { return m_drv.bFound; }

    // The comm driver a gateway record asks for: component, driver name, GUID
    // text and its parameters (0 "IP-Address" and "Port", 1 none, 2
    // "ShmBaseName" when an address is given). False for a device name
    // without an implementation.
    struct DriverChoice {
        const char* component;
        const RTS_WCHAR* name;
        const char* guid;
        int params;
    };
    static bool ChooseDriver(const char* pszDeviceName, DriverChoice* pOut);

protected:
    struct DriverParam {
        GwCommDrvParam desc;     // wide name, id, type
        std::string text;        // the value of a text parameter
        RTS_UI16 u16 = 0;        // the value of a 16-bit parameter
    };
    // The comm-driver description: the match record and what is expected.
    struct DriverDesc {
        RTS_HANDLE hDriver = RTS_INVALID_HANDLE;
        bool bFound = false;
        bool bLast = false;      // the enumeration reported its last driver
        bool bAny = false;       // the enumeration reported a driver at all
        RTS_GUID guid{};
        std::u16string name;
        std::vector<DriverParam> params;
    };
    struct ScanState;

    static void OnEnumDriver(void* pUser, RTS_HANDLE hDriver, RTS_GUID guid, const RTS_WCHAR* pwszName,
                             GwCommDrvParamList params, RTS_UI8 bLast, RTS_UI32 dwDriverValue);
    static void OnSecureReceive(const DataUnit* pPlaintext, void* pUser);
    static RTS_RESULT OnSecureSend(const DataUnit* pFrame, void* pUser);

    void ChooseCommDriver(const PlcConfig* pConfig);
    // The parameters as (id, type, value) entries for the connect.
    std::vector<GwCommDrvParamValue> ParamValues();
    RTS_RESULT GatewaySendData(const DataUnit* pData);
    // Waits for the send in progress within the exchange bound and collects it:
    // ERR_OK with *pReply set, or the failure (ERR_TIMEOUT after the bound).
    RTS_RESULT CollectReply(DataUnit* pReply);
    RTS_I32 ResolveLocalNode();
    // Resolves a block-driver address through the gateway: 0 with the peer address set, or -1.
    RTS_I32 ResolveRoute(RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits, const RTS_UI8* pAddress);
    // Closes the secure channel, the channel and the gateway connection and
    // frees the buffers: the result of the gateway disconnect.
    RTS_RESULT CleanUp();
    void Disconnect();
    void PeerText(char* pszBuffer, RTS_UI32 ulSize) const;

    DriverDesc m_drv;
    ScanState* m_pScan;          // one reference held
    RTS_HANDLE m_hSecure;        // SecChClientContext
    GwAsyncResult m_async;       // of the send in progress
    bool m_bSendPending;         // m_async designates a request not yet collected
    std::vector<RTS_UI8> m_receive;
    std::vector<RTS_UI8> m_plain; // the plaintext reply of the secure channel
    RTS_UI32 m_bPlainReceived;
    bool m_bPasswordLogged;
};
