// The handler's logging: the prefixed, filtered Log, the plain forms, the log
// file of its own and the configuration dump.
#include <cstdio>
#include <cstring>

#include "handler/CRondel/CRondel.h"
#include "plccom/PlcConfig/PlcConfigText.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Writes the handler's log lines, looks after the logger they go to, and dumps the configuration
// with secrets masked. SetLogging stores the switch and the filter in the configuration and, once
// there is a transport, opens the log through OpenLogFile. That call adopts a logger already known
// by the name or creates one, and m_bOwnLogger records whether CloseOwnLogger has to delete it.
// Log drops lines by switch and filter, while LogV and LogPlain need only a logger. LogConfig goes
// through Log, so its lines are filtered too.
const char kMasked[] = "XXX :-)";

// True for a parameter whose value is a secret: any name holding "password"
// or "pwd", whatever the case.
bool IsSecretName(const char* pszName)
{
    if (pszName == nullptr)
        return false;
    // Both words are tried at every position, so a match may start anywhere: "UserPwd" matches at
    // index 4.
    for (const char* p = pszName; *p != '\0'; ++p) {
        if (CompareNoCaseN(p, "password", 8) == 0 || CompareNoCaseN(p, "pwd", 3) == 0)
            return true;
    }
    return false;
}

// Gives null for a value outside the list, which LogConfig prints as IT_INVALID.
const char* InterfaceName(InterfaceType it)
{
    switch (it) {
    case IT_SIMULATION: return "IT_SIMULATION";
    case IT_KESP: return "IT_KESP";
    case IT_GATEWAY: return "IT_GATEWAY";
    case IT_DIRECT: return "IT_DIRECT";
    case IT_GATEWAY3: return "IT_GATEWAY3";
    case IT_SIMULATION3: return "IT_SIMULATION3";
    case IT_KESP3: return "IT_KESP3";
    default: return nullptr;
    }
}

// The text form of a parameter value, into a buffer.
const char* ParamValueText(const DeviceParamValue* pValue, char* pszBuffer, RTS_SIZE size)
{
    // The result may be the buffer, the parameter's own string or a literal, so it must be used
    // while both the buffer and the parameter still exist, and must not be freed.
    if (pValue == nullptr)
        return "";
    switch (pValue->ulType) {
    case DEVICE_PARAM_NUMBER:
    case DEVICE_PARAM_NUMBER2:
        std::snprintf(pszBuffer, size, "%lu", static_cast<unsigned long>(pValue->v.ulValue));
        return pszBuffer;
    case DEVICE_PARAM_POINTER:
        std::snprintf(pszBuffer, size, "%p", pValue->v.pValue);
        return pszBuffer;
    case DEVICE_PARAM_STRING:
        // Handed out in place, not copied: the buffer's size does not limit this text.
        return pValue->v.pszValue != nullptr ? pValue->v.pszValue : "";
    case DEVICE_PARAM_WSTRING: {
        // 8-bit form: characters above 0xFF become '?'.
        RTS_SIZE n = 0;
        const RTS_WCHAR* pw = pValue->v.pwszValue;
        // One place is kept for the terminator, so a buffer of 8 takes at most 7 characters and
        // longer text is cut. A null string skips the loop and gives an empty text.
        while (pw != nullptr && pw[n] != 0 && n + 1 < size) {
            pszBuffer[n] = pw[n] <= 0xFF ? static_cast<char>(pw[n]) : '?';
            ++n;
        }
        pszBuffer[n] = '\0';
        return pszBuffer;
    }
    default:
        return "";
    }
}

} // namespace

RTS_I32 CRondel::SetLogging(RTS_I32 bLogToFile, RTS_UI32 ulLogFilter)
{
    // Without a configuration there is nowhere to keep the settings, and 0 reports logging as off.
    if (m_pPlcConfig == nullptr)
        return 0;
    // Stored before OpenLogFile is called, because that function refuses to work while bLogToFile
    // is 0.
    m_pPlcConfig->bLogToFile = static_cast<RTS_I8>(bLogToFile);
    m_pPlcConfig->ulLogFilter = ulLogFilter;
    if (m_pplccom != nullptr) {
        // A logger that is already set is kept. Switching off closes nothing either: Log simply
        // drops its lines while the flag is 0.
        if (bLogToFile != 0 && m_hLogger == RTS_INVALID_HANDLE)
            OpenLogFile(RONDEL_LOG_FILE);
        m_pplccom->SetLogging(bLogToFile, ulLogFilter);
    }
    return m_pPlcConfig->bLogToFile;
}

