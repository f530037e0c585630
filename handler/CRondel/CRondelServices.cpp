// CRondel: the thin wrappers of the device, application-status, file and
// raw services. Each one runs the same frame: argument checks (9), the state
// check under the online-access lock, preset outputs, the transport call,
// HandleCommError, the lock left, the result mapped; a failed call asks for a
// reconnect (StartReconnect lets through only the codes that may need one),
// and so does every call whose answer made HandleCommError change the state,
// also where a refusal alone starts none: a handler left out of
// STATE_RUNNING without a reconnect task would stay disconnected.
//
// What the transport keeps (names, project, application and device
// information) is copied into the caller's own records before the lock is
// left (CRondelRecords.h): the next call, the keep-alive poll among them,
// replaces the transport's records.
#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/CRondelRecords.h"
#include "os/SysTime/SysTimeItf.h"

namespace {

// The transport's return code and the separate service result it wrote.
struct Answer {
    // Holds the transport's code at first; Online replaces it with what HandleCommError returns,
    // so the map functions never see the raw code.
    RTS_I32 code;
    // Preset to a non-zero value, so a call that returns PLCCOM_OK without writing a service
    // result is not taken for a success by the mappings that read it.
    RTS_I32 service;
};

// bReconnectOnFailure false: a failure asks for a reconnect only when it changed the state.
template <class Call, class Map>
RTS_I32 Online(CRondel& r, const char* pszName, RTS_UI32 bConnectOnly, CPLCComBase* const& t, Call call, Map map,
               bool bReconnectOnFailure = true)
{
    // The state check's own result goes back to the caller unmapped, so a wrapper can return
    // values its map never produces. This path does not call LeaveOnlineAccess: it relies on a
    // refused entry holding nothing.
    const RTS_I32 e = r.EnterOnlineAccessWithStateCheck(bConnectOnly);
    if (e != RESULT_OK) {
        r.Log(RONDEL_LOG_ENTRY_EXIT, 1, "CRondel: <-%s(Result=%ld), EnterOnlineAccessWithStateCheck() failed", pszName,
              (long)e);
        return e;
    }
    // With no transport the preset code stays PLCCOM_FAILED and takes the same way as a failed
    // call: through HandleCommError, the reconnect decision and the map.
    Answer a{PLCCOM_FAILED, -1};
    // t refers to the pointer itself instead of holding a copy, so the null test and the call use
    // the value it has now, under the lock, not the one from before the wait for the lock.
    if (t != nullptr)
        a.code = call(*t, &a.service);
    // Taken after the transport call and still under the lock, so the comparison below shows what
    // HandleCommError did to the state and nothing that happened earlier.
    const RONDEL_STATE before = r.GetState();
    a.code = r.HandleCommError(a.code);
    const bool bStateChanged = r.GetState() != before;
    r.LeaveOnlineAccess();
    // Decided on values saved under the lock, but asked for after it is left. Example with
    // bReconnectOnFailure false: a refused query that leaves the state alone asks for nothing,
    // while the same query failing with a state change does. A code of PLCCOM_OK asks for nothing
    // either way.
    if (a.code != PLCCOM_OK && (bReconnectOnFailure || bStateChanged))
        r.StartReconnect(a.code);
    // map runs without the lock. It may use the answer, the wrapper's locals and the caller's
    // outputs; whatever belongs to the transport must have been copied inside call.
    return map(a);
}

// RESULT_FAILED on failure, else RESULT_OK; with bNotSupported, PLCCOM_NOT_SUPPORTED gives
// RONDEL_NOT_SUPPORTED.
RTS_I32 Plain(const Answer& a, bool bNotSupported)
{
    if (a.code == PLCCOM_OK)
        return RESULT_OK;
    return bNotSupported && a.code == PLCCOM_NOT_SUPPORTED ? RONDEL_NOT_SUPPORTED : RESULT_FAILED;
}

// RESULT_FAILED on failure; a service result of PLCCOM_NOT_SUPPORTED gives RONDEL_NOT_SUPPORTED
// when bNotSupported, any other non-zero one RONDEL_SERVICE_ERROR.
RTS_I32 WithService(const Answer& a, bool bNotSupported)
{
    // The code is tested first because after a failed call the service result may still be its
    // preset and says nothing.
    if (a.code != PLCCOM_OK)
        return RESULT_FAILED;
    if (a.service == 0)
        return RESULT_OK;
    // Without bNotSupported an unsupported service is reported like any other refusal, as
    // RONDEL_SERVICE_ERROR.
    return bNotSupported && a.service == PLCCOM_NOT_SUPPORTED ? RONDEL_NOT_SUPPORTED : RONDEL_SERVICE_ERROR;
}

// The handler result of a service result in a table of pairs; fallback when absent.
struct Pair {
    RTS_I32 service;
    RTS_I32 result;
};
// N comes from the array itself, so a table can gain or lose rows without a count to keep in step.
// The first matching row wins, and the fallback also catches a service result the transport never
// wrote.
template <size_t N>
RTS_I32 Lookup(RTS_I32 service, const Pair (&table)[N], RTS_I32 fallback)
{
    for (const Pair& p : table)
        if (p.service == service)
            return p.result;
    return fallback;
}

// Retain files: PLCCOM_NOT_SUPPORTED gives RONDEL_NOT_SUPPORTED, another failure
// RESULT_FAILED, then the service result by the table.
RTS_I32 Retain(const Answer& a, bool bRestore)
{
    // One table serves both saving and restoring; the single difference between the two is handled
    // before the lookup.
    static const Pair kSave[] = {{0, RESULT_OK},
                                 {PLCCOM_NO_ACCESS_RIGHTS, RONDEL_RESULT_30},
                                 {PLCCOM_INVALID_PARAMETER, RONDEL_INVALID_PARAMETER},
                                 {PLCCOM_NO_PROGRAM, RONDEL_NO_PROGRAM},
                                 {PLCCOM_TEXT_TOO_LONG, RONDEL_TEXT_TOO_LONG},
                                 {PLCCOM_FILE_NOT_FOUND, RONDEL_FILE_NOT_FOUND},
                                 {PLCCOM_NOT_SUPPORTED, RONDEL_NOT_SUPPORTED}};
    if (a.code != PLCCOM_OK)
        return Plain(a, true);
    // Kept out of the table because it counts for a restore alone. The same service result after a
    // save finds no row and ends as RONDEL_SERVICE_ERROR.
    if (bRestore && a.service == PLCCOM_RETAIN_SIZE_MISMATCH)
        return RONDEL_RETAIN_SIZE_MISMATCH;
    return Lookup(a.service, kSave, RONDEL_SERVICE_ERROR);
}

// Backup and restore of the applications: PLCCOM_NOT_SUPPORTED gives RONDEL_NOT_SUPPORTED;
// a failure PLCCOM_SERVICE_REFUSED gives RONDEL_SERVICE_ERROR, PLCCOM_INVALID_PARAMETER
// RONDEL_INVALID_PARAMETER, any other RESULT_FAILED.
template <size_t N>
RTS_I32 Applications(const Answer& a, const Pair (&table)[N])
{
    if (a.code == PLCCOM_NOT_SUPPORTED)
        return RONDEL_NOT_SUPPORTED;
    // A refusal can arrive here as the return code instead of the service result. The service
    // result is not looked at in that case, and the table applies only after PLCCOM_OK.
    if (a.code != PLCCOM_OK)
        return a.code == PLCCOM_SERVICE_REFUSED      ? RONDEL_SERVICE_ERROR
               : a.code == PLCCOM_INVALID_PARAMETER ? RONDEL_INVALID_PARAMETER
                                                    : RESULT_FAILED;
    return Lookup(a.service, table, RONDEL_SERVICE_ERROR);
}

// One output of the file-consistency check.
RTS_I32 ConsistencyOutput(RTS_I32 v)
{
    // Turns the transport's numbering into the handler's, with 0 the same in both. The value is an
    // output and not the result of the call, so a failure here does not make the whole check fail.
    if (v == 0)
        return 0;
    if (v == PLCCOM_NOT_SUPPORTED)
        return RONDEL_NOT_SUPPORTED;
    return v == PLCCOM_FILE_NOT_FOUND ? RONDEL_APP_FILE_NOT_FOUND : RESULT_FAILED;
}

} // namespace

