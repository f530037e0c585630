// CPLCComBase: the abstract base of every transport, the object the handler
// creates for one controller connection and through which it sends every
// controller request.
//
// The 82 virtual operations below keep their order in every transport (slot
// numbers in the comments). Results are 0 or a negative transport number
// (PlcComResults.h); operations with a service-result out-value (plResult)
// write it when one is given. Fourteen slots carry the services of the older
// runtime generation over SendService (CPLCComBaseLegacy.h); the base answers
// the slots that later services fill (application, device, file, retain and
// monitoring services) with PLCCOM_NOT_SUPPORTED, also through plResult.
//
// The status is PLCCOMSTATUS_NOT_READY after this constructor; only a
// concrete transport's constructor sets PLCCOMSTATUS_OK.
//
// Thread rules: one thread at a time (the handler calls under its
// online-access lock); transports of different connections share nothing but
// the logger. Log lines go to the logger with component id PLCCOM_LOG_CMPID.
#pragma once

#include <cstdarg>

#include "plccom/CPLCComBase/PlcComResults.h"
#include "plccom/CPLCComBase/StringPool.h"
#include "plccom/PlcConfig/PlcConfig.h"
#include "plccom/PlcSymbolDesc/PlcSymbolDesc.h"

// Component id of every transport and handler log line.
#define PLCCOM_LOG_CMPID 42
// A controller name is cut to this many characters in the log prefix.
#define PLCCOM_LOG_NAME_MAX 127
// "User", "Password" and "SymbolFilePath" are read up to this many characters.
#define PLCCOM_CREDENTIAL_MAX 255

// Project information: two numbers and five owned texts in the order the
// controller sends them. Application information of the current generation
// (PlcAppInfo) begins with the same layout.
typedef struct {
    RTS_UI32 ulValue1;
    RTS_UI32 ulValue2;
    char* apszText[5];
} PrjInfo;

struct PlcAppInfo;     // the application services define it; it begins like PrjInfo
struct PlcScanRecord;  // the network scan defines it

// The handler's scan-result function: (user, one record per node found and one at the end).
typedef void (*PF_PLCCOM_SCAN_RESULT)(void* pUser, const PlcScanRecord* pRecord);

typedef struct {
    char szAddress[16];
    char szMask[16];
} PlcIpAddress;

// The device information of the connected controller, owned by the transport.
typedef struct {
    char* pszNodeAddress; // "%04X." parts
    RTS_WCHAR* pwszNodeName;
    RTS_WCHAR* pwszDeviceName;
    RTS_WCHAR* pwszVendorName;
    char* pszTargetVersion; // the legacy transports: the operating-system version
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetType;
    RTS_UI32 ulBufferSize;
    RTS_UI32 ulSessionId;
    RTS_I32 bMotorola; // 1 = high byte first
    char* pszSerialNumber;
    char* pszRtsCoreVersion; // the legacy transports: the runtime version
    RTS_UI32 ulTargetFlags;
    RTS_UI16 usMaxChannels;
    RTS_UI16 usNumIpAddresses;
    PlcIpAddress* pIpAddresses; // usNumIpAddresses entries
    RTS_UI32 ulLoginFlags;
} PlcDeviceInfo;

// A variable list of a transport (null: none); its layout belongs to the transport.
typedef void* PLCCOM_VARLIST;

class CPLCComBase {
public:
    // Either record may be null; neither is kept after the constructor.
    CPLCComBase(const PlcConfig* pConfig, const DeviceDesc* pDevice, RTS_HANDLE hLogger);
    CPLCComBase(const CPLCComBase&) = delete;
    CPLCComBase& operator=(const CPLCComBase&) = delete;