RTS_I32 CRondel::GetLogToFile()
{
    return m_pPlcConfig != nullptr ? m_pPlcConfig->bLogToFile : 0;
}

// The limits are read when OpenLogFile creates a logger, so a log that is already open keeps the
// ones it was made with.
RTS_I32 CRondel::SetLogFileLimits(RTS_I32 iMaxFileSize, RTS_I32 iMaxFiles)
{
    m_iMaxLogFileSize = iMaxFileSize;
    m_iMaxLogFiles = iMaxFiles;
    return RESULT_OK;
}

RTS_I32 CRondel::OpenLogFile(const char* pszPath)
{
    if (pszPath == nullptr || *pszPath == '\0')
        return RONDEL_INVALID_PARAMETER;
    if (m_pPlcConfig == nullptr || m_pPlcConfig->bLogToFile == 0)
        return RONDEL_NO_LOGGER;

    // A backslash is looked for only when the path holds no slash at all.
    const char* pszName = std::strrchr(pszPath, '/');
    if (pszName == nullptr)
        pszName = std::strrchr(pszPath, '\\');
    // The directory part keeps its separator: for "logs/a.log" the separator is at offset 4, nDir
    // is 5, the directory is "logs/" and the name "a.log". Without a separator nDir is 0 and the
    // whole path is the name.
    RTS_SIZE nDir = pszName != nullptr ? static_cast<RTS_SIZE>(pszName - pszPath) + 1 : 0;
    pszName = pszName != nullptr ? pszName + 1 : pszPath;

    RTS_RESULT r = ERR_FAILED;
    // Looks for an existing logger by name alone; the directory plays no part in this lookup.
    RTS_HANDLE hLogger = LogOpen(pszName, &r);
    if (hLogger == RTS_INVALID_HANDLE || r != ERR_OK) {
        // This test bounds the copy of the name into options.szName below, so it has to stay ahead
        // of it.
        if (std::strlen(pszName) > RONDEL_LOG_NAME_MAX)
            return RESULT_FAILED;
        char* pszDir = nullptr;
        if (nDir > 0) {
            pszDir = PlcStrNDup(pszPath, nDir);
            if (pszDir == nullptr)
                return RESULT_FAILED;
        }
        LogOptions options;
        std::memset(&options, 0, sizeof(options));
        std::memcpy(options.szName, pszName, std::strlen(pszName) + 1);
        options.bEnable = 1;
        options.uiType = m_bUseLocalTimeInLogfile != 0 ? RONDEL_LOG_TYPE_LOCAL : RONDEL_LOG_TYPE;
        options.uiFilter = RONDEL_LOG_FILTER_ALL;
        options.iMaxEntries = RONDEL_LOG_ENTRIES;
        options.iMaxFileSize = m_iMaxLogFileSize;
        options.iMaxFiles = m_iMaxLogFiles;
        options.pszPath = pszDir;
        hLogger = LogCreate(&options, &r);
        // The directory copy is needed for the LogCreate call only. It is released before the
        // result is tested, so the failure return does not leak it.
        PlcMemFree(pszDir);
        // Up to here the handler's current logger is untouched, so a failed creation leaves the
        // old log in use.
        if (hLogger == RTS_INVALID_HANDLE || r != ERR_OK)
            return RESULT_FAILED;

        // The file backend; the logger opens its own from the class, so the
        // instance made here only registers it and is released with the logger.
        void* pInstance = CMCreateInstance(LOG_BACKEND_CLASS_FILE, &r);
        // A missing backend is not an error: the new logger is adopted all the same, just without
        // this registration.
        if (pInstance != nullptr) {
            auto* base = static_cast<CmpInstanceBase*>(pInstance);
            void* pItf = base->pfQueryInterface != nullptr
                             ? base->pfQueryInterface(pInstance, ITFID_ILogBackend, nullptr)
                             : nullptr;
            if (pItf != nullptr)
                LogRegisterInterface(hLogger, LOG_BACKEND_CLASS_FILE, static_cast<LogBackendItf*>(pItf));
        }
        // The old logger goes only once the new one exists. The two members are set afterwards
        // because CloseOwnLogger clears them.
        CloseOwnLogger();
        m_pLogBackend = pInstance;
        m_bOwnLogger = 1;
    } else if (hLogger != m_hLogger) {
        CloseOwnLogger(); // another logger of that name: a log of the handler's own is no longer used
    }
    // Reached for a created and for an adopted logger alike. When the lookup returned the handle
    // already in use, its ownership is left as it was.
    m_hLogger = hLogger;
    if (m_pplccom != nullptr)
        m_pplccom->SetLoggerHandle(m_hLogger);
    return RESULT_OK;
}

