// CPLCComBase3: the transport base of the current controller generation. It
// turns handler requests into binary-tag services exchanged inside a session;
// the subclasses carry one whole request and its reply through SendService3
// (slot 82) over a channel or a gateway.
//
// Slots: 0 to 81 in the order of CPLCComBase, 82 SendService3, 83 to 99 the
// monitoring variants. Slots whose services are not built here answer
// PLCCOM_NOT_SUPPORTED (-2).
//
// The exchange convention of every service: a writer on the request buffer
// (BeginService), the service's tags, then ExchangeService: finish, send
// through SendServiceRequest, check the reply header (group | 0x80, same
// service) and set a reader on the reply content. Unknown tags are skipped.
//
// Encrypted communication: "EncryptCommunication" is 0 by default, and then
// every service, the login's user name and password block included, travels
// in the clear over the channel. Set to non-zero, the constructor makes a TLS
// 1.2 client context and the subclass wraps every exchange in TLS; each
// exchange then runs on the transport's own "<name>_EncryptedCommunicationThread"
// task, one at a time, while the caller waits in bounded slices.
//
// Thread rules: one transport carries one exchange at a time; the handler
// calls it under its online-access lock and the transport takes no lock of
// its own. SendService3 runs on the caller's thread, or on the encryption task
// when encryption is on; TlsVerifyCallback and the certificate-verification
// function run inside the TLS handshake, on that same task. Name-service and
// gateway callbacks (subclasses) run on communication tasks and touch only the
// reference-counted resolve state, never the transport.
#pragma once

#include <atomic>

#include "comm/CmpBinTagUtil/CmpBinTagUtilItf.h"
#include "comm/CmpCommunicationLib/CmpCommunicationLibItf.h"
#include "plccom/CPLCComBase/CPLCComBase.h"
#include "plccom/CPLCComBase3/CPLCComBase3App.h"
#include "plccom/CPLCComBase3/CPLCComBase3Moni.h"
#include "plccom/CPLCComBase3/CPLCComBase3Symbols.h"
#include "plccom/CPLCComBase3/CPLCComBase3VarLists.h"
#include "security/CmpOpenSSL/CmpOpenSSLTls.h"

// Port of the controller's TCP block driver when "Port" is 0.
#define PLCCOM3_DEFAULT_PORT 11740
// "ResolvePlcNameTimeout": default and cap (compared unsigned).
#define PLCCOM3_RESOLVE_TIMEOUT_DEFAULT 5000u
#define PLCCOM3_RESOLVE_TIMEOUT_MAX 12000u
// Texts read from the device description ("IpAddress", "DeviceName", ...).
#define PLCCOM3_TEXT_MAX 254
// Common reply tags: a runtime error code in place of the service's tags,
// and the complex result box of the device services.
#define PLCCOM3_TAG_RUNTIME_ERROR 0xFF7Fu
#define PLCCOM3_TAG_RESULT_BOX 0xFF82u
#define PLCCOM3_TAG_OLD_RESULT_BOX 130u
// The TLS layer's refusal of a certificate.
#define PLCCOM3_TLS_REJECT 1845
// What the identity check folds into a passing pre-verification code when the
// controller's certificate names another host or address.
#define PLCCOM3_TLS_PEER_MISMATCH 1846
// Polls of CheckConnectResult and of the destructor's resolve wait.
#define PLCCOM3_POLL_MS 100u
#define PLCCOM3_RESOLVE_WAIT_MS 20000u
// Login: the type-1 key setting and the longest passwords each type carries.
#define PLCCOM3_SCRAMBLER_SECTION "PlcCom"
#define PLCCOM3_SCRAMBLER_KEY "LoginScramblerKey"
#define PLCCOM3_SCRAMBLER_KEY_LEN 32
#define PLCCOM3_TYPE1_PASSWORD_MAX 63
#define PLCCOM3_TYPE2_PASSWORD_MAX 59
#define PLCCOM3_TYPE2_BLOCK 60
// OAEP-SHA256 takes this many bytes of every RSA block.
#define PLCCOM3_OAEP_SHA256_OVERHEAD 66
// The client host text of the session request, in bytes.
#define PLCCOM3_HOST_TEXT_MAX 511
#define PLCCOM3_KIT_VERSION "3.5.18.30"

// (user, certificate as PEM text, its length, pre-verification code) -> 0 accepts.
typedef RTS_RESULT (*PF_PLCCOM3_VERIFY_CERT)(void* pUser, const char* pszCertificate, RTS_UI32 ulLength,
                                            RTS_RESULT preVerifyResult);
