// The handler's configuration: from caller records, from a settings file or
// the same text in memory, and the fix-ups every configuration gets.
//
// The settings file (see handler/README.md) may hold "gatewaypassword" in the
// clear; ReadConfig warns when such a file can be read by others.
#include <cstdio>
#include <cstring>

#include "handler/CRondel/CRondel.h"
#include "os/SysFile/SysFileItf.h"
#include "plccom/PlcConfig/CfgFile.h"
#include "plccom/PlcConfig/PlcConfigText.h"
#include "plccom/PlcConfig/PlcMem.h"

namespace {

// Fills the handler's PlcConfig and DeviceDesc and brings them into a consistent state. SetConfig
// copies caller records, while ReadConfig and SetConfigFromBuffer each prepare a CfgFile and hand
// it to ReadConfigFrom. That method uses the configuration's id to find the controller's name in
// the "Server" section, then reads the section "PLC:<name>", so the id has to be set before
// reading. Both ways end in CheckConfig when they succeed, which applies the minimum values and
// refreshes the member flags taken from the device parameters.
const char kServerSection[] = "Server";
// These texts only fill the default argument of the lookups below; whether a key is missing is
// decided by the return value 0, not by comparing with them.
const char kNoParameter[] = "__This__is__NOT__a__valid__PaRaMeTeR__";
const char kNoValue[] = "__This__is__NOT__a__valid__VaLuE__";
const char kNoWString[] = "__This__is__NOT__a__valid__WsTrInG__";
const char kDeviceNameParam[] = "DeviceName";
const char kOverloadableParam[] = "ConfigIsOverloadable";
// Device parameters and controller entries read from one file, at most.
const RTS_I32 kMaxFileEntries = 1000;
// The gateway port of the current gateway generation.
const RTS_UI32 kGateway3Port = 1217;
// Reconnect time of the simulation interfaces when none is set, and the
// least reconnect time and time-out of any configuration.
const RTS_UI32 kSimulationReconnectMs = 20000;
const RTS_UI32 kMinTimeMs = 1000;

struct InterfaceName {
    const char* pszName;
    InterfaceType it;
};
const InterfaceName kInterfaces[] = {
    {"SIMULATION", IT_SIMULATION}, {"KESP", IT_KESP},           {"GATEWAY", IT_GATEWAY}, {"DIRECT", IT_DIRECT},
    {"GATEWAY3", IT_GATEWAY3},     {"SIMULATION3", IT_SIMULATION3}, {"KESP3", IT_KESP3},
};

// Compares the whole text and its case, so "GATEWAY3" is not taken for "GATEWAY" and "gateway"
// matches nothing. Unknown text gives IT_INVALID.
InterfaceType InterfaceFromText(const char* pszText)
{
    for (const InterfaceName& n : kInterfaces)
        if (std::strcmp(n.pszName, pszText) == 0)
            return n.it;
    return IT_INVALID;
}

// Takes the pointer by reference so that the field itself becomes null and cannot be freed a
// second time.
void FreeText(char*& psz)
{
    PlcMemFree(psz);
    psz = nullptr;
}

// One controller's section of a loaded settings file.
class Section {
public:
    // Keeps both pointers without copying, so the file and the name buffer must outlive the
    // Section.
    Section(const CfgFile* pFile, const char* pszName) : file_(pFile), name_(pszName) {}