    /* 0 */ virtual ~CPLCComBase();
    /* 1 */ virtual RTS_I32 GetPlcComStatus();
    /* 2 */ virtual RTS_I32 ScanNetwork(void* pHandler, PF_PLCCOM_SCAN_RESULT pfScanResult);
    // (configuration, ignored, window value): the handler passes its device
    // description as the ignored second argument and no window.
    /* 3 */ virtual RTS_I32 SetConfigInteractive(PlcConfig* pConfig, void* pIgnored = nullptr, RTS_UINTPTR window = 0);
    /* 4 */ virtual void SetLoggerHandle(RTS_HANDLE hLogger);
    /* 5 */ virtual RTS_I32 SetLogging(RTS_I32 bLogToFile, RTS_UI32 ulLogFilter);
    /* 6 */ virtual void Log(RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char* pszFormat, ...)
        __attribute__((format(printf, 4, 5)));
    // The legacy transports take up to three values of their own in some slots;
    // the current ones pass and ignore 0.
    /* 7 */ virtual RTS_I32 Open(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) = 0;
    /* 8 */ virtual RTS_I32 Close() = 0;
    /* 9 */ virtual RTS_I32 CreateSession(const char* pszClientName, const char* pszClientVendor,
                                          const char* pszClientVersion, RTS_I16 sClientNumber);
    /* 10 */ virtual RTS_I32 Login() = 0;
    /* 11 */ virtual RTS_I32 Logout(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) = 0;
    /* 12 */ virtual RTS_I32 CheckConnectResult();
    /* 13 */ virtual RTS_I32 SetProjectName(const char* pszName, void* pCallback = nullptr, void* pParam = nullptr);
    /* 14 */ virtual RTS_I32 CheckProjectIds(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0,
                                            RTS_UINTPTR value3 = 0) = 0;
    /* 15 */ virtual RTS_I32 CheckConnection();
    /* 16 */ virtual RTS_UI32 GetAuxValue();
    /* 17 */ virtual RTS_I32 GetProjectName(char* pszBuffer, RTS_UI32 ulSize, RTS_UINTPTR value = 0) = 0;
    /* 18 */ virtual RTS_I32 GetPlcStatus(RTS_I32* pStatus, RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0);
    /* 19 */ virtual RTS_I32 SetPlcStatus(RTS_I32 status);
    /* 20 */ virtual RTS_I32 ResetPlc(RTS_I32 kind);
    /* 21 */ virtual RTS_I32 GetApplicationList(char*** pppszNames, RTS_UI32* pulCount);
    /* 22 */ virtual RTS_I32 CheckAppFileConsistency(RTS_I32* plResult, const char* pszApp, RTS_I32* plBootProject,
                                                    RTS_I32* plArchive);
    /* 23 */ virtual RTS_I32 GetApplicationStatus(RTS_I32* pState, const char* pszApp);
    /* 24 */ virtual RTS_I32 SetApplicationStatus(RTS_I32 state, const char* pszApp);
    /* 25 */ virtual RTS_I32 ResetApplication(RTS_I32 command, const char* pszApp);
    /* 26 */ virtual RTS_I32 GetResetOriginDeviceConfig(RTS_UI32* pulOptions, RTS_UI32* pulRights,
                                                       char*** pppszOptionNames, RTS_I32* plResult);
    /* 27 */ virtual RTS_I32 ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32* pulResultBits, RTS_I32* plResult);
    /* 28 */ virtual RTS_I32 GetDeviceOpMode(RTS_UI32* pulMode);
    /* 29 */ virtual RTS_I32 SetDeviceOpMode(RTS_UI32 ulMode, RTS_I32* plResult);
    /* 30 */ virtual RTS_I32 LoadSymbols() = 0;
    /* 31 */ virtual RTS_I32 LoadSymbolsOffline();
    /* 32 */ virtual RTS_I32 DeleteSymbols(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0,
                                          RTS_UINTPTR value3 = 0) = 0;
    /* 33 */ virtual RTS_I32 GetSymbols(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, RTS_UINTPTR value = 0) = 0;
    /* 34 */ virtual RTS_I32 GetSymbolAddress(RTS_UI32 ulIndex, char* pszBuffer, RTS_UI32 ulSize);
    /* 35 */ virtual RTS_I32 GetSymbol(const char* pszName, PlcSymbolDesc* pSymbol);
    /* 36 */ virtual RTS_I32 ExpandSymbol(const char* pszName, PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount);
    /* 37 */ virtual RTS_I32 ReleaseExpandedSymbols(PlcSymbolDesc* pSymbols);
    /* 38 */ virtual PLCCOM_VARLIST DefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_I32 bDataChange,
                                                 RTS_UI32 ulFlags, RTS_I32* pResult) = 0;
    /* 39 */ virtual RTS_I32 DeleteVarList(PLCCOM_VARLIST hList, RTS_I32 bDeleteLocalOnly = 0) = 0;
    /* 40 */ virtual RTS_I32 AddVarsToVarList(PLCCOM_VARLIST hList, const char** ppszNames, RTS_UI32 ulCount,
                                             RTS_UI8*** pppValues);
    /* 41 */ virtual RTS_I32 RemoveVarsFromVarList(PLCCOM_VARLIST hList, const RTS_UI32* pulIndices,
                                                  RTS_UI32 ulCount, RTS_UI8*** pppValues);
    /* 42 */ virtual RTS_I32 GetVarSizes(PLCCOM_VARLIST hList, RTS_UI32* pulSizes, RTS_UI32 ulCount,
                                        RTS_UI32 ulStart);
    /* 43 */ virtual RTS_I32 SendVarList(PLCCOM_VARLIST hList, RTS_HANDLE hUpdateEvent, RTS_HANDLE hListLock,
                                        RTS_I32* pbDone, RTS_I32 bChangedOnly = 0,
                                        RTS_I32* pWrittenMarks = nullptr) = 0;
    /* 44 */ virtual RTS_I32 ReadVarList(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount) = 0;
    /* 45 */ virtual RTS_I32 GetValues(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount) = 0;
    /* 46 */ virtual RTS_I32 GetChangedValues(PLCCOM_VARLIST hList, RTS_I32* pWrittenMarks, RTS_UI8*** pppValues,
                                             RTS_UI32* pulCount, RTS_UI32** ppulChanged,
                                             RTS_UI32* pulChangedCount);
    /* 47 */ virtual RTS_I32 WriteVarList(PLCCOM_VARLIST hList, RTS_UI32 ulCount, RTS_UI8** ppValues,
                                         RTS_UI32* pulSizes) = 0;
    /* 48 */ virtual RTS_I32 WriteVars(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues,
                                      RTS_UI32* pulSizes) = 0;
    // The raw exchange of one whole request. ppbyReply and pulReplyLen are in/out:
    // no ppbyReply: the reply is received and dropped, only the result counts;
    // *ppbyReply null: the transport allocates the reply and the caller frees it
    // (PlcMemFree); *ppbyReply set: the caller's buffer, whose capacity comes in
    // *pulReplyLen. The reply length goes back through pulReplyLen.
    /* 49 */ virtual RTS_I32 SendService(const RTS_UI8* pbyRequest, RTS_UI32 ulRequestLen, RTS_UI8** ppbyReply,
                                        RTS_UI32* pulReplyLen) = 0;
    /* 50 */ virtual RTS_I32 SetByteOrder(RTS_I32 bMotorola);
    /* 51 */ virtual RTS_I32 SetTimeout(RTS_UI32 ulTimeout, RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0);
    /* 52 */ virtual RTS_UI32 GetTimeout();
    /* 53 */ virtual RTS_UI32 GetNumTries();
    /* 54 */ virtual RTS_UI32 GetAuxHandle();
    // Copies of at most size - 1 characters of each text; a null text stays null.
    /* 55 */ virtual RTS_I32 SetCredentials(const char* pszUser, RTS_UI32 ulUserSize, const char* pszPassword,
                                           RTS_UI32 ulPasswordSize);
    /* 56 */ virtual RTS_I32 SaveCredentials();
    /* 57 */ virtual RTS_I32 RestoreCredentials();
    /* 58 */ virtual RTS_I32 UploadFile(const char* pszPlcFile, const char* pszHostFile, RTS_I32* plResult,
                                       RTS_I32 bMappedPath = 1);
    /* 59 */ virtual RTS_I32 DownloadFile(const char* pszHostFile, const char* pszPlcFile, RTS_I32* plResult,
                                         RTS_I32 bMappedPath = 1);
    /* 60 */ virtual RTS_I32 FileRename(const char* pszOldName, const char* pszNewName, RTS_I32* plResult);
    /* 61 */ virtual RTS_I32 FileDelete(const char* pszName, RTS_I32* plResult);
    /* 62 */ virtual RTS_I32 CreateDirectory(const char* pszDir, RTS_I32* plResult);
    /* 63 */ virtual RTS_I32 RenameDirectory(const char* pszOldDir, const char* pszNewDir, RTS_I32* plResult);
    /* 64 */ virtual RTS_I32 DeleteDirectory(const char* pszDir, RTS_I32* plResult);
    // The listing handed out belongs to the caller (StringPairListFree, then free the record).
    /* 65 */ virtual RTS_I32 ReadDirectory(StringPairList** ppList, const char* pszPath, RTS_I32* plResult);
    /* 66 */ virtual RTS_I32 ReloadBootproject(RTS_I32* plResult);
    /* 67 */ virtual RTS_I32 BootAppRegister(const char* pszApp, RTS_I32* plResult);
    /* 68 */ virtual RTS_I32 BootAppReload(const char* pszApp, RTS_I32* plResult);
    /* 69 */ virtual RTS_I32 RetainSave(char* pszFile, RTS_UI32 ulSize, const char* pszApp, RTS_I32* plResult);
    /* 70 */ virtual RTS_I32 RetainRestore(char* pszFile, RTS_UI32 ulSize, const char* pszApp, RTS_I32* plResult);
    /* 71 */ virtual RTS_I32 SendEcho(RTS_UI32* pulSendLen, RTS_UI32* pulReceiveLen, RTS_I32* plResult);
    /* 72 */ virtual RTS_I32 CheckTarget(RTS_UI32 ulValueA, RTS_UI32 ulValueB, RTS_UI32 ulExtra, RTS_I32* plResult);
    /* 73 */ virtual RTS_I32 GetPrjInfo(PrjInfo** ppInfo);
    /* 74 */ virtual RTS_I32 GetAppInfo(const char* pszApp, PrjInfo** ppPrjInfo, PlcAppInfo** ppAppInfo);
    /* 75 */ virtual RTS_I32 ApplicationsBackup(const char* pszDir, RTS_I32 bForce, RTS_I32 bTbf, RTS_I32* plResult);
    /* 76 */ virtual RTS_I32 ApplicationsRestore(const char* pszDir, RTS_I32 bStart, RTS_I32* plResult);
    /* 77 */ virtual RTS_UI32 GetSessionId();
    // The record stays owned by the transport.
    /* 78 */ virtual RTS_I32 GetDeviceInfo(PlcDeviceInfo** ppInfo);
    /* 79 */ virtual RTS_I32 RenamePlc(const RTS_WCHAR* pwszNodeName);
    /* 80 */ virtual RTS_I32 ReadV2DevInfo();
    /* 81 */ virtual RTS_I32 ClearDeviceInfo();

    // ---- utilities -----------------------------------------------------------
    // Unchanged when the target's byte order is the host's, else reversed.
    RTS_UI16 Swap16(RTS_UI16 us) const;
    RTS_UI32 Swap32(RTS_UI32 ul) const;
    // Reverses nLength bytes in place when the orders differ: 0; -1 without a
    // change when they are equal or the pointer is null.
    RTS_I32 SwapInPlace(void* p, RTS_SIZE nLength) const;
    // SwapInPlace on each element; stops at the first non-zero result and
    // returns it (so equal orders give -1 after the first element).
    RTS_I32 SwapArray(void* pBuffer, RTS_SIZE nElementSize, RTS_UI32 ulCount) const;
    static void AppendBytes(RTS_UI8** ppCursor, const void* pSource, RTS_SIZE nLength);
    static void TakeBytes(void* pDest, const RTS_UI8** ppCursor, RTS_SIZE nLength);
    RTS_UI32 GetIecTypeClass(const char* pszType, RTS_UI32 ulSize) const;