// (user, request kind, user buffer, its size, password buffer, its size); stored only.
typedef RTS_I32 (*PF_PLCCOM3_CREDENTIALS)(void* pUser, RTS_I32 kind, char* pszUser, RTS_UI32 ulUserSize,
                                         char* pszPassword, RTS_UI32 ulPasswordSize);

// How the last exchange ended, for the owner's error handling: whether the
// exchange itself failed (no reply, a channel error) or the controller answered
// and refused. The result numbers of the services do not change with it.
typedef enum {
    PLCCOM3_EXCHANGE_NONE = 0,    // nothing exchanged yet
    PLCCOM3_EXCHANGE_OK = 1,      // answered, and the answer was taken
    PLCCOM3_EXCHANGE_FAILED = 2,  // no reply, a late reply, a channel error, or refused to send
    PLCCOM3_EXCHANGE_REFUSED = 3, // the controller answered with a refusal or an unexpected reply
} Plccom3ExchangeOutcome;

// State of one name resolution, shared by the transport and the resolve
// callbacks, which may still arrive after the transport is gone: it lives
// until its last reference is released. Lock-free: callbacks run on
// communication tasks, below this layer's locks.
class V3ResolveState {
public:
    V3ResolveState();
    ~V3ResolveState();
    V3ResolveState(const V3ResolveState&) = delete;
    V3ResolveState& operator=(const V3ResolveState&) = delete;

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Frees the state with the last reference.
    void Release();

    // The transport starts a resolution at the millisecond clock's now (state 1, no nodes).
    void Start(RTS_UI32 ulNowMs);
    // A callback: one node answered; the first answer's address is kept.
    void Answer(const RTS_UI16* pWords, RTS_UI32 ulCount);
    // A callback: the resolution has ended (state 2).
    void Finish();

    RTS_I32 State() const { return state_.load(std::memory_order_acquire); }
    RTS_UI32 Nodes() const { return nodes_.load(std::memory_order_acquire); }
    RTS_UI32 StartMs() const { return startMs_.load(std::memory_order_relaxed); }
    // The first answer's words (0 until a node answered).
    RTS_UI32 FirstAddress(RTS_UI16* pWords, RTS_UI32 ulMax) const;
    // Waits up to ulMs for Finish (or returns at once when finished).
    void Wait(RTS_UI32 ulMs);

private:
    std::atomic<int> refs_{1};
    std::atomic<RTS_I32> state_{0};
    std::atomic<RTS_UI32> nodes_{0};
    std::atomic<RTS_UI32> startMs_{0};
    std::atomic<int> firstClaimed_{0};
    std::atomic<RTS_UI32> firstCount_{0};
    RTS_UI16 firstWords_[MAX_NODEADDR_LEN] = {};
    RTS_HANDLE hFinished_;
};

class CPLCComBase3 : public CPLCComBase {
public:
    CPLCComBase3(const PlcConfig* pConfig, const DeviceDesc* pDevice, PF_PLCCOM3_VERIFY_CERT pfVerify,
                 void* pVerifyUser, PF_PLCCOM3_CREDENTIALS pfCredentials, void* pCredentialsUser, RTS_HANDLE hLogger);