    // True when the key is present; its value in value_.
    bool Has(const char* pszKey)
    {
        // Every call reuses value_, so Value() has to be read before the next lookup. A key with
        // an empty value still counts as present.
        return CfgFileFindString(file_, name_, pszKey, "", value_, sizeof(value_)) != 0;
    }
    const char* Value() const { return value_; }
    RTS_I32 Int(const char* pszKey, RTS_I32 iDefault) { return CfgFileFindInt(file_, name_, pszKey, iDefault); }
    // Replaces a text field when the key is present; an empty value leaves none.
    bool Text(const char* pszKey, char*& pszField, bool bSecret = false)
    {
        if (!Has(pszKey))
            return false;
        // The old secret is overwritten before its memory goes back; an ordinary text is simply
        // freed.
        if (bSecret)
            PlcStrWipeFree(pszField);
        else
            PlcMemFree(pszField);
        pszField = value_[0] != '\0' ? PlcStrDup(value_) : nullptr;
        // Wiped for every key, secret or not, so that no password stays behind in the buffer.
        PlcMemWipe(value_, sizeof(value_));
        // Reports that the key was there, even if its value was empty and the field is now null.
        return true;
    }
    // A time in seconds, stored in milliseconds; -1 stays -1.
    void Seconds(const char* pszKey, RTS_UI32& ulField)
    {
        if (!Has(pszKey))
            return;
        RTS_I32 v = PlcParseNumber(value_);
        // The -1 is picked out before the multiplication, which would turn it into 0xFFFFFC18. A
        // value of 5 becomes 5000, and -1 becomes 0xFFFFFFFF, which passes the minimum check in
        // CheckConfig because the field is unsigned.
        ulField = v == -1 ? 0xFFFFFFFFu : static_cast<RTS_UI32>(v) * 1000u;
    }
    const CfgFile* File() const { return file_; }
    const char* Name() const { return name_; }

private:
    const CfgFile* file_;
    const char* name_;
    char value_[CFGFILE_LINE_SIZE] = {};
};

DeviceParamValue* NewValue(RTS_I32 type)
{
    auto* p = static_cast<DeviceParamValue*>(PlcMemAlloc(sizeof(DeviceParamValue)));
    if (p != nullptr)
        p->ulType = type;
    return p;
}

// Reads "parameters" and the pairs "parameter<i>"/"value<i>" into a new
// array; pairs with a key missing leave no gap. *piGiven: the count the file
// gives. False when memory ran out.
bool ReadParams(Section& s, DeviceParam** ppParams, RTS_UI32* pulCount, RTS_I32* piGiven)
{
    *ppParams = nullptr;
    *pulCount = 0;
    // The count is handed back before it is capped, so that ReadConfigFrom can log how many
    // entries the file asked for. With parameters=1500 the caller sees 1500, but only indexes 0 to
    // 999 are read.
    RTS_I32 n = s.Int("parameters", 0);
    *piGiven = n;
    if (n <= 0)
        return true;
    if (n > kMaxFileEntries)
        n = kMaxFileEntries;
    auto* params = static_cast<DeviceParam*>(PlcMemAlloc(sizeof(DeviceParam) * static_cast<RTS_SIZE>(n)));
    if (params == nullptr)
        return false;
    RTS_UI32 kept = 0;
    char szName[CFGFILE_LINE_SIZE];
    char szValue[CFGFILE_LINE_SIZE];
    char szKey[32];
    bool ok = true;
    for (RTS_I32 i = 0; i < n && ok; ++i) {
        std::snprintf(szKey, sizeof(szKey), "parameter%ld", static_cast<long>(i));
        // A skipped pair does not advance kept. With parameters=3 and "parameter1" missing, pairs
        // 0 and 2 land in params[0] and params[1], and the count is 2.
        if (CfgFileFindString(s.File(), s.Name(), szKey, kNoParameter, szName, sizeof(szName)) == 0)
            continue;
        std::snprintf(szKey, sizeof(szKey), "value%ld", static_cast<long>(i));
        if (CfgFileFindString(s.File(), s.Name(), szKey, kNoValue, szValue, sizeof(szValue)) == 0)
            continue;
        DeviceParam& p = params[kept];
        // Initialised before anything is allocated, so that DeviceParamFree can also release an
        // entry that was only half built.
        DeviceParamInit(&p);
        p.pszName = PlcStrDup(szName);
        // The device name is the one parameter stored as a wide string, so its value is looked up
        // again with the wide reader. The default is widened character by character, and sizeof
        // includes the terminator.
        if (std::strcmp(szName, kDeviceNameParam) == 0) {
            RTS_WCHAR wszDefault[sizeof(kNoWString)];
            for (RTS_SIZE k = 0; k < sizeof(kNoWString); ++k)
                wszDefault[k] = static_cast<RTS_WCHAR>(kNoWString[k]);
            RTS_WCHAR wszValue[CFGFILE_LINE_SIZE];
            CfgFileFindWString(s.File(), s.Name(), szKey, wszDefault, wszValue, CFGFILE_LINE_SIZE);
            p.pValue = NewValue(DEVICE_PARAM_WSTRING);
            if (p.pValue != nullptr)
                p.pValue->v.pwszValue = PlcWStrDup(wszValue);
            ok = p.pValue != nullptr && p.pValue->v.pwszValue != nullptr;
        } else {
            p.pValue = NewValue(DEVICE_PARAM_STRING);
            if (p.pValue != nullptr)
                p.pValue->v.pszValue = PlcStrDup(szValue);
            ok = p.pValue != nullptr && p.pValue->v.pszValue != nullptr;
        }
        ok = ok && p.pszName != nullptr;
        // Counted even when an allocation failed: the loop then ends, and the cleanup below must
        // cover this last entry too.
        ++kept;
        PlcMemWipe(szValue, sizeof(szValue)); // a value may be a password
    }
    if (!ok) {
        for (RTS_UI32 i = 0; i < kept; ++i)
            DeviceParamFree(&params[i]);
        PlcMemFree(params);
        return false;
    }
    // No usable pair is a success with a null array and count 0, the same result as when the file
    // names no parameters.
    if (kept == 0) {
        PlcMemFree(params);
        params = nullptr;
    }
    *ppParams = params;
    *pulCount = kept;
    return true;
}

// The file's parameters first, then the existing ones it does not name again.
bool MergeParams(DeviceDesc* pDesc, DeviceParam* pNew, RTS_UI32 ulNew)
{
    // Removing first makes ulNumParams below count only the survivors. With A, B, C present and B,
    // D new, B is dropped, the total is 2 + 2 = 4 and the order becomes B, D, A, C.
    for (RTS_UI32 i = 0; i < ulNew; ++i)
        DeviceDescRemoveParam(pNew[i].pszName, pDesc);
    RTS_UI32 total = ulNew + pDesc->ulNumParams;
    if (total == 0)
        return true;
    auto* merged = static_cast<DeviceParam*>(PlcMemAlloc(sizeof(DeviceParam) * total));
    if (merged == nullptr)
        return false;
    // The entries are moved as plain structs, so their names and values now belong to the merged
    // array. That is why only the old array is freed, not its entries, and why the caller must
    // free only the pNew array after success. After a failure the new entries are still the
    // caller's.
    for (RTS_UI32 i = 0; i < ulNew; ++i)
        merged[i] = pNew[i];
    for (RTS_UI32 i = 0; i < pDesc->ulNumParams; ++i)
        merged[ulNew + i] = pDesc->pParams[i];
    PlcMemFree(pDesc->pParams);
    pDesc->pParams = merged;
    pDesc->ulNumParams = total;
    return true;
}

} // namespace

