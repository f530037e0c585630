// The configuration records of one controller connection: the controller
// configuration PlcConfig, the gateway connection it may own, and the device
// description with its named parameters; with the functions that initialise,
// copy, free and query them.
//
// Ownership: every text of a record is a heap copy owned by the record (null:
// not set); a copy never shares a text with its source, except the opaque
// pointer of a type-3 parameter value, which is copied by reference and never
// freed. Passwords are wiped before their memory is freed.
// Thread rules: no state and no lock; a record must not be changed while
// another thread reads or copies it.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

typedef RTS_I32 InterfaceType;
#define IT_INVALID 0
#define IT_SIMULATION 1
#define IT_KESP 2
#define IT_GATEWAY 3
#define IT_DIRECT 4
#define IT_GATEWAY3 5
#define IT_SIMULATION3 6
#define IT_KESP3 7

// Port of the older gateway generation; the current one is set by the handler.
#define GATEWAY_DEFAULT_PORT 1210

typedef struct {
    char* pszDeviceName; // communication device or driver kind: "Tcp/Ip", "Local", ...
    char* pszAddress;
    RTS_UI32 ulPort;
    char* pszPassword;
} GatewayConnection;

typedef struct {
    RTS_UI32 ulId;
    char* pszName; // names the handler's tasks and prefixes transport log lines
    InterfaceType it;
    RTS_I8 bActive;
    RTS_I8 bMotorola; // the controller stores multi-byte values high byte first
    RTS_I8 bLogin;
    RTS_I8 bLogToFile;
    RTS_I8 bPreCheckIdentity;
    RTS_UI32 ulTimeout; // ms, one service exchange
    RTS_UI32 ulNumTries;
    RTS_UI32 ulWaitTime; // ms
    RTS_UI32 ulReconnectTime; // ms
    char* pszHwType;
    RTS_UI32 ulHwVersion;
    RTS_UI32 ulBufferSize; // 0: not set
    char* pszProjectName;
    char* pszDllDirectory;
    GatewayConnection* gwc; // owned; may be null
    RTS_UI32 ulLogFilter;
} PlcConfig;
static_assert(sizeof(PlcConfig) == 96, "the controller configuration is 96 bytes");

// Types of a parameter value.
#define DEVICE_PARAM_NUMBER 1
#define DEVICE_PARAM_NUMBER2 2 // copied, but not returned by the lookups
#define DEVICE_PARAM_POINTER 3 // opaque, copied by reference, never freed
#define DEVICE_PARAM_STRING 4
#define DEVICE_PARAM_WSTRING 5

typedef struct {
    RTS_I32 ulType;
    union {
        RTS_UI32 ulValue;
        void* pValue;
        char* pszValue;
        RTS_WCHAR* pwszValue;
    } v;
} DeviceParamValue;

typedef struct {
    RTS_UI32 ulParamId;
    char* pszName; // compared exactly, case-sensitively
    DeviceParamValue* pValue;
} DeviceParam;

typedef struct {
    char* pszName;
    char* pszInstance;
    char* pszProject;
    RTS_UI32 ulNumParams;
    DeviceParam* pParams; // ulNumParams entries, null when there are none
} DeviceDesc;

// Copies return 1, or 0 when an argument is null or memory ran out (the
// destination is then freed: empty, never a count without its array). A record
// copied onto itself stays as it is (1).
PlcConfig* PlcConfigInit(PlcConfig* pConfig);
RTS_I32 PlcConfigCopy(PlcConfig* pDest, const PlcConfig* pSrc);
void PlcConfigFree(PlcConfig* pConfig);

void GatewayConnInit(GatewayConnection* pGateway);
RTS_I32 GatewayConnCopy(GatewayConnection* pDest, const GatewayConnection* pSrc);
// Each text is made anew before the old one is freed; on a memory failure the
// destination keeps the texts not yet replaced.
RTS_I32 GatewayConnAssign(GatewayConnection* pDest, const GatewayConnection* pSrc);
void GatewayConnFree(GatewayConnection* pGateway);

void DeviceDescInit(DeviceDesc* pDesc);
RTS_I32 DeviceDescCopy(DeviceDesc* pDest, const DeviceDesc* pSrc);
void DeviceDescFree(DeviceDesc* pDesc);

void DeviceParamInit(DeviceParam* pParam);
RTS_I32 DeviceParamCopy(DeviceParam* pDest, const DeviceParam* pSrc);
void DeviceParamFree(DeviceParam* pParam);
RTS_I32 DeviceParamValueCopy(DeviceParamValue* pDest, const DeviceParamValue* pSrc);
void DeviceParamValueFree(DeviceParamValue* pValue);

// The first parameter of that name decides: type 1 its number, type 4 its
// text as a number ("16#", "8#", "2#" prefixes, else signed decimal), any
// other type the default.
RTS_I32 DeviceDescGetIntParam(const char* pszName, RTS_I32 iDefault, const DeviceDesc* pDesc);
// Type 1 (as unsigned decimal), 4 and 5 (to 8-bit text) are used; other types
// are passed over. 1 when found, else 0 with the default; the text is cut to
// size - 1 characters. 0 without writing for a null argument or size 0.
RTS_I32 DeviceDescGetStringParam(const char* pszName, const char* pszDefault, char* pszBuffer,
                                 RTS_UI32 ulSize, const DeviceDesc* pDesc);
// The same for wide text; the size counts characters.
RTS_I32 DeviceDescGetWStringParam(const char* pszName, const RTS_WCHAR* pwszDefault, RTS_WCHAR* pwszBuffer,
                                  RTS_UI32 ulSize, const DeviceDesc* pDesc);
// Removes every parameter of that name, keeping the order of the others.
void DeviceDescRemoveParam(const char* pszName, DeviceDesc* pDesc);