    /* 0 */ ~CPLCComBase3() override;
    /* 7 */ RTS_I32 Open(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    /* 8 */ RTS_I32 Close() override;
    // Identification (1/1) fills the device information, then the session
    // request (1/10). 0; -1 refused or unexpected; the exchange's result.
    /* 9 */ RTS_I32 CreateSession(const char* pszClientName, const char* pszClientVendor,
                                  const char* pszClientVersion, RTS_I16 sClientNumber) override;
    // 0; -548 invalid credentials; -550 user management not active; -551 it has
    // to be activated; -547 connection lost; -1 any other failure.
    /* 10 */ RTS_I32 Login() override;
    /* 11 */ RTS_I32 Logout(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    // -526 when two or more nodes answered the name during the resolve time-out.
    /* 12 */ RTS_I32 CheckConnectResult() override;
    /* 13 */ RTS_I32 SetProjectName(const char* pszName, void* pCallback = nullptr, void* pParam = nullptr) override;
    /* 14 */ RTS_I32 CheckProjectIds(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    // The device identification without content: 0 when the controller answered.
    /* 15 */ RTS_I32 CheckConnection() override;
    /* 17 */ RTS_I32 GetProjectName(char* pszBuffer, RTS_UI32 ulSize, RTS_UINTPTR value = 0) override;
    // ---- application and device services (CPLCComBase3App.cpp, CPLCComBase3Device.cpp) ----
    // Arrays and records handed out by pointer (application names, PrjInfo,
    // PlcAppInfo, origin-reset option names) belong to the transport and stay
    // valid until the next call of the same operation on the same thread;
    // a caller that keeps them longer copies them out under its lock.
    // The state over all applications (".__Symbols" applications left out):
    // 0 running, 1 stopped, 2 the controller's state 3, 255 mixed or unknown.
    /* 18 */ RTS_I32 GetPlcStatus(RTS_I32* pStatus, RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0) override;
    /* 19 */ RTS_I32 SetPlcStatus(RTS_I32 status) override;
    // Command 2 removes the applications one by one: -1 when the controller
    // lists the same first application again after its reset, or after
    // PLCCOM3_RESET_ROUNDS_MAX resets.
    /* 20 */ RTS_I32 ResetPlc(RTS_I32 kind) override;
    // At most 25 names (-518 when the controller lists more).
    /* 21 */ RTS_I32 GetApplicationList(char*** pppszNames, RTS_UI32* pulCount) override;
    /* 22 */ RTS_I32 CheckAppFileConsistency(RTS_I32* plResult, const char* pszApp, RTS_I32* plBootProject,
                                            RTS_I32* plArchive) override;
    // -1 for a failed exchange or an unexpected reply (the state is then not written).
    /* 23 */ RTS_I32 GetApplicationStatus(RTS_I32* pState, const char* pszApp) override;
    /* 24 */ RTS_I32 SetApplicationStatus(RTS_I32 state, const char* pszApp) override;
    /* 25 */ RTS_I32 ResetApplication(RTS_I32 command, const char* pszApp) override;
    /* 26 */ RTS_I32 GetResetOriginDeviceConfig(RTS_UI32* pulOptions, RTS_UI32* pulRights, char*** pppszOptionNames,
                                               RTS_I32* plResult) override;
    /* 27 */ RTS_I32 ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32* pulResultBits, RTS_I32* plResult) override;
    /* 28 */ RTS_I32 GetDeviceOpMode(RTS_UI32* pulMode) override;
    /* 29 */ RTS_I32 SetDeviceOpMode(RTS_UI32 ulMode, RTS_I32* plResult) override;
    /* 30 */ RTS_I32 LoadSymbols() override;
    /* 31 */ RTS_I32 LoadSymbolsOffline() override;
    /* 32 */ RTS_I32 DeleteSymbols(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    /* 33 */ RTS_I32 GetSymbols(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, RTS_UINTPTR value = 0) override;
    /* 34 */ RTS_I32 GetSymbolAddress(RTS_UI32 ulIndex, char* pszBuffer, RTS_UI32 ulSize) override;
    /* 35 */ RTS_I32 GetSymbol(const char* pszName, PlcSymbolDesc* pSymbol) override;
    /* 36 */ RTS_I32 ExpandSymbol(const char* pszName, PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount) override;
    /* 37 */ RTS_I32 ReleaseExpandedSymbols(PlcSymbolDesc* pSymbols) override;
    /* 38 */ PLCCOM_VARLIST DefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_I32 bDataChange,
                                          RTS_UI32 ulFlags, RTS_I32* pResult) override;
    /* 39 */ RTS_I32 DeleteVarList(PLCCOM_VARLIST hList, RTS_I32 bDeleteLocalOnly = 0) override;
    /* 40 */ RTS_I32 AddVarsToVarList(PLCCOM_VARLIST hList, const char** ppszNames, RTS_UI32 ulCount,
                                      RTS_UI8*** pppValues) override;
    /* 41 */ RTS_I32 RemoveVarsFromVarList(PLCCOM_VARLIST hList, const RTS_UI32* pulIndices, RTS_UI32 ulCount,
                                           RTS_UI8*** pppValues) override;
    /* 42 */ RTS_I32 GetVarSizes(PLCCOM_VARLIST hList, RTS_UI32* pulSizes, RTS_UI32 ulCount,
                                 RTS_UI32 ulStart) override;
    /* 43 */ RTS_I32 SendVarList(PLCCOM_VARLIST hList, RTS_HANDLE hUpdateEvent, RTS_HANDLE hListLock, RTS_I32* pbDone,
                                 RTS_I32 bChangedOnly = 0, RTS_I32* pWrittenMarks = nullptr) override;
    /* 44 */ RTS_I32 ReadVarList(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount) override;
    /* 45 */ RTS_I32 GetValues(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount) override;
    /* 46 */ RTS_I32 GetChangedValues(PLCCOM_VARLIST hList, RTS_I32* pWrittenMarks, RTS_UI8*** pppValues,
                                      RTS_UI32* pulCount, RTS_UI32** ppulChanged, RTS_UI32* pulChangedCount) override;
    /* 47 */ RTS_I32 WriteVarList(PLCCOM_VARLIST hList, RTS_UI32 ulCount, RTS_UI8** ppValues,
                                  RTS_UI32* pulSizes) override;
    /* 48 */ RTS_I32 WriteVars(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues,
                               RTS_UI32* pulSizes) override;
    // The raw exchange (see CPLCComBase). A reply longer than the caller's
    // capacity is refused with -1, never cut; a buffer without a length: -517,
    // nothing sent.
    /* 49 */ RTS_I32 SendService(const RTS_UI8* pbyRequest, RTS_UI32 ulRequestLen, RTS_UI8** ppbyReply,
                                 RTS_UI32* pulReplyLen) override;
    // File services (CPLCComBase3File.cpp): an online result and the
    // service's result in *plResult; -517 for a missing name. Host files go
    // through the kit's mapped names with bMappedPath set, else through
    // operating-system paths.
    // Upload: the controller file into a temporary file beside the host file,
    // renamed over it only when the controller completed the transfer; on any
    // failure the host file stays as it was. -1 for a failed exchange.
    /* 58 */ RTS_I32 UploadFile(const char* pszPlcFile, const char* pszHostFile, RTS_I32* plResult,
                                RTS_I32 bMappedPath = 1) override;
    // Download: blocks as large as the request buffer allows. The online
    // result is always 0; every failure is in *plResult only.
    /* 59 */ RTS_I32 DownloadFile(const char* pszHostFile, const char* pszPlcFile, RTS_I32* plResult,
                                  RTS_I32 bMappedPath = 1) override;
    /* 60 */ RTS_I32 FileRename(const char* pszOldName, const char* pszNewName, RTS_I32* plResult) override;
    /* 61 */ RTS_I32 FileDelete(const char* pszName, RTS_I32* plResult) override;
    /* 62 */ RTS_I32 CreateDirectory(const char* pszDir, RTS_I32* plResult) override;
    /* 63 */ RTS_I32 RenameDirectory(const char* pszOldDir, const char* pszNewDir, RTS_I32* plResult) override;
    /* 64 */ RTS_I32 DeleteDirectory(const char* pszDir, RTS_I32* plResult) override;
    // The whole listing or none: a failed or repeated continuation gives -1.
    // Each entry's extra value (StringPairListGetExtra) is the controller's tag 0x11.
    /* 65 */ RTS_I32 ReadDirectory(StringPairList** ppList, const char* pszPath, RTS_I32* plResult) override;
    /* 66 */ RTS_I32 ReloadBootproject(RTS_I32* plResult) override;
    /* 67 */ RTS_I32 BootAppRegister(const char* pszApp, RTS_I32* plResult) override;
    /* 68 */ RTS_I32 BootAppReload(const char* pszApp, RTS_I32* plResult) override;
    /* 69 */ RTS_I32 RetainSave(char* pszFile, RTS_UI32 ulSize, const char* pszApp, RTS_I32* plResult) override;
    /* 70 */ RTS_I32 RetainRestore(char* pszFile, RTS_UI32 ulSize, const char* pszApp, RTS_I32* plResult) override;
    // A send length larger than the request buffer sends what fits and reports the cut length back.
    /* 71 */ RTS_I32 SendEcho(RTS_UI32* pulSendLen, RTS_UI32* pulReceiveLen, RTS_I32* plResult) override;
    /* 72 */ RTS_I32 CheckTarget(RTS_UI32 ulValueA, RTS_UI32 ulValueB, RTS_UI32 ulExtra, RTS_I32* plResult) override;
    /* 73 */ RTS_I32 GetPrjInfo(PrjInfo** ppInfo) override;
    /* 74 */ RTS_I32 GetAppInfo(const char* pszApp, PrjInfo** ppPrjInfo, PlcAppInfo** ppAppInfo) override;
    // Everything below "$PlcLogic$" and a "meta.info" into a host directory.
    /* 75 */ RTS_I32 ApplicationsBackup(const char* pszDir, RTS_I32 bForce, RTS_I32 bTbf, RTS_I32* plResult) override;
    // Checks meta.info and every host file it lists before the origin reset
    // clears the device; then downloads, registers, reloads and restores retains.
    /* 76 */ RTS_I32 ApplicationsRestore(const char* pszDir, RTS_I32 bStart, RTS_I32* plResult) override;
    /* 77 */ RTS_UI32 GetSessionId() override;
    // 1/9, or the settings texts of "SysTarget" where the controller has no rename service.
    /* 79 */ RTS_I32 RenamePlc(const RTS_WCHAR* pwszNodeName) override;
    /* 80 */ RTS_I32 ReadV2DevInfo() override;

    // One complete request out, its whole reply back. Copy flag 0: the reply
    // points at the transport's receive data, valid until the next exchange;
    // 1: the bytes go into the buffer the reply already points to, whose
    // capacity is its ulCount (-1 when the reply is longer). On failure the
    // reply is empty; -547 when the connection is gone, else -1. Ends within
    // 2 x tries x time-out, and early once ExchangeAborted() is true.
    /* 82 */ virtual RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) = 0;

    /* 83 */ virtual RTS_I32 MONILoadSymbols();
    /* 84 */ virtual RTS_I32 MONIDeleteSymbols(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0,
                                               RTS_UINTPTR value3 = 0);
    /* 85 */ virtual RTS_I32 MONIGetSymbols(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, RTS_UINTPTR value = 0);
    /* 86 */ virtual RTS_I32 MONIGetSymbolAddress(RTS_UI32 ulIndex, char* pszBuffer, RTS_UI32 ulSize);
    /* 87 */ virtual RTS_I32 MONICheckProjectIds(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0,
                                                 RTS_UINTPTR value3 = 0);
    /* 88 */ virtual RTS_I32 MONIExpandSymbol(const char* pszName, PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount);
    /* 89 */ virtual RTS_I32 MONIReleaseExpandedSymbols(PlcSymbolDesc* pSymbols);
    /* 90 */ virtual PLCCOM_VARLIST MONIDefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_I32 bDataChange,
                                                      RTS_UI32 ulFlags, RTS_I32* pResult);
    /* 91 */ virtual RTS_I32 MONIDeleteVarList(PLCCOM_VARLIST hList, RTS_I32 bDeleteLocalOnly = 0);
    /* 92 */ virtual RTS_I32 MONIAddVarsToVarList(PLCCOM_VARLIST hList, const char** ppszNames, RTS_UI32 ulCount,
                                                  RTS_UI8*** pppValues);
    /* 93 */ virtual RTS_I32 MONIRemoveVarsFromVarList(PLCCOM_VARLIST hList, const RTS_UI32* pulIndices,
                                                       RTS_UI32 ulCount, RTS_UI8*** pppValues);
    /* 94 */ virtual RTS_I32 MONIGetVarSizes(PLCCOM_VARLIST hList, RTS_UI32* pulSizes, RTS_UI32 ulCount,
                                             RTS_UI32 ulStart);
    /* 95 */ virtual RTS_I32 MONISendVarList(PLCCOM_VARLIST hList, RTS_HANDLE hUpdateEvent, RTS_HANDLE hListLock,
                                             RTS_I32* pbDone, RTS_I32 bChangedOnly = 0,
                                             RTS_I32* pWrittenMarks = nullptr);
    /* 96 */ virtual RTS_I32 MONIGetValues(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount);
    /* 97 */ virtual RTS_I32 MONIGetChangedValues(PLCCOM_VARLIST hList, RTS_I32* pWrittenMarks,
                                                  RTS_UI8*** pppValues, RTS_UI32* pulCount,
                                                  RTS_UI32** ppulChanged, RTS_UI32* pulChangedCount);
    /* 98 */ virtual RTS_I32 MONIWriteVarList(PLCCOM_VARLIST hList, RTS_UI32 ulCount, RTS_UI8** ppValues,
                                              RTS_UI32* pulSizes);
    /* 99 */ virtual RTS_I32 MONIWriteVars(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues,
                                           RTS_UI32* pulSizes);

