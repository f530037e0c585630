/*
 * Holds the settings, credentials and device record that a transport builds on, and gives default
 * answers for services a transport does not override. The constructor copies what it needs from
 * the two records into owned texts, and the destructor releases them, wiping the credentials. Log
 * lines pass a gate, are formatted, and get the controller name as prefix in LogText. The swap
 * helpers compare the target's byte order with the host's, so SetByteOrder changes the effect of
 * each later call. Nothing here locks, so calls on one object must not overlap.
 */
#include "plccom/CPLCComBase/CPLCComBase.h"

#include <cstdio>
#include <cstring>

#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Takes ownership of pszNew, which must be a separate allocation from the text the field holds,
// because the old text is wiped and freed first.
void Replace(char*& pszField, char* pszNew)
{
    PlcStrWipeFree(pszField);
    pszField = pszNew;
}

// "result -2": the call itself succeeds, the service result says not supported.
RTS_I32 ResultNotSupported(RTS_I32* plResult)
{
    if (plResult != nullptr)
        *plResult = PLCCOM_NOT_SUPPORTED;
    return PLCCOM_OK;
}

} // namespace

// The initialisers are the settings that stay in force when pConfig is null: timeout 10000, 3
// tries, logging off.
CPLCComBase::CPLCComBase(const PlcConfig* pConfig, const DeviceDesc* pDevice, RTS_HANDLE hLogger)
    : m_ulConfigId(0xFFFFFFFFu), m_pszProjectName(nullptr), m_pszSymbolFilePath(nullptr),
      m_pszDllDirectory(nullptr), m_ulChannel(0xFFFFFFFFu), m_ulTimeout(10000), m_ulNumTries(3),
      m_ulBufferSize(0), m_bMotorola(0), m_bHostMotorola(0), m_bPreCheckIdentity(1),
      m_iStatus(PLCCOMSTATUS_NOT_READY), m_ulLogFilter(0), m_bLogToFile(0), m_hLogger(hLogger),
      m_typeTable(HashTable::kStandardBuckets), m_ulAuxValue(0), m_ulNumSymbols(0), m_pSymbols(nullptr),
      m_pPrjInfo(nullptr), m_pAppInfo(nullptr), m_pszPlcName(nullptr), m_deviceInfo{}, m_pszUser(nullptr),
      m_pszPassword(nullptr), m_pszSavedUser(nullptr), m_pszSavedPassword(nullptr)
{
    IecTypeTableBuild(&m_typeTable);
    if (pConfig != nullptr) {
        m_ulConfigId = pConfig->ulId;
        m_bMotorola = pConfig->bMotorola;
        m_bPreCheckIdentity = pConfig->bPreCheckIdentity;
        m_ulBufferSize = pConfig->ulBufferSize;
        m_ulTimeout = pConfig->ulTimeout;
        m_ulNumTries = pConfig->ulNumTries;
        m_bLogToFile = pConfig->bLogToFile;
        m_ulLogFilter = pConfig->ulLogFilter;
        m_pszProjectName = PlcStrDup(pConfig->pszProjectName);
        m_pszPlcName = PlcStrDup(pConfig->pszName);
        m_pszDllDirectory = PlcStrDup(pConfig->pszDllDirectory);
    }
    if (pDevice != nullptr) {
        // The texts are read with a size of 256, terminator included. The one spare byte leaves
        // room for a separator after a path of 255 characters, with the final zero at index 256.
        char buf[PLCCOM_CREDENTIAL_MAX + 2];
        DeviceDescGetStringParam("User", "", buf, PLCCOM_CREDENTIAL_MAX + 1, pDevice);
        m_pszUser = PlcStrDup(buf);
        DeviceDescGetStringParam("Password", "", buf, PLCCOM_CREDENTIAL_MAX + 1, pDevice);
        m_pszPassword = PlcStrDup(buf);
        // The buffer is used again for the path, which might overwrite only part of the password,
        // so the stack copy is wiped first.
        PlcMemWipe(buf, sizeof(buf));
        // An empty path names no folder: it stays absent rather than becoming the root.
        if (DeviceDescGetStringParam("SymbolFilePath", "", buf, PLCCOM_CREDENTIAL_MAX + 1, pDevice) == 1 &&
            buf[0] != '\0') {
            RTS_SIZE n = std::strlen(buf);
            // "plc" becomes "plc/", while a path already ending in either kind of slash stays as
            // it is. The test for an empty text above keeps n - 1 from going below zero.
            if (buf[n - 1] != '/' && buf[n - 1] != '\\') {
                buf[n] = '/';
                buf[n + 1] = '\0';
            }
            m_pszSymbolFilePath = PlcStrDup(buf);
        }
    }
}

