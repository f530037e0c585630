// CRondel: the handler of one controller connection. One object owns the
// configuration of one controller, its transport (a CPLCComBase descendant),
// the connection state, the handler's tasks, its variable lists and its
// logging. The connector derives from it as a virtual base and CEasyRondel
// overrides some of its operations.
//
// Every operation below is virtual, and every call from one operation to
// another goes through the virtual table, so an override in a derived class
// changes the handler's own use of it. The numbers in the comments are the
// slot order; nothing outside binds the class by slot.
//
// Results are the handler's result numbers (RONDEL_RESULT_TABLE below);
// transport codes are mapped to them operation by operation.
//
// Thread rules: configure a handler (SetConfig, ReadConfig,
// SetConfigFromBuffer, SetLogging ...) before Connect and not while it is
// connected; the configuration members take no lock. Log, LogV and LogPlain
// may run on every task of the handler at once (the logger serialises).
// Every operation that talks to the controller runs under the online-access
// lock. Lock order inside one handler: connect lock, online-access lock,
// cyclic-list table lock, a list's own lock, the variable-list reference
// lock; the reconnect-thread lock only around creating the reconnect task;
// the scan lock is taken alone. Callbacks (CRondelCallback.h) say on which
// task they run. The arrays GetAllItems hands out belong to the transport and
// stay valid only between EnterItemAccess and LeaveItemAccess on the same
// thread: a caller that walks them brackets the walk with the pair.
//
// The application-information callback runs on the keep-alive task with the
// online-access lock held: it must not wait for a thread that waits for that
// lock.
//
// The handler's tasks call its operations through the virtual table, so a
// derived class calls Disconnect in its own destructor: by the time this
// destructor stops the tasks, the derived part is gone.
#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <vector>

#include "handler/CRondel/CRondelAsync.h"
#include "handler/CRondel/CRondelCallback.h"
#include "handler/CRondel/CRondelRecords.h"
#include "handler/CRondel/RondelOnlineLock.h"
#include "handler/CRondel/RondelTask.h"
#include "handler/CRondel/RondelWaits.h"
#include "os/SysSem/RtsLock.h"
#include "plccom/CPLCComBase/CPLCComBase.h"
#include "plccom/PlcConfig/CfgFile.h"
#include "plccom/PlcConfig/PlcConfig.h"

// The handler's version, as GetVersion returns it.
#define RONDEL_VERSION 0x0305121Eu
#define RONDEL_VERSION_TEXT "3.5.18.30"
// The log file OpenLogFile makes when logging is switched on without a logger.
#define RONDEL_LOG_FILE "Rondel.log"
// The longest log file name (LogOptions holds it with its terminator).
#define RONDEL_LOG_NAME_MAX 31
#define RONDEL_LOG_MAX_FILE_SIZE 1000000
#define RONDEL_LOG_MAX_FILES 5
#define RONDEL_LOG_ENTRIES 100
#define RONDEL_LOG_FILTER_ALL 0x7FFFFFFFu
#define RONDEL_LOG_TYPE 0x6404u       // LT_SHORT_CSV | LT_TIMESTAMP_RTC_HIGH_RES | LT_DUMP_ALWAYS | LT_NORMAL
#define RONDEL_LOG_TYPE_LOCAL 0x640Cu // the same with local time stamps
// A prefixed log line: "[" + the name cut to PLCCOM_LOG_NAME_MAX + "]: " + message, in this many bytes.
#define RONDEL_LOG_LINE 256
// The default client name of the session.
#define RONDEL_CLIENT_NAME "Rondel based client"

// Log classes of the handler.
#define RONDEL_LOG_INFO 0x1u
#define RONDEL_LOG_ERROR 0x4u
#define RONDEL_LOG_ENTRY_EXIT 0x10u
#define RONDEL_LOG_LOCK 0x100u
#define RONDEL_LOG_TASK 0x200u
#define RONDEL_LOG_DURATION 0x400u

// Connection states (RONDEL_STATE).
typedef RTS_I32 RONDEL_STATE;
#define STATE_TERMINATE (-1)
#define STATE_PLC_NOT_CONNECTED 0
#define STATE_PLC_CONNECTED 1
#define STATE_NO_SYMBOLS 2
#define STATE_CONFIG_LOADED 3
#define STATE_RUNNING 4
#define STATE_DISCONNECT 5
#define STATE_NO_CONFIGURATION 6
#define STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED 7
#define STATE_PLC_CONNECT_ERROR 8
#define STATE_PLC_CONFIG_ERROR 9

