// The device services of CPLCComBase3: the run state over all applications,
// resets, the operating mode, the origin reset and its configuration, the
// node name (group 1, or the settings of group 6) and the echo test.
#include <cstring>
#include <string>
#include <vector>

#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CM/CMUtils.h"

namespace {

// Runs the services that concern the controller as a whole: combined run state, resets, operating
// mode, origin reset, node name and echo. A method builds a tagged request, exchanges it and lets
// a WalkTags visitor pick the outcome from the reply. Work over the applications uses a copied
// name list, because the nested calls read the list again. The mode change depends on the combined
// run state, the origin reset on the current mode, and renaming falls back to the settings
// service. The option names stay in m_originNames between calls.
constexpr RTS_UI16 kGroupDevice = 1;
constexpr RTS_UI16 kOriginReset = 4;
constexpr RTS_UI16 kEcho = 5;
constexpr RTS_UI16 kSetMode = 6;
constexpr RTS_UI16 kReadMode = 7;
constexpr RTS_UI16 kSetNodeName = 9;
constexpr RTS_UI16 kOriginConfig = 11;
constexpr RTS_UI16 kGroupSettings = 6;
constexpr RTS_UI16 kSetText = 4;
constexpr RTS_UI16 kRemoveKey = 5;

constexpr RTS_UI16 kNotSupported = 0x0302;
constexpr RTS_UI16 kOriginNotSupported = 24;
constexpr RTS_UI16 kEchoMismatch = 54;
constexpr RTS_UI16 kBadMode = 2;
constexpr RTS_UI16 kModeRefused = 39;
constexpr RTS_UI16 kNameRefused = 26;
constexpr RTS_UI16 kKeyMissing = 0x10;
constexpr RTS_I32 kAppNotFound = PLCCOM_NO_PROGRAM; // -515: no applications on the controller
constexpr RTS_I32 kStateUnknown = 255;
constexpr RTS_I32 kUnexpectedData = PLCCOM_NO_APPLICATIONS; // -521: echo data where none was asked for
// Room kept behind the echo data for its padding and the length tag that follows it.
constexpr RTS_UI32 kEchoTail = 16;

// The visitors match on tag ids, so this test keeps a tag nested in a complex one from being taken
// for a result with the same id.
bool Top(const V3Tag& t) { return t.ulParent == PLCCOM3_TOP_LEVEL; }

// "App.__Symbols" and the like: the name's text from its last "." is ".__Symbols".
bool IsSymbolsApp(const char* psz)
{
    // Only the last "." matters: "App.__Symbols" matches, while "__Symbols" without a dot and
    // "App.__Symbols.x" don't.
    const char* dot = std::strrchr(psz, '.');
    return dot != nullptr && std::strcmp(dot, ".__Symbols") == 0;
}

// The names of the last list call, copied: the calls made for each of them read the list again.
std::vector<std::string> Names(char** ppsz, RTS_UI32 ulCount)
{
    std::vector<std::string> v;
    // A null entry becomes an empty string, so the copy has as many entries as the list. The loops
    // over it skip such names, except in SetDeviceOpMode, which refuses them.
    for (RTS_UI32 i = 0; ppsz != nullptr && i < ulCount; ++i)
        v.emplace_back(ppsz[i] != nullptr ? ppsz[i] : "");
    return v;
}

// Rounds up to a multiple of 4: 5 gives 8, while 8 and 0 stay as they are.
RTS_UI32 RoundUp4(RTS_UI32 n) { return (n + 3u) & ~3u; }

} // namespace

// ---- state over all applications -----------------------------------------------------------------