CPLCComBase::~CPLCComBase()
{
    m_typeTable.Clear();
    PlcMemFree(m_pszProjectName);
    PlcMemFree(m_pszPlcName);
    PlcMemFree(m_pszDllDirectory);
    PlcMemFree(m_pszSymbolFilePath);
    PlcStrWipeFree(m_pszUser);
    PlcStrWipeFree(m_pszPassword);
    PlcStrWipeFree(m_pszSavedUser);
    PlcStrWipeFree(m_pszSavedPassword);
    FreePrjInfo(m_pPrjInfo);
    FreePrjInfo(m_pAppInfo);
    // The texts of a legacy symbol array belong to the legacy interface; the array is ours.
    PlcMemFree(m_pSymbols);
    // A virtual call from a destructor runs this class's version, so an override in a transport is
    // not reached from here.
    ClearDeviceInfo();
}

// The pointer is taken by reference and cleared, so a second call does nothing. Only the five
// texts of the common head are freed; whatever a PlcAppInfo owns beyond them has to be released
// elsewhere.
void CPLCComBase::FreePrjInfo(PrjInfo*& pInfo)
{
    if (pInfo == nullptr)
        return;
    for (char* psz : pInfo->apszText)
        PlcMemFree(psz);
    PlcMemFree(pInfo);
    pInfo = nullptr;
}

// ---- status, logging --------------------------------------------------------------

RTS_I32 CPLCComBase::GetPlcComStatus() { return m_iStatus; }

void CPLCComBase::SetLoggerHandle(RTS_HANDLE hLogger) { m_hLogger = hLogger; }

// Returns the stored flag, not a transport result, so 0 here means that logging is off.
RTS_I32 CPLCComBase::SetLogging(RTS_I32 bLogToFile, RTS_UI32 ulLogFilter)
{
    m_bLogToFile = bLogToFile;
    m_ulLogFilter = ulLogFilter;
    return m_bLogToFile;
}

void CPLCComBase::Log(RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char* pszFormat, ...)
{
    // Tested before formatting, so a suppressed line costs no formatting work. LogText tests again
    // because transports can call it directly.
    if (!LogEnabled(ulClass) || pszFormat == nullptr)
        return;
    char message[LOG_MAX_INFO_LEN];
    va_list args;
    va_start(args, pszFormat);
    CMUtlvsnprintf(message, sizeof(message), pszFormat, args);
    va_end(args);
    LogText(ulClass, ulErrorId, message);
}

void CPLCComBase::LogText(RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char* pszMessage)
{
    if (!LogEnabled(ulClass) || pszMessage == nullptr)
        return;
    // The controller name comes from settings or the host: it is an argument,
    // never part of a format.
    char prefix[PLCCOM_LOG_NAME_MAX + 8] = "";
    // The precision bounds the name: bracket, 127 characters, "]: " and the terminator make 132
    // bytes, which fits the 135 of the array.
    if (m_pszPlcName != nullptr)
        std::snprintf(prefix, sizeof(prefix), "[%.*s]: ", PLCCOM_LOG_NAME_MAX, m_pszPlcName);
    // The message is passed as an argument too, so a percent sign in the already formatted text is
    // not interpreted a second time.
    LogAdd(m_hLogger, PLCCOM_LOG_CMPID, ulClass, ulErrorId, 0, "%s%s", prefix, pszMessage);
}

// ---- slots answered the same way by every transport ---------------------------------
// (the legacy services over SendService are in CPLCComBaseLegacy.cpp)