// ---- files -----------------------------------------------------------------------------------

RTS_I32 CRondel::UploadFile(const char* pszPlcFile, const char* pszHostFile)
{
    // Only the source path is checked. The host path goes to the transport as it is, null
    // included.
    if (pszPlcFile == nullptr)
        return RONDEL_INVALID_PARAMETER;
    return Online(
        *this, "UploadFile", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.UploadFile(pszPlcFile, pszHostFile, s, 1); },
        [](const Answer& a) { return WithService(a, false); });
}

// The mirror of UploadFile: here the host file is the source and the checked argument, and the
// controller path is passed on unchecked.
RTS_I32 CRondel::DownloadFile(const char* pszHostFile, const char* pszPlcFile)
{
    if (pszHostFile == nullptr)
        return RONDEL_INVALID_PARAMETER;
    return Online(
        *this, "DownloadFile", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.DownloadFile(pszHostFile, pszPlcFile, s, 1); },
        [](const Answer& a) { return WithService(a, false); });
}

RTS_I32 CRondel::RenameFile(const char* pszOldName, const char* pszNewName)
{
    if (pszOldName == nullptr || pszNewName == nullptr)
        return RONDEL_INVALID_PARAMETER;
    // The names are captured by reference and used during this call alone, so the caller's strings
    // need to live no longer than the call.
    return Online(
        *this, "RenameFile", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.FileRename(pszOldName, pszNewName, s); },
        [](const Answer& a) { return WithService(a, false); });
}

RTS_I32 CRondel::DeleteFile(const char* pszName)
{
    if (pszName == nullptr)
        return RONDEL_INVALID_PARAMETER;
    return Online(
        *this, "DeleteFile", 0, m_pplccom, [&](CPLCComBase& t, RTS_I32* s) { return t.FileDelete(pszName, s); },
        [](const Answer& a) { return WithService(a, false); });
}