// Releases what OpenLogFile created: first the logger, then the backend instance. A logger that
// came from elsewhere is not deleted and its handle stays in m_hLogger.
void CRondel::CloseOwnLogger()
{
    if (m_bOwnLogger != 0 && m_hLogger != RTS_INVALID_HANDLE)
        LogDelete(m_hLogger);
    if (m_pLogBackend != nullptr)
        CMDeleteInstance2(LOG_BACKEND_CLASS_FILE, m_pLogBackend);
    if (m_bOwnLogger != 0)
        m_hLogger = RTS_INVALID_HANDLE;
    // Cleared so that a second call finds nothing to release.
    m_pLogBackend = nullptr;
    m_bOwnLogger = 0;
}

RTS_I32 CRondel::SetLoggerHandle(RTS_HANDLE hLogger)
{
    if (hLogger == nullptr || hLogger == RTS_INVALID_HANDLE)
        return RONDEL_INVALID_PARAMETER;
    // Must come before the assignment, since CloseOwnLogger deletes whatever m_hLogger holds.
    // Setting the same handle again changes nothing, ownership included.
    if (hLogger != m_hLogger)
        CloseOwnLogger();
    m_hLogger = hLogger;
    return RESULT_OK;
}

RTS_HANDLE CRondel::GetLoggerHandle()
{
    return m_hLogger;
}

RTS_I32 CRondel::Log(RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char* pszFormat, ...)
{
    // Tested before any formatting, so a filtered line costs little. One common bit of class and
    // filter is enough: class 4 passes a filter of 6 but not one of 3. A dropped line still counts
    // as RESULT_OK.
    if (m_hLogger == RTS_INVALID_HANDLE || m_pPlcConfig == nullptr || m_pPlcConfig->bLogToFile == 0 ||
        (ulClass & m_pPlcConfig->ulLogFilter) == 0 || pszFormat == nullptr)
        return RESULT_OK;
    // Formatted whole before the name goes in front, so neither a '%' in the
    // name nor the line's length can split a conversion.
    char szMessage[RONDEL_LOG_LINE];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szMessage, sizeof(szMessage), pszFormat, args);
    va_end(args);
    const char* pszName = m_pPlcConfig->pszName;
    // The name is limited to PLCCOM_LOG_NAME_MAX characters by the precision, and both texts
    // travel as arguments, never as the format.
    if (pszName != nullptr)
        LogAdd(m_hLogger, PLCCOM_LOG_CMPID, ulClass, static_cast<RTS_RESULT>(ulErrorId), 0, "[%.*s]: %s",
               PLCCOM_LOG_NAME_MAX, pszName, szMessage);
    else
        LogAdd(m_hLogger, PLCCOM_LOG_CMPID, ulClass, static_cast<RTS_RESULT>(ulErrorId), 0, "%s", szMessage);
    return RESULT_OK;
}

// Applies neither the switch nor the filter nor the name prefix, and unlike Log it reports a
// missing logger and a failed write. The argument list is used up here; ending it is left to the
// caller, as LogPlain does.
RTS_I32 CRondel::LogV(void* pIgnored, RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char* pszFormat, va_list args)
{
    if (m_hLogger == RTS_INVALID_HANDLE)
        return RONDEL_NO_LOGGER;
    RTS_RESULT r = LogAddArg(m_hLogger, PLCCOM_LOG_CMPID, ulClass, static_cast<RTS_RESULT>(ulErrorId), 0,
                             pszFormat, args);
    return r == ERR_OK ? RESULT_OK : RESULT_FAILED;
}

RTS_I32 CRondel::LogPlain(void* pIgnored, RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    RTS_I32 result = LogV(pIgnored, ulClass, ulErrorId, pszFormat, args);
    va_end(args);
    return result;
}