    // ---- not slots ---------------------------------------------------------------
    // The single door of every service: SendService3 on the caller's thread, or
    // on the encryption task when encryption is on. One log line on failure.
    RTS_I32 SendServiceRequest(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy);
    Plccom3ExchangeOutcome GetLastExchangeOutcome() const { return m_lastOutcome; }
    // The type description of a type node, fetched once (9/9) and cached until
    // DeleteSymbols: 0 (*ppDesc may still be null when the reply was not
    // usable), 1 a failed exchange or missing members, -1 an invalid argument.
    RTS_I32 GetTypeDesc(RTS_UI32 ulInterface, RTS_UI32 ulTypeNode, V3TypeDesc** ppDesc);
    // Type code and type text of a record (texts live until DeleteSymbols);
    // arrays of arrays are described down to PLCCOM3_SYMBOL_DEPTH_MAX levels.
    void DescribeType(RTS_UI32 ulTypeClass, RTS_UI32 ulSize, RTS_UI32 ulInterface, RTS_UI32 ulNode,
                      RTS_UI32* pulCode, char** ppszType, RTS_UI32 ulDepth = 0);
    // An application session: 0 with the session id and the identities asked
    // for; -515 no such application, -548 refused for this user, -530 another
    // refusal, -517 a missing argument, -1 a failed exchange or an unusable reply.
    RTS_I32 ApplicationLogin(const char* pszApp, RTS_UI32* pulSession, RTS_UI8* pCodeGuid, RTS_UI8* pDataGuid);
    // -1 only when the controller answers with a non-zero result.
    RTS_I32 ApplicationLogout(RTS_UI32 ulSession);
    // Project information of one application, or of the controller without one.
    RTS_I32 GetPrjInfo3(const char* pszApp, PrjInfo** ppInfo);
    // 0 no forces, -545 forces are set, -1 unknown (failed exchange, unexpected reply).
    RTS_I32 CheckForces(const char* pszApp);