// The directory services differ from the file services above in their mapping: a service result of
// PLCCOM_NOT_SUPPORTED reaches the caller as RONDEL_NOT_SUPPORTED. The same value as return code
// still gives RESULT_FAILED.
RTS_I32 CRondel::CreateDirectory(const char* pszDirectory)
{
    if (pszDirectory == nullptr)
        return RONDEL_INVALID_PARAMETER;
    return Online(
        *this, "CreateDirectory", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.CreateDirectory(pszDirectory, s); },
        [](const Answer& a) { return WithService(a, true); });
}

RTS_I32 CRondel::RenameDirectory(const char* pszOldDirectory, const char* pszNewDirectory)
{
    if (pszOldDirectory == nullptr || pszNewDirectory == nullptr)
        return RONDEL_INVALID_PARAMETER;
    return Online(
        *this, "RenameDirectory", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.RenameDirectory(pszOldDirectory, pszNewDirectory, s); },
        [](const Answer& a) { return WithService(a, true); });
}

RTS_I32 CRondel::DeleteDirectory(const char* pszDirectory)
{
    if (pszDirectory == nullptr)
        return RONDEL_INVALID_PARAMETER;
    return Online(
        *this, "DeleteDirectory", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.DeleteDirectory(pszDirectory, s); },
        [](const Answer& a) { return WithService(a, true); });
}

// ---- controller and application status --------------------------------------------------------

RTS_I32 CRondel::GetPlcStatus(RTS_I32* pStatus)
{
    if (pStatus == nullptr)
        return RONDEL_INVALID_PARAMETER;
    RTS_I32 status = 255; // what the caller gets when the transport wrote nothing
    const RTS_I32 r = Online(
        *this, "GetPlcStatus", 0, m_pplccom, [&](CPLCComBase& t, RTS_I32*) { return t.GetPlcStatus(&status); },
        [](const Answer& a) { return Plain(a, false); });
    // These two are the results Plain can give here. Any other value comes from the state check,
    // and *pStatus then keeps what the caller had in it. The transport writes to the local first,
    // so the caller's variable is touched in this one place.
    if (r == RESULT_OK || r == RESULT_FAILED)
        *pStatus = status; // also after a failed call
    return r;
}

RTS_I32 CRondel::SetPlcStatus(RTS_I32 status)
{
    // The status value is not range-checked here, unlike the command of ResetPlc; it goes to the
    // transport unchanged.
    return Online(
        *this, "SetPlcStatus", 0, m_pplccom, [&](CPLCComBase& t, RTS_I32*) { return t.SetPlcStatus(status); },
        [](const Answer& a) { return Plain(a, false); });
}

RTS_I32 CRondel::ResetPlc(RTS_I32 command)
{
    // Commands 0, 1 and 2 pass. A value such as -1 or 3 is turned away before the lock is entered,
    // so it neither waits for a running call nor reaches the transport.
    if (command < 0 || command > 2)
        return RONDEL_INVALID_PARAMETER;
    return Online(
        *this, "ResetPlc", 0, m_pplccom, [&](CPLCComBase& t, RTS_I32*) { return t.ResetPlc(command); },
        [](const Answer& a) { return Plain(a, false); });
}

RTS_I32 CRondel::GetApplicationStatus(RTS_I32* pStatus, const char* pszApplication)
{
    if (pStatus == nullptr)
        return RONDEL_INVALID_PARAMETER;
    // The same preset as in GetPlcStatus, kept when the transport writes no status.
    RTS_I32 status = 255;
    const RTS_I32 r = Online(
        *this, "GetApplicationStatus", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32*) { return t.GetApplicationStatus(&status, pszApplication); },
        [](const Answer& a) { return Plain(a, true); });
    // RONDEL_NOT_SUPPORTED joins the list because this call maps with bNotSupported. A transport
    // without the service therefore gives the caller 255, unless it wrote another value. If the
    // mapping gains a further result, this condition has to follow.
    if (r == RESULT_OK || r == RESULT_FAILED || r == RONDEL_NOT_SUPPORTED)
        *pStatus = status;
    return r;
}

RTS_I32 CRondel::SetApplicationStatus(RTS_I32 status, const char* pszApplication)
{
    return Online(
        *this, "SetApplicationStatus", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32*) { return t.SetApplicationStatus(status, pszApplication); },
        [](const Answer& a) { return Plain(a, true); });
}

RTS_I32 CRondel::ResetApplication(RTS_I32 command, const char* pszApplication)
{
    // The same range as in ResetPlc. The application name is not checked and may reach the
    // transport as null.
    if (command < 0 || command > 2)
        return RONDEL_INVALID_PARAMETER;
    return Online(
        *this, "ResetApplication", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32*) { return t.ResetApplication(command, pszApplication); },
        [](const Answer& a) { return Plain(a, true); });
}