RTS_I32 CRondel::SetConfig(const PlcConfig* pConfig, const DeviceDesc* pDevice)
{
    // Either record may be missing, and the missing one leaves its stored counterpart as it is;
    // only both missing is refused.
    if (pConfig == nullptr && pDevice == nullptr)
        return RONDEL_INVALID_PARAMETER;
    if (pConfig != nullptr) {
        // Refused before anything is stored, so the present configuration survives an invalid
        // interface type.
        if (pConfig->it == IT_INVALID)
            return RONDEL_NO_CONFIGURATION;
        if (m_pPlcConfig == nullptr) {
            m_pPlcConfig = static_cast<PlcConfig*>(PlcMemAlloc(sizeof(PlcConfig)));
            if (m_pPlcConfig == nullptr)
                return RESULT_FAILED;
            PlcConfigInit(m_pPlcConfig);
        }
        if (PlcConfigCopy(m_pPlcConfig, pConfig) == 0) {
            PlcConfigInit(m_pPlcConfig);
            return RESULT_FAILED;
        }
        SetLogging(m_pPlcConfig->bLogToFile, m_pPlcConfig->ulLogFilter);
    }
    if (pDevice != nullptr) {
        if (m_pDeviceDesc == nullptr) {
            m_pDeviceDesc = static_cast<DeviceDesc*>(PlcMemAlloc(sizeof(DeviceDesc)));
            if (m_pDeviceDesc == nullptr)
                return RESULT_FAILED;
            DeviceDescInit(m_pDeviceDesc);
        }
        if (DeviceDescCopy(m_pDeviceDesc, pDevice) == 0)
            return RESULT_FAILED;
    }
    CheckConfig();
    return RESULT_OK;
}