    // The TLS context's verification callback (user = the transport).
    static RTS_RESULT TlsVerifyCallback(X509CertHandle hCert, RTS_RESULT preVerifyResult, void* pUser);

    // Type-1 password scrambler: 0; 2 a missing argument; 24 authentication
    // type not 1; 15 with the needed length in *pulLength when the buffer is
    // too small. pszKey is the 32-character key.
    static RTS_RESULT ScramblePassword(const char* pszPassword, RTS_UI8* pbyOut, RTS_UI32* pulLength,
                                       RTS_UI32 ulAuthType, RTS_UI32 ulChallenge, const char* pszKey);
    // A new client challenge from the system's random source: 0; 2 without an output.
    static RTS_RESULT NewClientChallenge(RTS_UI32* pulChallenge);
    // "<host>.<suffix>" in UTF-8, cut to PLCCOM3_HOST_TEXT_MAX bytes on a
    // character boundary; buffer of at least PLCCOM3_HOST_TEXT_MAX + 1 bytes.
    static void MakeClientHostText(const char* pszHost, const RTS_WCHAR* pwszSuffix, char* pszOut);

protected:
    // ---- for the subclasses ----------------------------------------------------------
    // The request buffer of Open, one communication buffer (m_ulBufferSize) long.
    RTS_I32 AllocRequestBuffer();
    void FreeRequestBuffer();
    // Set while the transport is being destroyed: SendService3 returns -1 at once.
    bool ExchangeAborted() const { return m_bAbort.load(std::memory_order_acquire); }
    // The resolve state of the running name resolution (a new one per start);
    // a callback takes a reference with AddRef and releases it at its end.
    V3ResolveState* StartResolve();
    // Ends the encryption task and waits for it within the bound; the
    // subclasses call it first in their destructors, before closing TLS.
    void StopEncryptionTask();