RTS_I32 CRondel::RegisterBootApplication(const char* pszApplication)
{
    // These boot services report through the service result, so an unsupported service is
    // recognised there; a failed return code is RESULT_FAILED whatever its value.
    return Online(
        *this, "RegisterBootApplication", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.BootAppRegister(pszApplication, s); },
        [](const Answer& a) { return WithService(a, true); });
}

RTS_I32 CRondel::ReloadBootApplication(const char* pszApplication)
{
    return Online(
        *this, "ReloadBootApplication", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.BootAppReload(pszApplication, s); },
        [](const Answer& a) { return WithService(a, true); });
}

RTS_I32 CRondel::ReloadBootproject()
{
    return Online(
        *this, "ReloadBootproject", 0, m_pplccom, [&](CPLCComBase& t, RTS_I32* s) { return t.ReloadBootproject(s); },
        [](const Answer& a) { return WithService(a, true); });
}

// ---- device ----------------------------------------------------------------------------------

RTS_I32 CRondel::GetDeviceOperationMode(RTS_UI32* pulMode)
{
    if (pulMode == nullptr)
        return RONDEL_INVALID_PARAMETER;
    // The transport writes straight into *pulMode and nothing is preset, so the value has a
    // meaning for the caller only together with RESULT_OK.
    return Online(
        *this, "GetDeviceOperationMode", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32*) { return t.GetDeviceOpMode(pulMode); },
        [](const Answer& a) { return Plain(a, true); });
}

RTS_I32 CRondel::SetDeviceOperationMode(RTS_UI32 ulMode)
{
    return Online(
        *this, "SetDeviceOperationMode", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.SetDeviceOpMode(ulMode, s); },
        [](const Answer& a) -> RTS_I32 {
            // Both refusals are picked out of the return code before the general failure test,
            // which would turn them into RESULT_FAILED.
            if (a.code == PLCCOM_NOT_SUPPORTED)
                return RONDEL_NOT_SUPPORTED;
            if (a.code == PLCCOM_SERVICE_REFUSED)
                return RONDEL_SERVICE_ERROR;
            if (a.code != PLCCOM_OK)
                return RESULT_FAILED;
            // By the formula below, -535 gives 535 - 493 = 42 and -545 gives 52. Only the listed
            // numbers are translated: -536 has a result in the backup table but falls to the
            // default here. The compiler rejects a PLCCOM_ constant equal to one of these
            // literals, since case labels must differ.
            switch (a.service) {
            case 0: return RESULT_OK;
            // the controller's mode refusals: -(code) - 493
            case -545: return 52;
            case -544: return 51;
            case -537: return 44;
            case -535: return 42;
            case -534: return 41;
            case PLCCOM_NO_PROGRAM: return RONDEL_NO_PROGRAM;
            case PLCCOM_NOT_SUPPORTED: return RONDEL_NOT_SUPPORTED;
            default: return RONDEL_SERVICE_ERROR;
            }
        });
}

RTS_I32 CRondel::CheckTarget(RTS_UI32 ulValueA, RTS_UI32 ulValueB, RTS_UI32 ulExtra)
{
    return Online(
        *this, "CheckTarget", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.CheckTarget(ulValueA, ulValueB, ulExtra, s); },
        [](const Answer& a) -> RTS_I32 {
            // Must come before WithService, which would report this service result as a plain
            // RONDEL_SERVICE_ERROR and lose the difference between a failed check and a refused
            // one.
            if (a.code == PLCCOM_OK && a.service == PLCCOM_TARGET_CHECK_FAILED)
                return RONDEL_TARGET_CHECK_FAILED;
            return WithService(a, true);
        });
}

RTS_I32 CRondel::RenameDevice(const RTS_WCHAR* pwszNodeName)
{
    if (pwszNodeName == nullptr)
        return RONDEL_INVALID_PARAMETER;
    const RTS_I32 r = Online(
        *this, "RenameDevice", 0, m_pplccom, [&](CPLCComBase& t, RTS_I32*) { return t.RenamePlc(pwszNodeName); },
        [](const Answer& a) -> RTS_I32 {
            // RenamePlc takes no service result, so the reasons for a refused name arrive in the
            // return code, after HandleCommError has passed it on. That is why this switch reads
            // code where the others read service.
            switch (a.code) {
            case PLCCOM_OK: return RESULT_OK;
            case PLCCOM_NAME_REFUSED: return RONDEL_RESULT_37;
            case PLCCOM_NAME_NOT_ASCII: return RONDEL_RESULT_36;
            case PLCCOM_SERVICE_REFUSED: return RONDEL_SERVICE_ERROR;
            case PLCCOM_NOT_SUPPORTED: return RONDEL_NOT_SUPPORTED;
            default: return RESULT_FAILED;
            }
        });
    // Covers a refusal by the state check as well as a failed rename; a null name has returned
    // earlier without this line.
    if (r != RESULT_OK)
        Log(RONDEL_LOG_ERROR, 0, "CRondel: <-RenameDevice(Result=%ld) failed", (long)r);
    return r;
}