RTS_I32 CPLCComBase3::GetPlcStatus(RTS_I32* pStatus, RTS_UINTPTR, RTS_UINTPTR)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->GetPlcStatus(): pPlcStatus=%p", (void*)pStatus);
    if (pStatus == nullptr) {
        Log(LOG_COM, 1, "CPLCComBase3: <-GetPlcStatus() failed, lResult=%ld", (long)PLCCOM_INVALID_PARAMETER);
        return PLCCOM_INVALID_PARAMETER;
    }
    char** names = nullptr;
    RTS_UI32 count = 0;
    // If the listing fails or is empty, no application is asked: the state stays 255 and the
    // listing's result is returned.
    RTS_I32 result = GetApplicationList(&names, &count);
    RTS_I32 state = kStateUnknown;
    if (result == PLCCOM_OK && names != nullptr && count > 0) {
        bool first = true;
        for (const std::string& name : Names(names, count)) {
            if (name.empty() || IsSymbolsApp(name.c_str()))
                continue;
            RTS_I32 one = kStateUnknown;
            bool delivered = false;
            RTS_I32 r = AppStatus(&one, name.c_str(), &delivered);
            // The first error is kept as the result, but the remaining applications are still
            // asked.
            if (r != PLCCOM_OK && result == PLCCOM_OK)
                result = r;
            // A call that succeeds without delivering a state counts as unknown too, so a value
            // that wasn't received can't pass for a common state.
            if (r != PLCCOM_OK || !delivered)
                one = kStateUnknown;
            // The first application sets the state and the others must agree with it. For the
            // states 0, 1, 1 the second turns it into 255, and the third differs from 255 and
            // leaves it there, so an unknown state can't become known again.
            if (first)
                state = one;
            else if (one != state)
                state = kStateUnknown;
            first = false;
        }
    }
    *pStatus = state;
    return LogResult("GetPlcStatus", result);
}

RTS_I32 CPLCComBase3::SetPlcStatus(RTS_I32 status)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->SetPlcStatus(): PlcStatus=%d", (int)status);
    char** names = nullptr;
    RTS_UI32 count = 0;
    RTS_I32 result = GetApplicationList(&names, &count);
    if (result == PLCCOM_OK) {
        for (const std::string& name : Names(names, count)) {
            if (name.empty() || IsSymbolsApp(name.c_str()))
                continue;
            // One refusal doesn't keep the others from being set; the first error is what the
            // caller gets. Symbol applications are left out, as in GetPlcStatus.
            RTS_I32 r = SetApplicationStatus(status, name.c_str());
            if (result == PLCCOM_OK)
                result = r;
        }
    }
    return LogResult("SetPlcStatus", result);
}

RTS_I32 CPLCComBase3::ResetPlc(RTS_I32 kind)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->ResetPlc(): ResetCommand=%d", (int)kind);
    char** names = nullptr;
    RTS_UI32 count = 0;
    RTS_I32 result = GetApplicationList(&names, &count);
    if (kind == 2) {
        // each reset removes one application; a controller that keeps listing
        // it would hold the caller here for ever
        RTS_UI32 rounds = 0;
        // The result of the reset itself isn't used; progress is judged by the new listing. The
        // loop ends when a listing fails or has no first name, and that listing's result is what
        // the method returns.
        while (result == PLCCOM_OK && count > 0 && names != nullptr && names[0] != nullptr && names[0][0] != '\0') {
            // With the limit of 26, the 27th round ends in PLCCOM_FAILED before it resets
            // anything.
            if (++rounds > PLCCOM3_RESET_ROUNDS_MAX) {
                result = PLCCOM_FAILED;
                break;
            }
            // A copy is needed because the listing after the reset replaces the names, and the old
            // one is compared with the new first entry.
            const std::string first = names[0];
            ResetApplication(2, first.c_str());
            result = GetApplicationList(&names, &count);
            if (result == PLCCOM_OK && count > 0 && names != nullptr && names[0] != nullptr && first == names[0]) {
                Log(LOG_COM, 1, "CPLCComBase3: ResetPlc(): the controller still lists the application after its reset");
                result = PLCCOM_FAILED;
            }
        }
    } else if (result == PLCCOM_OK) {
        for (const std::string& name : Names(names, count)) {
            if (name.empty())
                continue;
            // For the other kinds the list isn't expected to shrink, so one pass over the copied
            // names is enough. Unlike the state methods, this loop includes symbol applications.
            RTS_I32 r = ResetApplication(kind, name.c_str());
            if (result == PLCCOM_OK)
                result = r;
        }
    }
    return LogResult("ResetPlc", result);
}