void CRondel::LogConfig()
{
    const PlcConfig* c = m_pPlcConfig;
    // The device description is optional and is tested further down; only a missing configuration
    // ends the dump.
    const DeviceDesc* d = m_pDeviceDesc;
    if (c == nullptr)
        return;
    Log(RONDEL_LOG_INFO, 0, "---------- Configuration ----------");
    Log(RONDEL_LOG_INFO, 0, "Rondel Version: %s", RONDEL_VERSION_TEXT);
    // Strings that may be null get their own branch here and below, because a null pointer must
    // not reach a %s conversion.
    if (c->pszName != nullptr)
        Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->ulId = %ld, m_pPlcConfig->pszName = %s", static_cast<long>(c->ulId),
            c->pszName);
    else
        Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->ulID = %ld, m_pPlcConfig->pszName =", static_cast<long>(c->ulId));
    const char* pszIt = InterfaceName(c->it);
    if (pszIt != nullptr)
        Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->it = %s, m_pPlcConfig->bActive = %d", pszIt, c->bActive);
    else
        Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->it = IT_INVALID,m_pPlcConfig-> bActive = %d", c->bActive);
    Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->bLogToFile = %d, m_pPlcConfig->ulLogFilter = 0x%X", c->bLogToFile,
        c->ulLogFilter);
    Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->bMotorola = %d, m_pPlcConfig->bLogin = %d", c->bMotorola, c->bLogin);
    Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->ulBufferSize = %ld, m_pPlcConfig->bPreCheckIdentity = %d",
        static_cast<long>(c->ulBufferSize), c->bPreCheckIdentity);
    if (c->pszHwType != nullptr)
        Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->pszHwType = %s, m_pPlcConfig->ulHwVersion = %d", c->pszHwType,
            static_cast<int>(c->ulHwVersion));
    else
        Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->ulHwVersion = %d", static_cast<int>(c->ulHwVersion));
    Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->ulTimeout = %ld, m_pPlcConfig->ulNumTries = %ld",
        static_cast<long>(c->ulTimeout), static_cast<long>(c->ulNumTries));
    // Cast to signed first, so a reconnect time of 0xFFFFFFFF, which StartReconnect takes as "no
    // reconnect", shows as -1.
    Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->ulWaitTime = %ld, m_pPlcConfig->ulReconnectTime = %ld",
        static_cast<long>(static_cast<RTS_I32>(c->ulWaitTime)),
        static_cast<long>(static_cast<RTS_I32>(c->ulReconnectTime)));
    if (c->pszProjectName != nullptr)
        Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->pszProjectName = %s", c->pszProjectName);
    if (c->pszDllDirectory != nullptr)
        Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->pszDllDirectory = %s", c->pszDllDirectory);
    if (c->gwc != nullptr) {
        if (c->gwc->pszDeviceName != nullptr)
            Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->gwc->pszDeviceName = %s", c->gwc->pszDeviceName);
        if (c->gwc->pszAddress != nullptr)
            Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->gwc->pszAddress = %s, m_pPlcConfig->gwc->ulPort = %ld",
                c->gwc->pszAddress, static_cast<long>(c->gwc->ulPort));
        // Shows that a password is set without giving its text or its length.
        if (c->gwc->pszPassword != nullptr)
            Log(RONDEL_LOG_INFO, 0, "m_pPlcConfig->gwc->pszPassword = %s", kMasked);
    }
    if (d != nullptr) {
        if (d->pszName != nullptr)
            Log(RONDEL_LOG_INFO, 0, "m_pDeviceDesc->pszName = %s", d->pszName);
        if (d->pszInstance != nullptr)
            Log(RONDEL_LOG_INFO, 0, "m_pDeviceDesc->pszInstance = %s", d->pszInstance);
        if (d->pszProject != nullptr)
            Log(RONDEL_LOG_INFO, 0, "m_pDeviceDesc->pszProject = %s", d->pszProject);
        Log(RONDEL_LOG_INFO, 0, "m_pDeviceDesc->ulNumParams = %d", static_cast<int>(d->ulNumParams));
        // The array is tested along with the count, so a count without an array prints no
        // parameters.
        for (RTS_UI32 i = 0; i < d->ulNumParams && d->pParams != nullptr; ++i) {
            const DeviceParam& p = d->pParams[i];
            char szValue[RONDEL_LOG_LINE];
            // The name decides before the value is turned into text, so a masked value is never
            // formatted at all.
            const char* pszValue = IsSecretName(p.pszName) ? kMasked : ParamValueText(p.pValue, szValue, sizeof(szValue));
            Log(RONDEL_LOG_INFO, 0, "parameter%ld = %s, value%ld = %s", static_cast<long>(i),
                p.pszName != nullptr ? p.pszName : "", static_cast<long>(i), pszValue);
        }
    }
    Log(RONDEL_LOG_INFO, 0, "-----------------------------------");
}