RTS_I32 CRondel::SendPlcEcho(RTS_UI32* pulSendDataLen, RTS_UI32* pulReceiveDataLen)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->SendPlcEcho(pulSendDataLen=0x%p, pulReceiveDataLen=0x%p)",
        (void*)pulSendDataLen, (void*)pulReceiveDataLen);
    // Neither length pointer is checked here. If the controller side answers
    // PLCCOM_INVALID_PARAMETER as service result, the caller gets RONDEL_INVALID_PARAMETER from
    // the map.
    const RTS_I32 r = Online(
        *this, "SendPlcEcho", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.SendEcho(pulSendDataLen, pulReceiveDataLen, s); },
        [](const Answer& a) -> RTS_I32 {
            if (a.code != PLCCOM_OK)
                return Plain(a, true);
            switch (a.service) {
            case 0: return RESULT_OK;
            // Two different service results share one handler result, so the caller cannot tell
            // them apart.
            case PLCCOM_SIZE_MISMATCH:
            case PLCCOM_NO_APPLICATIONS: return RONDEL_SIZE_MISMATCH;
            case PLCCOM_INVALID_PARAMETER: return RONDEL_INVALID_PARAMETER;
            case PLCCOM_NOT_SUPPORTED: return RONDEL_NOT_SUPPORTED;
            default: return RONDEL_SERVICE_ERROR;
            }
        });
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SendPlcEcho(Result=%ld)", (long)r);
    return r;
}

// ---- the raw road ------------------------------------------------------------------------------

RTS_I32 CRondel::SyncSendService(const RTS_UI8* pbySend, RTS_UI32 ulSendSize, RTS_UI8** ppbyRecv, RTS_UI32* pulRecvSize)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->SyncSendService(pbySend=0x%p, ulSendSize=%ld, ppbyRecv=0x%p, pulRecvSize=0x%p)",
        (const void*)pbySend, (long)ulSendSize, (void*)ppbyRecv, (void*)pulRecvSize);
    // An empty request is refused before the lock. The two receive pointers are not checked and go
    // to the transport as given.
    if (pbySend == nullptr || ulSendSize == 0)
        return RONDEL_INVALID_PARAMETER;
    // Taken before Online, so the logged duration includes the wait for the online-access lock and
    // the handling after the call, not just the exchange with the controller.
    const RTS_UI32 start = SysTimeGetMs();
    // Passes m_bConnectOnly to the state check where most wrappers pass 0; GetDeviceInfo does the
    // same. The reply pointer and size are what the transport set: no copy is made here, unlike
    // for the records further down.
    const RTS_I32 r = Online(
        *this, "SyncSendService", m_bConnectOnly, m_pplccom,
        [&](CPLCComBase& t, RTS_I32*) { return t.SendService(pbySend, ulSendSize, ppbyRecv, pulRecvSize); },
        [](const Answer& a) { return Plain(a, false); });
    Log(RONDEL_LOG_DURATION, 0, "SyncSendService(ulSendSize=%ld): duration %ld", (long)ulSendSize,
        (long)SysTimeAgeMs(SysTimeGetMs(), start));
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-SyncSendService(Result=%ld)", (long)r);
    return r;
}

// ---- retains, backups, origin reset, file consistency ----------------------------------------

RTS_I32 CRondel::SaveRetains(char* pszRetainFile, RTS_UI32 ulSize, const char* pszApplication)
{
    // The arguments are passed on unchecked. A bad buffer or a name that is too long shows up as a
    // service result, which Retain translates.
    return Online(
        *this, "SaveRetains", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.RetainSave(pszRetainFile, ulSize, pszApplication, s); },
        [](const Answer& a) { return Retain(a, false); });
}

RTS_I32 CRondel::RestoreRetains(char* pszRetainFile, RTS_UI32 ulSize, const char* pszApplication)
{
    return Online(
        *this, "RestoreRetains", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.RetainRestore(pszRetainFile, ulSize, pszApplication, s); },
        [](const Answer& a) { return Retain(a, true); });
}

RTS_I32 CRondel::BackupIECApplications(const char* pszPath, void* pReserved, RTS_I32 bForce, RTS_UI32 ulReserved)
{
    // The reserved arguments must be null and 0. They are not forwarded: the transport call below
    // gets a literal 0 in place of ulReserved.
    if (pszPath == nullptr || pReserved != nullptr || ulReserved != 0)
        return RONDEL_INVALID_PARAMETER;
    // The plain numbers follow the rule -(code) - 493, as in SetDeviceOperationMode: -543 gives
    // 50, -533 gives 40. The table is static, so the lambda below can use it without a capture.
    static const Pair kBackup[] = {{0, RESULT_OK}, {-543, 50}, {-540, 47}, {-538, 45}, {-537, 44}, {-536, 43},
                                   {-533, 40}, {PLCCOM_NO_ACCESS_RIGHTS, RONDEL_RESULT_30},
                                   {PLCCOM_NO_PROGRAM, RONDEL_NO_PROGRAM}, {PLCCOM_NOT_SUPPORTED, RONDEL_NOT_SUPPORTED}};
    return Online(
        *this, "BackupIECApplications", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.ApplicationsBackup(pszPath, bForce, 0, s); },
        [](const Answer& a) { return Applications(a, kBackup); });
}