protected:
    // The message of Log, already formatted; the prefix and the gates are applied here.
    void LogText(RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char* pszMessage);
    // True when Log would write a line of that class; the roads that run on
    // every read ask it first, so that a line no one writes costs no call.
    bool LogEnabled(RTS_UI32 ulClass) const
    {
        return m_hLogger != nullptr && m_hLogger != RTS_INVALID_HANDLE && m_bLogToFile != 0 &&
               (ulClass & m_ulLogFilter) != 0;
    }
    static void FreePrjInfo(PrjInfo*& pInfo);

    RTS_UI32 m_ulConfigId;
    char* m_pszProjectName;
    char* m_pszSymbolFilePath; // always ends in a separator when set
    char* m_pszDllDirectory;
    RTS_UI32 m_ulChannel;
    RTS_UI32 m_ulTimeout;
    RTS_UI32 m_ulNumTries;
    RTS_UI32 m_ulBufferSize;
    RTS_I32 m_bMotorola;     // target byte order, 1 = high byte first
    RTS_I32 m_bHostMotorola; // 0: this host stores low byte first
    RTS_I32 m_bPreCheckIdentity;
    RTS_I32 m_iStatus;
    RTS_UI32 m_ulLogFilter;
    RTS_I32 m_bLogToFile;
    RTS_HANDLE m_hLogger;
    HashTable m_typeTable;
    RTS_UI32 m_ulAuxValue;
    RTS_UI32 m_ulNumSymbols;
    PlcSymbolDesc* m_pSymbols; // owned array of a legacy transport
    PrjInfo* m_pPrjInfo;
    PrjInfo* m_pAppInfo; // a PrjInfo, or the PrjInfo-shaped head of a PlcAppInfo
    char* m_pszPlcName;
    PlcDeviceInfo m_deviceInfo;
    char* m_pszUser;
    char* m_pszPassword;
    char* m_pszSavedUser;
    char* m_pszSavedPassword;
};