    // ---- the exchange convention ------------------------------------------------------
    // A writer on the request buffer with the service header: 0, or -1 without a buffer.
    RTS_I32 BeginService(BTagWriter* pWriter, RTS_UI16 usGroup, RTS_UI16 usService);
    // Finishes, sends with copy flag 0, checks the reply header and sets the
    // reader on the reply content. The exchange's result; *pbReplyOk false
    // when the reply is not this service's (the reader is then not set).
    RTS_I32 ExchangeService(BTagWriter* pWriter, RTS_UI16 usGroup, RTS_UI16 usService, BTagReader* pReader,
                            bool* pbReplyOk);
    // Next tag on the reader's current level: 1 with the tag (a data tag is
    // passed, a complex tag is entered by the next call or passed by SkipTag),
    // 0 at the end of the level (which leaves a complex tag), -1 malformed.
    static int NextTag(BTagReader* pReader, RTS_UI32* pulId, RTS_UI8** ppData, RTS_UI32* pulLength, bool* pbComplex);
    static void SkipTag(BTagReader* pReader);
    // Every tag of the reply from the reader's level down, in order: 0 at
    // the end, 1 when the visitor stopped, -1 malformed.
    static int WalkTags(BTagReader* pReader, const V3TagVisitor& fn, RTS_UI32 ulParent = PLCCOM3_TOP_LEVEL);
    // fn(id, content, length) for each data tag of the current level, complex
    // tags passed; fn returns false to stop. 1 when fn stopped, 0 at the end of
    // the level, -1 malformed.
    template <typename Fn> static int ForEachDataTag(BTagReader* pReader, Fn fn)
    {
        RTS_UI32 id = 0, len = 0;
        RTS_UI8* p = nullptr;
        bool complex = false;
        int step;
        while ((step = NextTag(pReader, &id, &p, &len, &complex)) == 1) {
            if (complex)
                SkipTag(pReader);
            else if (!fn(id, (const RTS_UI8*)p, len))
                return 1;
        }
        return step;
    }
    RTS_UI16 TagU16(const RTS_UI8* p) const;
    RTS_UI32 TagU32(const RTS_UI8* p) const;
    RTS_UI32 SwapFlag() const { return m_bMotorola != m_bHostMotorola ? 1u : 0u; }
    void SetOutcome(Plccom3ExchangeOutcome o) { m_lastOutcome = o; }
    // Writes zeros over the request bytes of the last exchange.
    void WipeRequest();