RTS_I32 CRondel::RestoreIECApplications(const char* pszPath, void* pReserved, RTS_I32 bStartBootProjects)
{
    if (pszPath == nullptr || pReserved != nullptr)
        return RONDEL_INVALID_PARAMETER;
    // The same rule for the numbers, -546 giving 53, but a different set of rows: -537 is known to
    // the backup and not here, where it ends as RONDEL_SERVICE_ERROR. A missing file is
    // RONDEL_NOT_FOUND in this table, while Retain answers RONDEL_FILE_NOT_FOUND.
    static const Pair kRestore[] = {{0, RESULT_OK},
                                    {-546, 53},
                                    {-543, 50},
                                    {-542, 49},
                                    {-541, 48},
                                    {-540, 47},
                                    {-539, 46},
                                    {-538, 45},
                                    {-536, 43},
                                    {-535, 42},
                                    {-533, 40},
                                    {PLCCOM_NO_ACCESS_RIGHTS, RONDEL_RESULT_30},
                                    {PLCCOM_TARGET_CHECK_FAILED, RONDEL_TARGET_CHECK_FAILED},
                                    {PLCCOM_NO_MEMORY, RONDEL_NO_MEMORY},
                                    {PLCCOM_FILE_NOT_FOUND, RONDEL_NOT_FOUND},
                                    {PLCCOM_NOT_SUPPORTED, RONDEL_NOT_SUPPORTED}};
    return Online(
        *this, "RestoreIECApplications", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.ApplicationsRestore(pszPath, bStartBootProjects, s); },
        [](const Answer& a) { return Applications(a, kRestore); });
}

RTS_I32 CRondel::ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32* pulResultBits)
{
    // pulResultBits may be null as far as this wrapper is concerned; ResetOriginDeviceDefault
    // calls it that way.
    return Online(
        *this, "ResetOriginDevice", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.ResetOriginDevice(ulConfig, pulResultBits, s); },
        [](const Answer& a) -> RTS_I32 {
            // Gives the same 42 that SetDeviceOperationMode returns for -535. It has to precede
            // WithService, which knows no such result.
            if (a.code == PLCCOM_OK && a.service == PLCCOM_NEEDS_MODE_1)
                return 42;
            // PLCCOM_NOT_SUPPORTED is recognised in both places: here as the return code, inside
            // WithService as the service result.
            return a.code == PLCCOM_NOT_SUPPORTED ? RONDEL_NOT_SUPPORTED : WithService(a, true);
        });
}

RTS_I32 CRondel::CheckApplicationFileConsistency(const char* pszApplication, RTS_I32* plBootProject, RTS_I32* plArchive)
{
    // Preset before the argument and state checks, so an output that was passed in holds -1 even
    // when the transport is never asked.
    if (plBootProject != nullptr)
        *plBootProject = -1;
    if (plArchive != nullptr)
        *plArchive = -1;
    // Either output may be left out, but not both, since the check would then have nowhere to put
    // its findings.
    if (plBootProject == nullptr && plArchive == nullptr)
        return RONDEL_INVALID_PARAMETER;
    return Online(
        *this, "CheckApplicationFileConsistency", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.CheckAppFileConsistency(s, pszApplication, plBootProject, plArchive); },
        [&](const Answer& a) -> RTS_I32 {
            static const Pair kService[] = {{PLCCOM_NO_ACCESS_RIGHTS, RONDEL_RESULT_30},
                                            {PLCCOM_NO_PROGRAM, RONDEL_NO_PROGRAM},
                                            {PLCCOM_NOT_SUPPORTED, RONDEL_NOT_SUPPORTED}};
            if (a.code == PLCCOM_NOT_SUPPORTED)
                return RONDEL_NOT_SUPPORTED;
            // Tested before the general failure, so a service result of PLCCOM_INVALID_PARAMETER
            // decides even when the return code is a failure too. Swapping the two tests would
            // turn that case into RESULT_FAILED.
            if (a.service == PLCCOM_INVALID_PARAMETER)
                return RONDEL_INVALID_PARAMETER;
            if (a.code != PLCCOM_OK)
                return RESULT_FAILED;
            if (a.service != 0)
                return Lookup(a.service, kService, RONDEL_SERVICE_ERROR);
            // Converts the outputs in place, and only on full success; on the earlier returns they
            // keep the preset or the transport's own number. RESULT_OK means the check ran: a
            // missing archive gives RESULT_OK with *plArchive set to RONDEL_APP_FILE_NOT_FOUND, so
            // the caller must read the outputs as well.
            for (RTS_I32* p : {plBootProject, plArchive})
                if (p != nullptr)
                    *p = ConsistencyOutput(*p);
            return RESULT_OK;
        });
}

// ---- records the transport keeps, handed out as the caller's copies ---------------------------
// A copy that could not be made (no memory) gives RESULT_FAILED and leaves the state alone.