// ---- operating mode ---------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::GetDeviceOpMode(RTS_UI32* pulMode)
{
    if (pulMode == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    Log(LOG_COM, 0, "CPLCComBase3: ->GetDeviceOpMode(): pOpMode=%p", (void*)pulMode);
    *pulMode = 0;
    // Starts as a failure, so a request that can't be sent and a reply without a mode tag both end
    // as PLCCOM_FAILED.
    RTS_I32 result = PLCCOM_FAILED;
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroupDevice, kReadMode);
    if (r == PLCCOM_OK)
        r = ExchangeService(&w, kGroupDevice, kReadMode, &rd, &ok);
    if (r == PLCCOM_OK && ok) {
        int walk = WalkTags(&rd, [&](const V3Tag& t) {
            if (!Top(t) || t.bComplex)
                return true;
            if (t.ulId == 0x54 && t.ulLength >= 4) {
                const RTS_UI32 mode = TagU32(t.p);
                // Modes 1 to 3 are accepted. For 0 or 4 the caller's value stays 0 and the result
                // is PLCCOM_SERVICE_REFUSED.
                if (mode >= 1 && mode <= 3) {
                    *pulMode = mode;
                    result = PLCCOM_OK;
                } else {
                    result = PLCCOM_SERVICE_REFUSED;
                }
            } else if (t.ulId == PLCCOM3_TAG_RUNTIME_ERROR && t.ulLength >= 2 && TagU16(t.p) == kNotSupported) {
                // ResetOriginDevice depends on this result: it takes such a controller as being in
                // mode 1.
                result = PLCCOM_NOT_SUPPORTED;
            }
            return true;
        });
        if (walk < 0)
            result = PLCCOM_FAILED;
    }
    if (result == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-GetDeviceOpMode() successful");
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-GetDeviceOpMode() failed, return value: %ld, OpMode=%d", (long)result,
            (int)*pulMode);
    return result;
}