RTS_I32 CRondel::ReadConfig(const char* pszFile)
{
    CfgFile file{};
    // With a null path the file stays empty, so ReadConfigFrom finds no "Server" entry and takes
    // its normal failure path.
    if (pszFile != nullptr)
        CfgFileLoad(pszFile, &file);
    RTS_I32 result = ReadConfigFrom(&file, pszFile);
    CfgFileUnload(&file);
    return result;
}

RTS_I32 CRondel::SetConfigFromBuffer(const char* pszBuffer, RTS_UI32 ulLength)
{
    // Read in memory with the reader ReadConfig uses for files: the text may
    // hold passwords, so it never goes to a file.
    CfgFile file{};
    // An oversized text is not returned on at once: the empty file still goes through
    // ReadConfigFrom, which sets STATE_NO_CONFIGURATION and returns the failure.
    if (ulLength > CFGFILE_MAX_SIZE) {
        Log(RONDEL_LOG_ERROR, 1, "CRondel: SetConfigFromBuffer: %lu bytes, more than a settings file may hold",
            static_cast<unsigned long>(ulLength));
    } else if (pszBuffer != nullptr && ulLength > 0) {
        file.pData = static_cast<char*>(PlcMemAlloc(ulLength));
        if (file.pData == nullptr)
            return RESULT_FAILED;
        std::memcpy(file.pData, pszBuffer, ulLength);
        file.nSize = ulLength;
    }
    // The null path says that no file is behind the text, which also turns off the check for
    // readability by others.
    RTS_I32 result = ReadConfigFrom(&file, nullptr);
    CfgFileUnload(&file);
    return result;
}