RTS_I32 CPLCComBase::ScanNetwork(void*, PF_PLCCOM_SCAN_RESULT) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::SetConfigInteractive(PlcConfig*, void*, RTS_UINTPTR) { return PLCCOM_NOT_SUPPORTED; }
// This slot, CheckConnectResult, SetProjectName and CheckConnection succeed without doing
// anything, so a caller can run these steps on a transport that has no use for them. Success from
// the base's CheckConnection therefore says nothing about the link.
RTS_I32 CPLCComBase::CreateSession(const char*, const char*, const char*, RTS_I16) { return PLCCOM_OK; }
RTS_I32 CPLCComBase::CheckConnectResult() { return PLCCOM_OK; }
RTS_I32 CPLCComBase::SetProjectName(const char*, void*, void*) { return PLCCOM_OK; }
RTS_I32 CPLCComBase::CheckConnection() { return PLCCOM_OK; }
RTS_UI32 CPLCComBase::GetAuxValue() { return m_ulAuxValue; }
RTS_I32 CPLCComBase::GetApplicationList(char***, RTS_UI32*) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::CheckAppFileConsistency(RTS_I32*, const char*, RTS_I32*, RTS_I32*)
{
    return PLCCOM_NOT_SUPPORTED;
}
RTS_I32 CPLCComBase::GetApplicationStatus(RTS_I32*, const char*) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::SetApplicationStatus(RTS_I32, const char*) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::ResetApplication(RTS_I32, const char*) { return PLCCOM_NOT_SUPPORTED; }
// The call returns PLCCOM_OK and leaves the other out-values untouched, so a caller must look at
// *plResult before using them.
RTS_I32 CPLCComBase::GetResetOriginDeviceConfig(RTS_UI32*, RTS_UI32*, char***, RTS_I32* plResult)
{
    return ResultNotSupported(plResult);
}
RTS_I32 CPLCComBase::ResetOriginDevice(RTS_UI32, RTS_UI32*, RTS_I32* plResult) { return ResultNotSupported(plResult); }
RTS_I32 CPLCComBase::GetDeviceOpMode(RTS_UI32*) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::SetDeviceOpMode(RTS_UI32, RTS_I32*) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::LoadSymbolsOffline() { return PLCCOM_FAILED; }
RTS_I32 CPLCComBase::GetSymbol(const char*, PlcSymbolDesc*) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::ExpandSymbol(const char*, PlcSymbolDesc**, RTS_UI32*) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::ReleaseExpandedSymbols(PlcSymbolDesc*) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::AddVarsToVarList(PLCCOM_VARLIST, const char**, RTS_UI32, RTS_UI8***)
{
    return PLCCOM_NOT_SUPPORTED;
}
RTS_I32 CPLCComBase::RemoveVarsFromVarList(PLCCOM_VARLIST, const RTS_UI32*, RTS_UI32, RTS_UI8***)
{
    return PLCCOM_NOT_SUPPORTED;
}
RTS_I32 CPLCComBase::GetVarSizes(PLCCOM_VARLIST, RTS_UI32*, RTS_UI32, RTS_UI32) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::GetChangedValues(PLCCOM_VARLIST, RTS_I32*, RTS_UI8***, RTS_UI32*, RTS_UI32**, RTS_UI32*)
{
    return PLCCOM_NOT_SUPPORTED;
}
// Takes effect with the next swap call. The value is compared with m_bHostMotorola, which starts
// as 0, so any nonzero value turns swapping on.
RTS_I32 CPLCComBase::SetByteOrder(RTS_I32 bMotorola)
{
    m_bMotorola = bMotorola;
    return PLCCOM_OK;
}
RTS_I32 CPLCComBase::SetTimeout(RTS_UI32 ulTimeout, RTS_UINTPTR, RTS_UINTPTR)
{
    m_ulTimeout = ulTimeout;
    return PLCCOM_OK;
}
RTS_UI32 CPLCComBase::GetTimeout() { return m_ulTimeout; }
RTS_UI32 CPLCComBase::GetNumTries() { return m_ulNumTries; }
// Gives the channel number, 0xFFFFFFFF until a transport has stored one.
RTS_UI32 CPLCComBase::GetAuxHandle() { return m_ulChannel; }
RTS_I32 CPLCComBase::CreateDirectory(const char*, RTS_I32* plResult) { return ResultNotSupported(plResult); }
RTS_I32 CPLCComBase::RenameDirectory(const char*, const char*, RTS_I32* plResult)
{
    return ResultNotSupported(plResult);
}
RTS_I32 CPLCComBase::DeleteDirectory(const char*, RTS_I32* plResult) { return ResultNotSupported(plResult); }
RTS_I32 CPLCComBase::BootAppRegister(const char*, RTS_I32* plResult) { return ResultNotSupported(plResult); }
RTS_I32 CPLCComBase::BootAppReload(const char*, RTS_I32* plResult) { return ResultNotSupported(plResult); }
RTS_I32 CPLCComBase::SendEcho(RTS_UI32*, RTS_UI32*, RTS_I32*) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::GetAppInfo(const char*, PrjInfo**, PlcAppInfo**) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::ApplicationsBackup(const char*, RTS_I32, RTS_I32, RTS_I32*) { return PLCCOM_NOT_SUPPORTED; }
RTS_I32 CPLCComBase::ApplicationsRestore(const char*, RTS_I32, RTS_I32*) { return PLCCOM_NOT_SUPPORTED; }
RTS_UI32 CPLCComBase::GetSessionId() { return 0; }
RTS_I32 CPLCComBase::RenamePlc(const RTS_WCHAR*) { return PLCCOM_NOT_SUPPORTED; }