RTS_I32 CPLCComBase3::SetDeviceOpMode(RTS_UI32 ulMode, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->SetDeviceOpMode(): OpMode=%d, plResult=%p", (int)ulMode, (void*)plResult);
    if (plResult == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    // The lambda below writes both variables. Where it fails on an online error without setting
    // lResult, the caller sees PLCCOM_FAILED in *plResult as well.
    RTS_I32 lResult = PLCCOM_FAILED, online = PLCCOM_OK;
    // Each precondition that fails ends the call; the mode service is sent only when all hold.
    auto preconditions = [&]() -> bool {
        RTS_UI32 current = 0;
        if ((online = GetDeviceOpMode(&current)) != PLCCOM_OK)
            return false;
        // The wanted mode is set already. The call ends with success, and returning false here
        // only means that no request is sent.
        if (current == ulMode) {
            lResult = PLCCOM_OK;
            return false;
        }
        // Modes 2 and 3 can be entered from mode 1 alone, so going from 2 to 3 takes two calls,
        // with mode 1 in between.
        if ((ulMode == 2 || ulMode == 3) && current != 1) {
            lResult = PLCCOM_NEEDS_MODE_1;
            return false;
        }
        char** list = nullptr;
        RTS_UI32 count = 0;
        if ((online = GetApplicationList(&list, &count)) != PLCCOM_OK)
            return false;
        if (list == nullptr || count == 0) {
            lResult = kAppNotFound;
            return false;
        }
        // Copied before GetPlcStatus, which lists the applications again and would replace the
        // texts that list points to.
        const std::vector<std::string> names = Names(list, count);
        RTS_I32 state = kStateUnknown;
        if ((online = GetPlcStatus(&state)) != PLCCOM_OK)
            return false;
        // GetPlcStatus gives 0 only when the applications it asks agree on 0. One in another state
        // makes the combined state 255, and that ends the call here too.
        if (state != 0) {
            lResult = PLCCOM_APPS_NOT_RUNNING;
            return false;
        }
        for (const std::string& name : names) {
            if (name.empty()) {
                lResult = PLCCOM_SERVICE_REFUSED;
                return false;
            }
            RTS_I32 boot = PLCCOM_FAILED, lr = PLCCOM_FAILED;
            RTS_I32 r = CheckAppFileConsistency(&lr, name.c_str(), &boot, nullptr);
            // Both channels are handed on as they came, so the caller can tell a failed exchange
            // from a check the controller answered with an error.
            if (r != PLCCOM_OK || lr != PLCCOM_OK) {
                online = r;
                lResult = lr;
                return false;
            }
            // an inconsistent boot project or set forces end the call: no mode change is sent
            if (boot != PLCCOM_OK && boot != PLCCOM_NOT_SUPPORTED) {
                lResult = PLCCOM_BOOT_PROJECT_INCONSISTENT;
                return false;
            }
            // PLCCOM_FORCES_SET is an answer about the application and goes to lResult. Another
            // error means that the check itself failed, so it goes to online.
            r = CheckForces(name.c_str());
            if (r == PLCCOM_FORCES_SET) {
                lResult = PLCCOM_FORCES_SET;
                return false;
            }
            if (r != PLCCOM_OK) {
                online = r;
                lResult = PLCCOM_OK;
                return false;
            }
        }
        return true;
    };
    if (preconditions()) {
        BTagReader rd;
        bool ok = false;
        // Whatever went wrong in this exchange, the caller gets the general PLCCOM_FAILED as the
        // online result. A reply that isn't ok or holds no result tag leaves online alone and
        // lResult at PLCCOM_FAILED.
        RTS_I32 r = ExchangeU32(kGroupDevice, kSetMode, 0x54, ulMode, &rd, &ok);
        lResult = PLCCOM_FAILED;
        if (r != PLCCOM_OK) {
            online = PLCCOM_FAILED;
        } else if (ok) {
            int walk = WalkTags(&rd, [&](const V3Tag& t) {
                if (Top(t) && !t.bComplex && (t.ulId == 0x01 || t.ulId == PLCCOM3_TAG_RUNTIME_ERROR) &&
                    t.ulLength >= 2) {
                    const RTS_UI16 code = TagU16(t.p);
                    // Each matching tag overwrites lResult, so the last one in the reply counts.
                    // Code 0 is success, and a code without a case of its own ends as
                    // PLCCOM_SERVICE_REFUSED.
                    lResult = code == 0              ? PLCCOM_OK
                              : code == kNotSupported ? PLCCOM_NOT_SUPPORTED
                              : code == kBadMode      ? PLCCOM_INVALID_PARAMETER
                              : code == kModeRefused  ? PLCCOM_MODE_CHANGE_REFUSED
                                                      : PLCCOM_SERVICE_REFUSED;
                }
                return true;
            });
            if (walk < 0)
                lResult = PLCCOM_FAILED;
        }
    }
    *plResult = lResult;
    if (online == PLCCOM_OK && lResult == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-SetDeviceOpMode() successful");
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-SetDeviceOpMode() failed, lResult=%ld, lOnlineResult=%ld", (long)lResult,
            (long)online);
    return online;
}

// ---- origin reset ------------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::GetResetOriginDeviceConfig(RTS_UI32* pulOptions, RTS_UI32* pulRights, char*** pppszOptionNames,
                                                 RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->GetResetOriginDeviceConfig()");
    RTS_I32 online = PLCCOM_FAILED, lResult = PLCCOM_FAILED;
    RTS_UI32 options = 0, rights = 0;
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroupDevice, kOriginConfig);
    if (r == PLCCOM_OK)
        r = ExchangeService(&w, kGroupDevice, kOriginConfig, &rd, &ok);
    if (r == PLCCOM_OK && ok) {
        online = PLCCOM_OK;
        RTS_UI32 index = 0;
        // The member array outlives the call, because the caller is handed a pointer to it. It
        // also still holds the names of the previous call when the walk starts.
        V3TextArray& names = m_originNames;
        int walk = WalkTags(&rd, [&](const V3Tag& t) {
            if (t.bComplex)
                return true;
            if (Top(t) && (t.ulId == 0x01 || t.ulId == PLCCOM3_TAG_RUNTIME_ERROR) && t.ulLength >= 2) {
                const RTS_UI16 code = TagU16(t.p);
                if (code == 0)
                    lResult = PLCCOM_OK;
                else if (code == kNotSupported)
                    lResult = PLCCOM_NOT_SUPPORTED;
            } else if (Top(t) && t.ulId == 0x32 && t.ulLength >= 4) {
                options = TagU32(t.p);
            } else if (Top(t) && t.ulId == 0x34 && t.ulLength >= 4) {
                rights = TagU32(t.p);
            } else if (t.ulParent == 0x84 && t.ulId == 0x35 && t.ulLength >= 2) {
                const RTS_UI32 n = TagU16(t.p);
                // With an unchanged count the array is kept and its entries are replaced one by
                // one. Otherwise it is rebuilt with the full capacity of 33 whatever n is. A count
                // of 0 or above 33 leaves no array and count 0, so the name tags that follow are
                // ignored.
                if (n != names.ulCount) {
                    names.Free();
                    if (n >= 1 && n <= PLCCOM3_ORIGIN_OPTIONS_MAX && names.Make(PLCCOM3_ORIGIN_OPTIONS_MAX))
                        names.ulCount = n;
                }
                index = 0;
            } else if (t.ulParent == 0x84 && t.ulId == 0x36 && index < names.ulCount) {
                // Names carry no index of their own; their order in the reply gives the position.
                // With a count of 3 they go to entries 0, 1 and 2, and the third makes index equal
                // to the count, which marks the reply as complete and successful.
                names.Set(index, reinterpret_cast<const char*>(t.p), t.ulLength);
                if (++index == names.ulCount)
                    lResult = PLCCOM_OK;
            }
            return true;
        });
        if (walk < 0)
            lResult = PLCCOM_FAILED;
        // This comes after the walk because it replaces what the reply may have set. Either way it
        // ends in success, with one option or with none.
        if (lResult == PLCCOM_NOT_SUPPORTED) {
            // an older controller: user management is an option from its runtime core version on
            if (names.ppsz == nullptr)
                names.Make(PLCCOM3_ORIGIN_OPTIONS_MAX);
            RTS_UI32 version = 0;
            const char* core = m_deviceInfo.pszRtsCoreVersion;
            // 0x03050C00 stands for 3.5.12.0. A core version that is missing or can't be converted
            // counts like an older one, and then no option is offered.
            if (names.ppsz != nullptr && core != nullptr && CMUtlStringToVersion(core, &version) == ERR_OK &&
                version >= PLCCOM3_ORIGIN_USER_MGMT_SINCE) {
                const char um[] = "User Management";
                // The size includes the zero byte, at which Set stops copying. The array has room
                // for 33 entries, so entry 0 exists.
                names.Set(0, um, sizeof(um));
                names.ulCount = 1;
                options = 1;
            } else {
                names.ulCount = 0;
                options = 0;
            }
            rights = 0;
            lResult = PLCCOM_OK;
        }
    }
    if (lResult == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-GetResetOriginDeviceConfig() successful");
    else
        Log(LOG_COM, 1,
            "CPLCComBase3: <-GetResetOriginDeviceConfig() failed, return value: %ld, lResult=%ld, "
            "ulConfigOptions=0x%lX, ulRights=0x%lX",
            (long)online, (long)lResult, (unsigned long)options, (unsigned long)rights);
    if (pulOptions != nullptr)
        *pulOptions = options;
    if (pulRights != nullptr)
        *pulRights = rights;
    // The array still belongs to m_originNames: the caller must not free it, and a later call may
    // free or change the names.
    if (pppszOptionNames != nullptr)
        *pppszOptionNames = m_originNames.ppsz;
    if (plResult != nullptr)
        *plResult = lResult;
    return online;
}