// Handler result numbers: X(name, value). The transport code each maps from
// is in the comment where there is one.
#define RONDEL_RESULT_TABLE(X)                                                          \
    X(RESULT_OK, 0)                                                                     \
    X(RESULT_FAILED, -1)                                                                \
    X(RONDEL_NOT_IN_STATE, 1)          /* not in the required state */                 \
    X(RONDEL_LOGIN_FAILED, 2)                                                           \
    X(RONDEL_INVALID_VARLIST, 3)                                                        \
    X(RONDEL_PLC_INACTIVE, 4)                                                           \
    X(RONDEL_SYMBOLS_FAILED, 5)                                                         \
    X(RONDEL_NO_TRANSPORT, 6)          /* interface type not supported */              \
    X(RONDEL_FATAL_COMM_ERROR, 7)      /* -301; Disconnect: a task did not stop */     \
    X(RONDEL_NO_CONFIGURATION, 8)                                                       \
    X(RONDEL_INVALID_PARAMETER, 9)     /* -517 */                                      \
    X(RONDEL_TRANSPORT_INIT_FAILED, 10)                                                 \
    X(RONDEL_NOT_SUPPORTED, 11)        /* -2: not supported, or timed out */           \
    X(RONDEL_WAIT_TIMEOUT, 13)         /* the online-access lock; a scan's end, -522 */ \
    X(RONDEL_CONNECT_IN_PROGRESS, 15)                                                   \
    X(RONDEL_OFFLINE_SYMBOLS, 16)                                                       \
    X(RONDEL_NOT_READY, 17)                                                             \
    X(RONDEL_TARGET_CHECK_FAILED, 19)  /* -520 */                                      \
    X(RONDEL_NOT_FOUND, 20)                                                             \
    X(RONDEL_RUNTIME_NOT_RUNNING, 21)                                                   \
    X(RONDEL_SCAN_BUSY, 22)            /* -203 */                                      \
    X(RONDEL_NO_LOGGER, 23)            /* also logging off, no symbol count */         \
    X(RONDEL_SERVICE_ERROR, 24)        /* a non-zero service result; -530 */           \
    X(RONDEL_NOT_EXPANDED, 25)         /* -523 */                                      \
    X(RONDEL_TEXT_TOO_LONG, 26)        /* -402 */                                      \
    X(RONDEL_NO_PROGRAM, 27)           /* -515 */                                      \
    X(RONDEL_FILE_NOT_FOUND, 28)       /* -401 of the retain operations */             \
    X(RONDEL_RETAIN_SIZE_MISMATCH, 29) /* -524 */                                      \
    X(RONDEL_RESULT_30, 30)            /* -525 */                                      \
    X(RONDEL_DUPLICATE_PLC_NAME, 31)   /* -526 */                                      \
    X(RONDEL_SIZE_MISMATCH, 32)        /* -527, -521 */                                \
    X(RONDEL_NO_WRITE_ACCESS, 33)                                                       \
    X(RONDEL_CONSISTENCY_TIMEOUT, 34)  /* -528 */                                      \
    X(RONDEL_CONSISTENCY_NOT_ALLOWED, 35) /* -529 */                                   \
    X(RONDEL_RESULT_36, 36)            /* -531 */                                      \
    X(RONDEL_RESULT_37, 37)            /* -532 */                                      \
    X(RONDEL_NO_MEMORY, 38)            /* -518 */                                      \
    X(RONDEL_APP_FILE_NOT_FOUND, 39)   /* -401 per file */                             \
    X(RONDEL_BACKUP_FIRST, 40)         /* 40 to 53: -533 to -546, -(code) - 493 */     \
    X(RONDEL_BACKUP_LAST, 53)                                                           \
    X(RONDEL_CONNECTION_LOST, 54)      /* -547 */                                      \
    X(RONDEL_ACCESS_DENIED, 55)        /* -548 */                                      \
    X(RONDEL_NO_USER_MANAGEMENT, 57)   /* -550 */                                      \
    X(RONDEL_USER_MANAGEMENT_NOT_ACTIVATED, 59) /* -551 */

enum : RTS_I32 {
#define RONDEL_RESULT_ENUM_ROW(name, value) name = value,
    RONDEL_RESULT_TABLE(RONDEL_RESULT_ENUM_ROW)
#undef RONDEL_RESULT_ENUM_ROW
};

// Flags of a cyclic variable list.
#define VARLIST_FLAG_WRITE_ACCESS 0x1u
#define VARLIST_FLAG_CONSISTENT_SYNCHRONIZED_WRITE 0x8u
#define VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT 0x10u

class CycVarList;  // a cyclic variable list (its own header)
struct RondelScanState;
class SyncVarList; // a synchronous variable list (its own header)

// One application of the application-information watch.
typedef struct {
    char* pszName;
    PlcAppInfo* pAppInfo; // owned deep copy, or null
    RTS_I32 lStatus;
} ApplicationInfoEntry;

// What an event of type RONDEL_EVENT_APP_INFO_CHANGED points to: the list as
// it was before the change (count -1 and no list before the first change),
// valid during the Notify call only.
typedef struct {
    RTS_I32 iCount;
    ApplicationInfoEntry* pList;
} ApplicationInfoChange;

class CRondel {
public:
    // Starts the component runtime (the first handler of the process does),
    // then Init. hLogger 0 or RTS_INVALID_HANDLE: none.
    explicit CRondel(RTS_HANDLE hLogger = RTS_INVALID_HANDLE);
    CRondel(const CRondel&) = delete;
    CRondel& operator=(const CRondel&) = delete;

    // Ends in STATE_TERMINATE and a disconnect; the last handler stops the runtime.
    /* 0 */ virtual ~CRondel();

    // ---- logging --------------------------------------------------------------
    /* 1 */ virtual RTS_I32 SetLogging(RTS_I32 bLogToFile, RTS_UI32 ulLogFilter);
    /* 2 */ virtual RTS_I32 GetLogToFile();
    /* 3 */ virtual RTS_I32 SetLogFileLimits(RTS_I32 iMaxFileSize, RTS_I32 iMaxFiles);
    /* 4 */ virtual RTS_I32 OpenLogFile(const char* pszPath);
    /* 5 */ virtual RTS_I32 SetLoggerHandle(RTS_HANDLE hLogger);
    /* 6 */ virtual RTS_HANDLE GetLoggerHandle();
    // The message is formatted first; the controller name goes in front as data.
    /* 7 */ virtual RTS_I32 Log(RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char* pszFormat, ...)
        __attribute__((format(printf, 4, 5)));
    // The format goes to the logger unchanged: no prefix, no filter.
    /* 8 */ virtual RTS_I32 LogV(void* pIgnored, RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char* pszFormat,
                                 va_list args) __attribute__((format(printf, 5, 0)));
    /* 9 */ virtual RTS_I32 LogPlain(void* pIgnored, RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char* pszFormat,
                                     ...) __attribute__((format(printf, 5, 6)));