// ---- symbols ------------------------------------------------------------------------

RTS_I32 CPLCComBase::GetSymbolAddress(RTS_UI32 ulIndex, char* pszBuffer, RTS_UI32 ulSize)
{
    if (ulIndex >= m_ulNumSymbols || m_pSymbols == nullptr || pszBuffer == nullptr || ulSize < 1)
        return PLCCOM_INVALID_PARAMETER;
    // Clearing first means that an unknown area or size returns PLCCOM_OK with an empty text.
    std::memset(pszBuffer, 0, ulSize);
    const PlcSymbolDesc& s = m_pSymbols[ulIndex];
    static const char kAreas[] = {'M', 'I', 'Q'};
    char area = s.usArea < sizeof(kAreas) ? kAreas[s.usArea] : '\0';
    // Size 0 marks a single bit; sizes other than 0, 1, 2 and 4 have no letter and end in the
    // empty text.
    char size = s.ulSize == 0 ? 'X' : s.ulSize == 1 ? 'B' : s.ulSize == 2 ? 'W' : s.ulSize == 4 ? 'D' : '\0';
    if (area == '\0' || size == '\0')
        return PLCCOM_OK;
    // Bit offsets count bits in words of 16: area 0 with offset 35 gives "%MX2.3". Other offsets
    // count bytes and are divided by the size, so offset 8 with size 4 gives "%MD2". snprintf cuts
    // the text to the buffer.
    if (s.ulSize == 0)
        std::snprintf(pszBuffer, ulSize, "%%%c%c%ld.%ld", area, size, (long)(s.ulOffset / 16), (long)(s.ulOffset % 16));
    else
        std::snprintf(pszBuffer, ulSize, "%%%c%c%ld", area, size, (long)(s.ulOffset / s.ulSize));
    return PLCCOM_OK;
}

RTS_UI32 CPLCComBase::GetIecTypeClass(const char* pszType, RTS_UI32 ulSize) const
{
    // The leading :: selects the free function; without it the name would find this member, whose
    // parameters do not match.
    return ::GetIecTypeClass(&m_typeTable, pszType, ulSize);
}

// ---- credentials ------------------------------------------------------------------------

RTS_I32 CPLCComBase::SetCredentials(const char* pszUser, RTS_UI32 ulUserSize, const char* pszPassword,
                                    RTS_UI32 ulPasswordSize)
{
    // The sizes include the terminator, so 6 covers "admin". The test for 0 keeps the subtraction
    // from wrapping to a huge length. The copy is made before Replace frees the old text, so
    // passing the current text is allowed.
    Replace(m_pszUser, PlcStrNDup(pszUser, ulUserSize > 0 ? ulUserSize - 1 : 0));
    Replace(m_pszPassword, PlcStrNDup(pszPassword, ulPasswordSize > 0 ? ulPasswordSize - 1 : 0));
    return PLCCOM_OK;
}