RTS_I32 CPLCComBase3::ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32* pulResultBits, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->ResetOriginDevice(): ulConfiguration=0x%lX", (unsigned long)ulConfig);
    // The bits start with all ones and keep that value when no reply brings others, so an early
    // failure doesn't look like a reset without remarks.
    RTS_UI32 bits = 0xFFFFFFFFu, mode = 0;
    RTS_I32 online = PLCCOM_OK, lResult = PLCCOM_FAILED;
    RTS_I32 r = GetDeviceOpMode(&mode);
    if (r == PLCCOM_NOT_SUPPORTED) {
        mode = 1; // a controller without operating modes
        r = PLCCOM_OK;
    }
    if (r != PLCCOM_OK) {
        // A mode that can't be read is reported on both channels, and no reset is sent.
        online = lResult = r;
    } else if (mode != 1) {
        lResult = PLCCOM_NEEDS_MODE_1;
    } else {
        BTagWriter w;
        BTagReader rd;
        bool ok = false;
        r = BeginService(&w, kGroupDevice, kOriginReset);
        if (r == PLCCOM_OK) {
            const RTS_UI32 config = Swap32(ulConfig);
            // Both tags carry the same option bits.
            BTagWriteSingleTag(&w, 0x32, BTAG_ALIGN_0, 0, &config, 4);
            BTagWriteSingleTag(&w, 0x31, BTAG_ALIGN_0, 0, &config, 4);
            r = ExchangeService(&w, kGroupDevice, kOriginReset, &rd, &ok);
        }
        // Here a reply that isn't ok counts as an online failure as well, unlike in
        // SetDeviceOpMode, where it shows in lResult alone.
        if (r != PLCCOM_OK || !ok) {
            online = PLCCOM_FAILED;
        } else {
            int walk = WalkTags(&rd, [&](const V3Tag& t) {
                if (!Top(t) || t.bComplex)
                    return true;
                if (t.ulId == 0x01 && t.ulLength >= 2) {
                    const RTS_UI16 code = TagU16(t.p);
                    if (code == 0) {
                        lResult = PLCCOM_OK;
                        // Success clears the initial all-ones value. A 0x33 tag that follows puts
                        // the controller's own bits in its place.
                        bits = 0;
                    } else if (code == kOriginNotSupported) {
                        lResult = PLCCOM_NOT_SUPPORTED;
                    }
                } else if (t.ulId == 0x33 && t.ulLength >= 4) {
                    bits = TagU32(t.p);
                }
                return true;
            });
            if (walk < 0)
                lResult = PLCCOM_FAILED;
        }
    }
    if (lResult == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-ResetOriginDevice() successful");
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-ResetOriginDevice() failed, return value: %ld, lResult=%ld, ulResults=0x%lX",
            (long)online, (long)lResult, (unsigned long)bits);
    if (pulResultBits != nullptr)
        *pulResultBits = bits;
    if (plResult != nullptr)
        *plResult = lResult;
    return online;
}