RTS_I32 CRondel::ReadDirectory(const char* pszDirectory, StringPairList** ppList)
{
    // The output is checked; no directory (null) lists the base directory, as
    // the connector asks for it with an empty path.
    if (ppList == nullptr)
        return RONDEL_INVALID_PARAMETER;
    *ppList = nullptr;
    StringPairList* list = nullptr; // the transport hands it over: ours from here
    const RTS_I32 r = Online(
        *this, "ReadDirectory", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) { return t.ReadDirectory(&list, pszDirectory, s); },
        [](const Answer& a) { return WithService(a, false); });
    // On success the list passes to the caller. Otherwise whatever the transport handed over
    // before failing is freed here; list is still null if the state check refused, so
    // RondelFreeDirectory is also called with null.
    if (r == RESULT_OK)
        *ppList = list;
    else
        RondelFreeDirectory(list);
    return r;
}

RTS_I32 CRondel::GetApplicationList(char*** pppszApplications, RTS_UI32* pulCount)
{
    // The count is required and the names are optional: with pppszApplications null the call asks
    // for the number of applications alone.
    if (pulCount == nullptr)
        return RONDEL_INVALID_PARAMETER;
    if (pppszApplications != nullptr)
        *pppszApplications = nullptr;
    char** copy = nullptr;
    bool bNoMemory = false;
    const RTS_I32 r = Online(
        *this, "GetApplicationList", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32*) {
            char** names = nullptr;
            const RTS_I32 c = t.GetApplicationList(pppszApplications != nullptr ? &names : nullptr, pulCount);
            // Copies under the lock, using the count the transport has just written. It runs only
            // after PLCCOM_OK, since names and *pulCount need not mean anything after a failure.
            if (c == PLCCOM_OK && pppszApplications != nullptr)
                bNoMemory = RondelCopyTexts(&copy, names, *pulCount) != 0;
            return c;
        },
        [&](const Answer& a) { return bNoMemory ? RESULT_FAILED : Plain(a, true); });
    // The copy becomes the caller's. In the other branch it is null or the remainder of a failed
    // copy. *pulCount is not reset, so it can hold the transport's count even when the result is
    // RESULT_FAILED.
    if (r == RESULT_OK && pppszApplications != nullptr)
        *pppszApplications = copy;
    else
        RondelFreeTexts(copy);
    return r;
}

RTS_I32 CRondel::GetApplicationInfo(const char* pszApplication, PrjInfo** ppPrjInfo, PlcAppInfo** ppAppInfo)
{
    if (ppPrjInfo != nullptr)
        *ppPrjInfo = nullptr;
    if (ppAppInfo != nullptr)
        *ppAppInfo = nullptr;
    PrjInfo* prj = nullptr;
    PlcAppInfo* app = nullptr;
    bool bNoMemory = false;
    // The closing false makes this the one wrapper whose failure alone asks for no reconnect: a
    // refused query leaves the connection as it is unless HandleCommError changed the state.
    const RTS_I32 r = Online(
        *this, "GetApplicationInfo", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32*) {
            PrjInfo* tPrj = nullptr;
            PlcAppInfo* tApp = nullptr;
            const RTS_I32 c = t.GetAppInfo(pszApplication, ppPrjInfo != nullptr ? &tPrj : nullptr,
                                           ppAppInfo != nullptr ? &tApp : nullptr);
            // The || stops at the first failed copy, so app stays null when the project copy
            // fails. An output the caller did not ask for has a null source, so this relies on the
            // copy functions taking null as nothing to copy and returning 0.
            if (c == PLCCOM_OK)
                bNoMemory = RondelCopyPrjInfo(&prj, tPrj) != 0 || RondelCopyAppInfo(&app, tApp) != 0;
            return c;
        },
        [&](const Answer& a) -> RTS_I32 {
            if (a.code == PLCCOM_OK)
                return bNoMemory ? RESULT_FAILED : RESULT_OK;
            if (a.code == PLCCOM_NOT_SUPPORTED)
                return RONDEL_NOT_SUPPORTED;
            // Other failures are RONDEL_SERVICE_ERROR here, where Plain would answer
            // RESULT_FAILED.
            return a.code == PLCCOM_INVALID_PARAMETER ? RONDEL_INVALID_PARAMETER : RONDEL_SERVICE_ERROR;
        },
        false);
    // Both records are handed out or neither: if the project copy worked and the application copy
    // did not, the project copy is freed below and both outputs stay null.
    if (r == RESULT_OK) {
        if (ppPrjInfo != nullptr)
            *ppPrjInfo = prj;
        if (ppAppInfo != nullptr)
            *ppAppInfo = app;
    } else {
        RondelFreePrjInfo(prj);
        RondelFreeAppInfo(app);
    }
    return r;
}

RTS_I32 CRondel::GetApplicationInfo2(const char* pszApplication, PrjInfo** ppPrjInfo, PlcAppInfo** ppAppInfo)
{
    return GetApplicationInfo(pszApplication, ppPrjInfo, ppAppInfo);
}