// Stores separate copies and leaves the active credentials in use. There is one level only: a
// second save replaces the first.
RTS_I32 CPLCComBase::SaveCredentials()
{
    Replace(m_pszSavedUser, PlcStrDup(m_pszUser));
    Replace(m_pszSavedPassword, PlcStrDup(m_pszPassword));
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase::RestoreCredentials()
{
    if (m_pszSavedUser != nullptr) {
        // The saved text is moved, not copied. Its pointer is cleared next, since otherwise both
        // fields would own one allocation and it would be freed twice. A second restore without a
        // new save changes nothing.
        Replace(m_pszUser, m_pszSavedUser);
        m_pszSavedUser = nullptr;
    }
    if (m_pszSavedPassword != nullptr) {
        Replace(m_pszPassword, m_pszSavedPassword);
        m_pszSavedPassword = nullptr;
    }
    return PLCCOM_OK;
}

// ---- device information -------------------------------------------------------------------

RTS_I32 CPLCComBase::GetDeviceInfo(PlcDeviceInfo** ppInfo)
{
    if (ppInfo == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    // These two values live in members of their own and are refreshed on each call, so they are
    // right even after ClearDeviceInfo has zeroed the record. The texts reached through the
    // returned pointer last only until that call.
    m_deviceInfo.bMotorola = m_bMotorola;
    m_deviceInfo.ulBufferSize = m_ulBufferSize;
    *ppInfo = &m_deviceInfo;
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase::ClearDeviceInfo()
{
    PlcDeviceInfo& d = m_deviceInfo;
    PlcMemFree(d.pszNodeAddress);
    PlcMemFree(d.pwszNodeName);
    PlcMemFree(d.pwszDeviceName);
    PlcMemFree(d.pwszVendorName);
    PlcMemFree(d.pszTargetVersion);
    PlcMemFree(d.pszSerialNumber);
    PlcMemFree(d.pszRtsCoreVersion);
    PlcMemFree(d.pIpAddresses);
    // Zeroing removes the freed pointers, so the destructor can run this again after an explicit
    // call without freeing anything twice.
    std::memset(&d, 0, sizeof(d));
    return PLCCOM_OK;
}

// ---- byte order -----------------------------------------------------------------------------

RTS_UI16 CPLCComBase::Swap16(RTS_UI16 us) const
{
    // The shift works on a promoted int, and the cast drops the bits above 16: 0x1234 becomes
    // 0x3412.
    return m_bMotorola == m_bHostMotorola ? us : (RTS_UI16)((us >> 8) | (us << 8));
}

RTS_UI32 CPLCComBase::Swap32(RTS_UI32 ul) const
{
    if (m_bMotorola == m_bHostMotorola)
        return ul;
    // Each byte is moved to its mirrored place and the masks remove its neighbours: 0x11223344
    // becomes 0x44332211.
    return (ul >> 24) | ((ul >> 8) & 0xFF00u) | ((ul << 8) & 0xFF0000u) | (ul << 24);
}

RTS_I32 CPLCComBase::SwapInPlace(void* p, RTS_SIZE nLength) const
{
    if (p == nullptr || m_bMotorola == m_bHostMotorola)
        return -1;
    auto* b = static_cast<RTS_UI8*>(p);
    // j is one past the right-hand byte. Four bytes swap as 0 with 3 and 1 with 2; an odd middle
    // byte stays. Writing i + 1 < j instead of subtracting keeps length 0 from wrapping.
    for (RTS_SIZE i = 0, j = nLength; i + 1 < j; ++i, --j) {
        RTS_UI8 t = b[i];
        b[i] = b[j - 1];
        b[j - 1] = t;
    }
    return 0;
}

RTS_I32 CPLCComBase::SwapArray(void* pBuffer, RTS_SIZE nElementSize, RTS_UI32 ulCount) const
{
    auto* b = static_cast<RTS_UI8*>(pBuffer);
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        // A null buffer is passed on as null rather than offset, so SwapInPlace can recognise it.
        // With a valid buffer, -1 means that the data already has the right order, not that it is
        // damaged. A count of 0 gives 0 in either order.
        RTS_I32 r = SwapInPlace(b != nullptr ? b + (RTS_SIZE)i * nElementSize : nullptr, nElementSize);
        if (r != 0)
            return r;
    }
    return 0;
}

// Moves the caller's cursor past the copied bytes, so successive calls build a request field by
// field. No limit is known here: the caller must have made room for nLength bytes.
void CPLCComBase::AppendBytes(RTS_UI8** ppCursor, const void* pSource, RTS_SIZE nLength)
{
    // memcpy must not be given a null pointer even for no bytes, so an empty field may come with a
    // null source.
    if (nLength > 0)
        std::memcpy(*ppCursor, pSource, nLength);
    *ppCursor += nLength;
}

// The reading counterpart of AppendBytes. The caller has to check beforehand that nLength bytes
// remain in the reply; the bytes are copied as they are, and any swapping is a separate step.
void CPLCComBase::TakeBytes(void* pDest, const RTS_UI8** ppCursor, RTS_SIZE nLength)
{
    if (nLength > 0)
        std::memcpy(pDest, *ppCursor, nLength);
    *ppCursor += nLength;
}