// ---- node name -----------------------------------------------------------------------------------------

// 6/5 (remove pszKey) or 6/4 (set pszKey to pszValue) in the component
// "SysTarget": 0 with the reply's result, -1 for a failed exchange, another
// reply or a reply without a result.
RTS_I32 CPLCComBase3::SettingsService(RTS_UI16 usService, const char* pszKey, const char* pszValue,
                                      RTS_UI16* pusResult)
{
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroupSettings, usService);
    if (r == PLCCOM_OK) {
        BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_0, 0);
        const char component[] = "SysTarget";
        // sizeof counts the zero byte of the array, matching the strlen + 1 used for the key and
        // the value.
        BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_0, 1, component, sizeof(component));
        BTagWriteSingleTag(&w, 0x11, BTAG_ALIGN_0, 1, pszKey, (RTS_UI32)std::strlen(pszKey) + 1);
        if (pszValue != nullptr)
            BTagWriteSingleTag(&w, 0x13, BTAG_ALIGN_0, 1, pszValue, (RTS_UI32)std::strlen(pszValue) + 1);
        BTagWriterEndTag(&w, 0x81);
        r = ExchangeService(&w, kGroupSettings, usService, &rd, &ok);
    }
    if (r != PLCCOM_OK || !ok)
        return PLCCOM_FAILED;
    // A reply without a result tag must not pass for success, since *pusResult would then still
    // hold what the caller had in it.
    bool found = false;
    int walk = WalkTags(&rd, [&](const V3Tag& t) {
        if (Top(t) && !t.bComplex && t.ulId == 0x01 && t.ulLength >= 2) {
            *pusResult = TagU16(t.p);
            found = true;
        }
        return true;
    });
    return walk >= 0 && found ? PLCCOM_OK : PLCCOM_FAILED;
}