RTS_I32 CRondel::ReadConfigFrom(const CfgFile* pFile, const char* pszFile)
{
    if (m_pPlcConfig == nullptr) {
        m_pPlcConfig = static_cast<PlcConfig*>(PlcMemAlloc(sizeof(PlcConfig)));
        if (m_pPlcConfig == nullptr)
            return RESULT_FAILED;
        PlcConfigInit(m_pPlcConfig);
    }
    if (m_pDeviceDesc == nullptr) {
        m_pDeviceDesc = static_cast<DeviceDesc*>(PlcMemAlloc(sizeof(DeviceDesc)));
        if (m_pDeviceDesc == nullptr)
            return RESULT_FAILED;
        DeviceDescInit(m_pDeviceDesc);
    }
    PlcConfig* c = m_pPlcConfig;
    // Read before the reset, because the flag is itself a device parameter and DeviceDescFree
    // would take it away. When set, the present values stay and the file only replaces what it
    // names.
    const bool bOverload = DeviceDescGetIntParam(kOverloadableParam, 0, m_pDeviceDesc) != 0;
    if (!bOverload) {
        // The id must survive the reset, since it selects the controller: id 2 looks up the key
        // "PLC2", and if that holds "Press", the section read is "PLC:Press".
        RTS_UI32 ulId = c->ulId;
        PlcConfigFree(c);
        PlcConfigInit(c);
        c->ulId = ulId;
        DeviceDescFree(m_pDeviceDesc);
        DeviceDescInit(m_pDeviceDesc);
    }

    char szKey[32];
    char szName[CFGFILE_LINE_SIZE];
    std::snprintf(szKey, sizeof(szKey), "PLC%lu", static_cast<unsigned long>(c->ulId));
    if (CfgFileFindString(pFile, kServerSection, szKey, "", szName, sizeof(szName)) == 0) {
        SetState(STATE_NO_CONFIGURATION);
        return RESULT_FAILED;
    }
    FreeText(c->pszName);
    c->pszName = PlcStrDup(szName);
    // The 8 extra bytes leave room for the "PLC:" prefix, so the longest name still fits.
    char szSection[CFGFILE_LINE_SIZE + 8];
    std::snprintf(szSection, sizeof(szSection), "PLC:%s", szName);
    Section s(pFile, szSection);

    s.Text("project", c->pszProjectName);
    // Has to come before the gateway port, whose default depends on the interface type. From here
    // on an absent key keeps the field's current value, which is passed as the default.
    if (s.Has("interfacetype"))
        c->it = InterfaceFromText(s.Value());
    s.Text("dlldirectory", c->pszDllDirectory);
    RTS_UI32 ulFilter = static_cast<RTS_UI32>(s.Int("logfilter", static_cast<RTS_I32>(c->ulLogFilter)));
    RTS_I32 logEvents = s.Int("logevents", c->bLogToFile);
    // Only the value 1 turns logging to a file on.
    SetLogging(logEvents == 1 ? 1 : 0, ulFilter);
    c->bActive = static_cast<RTS_I8>(s.Int("active", c->bActive));
    c->bMotorola = static_cast<RTS_I8>(s.Int("motorola", c->bMotorola));
    // The key is the inverse of the field, so it is flipped twice: with bLogin 1 the default is 0,
    // which gives 1 again, while nologin=1 gives 0.
    c->bLogin = static_cast<RTS_I8>(s.Int("nologin", c->bLogin == 0 ? 1 : 0) == 0 ? 1 : 0);
    c->bPreCheckIdentity = static_cast<RTS_I8>(s.Int("precheckidentity", c->bPreCheckIdentity));
    c->ulBufferSize = static_cast<RTS_UI32>(s.Int("buffersize", static_cast<RTS_I32>(c->ulBufferSize)));
    RTS_UI32 ulHwVersion = static_cast<RTS_UI32>(s.Int("qk9version", static_cast<RTS_I32>(c->ulHwVersion)));
    // The hardware type text is replaced only when the version changes; otherwise an existing text
    // is kept. Version 0 leaves none.
    if (ulHwVersion != c->ulHwVersion) {
        c->ulHwVersion = ulHwVersion;
        FreeText(c->pszHwType);
        if (ulHwVersion != 0)
            c->pszHwType = PlcStrDup("PemraQk9");
    }
    c->ulTimeout = static_cast<RTS_UI32>(s.Int("timeout", static_cast<RTS_I32>(c->ulTimeout)));
    c->ulNumTries = static_cast<RTS_UI32>(s.Int("tries", static_cast<RTS_I32>(c->ulNumTries)));
    s.Seconds("waittime", c->ulWaitTime);
    s.Seconds("reconnecttime", c->ulReconnectTime);

    static const char* const kGatewayKeys[] = {"gateway", "gatewaypassword", "gatewayaddress", "gatewayport"};
    bool bGateway = false;
    for (const char* pszKey : kGatewayKeys)
        bGateway = bGateway || s.Has(pszKey);
    // The connection record is created only if the file has at least one gateway key. One that
    // already exists is updated even without them.
    if (bGateway && c->gwc == nullptr) {
        c->gwc = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
        if (c->gwc == nullptr)
            return RESULT_FAILED;
        GatewayConnInit(c->gwc);
    }
    if (c->gwc != nullptr) {
        s.Text("gateway", c->gwc->pszDeviceName);
        if (s.Text("gatewaypassword", c->gwc->pszPassword, true))
            WarnIfReadableByOthers(pszFile);
        s.Text("gatewayaddress", c->gwc->pszAddress);
        // When overloading, the present port is the default. Otherwise the interface decides:
        // IT_GATEWAY takes GATEWAY_DEFAULT_PORT, all others 1217.
        RTS_UI32 ulPortDefault = bOverload ? c->gwc->ulPort : (c->it == IT_GATEWAY ? GATEWAY_DEFAULT_PORT : kGateway3Port);
        c->gwc->ulPort = static_cast<RTS_UI32>(s.Int("gatewayport", static_cast<RTS_I32>(ulPortDefault)));
    }
    s.Text("device", m_pDeviceDesc->pszName);
    s.Text("instance", m_pDeviceDesc->pszInstance);

    DeviceParam* pParams = nullptr;
    RTS_UI32 ulParams = 0;
    RTS_I32 iGiven = 0;
    if (!ReadParams(s, &pParams, &ulParams, &iGiven))
        return RESULT_FAILED;
    if (iGiven > kMaxFileEntries)
        Log(RONDEL_LOG_ERROR, 1, "CRondel: ReadConfig: parameters=%ld, only the first %ld are read",
            static_cast<long>(iGiven), static_cast<long>(kMaxFileEntries));
    // Removed before the merge, so the flag serves one read only, yet a file that sets it again
    // still has it afterwards for the next read.
    if (bOverload)
        DeviceDescRemoveParam(kOverloadableParam, m_pDeviceDesc);
    bool merged = MergeParams(m_pDeviceDesc, pParams, ulParams);
    if (!merged) {
        for (RTS_UI32 i = 0; i < ulParams; ++i)
            DeviceParamFree(&pParams[i]);
    }
    // After a successful merge the entries belong to the device description, so only the array is
    // released here; after a failure the loop above has freed them first.
    PlcMemFree(pParams);
    if (!merged)
        return RESULT_FAILED;

    CheckConfig();
    return RESULT_OK;
}