    // ---- version, scan, configuration -----------------------------------------
    // RONDEL_VERSION; the text goes into a non-null buffer of positive size.
    /* 10 */ virtual RTS_UI32 GetVersion(char* pszBuffer, RTS_I32 iSize);
    // Starts a network scan through a temporary transport (a gateway one with
    // pGateway, else a direct one); returns at once, the records arrive
    // through pFoundCallback's Notify on the transport's scan thread.
    /* 11 */ virtual RTS_I32 ScanNetwork(GatewayConnection* pGateway, CRondelCallback* pFoundCallback);
    // The text of a settings file, read in memory by the same reader as ReadConfig.
    /* 12 */ virtual RTS_I32 SetConfigFromBuffer(const char* pszBuffer, RTS_UI32 ulLength);
    /* 13 */ virtual RTS_I32 SetConfig(const PlcConfig* pConfig, const DeviceDesc* pDevice);
    /* 14 */ virtual RTS_I32 ReadConfig(const char* pszFile);
    /* 15 */ virtual RTS_I32 SetConfigInteractive();
    // A pointer to a record gets a copy; a pointer to null gets the handler's own record.
    /* 16 */ virtual RTS_I32 GetConfig(PlcConfig** ppConfig, DeviceDesc** ppDevice);
    /* 17 */ virtual RTS_I32 ReservedSlot17();
    /* 18 */ virtual RTS_I32 SetTimeout(RTS_UI32 ulTimeout, RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0);
    /* 19 */ virtual RTS_UI32 GetTimeout();
    /* 20 */ virtual const char* GetPlcName();
    /* 21 */ virtual RTS_UI32 GetPlcId();
    // Refused (-1) once Connect has been called.
    /* 22 */ virtual RTS_I32 SetClientInfo(const char* pszClientName, const char* pszClientVendor,
                                          const char* pszClientVersion, RTS_I16 sClientNumber);
    /* 23 */ virtual RTS_I32 SetFullExitOnDelete();

    // ---- connection -----------------------------------------------------------
    /* 24 */ virtual RTS_I32 Connect(RTS_UI32 ulTimeout, CRondelCallback* pStateCallback, RTS_UI32 bLoadSymbols);
    /* 25 */ virtual RTS_I32 Disconnect();
    /* 26 */ virtual RONDEL_STATE GetState();
    /* 27 */ virtual RTS_UI32 GetLastError();
    /* 28 */ virtual RTS_I32 SetCallback(CRondelCallback* pCallback);
    /* 29 */ virtual CRondelCallback* GetCallback();
    /* 30 */ virtual RTS_I32 GetReconnectCount();
    /* 31 */ virtual RTS_I32 EnableKeepAlive();
    /* 32 */ virtual RTS_I32 DisableKeepAlive();

    // ---- symbols and items ----------------------------------------------------
    /* 33 */ virtual RTS_I32 LoadSymbols(RTS_UI32 bReload);
    /* 34 */ virtual RTS_I32 EnterItemAccess();
    /* 35 */ virtual RTS_I32 LeaveItemAccess();
    /* 36 */ virtual RTS_I32 GetAllItems(PlcSymbolDesc** ppItems, RTS_UI32* pulCount);
    /* 37 */ virtual RTS_I32 GetItem(const char* pszName, PlcSymbolDesc* pItem);
    /* 38 */ virtual RTS_I32 GetAddressOfMappedItem(const char* pszName, char* pszAddress, RTS_I32 iLength);
    /* 39 */ virtual RTS_I32 ExpandItem(const char* pszName, PlcSymbolDesc** ppItems, RTS_UI32* pulCount);
    /* 40 */ virtual RTS_I32 ReleaseExpandedItems(PlcSymbolDesc* pItems);