RTS_I32 CPLCComBase3::RenamePlc(const RTS_WCHAR* pwszNodeName)
{
    if (pwszNodeName == nullptr)
        return PLCCOM_FAILED;
    const RTS_SIZE len = PlcWStrLen(pwszNodeName);
    // With the limit of 50 the longest accepted name has 49 characters. The test comes before the
    // request is begun, so a name that is too long causes no traffic.
    if (len >= PLCCOM3_NODE_NAME_MAX) {
        Log(LOG_COM, 1, "CPLCComBase3: <-RenamePlc() failed: pwszNodeName too long, Result=%ld",
            (long)PLCCOM_NAME_REFUSED);
        return PLCCOM_NAME_REFUSED;
    }
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroupDevice, kSetNodeName);
    if (r == PLCCOM_OK) {
        BTagWriterStartTag(&w, 0x58, BTAG_ALIGN_0, 0);
        // The "<=" sends the terminating zero too: a name of 4 characters gives 5 units of 16
        // bits, 10 bytes, before the fill bytes.
        for (RTS_SIZE i = 0; i <= len; ++i) {
            const RTS_UI16 ch = Swap16((RTS_UI16)pwszNodeName[i]);
            BTagWriterAppendBlob(&w, &ch, 2);
        }
        BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_0);
        BTagWriterEndTag(&w, 0x58);
        r = ExchangeService(&w, kGroupDevice, kSetNodeName, &rd, &ok);
    }
    if (r != PLCCOM_OK || !ok)
        return PLCCOM_FAILED;
    bool found = false;
    RTS_UI16 code = 0;
    int walk = WalkTags(&rd, [&](const V3Tag& t) {
        if (Top(t) && !t.bComplex && (t.ulId == 0x01 || t.ulId == PLCCOM3_TAG_RUNTIME_ERROR) && t.ulLength >= 2) {
            code = TagU16(t.p); // the last one counts
            found = true;
        }
        return true;
    });
    if (walk < 0 || !found)
        return PLCCOM_FAILED;
    if (code == 0)
        return PLCCOM_OK;
    // Just the "not supported" code leads on to the settings. Other codes are the controller's
    // decision on the name and end the call.
    if (code != kNotSupported) {
        Log(LOG_COM, 0, "CPLCComBase3: RenamePlc[TAG_SERVICE_RESULT] failed: Result=%d", (int)code);
        return code == kNameRefused ? PLCCOM_NAME_REFUSED : PLCCOM_SERVICE_REFUSED;
    }

    // no rename service: the node name in the settings, single-byte characters only
    std::string narrow;
    for (RTS_SIZE i = 0; i < len; ++i) {
        // The whole name is checked before a key is removed, so a refused name leaves the settings
        // as they were. A character such as 0xE4 is above 0x7E and is refused.
        if (pwszNodeName[i] < 0x20 || pwszNodeName[i] > 0x7E) {
            Log(LOG_COM, 1, "CPLCComBase3: <-RenamePlc() failed: pwszNodeName contains non-ASCII characters, Result=%ld",
                (long)PLCCOM_NAME_NOT_ASCII);
            return PLCCOM_NAME_NOT_ASCII;
        }
        narrow.push_back((char)pwszNodeName[i]);
    }
    RTS_UI16 res = 0;
    if (SettingsService(kRemoveKey, "NodeNameUnicode", nullptr, &res) != PLCCOM_OK)
        return PLCCOM_FAILED;
    // Masking out 0x10 makes a missing key as good as a removed one: 0 and 0x10 both give 0, while
    // 0x12 leaves 0x02 and is logged. A refusal for this key is not passed on to the caller.
    if ((res & ~kKeyMissing) != 0)
        Log(LOG_COM, 0, "CPLCComBase3: RenamePlc: Delete NodeNameUnicode [TAG_REMOVE_KEY_RESPONSE] failed: Result=%d",
            (int)res);
    if (SettingsService(kRemoveKey, "NodeName", nullptr, &res) != PLCCOM_OK)
        return PLCCOM_FAILED;
    RTS_I32 removed = PLCCOM_OK;
    if ((res & ~kKeyMissing) != 0) {
        Log(LOG_COM, 0, "CPLCComBase3: RenamePlc: Delete NodeName [TAG_REMOVE_KEY_RESPONSE] failed: Result=%d",
            (int)res);
        removed = PLCCOM_SERVICE_REFUSED;
    }
    // An empty name means that the keys are just removed, so here the outcome of the removal is
    // the result. Otherwise setting the new value decides, even if removing the old one was
    // refused.
    if (len == 0)
        return removed;
    if (SettingsService(kSetText, "NodeName", narrow.c_str(), &res) != PLCCOM_OK)
        return PLCCOM_FAILED;
    if (res != 0) {
        Log(LOG_COM, 0, "CPLCComBase3: RenamePlc[TAG_SET_STRING_RESPONSE] failed: Result=%d", (int)res);
        return PLCCOM_SERVICE_REFUSED;
    }
    return PLCCOM_OK;
}

