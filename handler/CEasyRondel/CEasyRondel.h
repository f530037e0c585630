// CEasyRondel: a handler that configures and connects in one call. Each
// connect operation writes the few values one kind of connection needs into
// the handler's own PlcConfig (interface type, the name "PLC_Inst<instance>",
// byte order, the gateway record) and a new DeviceDesc with the matching
// device parameters, hands the description to SetConfig and calls Connect.
//
// Results: -1 when SetConfig fails, else Connect's result. The interface
// types 1 to 4 (the first six connect operations) are refused by Connect with
// RONDEL_NO_TRANSPORT, after the configuration has been changed.
// ConnectSimulation and ConnectSimulation3 only set the type, the name and
// the project path and call Connect directly: the gateway record and the
// device description stay as they were.
//
// Thread rules: those of CRondel; a connect operation configures the
// handler, so it is not called while another thread uses the handler.
#pragma once

#include "handler/CRondel/CRondel.h"

// The serial settings of ConnectGatewaySerial; ulSize must be above 11.
typedef struct {
    RTS_UI32 ulSize;
    const char* pszParity; // null: "No"
    RTS_UI32 ulStopBits;
} RondelSerialSettings;

class CEasyRondel : public CRondel {
public:
    explicit CEasyRondel(RTS_HANDLE hLogger = RTS_INVALID_HANDLE);
    // Disconnects before its own part goes: the handler's tasks call virtual operations.
    /* 0 */ ~CEasyRondel() override;

    /* 111 */ RTS_I32 SyncSendService(const RTS_UI8* pbySend, RTS_UI32 ulSendSize, RTS_UI8** ppbyRecv,
                                      RTS_UI32* pulRecvSize) override;
    /* 112 */ RTS_I32 AsyncSendService(RTS_I32* piInvokeId, const RTS_UI8* pbySend, RTS_UI32 ulSendSize,
                                       CRondelCallback* pCallback) override;
    /* 113 */ RTS_I32 AsyncGetServiceReply(RTS_I32* piInvokeId, RTS_UI8** ppbyRecv, RTS_UI32* pulRecvSize,
                                           RTS_I32* plServiceResult) override;
    /* 114 */ RTS_UI32 GetSessionId() override;

    // Interface type 3 over TCP: the device parameters "Address" (or
    // "localhost"), "Port", "Motorola byteorder" ("Yes"/"No"), and "TargetId"
    // "0" for the kind "Tcp/Ip (Level 2 Route)" (the default) or "Blocksize"
    // 128 for "Tcp/Ip (Level 2)".
    /* 167 */ virtual RTS_I32 ConnectGatewayTcpL2Route(const char* pszGatewayAddress, const char* pszDeviceAddress,
                                                      const char* pszDeviceKind, RTS_I32 bMotorola,
                                                      RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout, RTS_UI32 ulPort,
                                                      CRondelCallback* pStateCallback);
    // ConnectGatewaySerial with {24, "No", 1} and no state callback.
    /* 168 */ virtual RTS_I32 ConnectGatewaySerialDefault(const char* pszGatewayAddress, RTS_I16 sComPort,
                                                         RTS_UI32 ulBaudrate, RTS_I32 bMotorola,
                                                         RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout);
    // RONDEL_INVALID_PARAMETER, changing nothing, without settings or with a size of 11 or less.
    /* 169 */ virtual RTS_I32 ConnectGatewaySerial(const char* pszGatewayAddress, RTS_I16 sComPort,
                                                  RTS_UI32 ulBaudrate, RTS_I32 bMotorola, RTS_UI32 bLoadSymbols,
                                                  RTS_UI32 ulTimeout, const RondelSerialSettings* pSettings,
                                                  CRondelCallback* pStateCallback);
    // As 167 for interface type 2, without a gateway; the byte order as a number.
    /* 170 */ virtual RTS_I32 ConnectKESPTcpL2Route(const char* pszDeviceAddress, const char* pszDeviceKind,
                                                   RTS_I32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                                   RTS_UI32 ulPort, CRondelCallback* pStateCallback);
    /* 171 */ virtual RTS_I32 ConnectKESPSerial(RTS_I16 sComPort, RTS_UI32 ulBaudrate, RTS_I32 bMotorola,
                                               RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                               CRondelCallback* pStateCallback);
    // RONDEL_INVALID_PARAMETER for a null path.
    /* 172 */ virtual RTS_I32 ConnectSimulation(const char* pszProjectFile, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                               CRondelCallback* pStateCallback);
    // ConnectGateway3ByAddress with the gateway port 1217 and no state callback.
    /* 173 */ virtual RTS_I32 ConnectGateway3ByAddressDefaultPort(const char* pszGatewayAddress,
                                                                 const char* pszDeviceAddress, RTS_UI32 bLoadSymbols,
                                                                 RTS_UI32 ulTimeout);
    /* 174 */ virtual RTS_I32 ConnectGateway3ByAddress(const char* pszGatewayAddress, RTS_UI32 ulGatewayPort,
                                                      const char* pszDeviceAddress, RTS_UI32 bLoadSymbols,
                                                      RTS_UI32 ulTimeout, CRondelCallback* pStateCallback);
    /* 175 */ virtual RTS_I32 ConnectGateway3ByName(const char* pszGatewayAddress, RTS_UI32 ulGatewayPort,
                                                   const RTS_WCHAR* pwszDeviceName, RTS_UI32 bLoadSymbols,
                                                   RTS_UI32 ulTimeout, CRondelCallback* pStateCallback);
    /* 176 */ virtual RTS_I32 ConnectKESP3ByAddress(const char* pszDeviceAddress, RTS_UI32 bLoadSymbols,
                                                   RTS_UI32 ulTimeout, CRondelCallback* pStateCallback);
    /* 177 */ virtual RTS_I32 ConnectKESP3ByName(const RTS_WCHAR* pwszDeviceName, RTS_UI32 bLoadSymbols,
                                                RTS_UI32 ulTimeout, CRondelCallback* pStateCallback);
    // RONDEL_INVALID_PARAMETER for a null path.
    /* 178 */ virtual RTS_I32 ConnectSimulation3(const char* pszProjectFile, RTS_UI32 bLoadSymbols,
                                                RTS_UI32 ulTimeout, CRondelCallback* pStateCallback);
    /* 179 */ virtual RTS_I32 ConnectGateway3ByIp(const char* pszGatewayAddress, RTS_UI32 ulGatewayPort,
                                                 const char* pszIpAddress, RTS_UI32 ulPort, RTS_UI32 bLoadSymbols,
                                                 RTS_UI32 ulTimeout, CRondelCallback* pStateCallback);
    /* 180 */ virtual RTS_I32 ConnectKESP3ByIp(const char* pszIpAddress, RTS_UI32 ulPort, RTS_UI32 bLoadSymbols,
                                              RTS_UI32 ulTimeout, CRondelCallback* pStateCallback);

private:
    // The common steps 1 to 4 on the handler's own record: false without one.
    // pszGatewayAddress is used only with bGateway.
    bool PrepareConfig(InterfaceType it, RTS_I32 bMotorola, bool bGateway, const char* pszGatewayAddress,
                       RTS_UI32 ulGatewayPort);
    // SetConfig with the description, then Connect; frees the description.
    RTS_I32 ConfigureAndConnect(DeviceDesc* pDesc, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                CRondelCallback* pStateCallback);
    RTS_I32 ConnectSimulationType(InterfaceType it, const char* pszProjectFile, RTS_UI32 bLoadSymbols,
                                  RTS_UI32 ulTimeout, CRondelCallback* pStateCallback);
};