    // ---- cyclic variable lists ------------------------------------------------
    // Each list is read by its own update task. The list's callbacks run on
    // that task with the online-access lock and the list lock held: they may
    // call CycGetChangedList and CycReadVars of their own list without
    // CycEnterVarAccess, and must not wait for another task that needs these
    // locks. A caller's event (hEvent) stays the caller's; it may go as soon as
    // CycDeleteVarList or a CycUpdateVarList with another event has returned.
    /* 41 */ virtual CycVarList* CycDefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_UI32 ulUpdateRate,
                                                  CRondelCallback* pUpdateCallback,
                                                  CRondelCallback* pDataChangeCallback, RTS_HANDLE hEvent,
                                                  RTS_UI32 ulFlags, RTS_I32* pResult,
                                                  CRondelCallback* pReactivateCallback);
    /* 42 */ virtual CycVarList* CycUpdateVarList(CycVarList* pList, const char** ppszNames, RTS_UI32 ulCount,
                                                  RTS_UI32 ulUpdateRate, CRondelCallback* pUpdateCallback,
                                                  CRondelCallback* pDataChangeCallback, RTS_HANDLE hEvent,
                                                  RTS_UI32 ulFlags, RTS_I32* pResult,
                                                  CRondelCallback* pReactivateCallback);
    /* 43 */ virtual RTS_I32 CycDeleteVarList(CycVarList* pList, RTS_I32 bKeepAlive);
    /* 44 */ virtual RTS_I32 CycEnableVarList(CycVarList* pList);
    /* 45 */ virtual RTS_I32 CycDisableVarList(CycVarList* pList);
    /* 46 */ virtual bool CycIsVarListValid(CycVarList* pList);
    /* 47 */ virtual RTS_I32 CycEnterVarAccess(CycVarList* pList);
    /* 48 */ virtual RTS_I32 CycLeaveVarAccess(CycVarList* pList);
    /* 49 */ virtual RTS_I32 CycReadVars(CycVarList* pList, RTS_UI8*** pppValues, RTS_UI32* pulCount);
    /* 50 */ virtual RTS_I32 CycGetChangedList(CycVarList* pList, RTS_UI8*** pppValues, RTS_UI32** ppulIndices,
                                              RTS_I32* piCount);
    /* 51 */ virtual RTS_I32 CycGetOperatingRate(CycVarList* pList);
    /* 52 */ virtual RTS_I32 CycSetUpdateRate(CycVarList* pList, RTS_UI32 ulUpdateRate);
    /* 53 */ virtual RTS_I32 CycGetUpdateRate(CycVarList* pList);
    /* 54 */ virtual RTS_I32 CycGetSymbolList(CycVarList* pList, const char*** pppszNames);
    /* 55 */ virtual RTS_UI32 CycGetNumOfVarLists();
    /* 56 */ virtual CycVarList* CycGetVarListByIndex(RTS_UI32 ulIndex);
    /* 57 */ virtual RTS_I32 CycGetVarListIndex(CycVarList* pList);
    /* 58 */ virtual RTS_I32 CycAddSymbolsToVarList(CycVarList* pList, const char** ppszNames, RTS_UI32 ulCount);
    // By a strictly ascending index list.
    /* 59 */ virtual RTS_I32 CycRemoveSymbolsFromVarList(CycVarList* pList, const RTS_UI32* pulIndices,
                                                        RTS_UI32 ulCount);
    /* 60 */ virtual RTS_I32 CycRemoveSymbolsFromVarList(CycVarList* pList, const char** ppszNames,
                                                        RTS_UI32 ulCount);

    // ---- synchronous variable lists -------------------------------------------
    /* 61 */ virtual SyncVarList* SyncDefineVarlist(const char** ppszNames, RTS_UI32 ulCount, RTS_UI32 ulFlags,
                                                    RTS_I32* pResult);
    /* 62 */ virtual RTS_I32 SyncDeleteVarlist(SyncVarList* pList);
    /* 63 */ virtual RTS_I32 SyncReadVarlistFromPlc(SyncVarList* pList, RTS_UI8*** pppValues, RTS_UI32* pulCount);
    /* 64 */ virtual RTS_I32 SyncWriteVarListToPlc(SyncVarList* pList, RTS_UI32 ulCount, RTS_UI8** ppValues,
                                                  RTS_UI32* pulSizes);
    /* 65 */ virtual RTS_I32 SyncReadVarlistFromPlc2(SyncVarList* pList, RTS_UI8*** pppValues,
                                                    RTS_UI32* pulCount);
    /* 66 */ virtual SyncVarList* SyncReadVarsFromPlc(const char** ppszNames, RTS_UI32 ulCount,
                                                      RTS_UI8*** pppValues, RTS_UI32* pulCount);
    /* 67 */ virtual RTS_I32 SyncDeleteVarlist2(SyncVarList* pList);
    /* 68 */ virtual RTS_I32 SyncWriteVarsToPlc(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues,
                                               RTS_UI32* pulSizes);

    // ---- files ----------------------------------------------------------------
    /* 69 */ virtual RTS_I32 UploadFile(const char* pszPlcFile, const char* pszHostFile);
    /* 70 */ virtual RTS_I32 DownloadFile(const char* pszHostFile, const char* pszPlcFile);
    /* 71 */ virtual RTS_I32 RenameFile(const char* pszOldName, const char* pszNewName);
    /* 72 */ virtual RTS_I32 DeleteFile(const char* pszName);
    // The listing is the caller's (RondelFreeDirectory); no directory lists the base directory.
    /* 73 */ virtual RTS_I32 ReadDirectory(const char* pszDirectory, StringPairList** ppList);
    /* 74 */ virtual RTS_I32 CreateDirectory(const char* pszDirectory);
    /* 75 */ virtual RTS_I32 RenameDirectory(const char* pszOldDirectory, const char* pszNewDirectory);
    /* 76 */ virtual RTS_I32 DeleteDirectory(const char* pszDirectory);

    // ---- applications and device ----------------------------------------------
    // The records these hand out are the caller's own copies, valid after the
    // next call and after Disconnect; each is freed with the function of
    // CRondelRecords.h named beside it. Nothing is handed out on failure.
    // Names: an array ending in null (RondelFreeTexts); without the array only the count.
    /* 77 */ virtual RTS_I32 GetApplicationList(char*** pppszApplications, RTS_UI32* pulCount);
    /* 78 */ virtual RTS_I32 CheckApplicationFileConsistency(const char* pszApplication, RTS_I32* plBootProject,
                                                            RTS_I32* plArchive);
    // RondelFreePrjInfo, RondelFreeAppInfo.
    /* 79 */ virtual RTS_I32 GetApplicationInfo(const char* pszApplication, PrjInfo** ppPrjInfo,
                                               PlcAppInfo** ppAppInfo);
    /* 80 */ virtual RTS_I32 GetApplicationInfo2(const char* pszApplication, PrjInfo** ppPrjInfo,
                                                PlcAppInfo** ppAppInfo);
    // RondelFreePrjInfo.
    /* 81 */ virtual RTS_I32 GetProjectInfo(PrjInfo** ppPrjInfo);
    /* 82 */ virtual RTS_I32 SetAppInfoChangedCallback(RTS_UI32 ulInterval, CRondelCallback* pCallback);
    /* 83 */ virtual RTS_I32 ResetAppInfoChangedCallback();
    /* 84 */ virtual RTS_I32 GetPlcStatus(RTS_I32* pStatus);
    /* 85 */ virtual RTS_I32 SetPlcStatus(RTS_I32 status);
    /* 86 */ virtual RTS_I32 ResetPlc(RTS_I32 command);
    /* 87 */ virtual RTS_I32 GetApplicationStatus(RTS_I32* pStatus, const char* pszApplication);
    /* 88 */ virtual RTS_I32 SetApplicationStatus(RTS_I32 status, const char* pszApplication);
    /* 89 */ virtual RTS_I32 ResetApplication(RTS_I32 command, const char* pszApplication);
    /* 90 */ virtual RTS_I32 RegisterBootApplication(const char* pszApplication);
    /* 91 */ virtual RTS_I32 ReloadBootApplication(const char* pszApplication);
    /* 92 */ virtual RTS_I32 ReloadBootproject();
    /* 93 */ virtual RTS_I32 SaveRetains(char* pszRetainFile, RTS_UI32 ulSize, const char* pszApplication);
    /* 94 */ virtual RTS_I32 RestoreRetains(char* pszRetainFile, RTS_UI32 ulSize, const char* pszApplication);
    /* 95 */ virtual RTS_I32 BackupIECApplications(const char* pszPath, void* pReserved, RTS_I32 bForce,
                                                  RTS_UI32 ulReserved);
    /* 96 */ virtual RTS_I32 RestoreIECApplications(const char* pszPath, void* pReserved, RTS_I32 bStartBootProjects);
    // Option names: an array ending in null (RondelFreeTexts).
    /* 97 */ virtual RTS_I32 GetResetOriginDeviceConfig(RTS_UI32* pulOptions, RTS_UI32* pulRights,
                                                       char*** pppszOptionNames);
    /* 98 */ virtual RTS_I32 ResetOriginDeviceDefault();
    /* 99 */ virtual RTS_I32 ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32* pulResultBits);
    /* 100 */ virtual RTS_I32 GetDeviceOperationMode(RTS_UI32* pulMode);
    /* 101 */ virtual RTS_I32 SetDeviceOperationMode(RTS_UI32 ulMode);
    /* 102 */ virtual RTS_I32 CheckTarget(RTS_UI32 ulValueA, RTS_UI32 ulValueB, RTS_UI32 ulExtra);
    // RondelFreeDeviceInfo.
    /* 103 */ virtual RTS_I32 GetDeviceInfo(PlcDeviceInfo** ppInfo);
    /* 104 */ virtual RTS_I32 GetDeviceInfo2(PlcDeviceInfo** ppInfo);
    /* 105 */ virtual RTS_I32 GetDeviceInfo3(PlcDeviceInfo** ppInfo);
    /* 106 */ virtual RTS_I32 RenameDevice(const RTS_WCHAR* pwszNodeName);
    /* 107 */ virtual RTS_I32 SendPlcEcho(RTS_UI32* pulSendDataLen, RTS_UI32* pulReceiveDataLen);

    // ---- online access and raw services ---------------------------------------
    // ulTimeout: 0xFFFFFFFF waits, 0 fails at once, else waits at most that long (ms).
    /* 108 */ virtual RTS_I32 EnterOnlineAccess(RTS_UI32 ulTimeout);
    /* 109 */ virtual RTS_I32 LeaveOnlineAccess();
    /* 110 */ virtual CPLCComBase* GetPlcCom();
    /* 111 */ virtual RTS_I32 SyncSendService(const RTS_UI8* pbySend, RTS_UI32 ulSendSize, RTS_UI8** ppbyRecv,
                                             RTS_UI32* pulRecvSize);
    /* 112 */ virtual RTS_I32 AsyncSendService(RTS_I32* piInvokeId, const RTS_UI8* pbySend, RTS_UI32 ulSendSize,
                                              CRondelCallback* pCallback);
    /* 113 */ virtual RTS_I32 AsyncGetServiceReply(RTS_I32* piInvokeId, RTS_UI8** ppbyRecv, RTS_UI32* pulRecvSize,
                                                  RTS_I32* plServiceResult);
    /* 114 */ virtual RTS_UI32 GetSessionId();

    // ---- internal operations (virtual for derived classes) --------------------
    /* 115 */ virtual void Init(RTS_HANDLE hLogger);
    // The index i of "PLC<i>" in section "Server" whose value equals pszName; -1 when none.
    /* 116 */ virtual RTS_I32 GetPlcIdByName(const char* pszName, const char* pszFile);
    /* 117 */ virtual void CheckConfig();
    /* 118 */ virtual void LogConfig();
    /* 119 */ virtual RTS_I32 ConnectPlc();
    /* 120 */ virtual RTS_I32 Reconnect();
    // bDeleteKept 1: every cyclic list is deleted; 0: kept lists become inactive.
    /* 121 */ virtual RTS_I32 DisconnectPlc(RTS_I32 bDeleteKept);
    /* 122 */ virtual RTS_I32 LoadSymbolsOnline();
    /* 123 */ virtual RTS_I32 LoadSymbolsOffline();
    /* 124 */ virtual RTS_I32 UnloadSymbols();
    /* 125 */ virtual RTS_I32 CreateReconnectThread();
    /* 126 */ virtual RTS_I32 TerminateReconnectThread();
    /* 127 */ virtual RTS_I32 CreateUpdateThread(CycVarList* pList);
    /* 128 */ virtual RTS_I32 ExitUpdateThread(CycVarList* pList);
    /* 129 */ virtual RTS_I32 ExitAllUpdateThreads(RTS_I32 bWait);
    /* 130 */ virtual void ResetState();
    /* 131 */ virtual void SetState(RONDEL_STATE state);
    /* 132 */ virtual void SetLastError(RTS_UI32 ulError);
    // Returns the transport result; changes the state as the result demands.
    /* 133 */ virtual RTS_I32 HandleCommError(RTS_I32 result);
    /* 134 */ virtual RTS_I32 StartReconnect(RTS_I32 result);
    /* 135 */ virtual RTS_UI32 GetNumTries();
    /* 136 */ virtual void CycEnterListAccess();
    /* 137 */ virtual void CycLeaveListAccess();
    // The index of pszName in pItems, or iCount when absent.
    /* 138 */ virtual RTS_I32 FindSymbolIndex(const char* pszName, PlcSymbolDesc* pItems, RTS_I32 iCount);
    /* 139 */ virtual RTS_I32 CycDeleteVarListInternal(CycVarList* pList, RTS_I32 bKeepAlive, RTS_I32 bForce);
    /* 140 */ virtual void CycDeleteVarListTable(RTS_I32 bDeleteKept);
    /* 141 */ virtual RTS_I32 CycReactivateInactiveVarLists();
    /* 142 */ virtual RTS_I32 CallReactivateCallback(CycVarList* pList);
    /* 143 */ virtual CycVarList* CycCreateVarList();
    /* 144 */ virtual void CycRemoveVarListFromTable(CycVarList* pList);
    /* 145 */ virtual RTS_I32 CycClearVarList(CycVarList* pList);
    /* 146 */ virtual RTS_I32 CallUpdateCallback(CycVarList* pList);
    /* 147 */ virtual RTS_I32 CycSaveValues(CycVarList* pList);
    /* 148 */ virtual RTS_I32 CycBuildChangedList(CycVarList* pList);
    /* 149 */ virtual RTS_I32 CycBuildChangedListFromIndex(CycVarList* pList, const RTS_UI32* pulIndices,
                                                         RTS_UI32 ulCount);
    // The common part of both removal forms (a sorted, checked index list).
    /* 150 */ virtual RTS_I32 CycRemoveSymbolsFromVarListWorker(CycVarList* pList, const RTS_UI32* pulIndices,
                                                              RTS_UI32 ulCount);
    /* 151 */ virtual RTS_I32 CreateKeepAliveThread();
    /* 152 */ virtual RTS_I32 DeleteKeepAliveThread();
    /* 153 */ virtual RTS_I32 CreateAsyncMgrThread();
    /* 154 */ virtual RTS_I32 DeleteAsyncMgrThread();
    /* 155 */ virtual RTS_I32 EnterOnlineAccessWithStateCheck(RTS_UI32 bConnectOnly);
    // Waits until *pulInterval has passed since ulStartMs, in sleeps of at most
    // ulMaxStepMs, ending early when hTask is asked to exit.
    /* 156 */ virtual RTS_I32 WaitCycle(RTS_HANDLE hTask, const RTS_UI32* pulInterval, RTS_UI32 ulStartMs,
                                      RTS_UI32 ulMaxStepMs);
    // The entries' names point into the handler's copy of the application
    // list, valid until the next ReadAppInfoList or FreeAppInfoCurrent.
    /* 157 */ virtual RTS_I32 ReadAppInfoList(RTS_I32* piCount, ApplicationInfoEntry** ppList);
    /* 158 */ virtual RTS_I32 NotifyAppInfoChanged();
    /* 159 */ virtual RTS_I32 CompareAppInfoLists();
    /* 160 */ virtual RTS_I32 FreeAppInfoReference();
    /* 161 */ virtual RTS_I32 FreeAppInfoCurrent();
    /* 162 */ virtual RTS_I32 FreeAppInfoList(RTS_I32* piCount, ApplicationInfoEntry** ppList, RTS_I32 iNewCount);
    /* 163 */ virtual RTS_I32 CopyAppInfo(PlcAppInfo** ppTarget, const PlcAppInfo* pSource);
    /* 164 */ virtual RTS_I32 SetGatewayPassword(const char* pszPassword, RTS_UI32 ulSize);
    /* 165 */ virtual RTS_I32 SaveGatewayPassword();
    /* 166 */ virtual RTS_I32 RestoreGatewayPassword();

    // ---- functions handed to the transports (the handler is the context) ------
    // The connection callback's GetCredentials; RONDEL_NO_CREDENTIALS without one.
    static RTS_I32 CredentialsFunction(void* pContext, RTS_I32 kind, char* pszUser, RTS_UI32 ulUserSize,
                                       char* pszPassword, RTS_UI32 ulPasswordSize);
    // The connection callback's VerifyCertificate; the pre-verification result without one.
    static RTS_RESULT CertificateFunction(void* pContext, const char* pszCertificate, RTS_UI32 ulLength,
                                          RTS_RESULT preVerifyResult);
    // The scan bridge: the transport's scan function, with the handler as its user.
    static void ScanBridge(void* pUser, const PlcScanRecord* pRecord);