void CRondel::CheckConfig()
{
    PlcConfig* c = m_pPlcConfig;
    DeviceDesc* d = m_pDeviceDesc;
    if (c == nullptr)
        return;
    if (d != nullptr && d->pszProject != nullptr) {
        // Both set: the device description's name wins (it is the later,
        // per-connect choice of the caller); it moves into the configuration.
        FreeText(c->pszProjectName);
        // The pointer moves without a copy, and the source is set to null so that the text keeps a
        // single owner.
        c->pszProjectName = d->pszProject;
        d->pszProject = nullptr;
    }
    if (c->it == IT_GATEWAY && d != nullptr && d->pszInstance == nullptr)
        d->pszInstance = PlcStrDup("DefaultInstance");
    // These two interfaces log in whatever "nologin" said.
    if (c->it == IT_GATEWAY3 || c->it == IT_KESP3)
        c->bLogin = 1;
    // Must come before the general minimum: a simulation with 0 gets 20000, any other interface
    // with 0 gets 1000. The other way round, the 0 would already be gone.
    if ((c->it == IT_SIMULATION || c->it == IT_SIMULATION3) && c->ulReconnectTime == 0)
        c->ulReconnectTime = kSimulationReconnectMs;
    if (c->ulReconnectTime < kMinTimeMs)
        c->ulReconnectTime = kMinTimeMs;
    if (c->ulTimeout < kMinTimeMs)
        c->ulTimeout = kMinTimeMs;
    if (c->ulNumTries == 0)
        c->ulNumTries = 1;
    // The flags are copies, so a device parameter changed later has no effect until this runs
    // again. Of the five, only SendKeepAlive is on by default; m_bConnectOnly also lets the
    // asynchronous manager work in STATE_PLC_CONNECTED.
    m_bWriteThroughReadCache = static_cast<RTS_UI32>(DeviceDescGetIntParam("WriteThroughReadCache", 0, d));
    m_bCheckDataChangeOnPlc = static_cast<RTS_UI32>(DeviceDescGetIntParam("CheckDataChangeOnPlc", 0, d));
    m_bUseLocalTimeInLogfile = static_cast<RTS_UI32>(DeviceDescGetIntParam("UseLocalTimeInLogfile", 0, d));
    m_bConnectOnly = static_cast<RTS_UI32>(DeviceDescGetIntParam("ConnectOnly", 0, d));
    m_bSendKeepAlive = static_cast<RTS_UI32>(DeviceDescGetIntParam("SendKeepAlive", 1, d));
    m_bConfigLogged.store(0);
}