// ---- echo ----------------------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::SendEcho(RTS_UI32* pulSendLen, RTS_UI32* pulReceiveLen, RTS_I32* plResult)
{
    RTS_I32 lResult = PLCCOM_OK;
    // Every exit goes through here so that *plResult is filled in on each path, if the caller
    // asked for it.
    auto done = [&](RTS_I32 online) {
        if (plResult != nullptr)
            *plResult = lResult;
        return online;
    };
    // The lengths come as a pair: both for an echo with data, neither for a bare one. One without
    // the other is refused before anything is sent.
    if ((pulSendLen == nullptr) != (pulReceiveLen == nullptr)) {
        lResult = PLCCOM_INVALID_PARAMETER;
        return done(PLCCOM_OK);
    }
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    if (BeginService(&w, kGroupDevice, kEcho) != PLCCOM_OK)
        return done(PLCCOM_FAILED);
    if (pulSendLen != nullptr) {
        // On entry *pulReceiveLen is the length wanted back; the reply overwrites it with the
        // length the controller reports.
        const RTS_UI32 want = Swap32(*pulReceiveLen);
        BTagWriteSingleTag(&w, 0x52, BTAG_ALIGN_0, 0, &want, 4);
        BTagWriterStartTag(&w, 0x53, BTAG_ALIGN_0, 0);
        // the data is cut to the space the request buffer has left
        const RTS_UI32 room = BTagWriterGetAvailableBuffer(&w);
        // The test keeps the subtraction from wrapping. With 100 bytes of room at most 84 are
        // sent, with 16 or fewer none.
        RTS_UI32 n = room > kEchoTail ? room - kEchoTail : 0;
        if (*pulSendLen < n)
            n = *pulSendLen;
        RTS_UI8* data = nullptr;
        // The bytes are reserved first and then filled in place with their own index, cut to 8
        // bits, so byte 256 is 0 again.
        if (n > 0 && BTagWriterAppendRaw(&w, &data, n) == ERR_OK)
            for (RTS_UI32 i = 0; i < n; ++i)
                data[i] = (RTS_UI8)i;
        BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_0);
        BTagWriterEndTag(&w, 0x53);
        // The length goes behind the data because n is settled only once the room in the buffer is
        // known. The caller gets the same n back, which may be less than it asked for.
        const RTS_UI32 sent = Swap32(n);
        BTagWriteSingleTag(&w, 0x51, BTAG_ALIGN_0, 0, &sent, 4);
        *pulSendLen = n;
    }
    if (ExchangeService(&w, kGroupDevice, kEcho, &rd, &ok) != PLCCOM_OK)
        return done(PLCCOM_FAILED);
    if (!ok)
        return done(PLCCOM_OK);
    int walk = WalkTags(&rd, [&](const V3Tag& t) {
        if (!Top(t) || t.bComplex)
            return true;
        if (t.ulId == 0x01 && t.ulLength >= 2) {
            const RTS_UI16 code = TagU16(t.p);
            if (code == kEchoMismatch)
                lResult = PLCCOM_SIZE_MISMATCH;
            else if (code != 0)
                lResult = PLCCOM_FAILED;
        } else if (t.ulId == 0x52 && t.ulLength >= 4) {
            // This runs before the data tag's check when the reply has the length first, and that
            // check then uses the controller's figure.
            if (pulReceiveLen != nullptr)
                *pulReceiveLen = TagU32(t.p);
            else if (lResult == PLCCOM_OK)
                lResult = kUnexpectedData;
        } else if (t.ulId == 0x53 && lResult == PLCCOM_OK) {
            if (pulReceiveLen == nullptr)
                lResult = kUnexpectedData;
            else if (t.ulLength != RoundUp4(*pulReceiveLen))
                lResult = PLCCOM_SIZE_MISMATCH;
        } else if (t.ulId == PLCCOM3_TAG_RUNTIME_ERROR && t.ulLength >= 2) {
            const RTS_UI16 code = TagU16(t.p);
            if (code == kNotSupported)
                lResult = PLCCOM_NOT_SUPPORTED;
            else if (code != 0)
                lResult = PLCCOM_FAILED;
        }
        return true;
    });
    if (walk < 0)
        lResult = PLCCOM_FAILED;
    // Once a reply is there the online result is PLCCOM_OK; a mismatch, a refusal or a broken walk
    // shows in lResult alone.
    return done(PLCCOM_OK);
}