    // ---- fields ----------------------------------------------------------------------
    RTS_HANDLE m_hGateway;
    RTS_HANDLE m_hGatewayChannel;
    char* m_pszIpAddress;
    RTS_UI16 m_usPort;
    RTS_UI32 m_ulPeerWords;                   // peer address: word count
    RTS_UI16 m_peerWords[MAX_NODEADDR_LEN];   // each word high byte first
    DataUnit m_request;                       // the request buffer
    DataUnit m_reply;                         // the reply of the last exchange
    RTS_UI32 m_ulSessionId;
    RTS_UI32 m_ulAuthType;
    RTS_WCHAR* m_pwszDeviceName;
    V3ResolveState* m_pResolve;               // the last resolution, one reference held
    RTS_UI32 m_ulResolveTimeout;
    RTS_I32 m_bClientAddressResolution;
    RTS_I32 m_bDontExpandSimpleTypeArrays;
    RTS_I32 m_bDontExpandComplexTypeArrays;
    RTS_I32 m_bDontLoadSymbolsFromPlc;
    char* m_pszDeviceNameInProject;
    RTS_I32 m_bRecallAddressInformation;
    char* m_pszApplicationName;
    RTS_I32 m_bApplicationNameGiven;
    RTS_I32 m_bEncryptCommunication;
    char* m_pszCipherSuite;
    TlsContext m_hTlsContext;
    PF_PLCCOM3_VERIFY_CERT m_pfVerify;
    void* m_pVerifyUser;
    PF_PLCCOM3_CREDENTIALS m_pfCredentials;
    void* m_pCredentialsUser;
    RTS_I32 m_iAddressType; // 0 not given, 1 by name, 2 by address
    RTS_I32 m_bAddressEmpty;
    Plccom3ExchangeOutcome m_lastOutcome;
    std::atomic<bool> m_bAbort;

    struct EncryptionTask;
    EncryptionTask* m_pEncryption; // null without encrypted communication

    // ---- application and device services ----------------------------------------------
    V3TextArray m_appNames;    // of the last GetApplicationList that asked for names
    V3TextArray m_originNames; // of GetResetOriginDeviceConfig, kept between calls

    // ---- symbols (CPLCComBase3Symbols.cpp) ---------------------------------------------
    V3SymbolStore* m_pSymbolStore = nullptr; // made by the first symbol call
    RTS_UI32 m_ulProjectIdentity = 0xFFFFFFFFu;
    RTS_UI32 m_ulMaxArrayElements = PLCCOM3_MAX_ARRAY_ELEMENTS_DEFAULT;
    RTS_UI32 m_ulMaxSymbolRecords = PLCCOM3_MAX_SYMBOL_RECORDS_DEFAULT;

    // ---- variable lists (CPLCComBase3VarLists.cpp) -------------------------------------
    V3VarListSet m_varLists;
    RTS_UI32 m_ulMaxValueSize = PLCCOM3_MAX_VALUE_SIZE_DEFAULT;