RTS_I32 CRondel::GetProjectInfo(PrjInfo** ppPrjInfo)
{
    if (ppPrjInfo != nullptr)
        *ppPrjInfo = nullptr;
    PrjInfo* copy = nullptr;
    bool bNoMemory = false;
    // With ppPrjInfo null the transport is still called and its result still mapped, so the caller
    // learns whether the query works without receiving a record.
    const RTS_I32 r = Online(
        *this, "GetProjectInfo", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32*) {
            PrjInfo* info = nullptr;
            const RTS_I32 c = t.GetPrjInfo(ppPrjInfo != nullptr ? &info : nullptr);
            if (c == PLCCOM_OK)
                bNoMemory = RondelCopyPrjInfo(&copy, info) != 0;
            return c;
        },
        [&](const Answer& a) { return bNoMemory ? RESULT_FAILED : Plain(a, true); });
    if (r == RESULT_OK && ppPrjInfo != nullptr)
        *ppPrjInfo = copy;
    else
        RondelFreePrjInfo(copy);
    return r;
}

RTS_I32 CRondel::GetResetOriginDeviceConfig(RTS_UI32* pulOptions, RTS_UI32* pulRights, char*** pppszOptionNames)
{
    if (pppszOptionNames != nullptr)
        *pppszOptionNames = nullptr;
    char** copy = nullptr;
    bool bNoMemory = false;
    const RTS_I32 r = Online(
        *this, "GetResetOriginDeviceConfig", 0, m_pplccom,
        [&](CPLCComBase& t, RTS_I32* s) {
            char** names = nullptr;
            const RTS_I32 c = t.GetResetOriginDeviceConfig(pulOptions, pulRights,
                                                           pppszOptionNames != nullptr ? &names : nullptr, s);
            // Both answers must be good before the names are read: the transport can return
            // PLCCOM_OK while the service result refuses the request.
            if (c == PLCCOM_OK && *s == 0 && pppszOptionNames != nullptr) {
                // the transport's array holds its names first, then empty entries
                RTS_UI32 n = 0;
                // The count is found by walking to the first null entry, with the maximum as the
                // limit for a full array that has none. Two names followed by null give n = 2; a
                // null array gives 0. The limit is tested before names[n] is read.
                while (names != nullptr && n < PLCCOM3_ORIGIN_OPTIONS_MAX && names[n] != nullptr)
                    ++n;
                bNoMemory = RondelCopyTexts(&copy, names, n) != 0;
            }
            return c;
        },
        [&](const Answer& a) -> RTS_I32 {
            if (a.code == PLCCOM_NOT_SUPPORTED)
                return RONDEL_NOT_SUPPORTED;
            const RTS_I32 m = WithService(a, true);
            // A failed copy spoils only a success; a refusal from the service keeps its own
            // result.
            return m == RESULT_OK && bNoMemory ? RESULT_FAILED : m;
        });
    if (r == RESULT_OK && pppszOptionNames != nullptr)
        *pppszOptionNames = copy;
    else
        RondelFreeTexts(copy);
    return r;
}

RTS_I32 CRondel::ResetOriginDeviceDefault()
{
    RTS_UI32 config = 0, rights = 0;
    // Asks for no names, so nothing is allocated that would have to be freed here.
    const RTS_I32 r = GetResetOriginDeviceConfig(&config, &rights, nullptr);
    if (r != RESULT_OK)
        return r;
    // The option bits just read become the selection for the reset. The two calls enter and leave
    // the lock separately, so another call can run between them. If the read fails, no reset is
    // sent.
    return ResetOriginDevice(config, nullptr);
}

RTS_I32 CRondel::GetDeviceInfo(PlcDeviceInfo** ppInfo)
{
    if (ppInfo == nullptr)
        return RONDEL_INVALID_PARAMETER;
    *ppInfo = nullptr;
    PlcDeviceInfo* copy = nullptr;
    bool bNoMemory = false;
    // The state check gets m_bConnectOnly, as in SyncSendService, and not the fixed 0 of the other
    // record queries.
    const RTS_I32 r = Online(
        *this, "GetDeviceInfo", m_bConnectOnly, m_pplccom,
        [&](CPLCComBase& t, RTS_I32*) {
            PlcDeviceInfo* info = nullptr;
            const RTS_I32 c = t.GetDeviceInfo(&info);
            if (c == PLCCOM_OK)
                bNoMemory = RondelCopyDeviceInfo(&copy, info) != 0;
            return c;
        },
        [&](const Answer& a) { return bNoMemory ? RESULT_FAILED : Plain(a, true); });
    // The caller owns the copy from here and it stays valid after later calls on this handler,
    // which may replace the transport's record.
    if (r == RESULT_OK)
        *ppInfo = copy;
    else
        RondelFreeDeviceInfo(copy);
    return r;
}

RTS_I32 CRondel::GetDeviceInfo2(PlcDeviceInfo** ppInfo)
{
    // The same record and the same ownership as GetDeviceInfo, so a change there reaches the
    // numbered variants too.
    return GetDeviceInfo(ppInfo);
}

RTS_I32 CRondel::GetDeviceInfo3(PlcDeviceInfo** ppInfo)
{
    return GetDeviceInfo(ppInfo);
}