// Works in two ways for each record: a non-null pointer receives a copy, a null one receives the
// handler's own record. That record stays owned by the handler, its texts can be freed by the next
// SetConfig or read, and it is null before any configuration was made. Changes made through it do
// not pass CheckConfig.
RTS_I32 CRondel::GetConfig(PlcConfig** ppConfig, DeviceDesc** ppDevice)
{
    if (ppConfig != nullptr) {
        if (*ppConfig != nullptr) {
            PlcConfigCopy(*ppConfig, m_pPlcConfig);
        } else {
            *ppConfig = m_pPlcConfig;
            m_bConfigLogged.store(0);
        }
    }
    if (ppDevice != nullptr) {
        if (*ppDevice != nullptr) {
            DeviceDescCopy(*ppDevice, m_pDeviceDesc);
        } else {
            *ppDevice = m_pDeviceDesc;
            m_bConfigLogged.store(0);
        }
    }
    return RESULT_OK;
}

RTS_I32 CRondel::SetConfigInteractive()
{
    if (m_pPlcConfig == nullptr || m_pPlcConfig->it == IT_INVALID)
        return RONDEL_NO_CONFIGURATION;
    if (m_pPlcConfig->it != IT_GATEWAY)
        return RONDEL_NOT_SUPPORTED;
    Log(RONDEL_LOG_INFO, 0, "CRondel: SetConfigInteractive: Interface IT_GATEWAY used");
    // The legacy gateway transport is not part of this build: no object.
    return RESULT_FAILED;
}

// The result is the index i of the matching "PLC<i>" key, the same number ReadConfigFrom expects
// as the configuration's id. The comparison is exact, the first of several equal names wins, and
// only indexes below "PLCs", at most 1000, are searched.
RTS_I32 CRondel::GetPlcIdByName(const char* pszName, const char* pszFile)
{
    if (pszName == nullptr || pszFile == nullptr)
        return RESULT_FAILED;
    CfgFile file{};
    CfgFileLoad(pszFile, &file);
    RTS_I32 n = CfgFileFindInt(&file, kServerSection, "PLCs", 0);
    if (n > kMaxFileEntries)
        n = kMaxFileEntries;
    RTS_I32 found = RESULT_FAILED;
    char szKey[32];
    char szValue[CFGFILE_LINE_SIZE];
    // The loop relies on RESULT_FAILED being negative: found turns to 0 or more at the first match
    // and ends it.
    for (RTS_I32 i = 0; i < n && found < 0; ++i) {
        std::snprintf(szKey, sizeof(szKey), "PLC%ld", static_cast<long>(i));
        if (CfgFileFindString(&file, kServerSection, szKey, "", szValue, sizeof(szValue)) != 0 &&
            std::strcmp(szValue, pszName) == 0)
            found = i;
    }
    CfgFileUnload(&file);
    return found;
}

void CRondel::WarnIfReadableByOthers(const char* pszFile)
{
    // Here ERR_OK means that others can read the file; any other result stays silent. The warning
    // does not stop the read.
    if (pszFile != nullptr && SysFileIsReadableByOthers(pszFile) == ERR_OK)
        Log(RONDEL_LOG_ERROR, 1,
            "CRondel: ReadConfig: warning: %s holds a gateway password and can be read by other users", pszFile);
}