private:
    // ReadConfig's steps over a loaded file (pszFile: its name, null for a buffer).
    RTS_I32 ReadConfigFrom(const CfgFile* pFile, const char* pszFile);
    void WarnIfReadableByOthers(const char* pszFile);
    void InitScan();
    // Makes the scan transport and starts it: a transport code.
    RTS_I32 StartScan(GatewayConnection* pGateway);
    // Waits (bounded) for a running scan to end and releases the scan state.
    void EndScan();
    // Deletes a logger the handler made itself.
    void CloseOwnLogger();

protected:
    // ---- configuration and logging --------------------------------------------
    RTS_UI32 m_ulInstance;
    PlcConfig* m_pPlcConfig;
    char* m_pszSavedGatewayPassword;
    RTS_UI32 m_bGatewayPasswordSaved;
    DeviceDesc* m_pDeviceDesc;
    char* m_pszClientName;
    char* m_pszClientVendor;
    char* m_pszClientVersion;
    RTS_I16 m_sClientNumber;
    CPLCComBase* m_pplccom;
    CRondelCallback* m_pCallback; // the connection's callback, not owned
    RTS_HANDLE m_hLogger;
    void* m_pLogBackend; // the backend instance of a logger the handler made
    RTS_I32 m_iMaxLogFileSize;
    RTS_I32 m_iMaxLogFiles;
    RTS_UI32 m_bOwnLogger;
    RTS_UI32 m_bRuntimeCounted; // this handler owes the runtime one ExitComponents
    std::atomic<RTS_UI32> m_bConnectCalled;
    std::atomic<RTS_UI32> m_bConfigLogged;
    // Device flags, from the device parameters by CheckConfig.
    RTS_UI32 m_bWriteThroughReadCache;
    RTS_UI32 m_bCheckDataChangeOnPlc;
    RTS_UI32 m_bUseLocalTimeInLogfile;
    RTS_UI32 m_bConnectOnly;
    RTS_UI32 m_bSendKeepAlive;

    // The network scan: callback and transport, shared with the scan thread
    // under the scan state's own lock; the state outlives the handler while a
    // scan transport may still report to it.
    RondelScanState* m_pScan;

    // Connection state: state machine, reconnect, keep-alive, online-access lock
    // (CRondelConnect.cpp, CRondelReconnect.cpp, CRondelOnline.cpp).
    // The connect lock and the online-access lock are recursive and take part
    // in no rank check: the state callback and the list callbacks run under
    // them and take the connector's locks (RondelOnlineLock.h). Order: connect
    // lock, online-access lock, cyclic-list table lock, a list's lock; the
    // reconnect-thread lock only around creating the reconnect task, the
    // detached-task lock alone. Every flag below is written by several tasks.
    std::atomic<RONDEL_STATE> m_state;
    std::atomic<RTS_UI32> m_ulLastError;
    rts::RondelOnlineLock m_onlineAccess;
    rts::RondelOnlineLock m_connectLock; // serialises Connect, Disconnect and SetClientInfo
    rts::RtsLock m_reconnectThreadLock{RTS_RANK_HANDLER, "CRondel reconnect thread"};
    RTS_HANDLE m_hsemVarListRef;
    rts::RondelTask m_reconnectTask;
    rts::RondelTask m_keepAliveTask;
    // 0: no reconnect loop runs; 1 when the task is made; + 1 after each cycle.
    std::atomic<RTS_I32> m_iReconnectCount{0};
    std::atomic<RTS_UI32> m_bKeepAliveActive{0};
    std::atomic<RTS_UI32> m_ulKeepAliveCycle{RONDEL_KEEPALIVE_CYCLE_MS};
    std::atomic<RTS_UI32> m_ulAppInfoDivider{0};
    std::atomic<RTS_UI32> m_ulKeepAliveDivider{0};
    std::atomic<RTS_UI32> m_bLoggedIn{0};
    std::atomic<RTS_UI32> m_bConnectedOnce{0};
    std::atomic<RTS_UI32> m_bLoadSymbols{0};
    std::atomic<RTS_UI32> m_bOfflineSymbolsFallback{0};
    std::atomic<RTS_UI32> m_bSymbolsLoaded{0};
    // Tasks that did not stop within their exit time-out: left to end on
    // their own, each record holding what it may still use.
    rts::RtsLock m_detachedLock{RTS_RANK_HANDLER, "CRondel detached tasks"};
    std::vector<std::shared_ptr<rts::RondelTaskShared>> m_detachedTasks;

    // The steps of the operations above (not slots).
    void NotifyState(RONDEL_STATE state);
    RTS_I32 ConnectSteps(RTS_UI32 ulTimeout, CRondelCallback* pStateCallback, RTS_UI32 bLoadSymbols);
    RTS_I32 ConnectLocked(RTS_UI32 ulTimeout, CRondelCallback* pStateCallback, RTS_UI32 bLoadSymbols);
    RTS_I32 MakeTransport();
    void WaitForConnect(RTS_UI32 ulTimeout, RTS_UI32 bLoadSymbols);
    RTS_I32 ConnectPlcLocked();
    // The callback's GetCredentials into two buffers of RONDEL_CREDENTIALS_SIZE.
    RTS_I32 AskCredentials(RTS_UI32 ulKind, char* pszUser, char* pszPassword);
    RTS_I32 CheckConnectResultLocked();
    void EnterRunning(int iCycle, bool bSymbolsLoaded);
    void ReconnectBody(rts::RondelTaskShared& task);
    void KeepAliveBody(rts::RondelTaskShared& task);
    // WaitCycle over an interval that a caller may change meanwhile: the
    // interval (through pfMap when given) is read again after every step.
    void WaitLiveCycle(const std::atomic<RTS_UI32>& rInterval, RTS_UI32 (*pfMap)(RTS_UI32), RTS_UI32 ulStartMs,
                       RTS_UI32 ulMaxStepMs);
    RTS_UI32 TaskExitTimeout(RTS_UI32 ulBase);
    RTS_UI32 ReconnectExitTimeout();
    RTS_UI32 KeepAliveExitTimeout();
    // Keeps a detached task's record (null: only drops records of ended tasks).
    void KeepDetached(std::shared_ptr<rts::RondelTaskShared> task);
    bool HasDetachedTasks();
    // Stops a task within the bound: true when it ended (or none ran); false
    // when it was detached and kept, with its thread id in *pulOsId.
    bool StopTask(rts::RondelTask& task, RTS_UI32 ulTimeoutMs, RTS_UI64* pulOsId);
    // Deletes the transport, or leaves it to a detached task that may still be inside it.
    void ReleaseTransport();
    // The destructor's wait for detached tasks, bounded by the transport's own exchange bound.
    void WaitForDetachedTasks();
    // End of the connection state.

    // The application-information watch (CRondelAppInfo.cpp). The lists are
    // changed under the online-access lock; the keep-alive task reads the
    // callback without it. The reference list owns its names (count -1: no
    // reference yet); the current list's names point into ppszNames, the
    // handler's copy of the last application list, freed with that list.
    struct AppInfoWatch {
        RTS_I32 iRefCount = -1;
        ApplicationInfoEntry* pRef = nullptr;
        RTS_I32 iCurCount = 0;
        ApplicationInfoEntry* pCur = nullptr;
        char** ppszNames = nullptr;
    };
    std::atomic<CRondelCallback*> m_pAppInfoCallback{nullptr};
    AppInfoWatch m_appInfo;
    // One application check of the keep-alive task.
    void PollAppInfo();

    // Item access (CRondelItems.cpp): the nesting count of EnterItemAccess,
    // the common state test and lock of the item operations, and LoadSymbols'
    // answer to a connection lost on the way.
    std::atomic<RTS_I32> m_iItemAccessCount{0};
    RTS_I32 EnterItemAccessAs(const char* pszOperation);
    RTS_I32 LostWhileLoading(RTS_I32 bDeleteKept);

    // Cyclic lists (CycVarList.h, CRondelCyc.cpp): the table holds one
    // reference to each list, in table order, at most 1000, under the table
    // lock. The table lock is recursive and unranked: the write-through runs
    // the lists' data-change callbacks under it. Order: online-access lock,
    // table lock, a list's lock; no list lock is waited for under the table
    // lock (the table changes only under the online-access lock, so walks
    // take a copy of it and lock the lists outside the table lock).
    rts::RtsLock m_cycTableLock{RTS_RANK_NONE, "CRondel cyclic-list table"};
    std::vector<std::shared_ptr<CycVarList>> m_cycVarLists;
    // The table's reference of pList (null when pList is not in the table); under the table lock.
    std::shared_ptr<CycVarList> CycFindVarList(const CycVarList* pList);
    // The same, taking the table lock itself.
    std::shared_ptr<CycVarList> CycAcquire(const CycVarList* pList);
    // The same for a list with the valid bit only.
    std::shared_ptr<CycVarList> CycAcquireValid(const CycVarList* pList);
    // One reference per CycEnterVarAccess not yet left, under its own lock,
    // which is taken last and never held while waiting for another.
    rts::RtsLock m_cycAccessLock{RTS_RANK_NONE, "CRondel cyclic-list access"};
    std::vector<std::shared_ptr<CycVarList>> m_cycAccessRefs;
    // A copy of the table (the online-access lock held, which every change of the table holds too).
    std::vector<std::shared_ptr<CycVarList>> CycSnapshot();
    // Set by a caller that has just loaded the symbols before it reactivates the kept lists.
    std::atomic<RTS_UI32> m_bCycSymbolsFresh{0};
    // Steps of define, update, add and reactivation (the list locked, the online-access lock held).
    RTS_I32 CycDefineOnTransport(CycVarList& l, const char** ppszNames, RTS_UI32 ulCount, RTS_UI32 ulUpdateRate,
                                 CRondelCallback* pUpdateCallback, CRondelCallback* pDataChangeCallback,
                                 RTS_HANDLE hEvent, RTS_UI32 ulFlags, CRondelCallback* pReactivateCallback,
                                 bool* pbLocal);
    bool CycMakeArrays(CycVarList& l);
    bool CycGrowArrays(CycVarList& l, RTS_UI32 ulOld, RTS_UI32 ulNew);
    RTS_I32 CycFillSizes(CycVarList& l, RTS_UI32 ulFrom);
    void CycReactivateOne(CycVarList& l);
    // Copies written values into the cyclic lists holding the same names (ignoring case).
    void CycWriteThrough(const char* const* ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues,
                         const RTS_UI32* pulSizes);

    // Update tasks of the cyclic lists (CRondelCycUpdate.cpp). The update-task
    // lock guards each list's task object and the parked tasks (those of
    // deleted lists, kept with their deadlines until collected); it is taken
    // alone or inside the online-access, table and list locks, and nothing
    // waits under it.
    struct ParkedUpdateTask {
        std::unique_ptr<rts::RondelTask> task;
        RTS_UI32 ulParkedMs;
        RTS_UI32 ulTimeoutMs;
    };
    struct UpdateTaskState {
        RTS_HANDLE hUpdateEvent = RTS_INVALID_HANDLE;
        RTS_I32 bChangedOnly = 0;
    };
    rts::RtsLock m_updateTaskLock{RTS_RANK_HANDLER, "CRondel update tasks"};
    std::vector<ParkedUpdateTask> m_parkedUpdateTasks;
    void UpdateBody(rts::RondelTaskShared& task, CycVarList* pList);
    // One read of the list; false when the task is to end.
    bool UpdatePass(rts::RondelTaskShared& task, CycVarList* pList, UpdateTaskState& st, RTS_UI32 ulStartMs);
    // Under the list lock: takes the values read and builds the changes; a transport code.
    RTS_I32 ReadValuesLocked(CycVarList* pList);
    bool TakeValues(CycVarList* pList, RTS_UI8** ppValues, RTS_UI32 ulCount);
    bool EndOnFailedRead(CycVarList* pList, RTS_I32 result);
    RTS_UI32 UpdateTaskParkTimeout(CycVarList* pList);
    void ParkUpdateTask(std::unique_ptr<rts::RondelTask> task, RTS_UI32 ulTimeoutMs);

    // Process-wide: the instance numbers given out by Init.
    static std::atomic<RTS_UI32> s_ulInstanceCounter;

    // The asynchronous service manager (CRondelAsync.cpp). The ring lock
    // guards the ring and is never held while a service or a callback runs;
    // the task lock serialises making and stopping the task and is never
    // taken on the task itself. Order: task lock, then ring lock.
    RondelAsyncRing m_asyncRing;
    rts::RtsLock m_asyncRingLock{RTS_RANK_HANDLER, "CRondel async ring"};
    rts::RtsLock m_asyncTaskLock{RTS_RANK_HANDLER, "CRondel async task"};
    rts::RondelTask m_asyncTask;
    // Counts the task's bodies (and detaches): a body whose number is no longer
    // current has been given up and calls no callback.
    std::atomic<RTS_UI32> m_ulAsyncGeneration{0};
    std::atomic<RTS_UI32> m_bAsyncEnding{0}; // the current body has left its loop
    RTS_HANDLE m_hAsyncWake = RTS_INVALID_HANDLE; // the running body's wake-up, under the ring lock
    void AsyncMgrBody(rts::RondelTaskShared& task, RTS_UI32 ulGeneration);
    bool AsyncStateAllows();
    // Starts the manager task when requests are queued (the reconnect step, on entering the state it runs in).
    void ResumeAsyncRequests();
    // Process-wide: the next invoke id.
    static std::atomic<RTS_I32> s_iAsyncInvokeId;
};

// Test hook: how long a handler's destructor waits for a running scan to end
// (0: the usual 25000 ms).
void RondelSetScanEndWait(RTS_UI32 ulMs);