    // ---- monitoring services (CPLCComBase3Moni.cpp) --------------------------------------
    struct MoniState;
    MoniState* m_pMoni = nullptr; // made by the first monitoring call

private:
    void ReadDeviceKeys(const DeviceDesc* pDevice);
    void SetUpEncryption();
    RTS_I32 StartEncryptionTask();
    RTS_I32 RunOnEncryptionTask(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy);
    RTS_I32 IdentifyDevice();
    RTS_I32 LoginType01();
    RTS_I32 LoginType2();
    RTS_I32 LoginReplyCode(BTagReader* pReader, bool bType2, RTS_UI16* pusCode);
    RTS_I32 FoldPeerIdentity(X509CertHandle hCert, RTS_RESULT preVerifyResult);
    RTS_I32 AppStatus(RTS_I32* pState, const char* pszApp, bool* pbDelivered);
    RTS_I32 AppService(const char* pszApp, RTS_UI16 usService, RTS_I32 iCommand, bool bBoxWithCommand);
    RTS_I32 BootAppService(RTS_UI16 usService, const char* pszApp, RTS_I32* plResult, const char* pszName);
    RTS_I32 ExchangeU32(RTS_UI16 usGroup, RTS_UI16 usService, RTS_UI32 ulTag, RTS_UI32 ulValue, BTagReader* pReader,
                        bool* pbReplyOk);
    RTS_I32 SessionService(RTS_UI16 usService, RTS_UI32 ulSession, const RTS_I32* piCommand, BTagReader* pReader,
                           bool* pbReplyOk);
    RTS_I32 LogResult(const char* pszOperation, RTS_I32 result);
    RTS_I32 InfoService(RTS_UI16 usService, const char* pszApp, RTS_UI32 ulBox, const RTS_UI32* pIds, char** ppszTexts,
                        const std::function<bool(const V3Tag&)>& fnOther);
    RTS_I32 SettingsService(RTS_UI16 usService, const char* pszKey, const char* pszValue, RTS_UI16* pusResult);
    V3SymbolStore* SymbolStore();
    RTS_I32 BrowseRoots(V3SymbolStore& s, RTS_UI16* pusResult);
    RTS_I32 FetchTypeDesc(RTS_UI32 ulInterface, RTS_UI32 ulTypeNode, V3TypeDesc** ppDesc);
    V3Symbol* FindRecord(const char* pszName, bool bShorten, const char** ppszRest);
    template <typename Emit> RTS_I32 ExpandRecord(const V3Symbol& r, bool bHonourDontExpand, RTS_UI64 ulTotal,
                                                  Emit emit);
    // ---- files (CPLCComBase3File.cpp) ---------------------------------------------------
    RTS_I32 FileResult(const char* pszOp, RTS_I32 online, RTS_I32 lResult, RTS_I32* plResult);
    RTS_I32 FileService(const char* pszOp, RTS_UI16 usService, RTS_UI32 ulTag, const char* pszA, const char* pszB,
                        bool bTwoNames, RTS_I32* plResult);
    RTS_I32 EndTransfer(RTS_UI32 ulHandle, const char* pszPlcFile, bool bComplete, RTS_I32* plResult);
    RTS_I32 TransferInfo(RTS_UI16 usService, const char* pszPlcFile, RTS_UI32 ulCrc, RTS_UI32 ulSize,
                         RTS_UI32* pulHandle, RTS_UI32* pulSize, bool* pbOk);
    RTS_I32 DirectoryReply(BTagReader* pReader, StringPairList* pList, bool* pbMore, RTS_UI32* pulContinuation);
    // ---- retains (CPLCComBase3Backup.cpp) ---------------------------------------------------
    // 2/54 for one application (mode 0) or with the controller's save mode 1 or 2.
    RTS_I32 RetainSaveService(char* pszFile, RTS_UI32 ulSize, const char* pszApp, RTS_UI16 usMode,
                              RTS_I32* plResult);
    // One 2/55 exchange: the session when pszApp is null, else the name tag.
    RTS_I32 RetainRestoreService(char* pszFile, RTS_UI32 ulSize, const char* pszApp, RTS_UI32 ulSession,
                                 RTS_I32* plResult);
    RTS_I32 RetainEveryApp(bool bSave, RTS_I32* plResult);
    RTS_I32 RetainExchange(RTS_UI16 usService, BTagWriter* pWriter, char* pszFile, RTS_UI32 ulSize,
                           RTS_I32* plResult);
    // variable lists
    struct VarReadState;
    RTS_I32 DefineVarListBase(V3VarList** ppList, const char** ppszNames, RTS_UI32 ulCount, RTS_I32 bDataChange,
                              RTS_UI32 ulFlags);
    RTS_I32 DefinePlaceNames(BTagWriter* pWriter, const char** ppszNames, RTS_UI32 ulFrom, RTS_UI32 ulCount,
                             RTS_UI32* pulSent);
    RTS_I32 ReadPass(V3VarList* pMaster, VarReadState& st);
    RTS_I32 ReadReply(V3VarList* pPiece, BTagReader* pReader, VarReadState& st);
    RTS_UI32 ConfirmWrite(const char* pszWho, BTagReader* pReader, RTS_UI32* pulAccepted, RTS_UI32* pulConfirmed,
                          V3Symbol** ppRecords, RTS_UI32 ulFirstRecord, RTS_UI32 ulRecords);
    RTS_I32 ResultOfCode(RTS_UI32 ulCode) const;
    // monitoring services
    MoniState& Moni();
    void MoniFree();
    RTS_I32 FindSymbolFile();
    std::string MoniFirstCandidate() const;
    RTS_I32 MONIDefineVarListInternal(MoniVarList* pList, const char** ppszNames, RTS_UI32 ulFirst, RTS_UI32 ulCount);
    RTS_I32 MONIWriteValues(MoniVarList* pList, const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues,
                            const RTS_UI32* pulSizes);
    RTS_I32 MoniRequestHead(BTagWriter* pWriter, RTS_UI16 usService, RTS_UI32 ulEntriesTag);
    RTS_I32 MoniStatus(RTS_UI32 ulStatus) const;
    RTS_I32 MoniExchange(BTagWriter* pWriter, RTS_UI16 usService, RTS_UI32 ulEntriesTag, BTagReader* pReader,
                         bool* pbOk);
};
