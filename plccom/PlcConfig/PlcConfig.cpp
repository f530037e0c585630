/*
 * Builds, replaces, frees and searches records that own their heap texts. A copy first makes a
 * complete new record from the source, then frees the destination's old contents and moves the new
 * pointers in by struct assignment. The destination must therefore be an initialised record,
 * because the pointers it holds are freed. The free functions null the owned pointers they
 * release, so a freed record can be freed again or used as a copy target. The parameter lookups
 * walk the array from the front and let the type tag decide which union member may be read.
 */
#include "plccom/PlcConfig/PlcConfig.h"

#include <cstdio>
#include <cstring>

#include "plccom/PlcConfig/PlcConfigText.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CM/CMUtils.h"

namespace {

// Copy of a text that is set and not empty; *pbFailed when memory ran out.
char* DupNonEmpty(const char* psz, bool* pbFailed)
{
    // An empty text gives null without counting as a failure, so in a copy "empty" and "not set"
    // become the same. Callers must look at the flag, not at the null result, to recognise a
    // memory failure.
    if (psz == nullptr || *psz == '\0')
        return nullptr;
    char* p = PlcStrDup(psz);
    // The flag is set but never cleared here, so one flag can collect the outcome of several calls
    // in a row.
    if (p == nullptr)
        *pbFailed = true;
    return p;
}

void FreeText(char*& psz)
{
    PlcMemFree(psz);
    psz = nullptr;
}

// For secrets: the characters are overwritten before the block goes back to the heap, which
// FreeText does not do.
void WipeText(char*& psz)
{
    PlcStrWipeFree(psz);
    psz = nullptr;
}

// Frees a record owned through a pointer: its contents, then its memory.
template <class T>
void FreeNested(T*& p, void (*pfFree)(T*))
{
    if (p == nullptr)
        return;
    // The contents go first, because the pointers to them live in the block that is freed next.
    pfFree(p);
    PlcMemFree(p);
    p = nullptr;
}

// Puts a record made from the source in place of the destination's old one;
// a record only half made is freed again, so no caller sees it.
template <typename T>
RTS_I32 Commit(T* pDest, const T& next, bool failed, void (*pfFree)(T*))
{
    // The source must already be fully duplicated at this point: if both records share a text,
    // this call frees it. The assignment that follows hands the pointers of next to the
    // destination, so the caller must not free next itself.
    pfFree(pDest);
    *pDest = next;
    // On failure the half-made record is released through the destination, which then owns
    // nothing. Plain numbers are not reset by the free functions: after a failed PlcConfigCopy,
    // ulTimeout for example already holds the source's value.
    if (failed) {
        pfFree(pDest);
        return 0;
    }
    return 1;
}

} // namespace

// ---- PlcConfig ----------------------------------------------------------------

PlcConfig* PlcConfigInit(PlcConfig* pConfig)
{
    if (pConfig == nullptr)
        return nullptr;
    // Old pointers are overwritten, not freed. A record that already owns texts must go through
    // PlcConfigFree first, or they leak.
    std::memset(pConfig, 0, sizeof(*pConfig));
    pConfig->it = IT_KESP;
    pConfig->bActive = 1;
    pConfig->bLogin = 1;
    // The times are in milliseconds: 10 s for one service exchange and, below, 20 s for the
    // reconnect time.
    pConfig->ulTimeout = 10000;
    pConfig->ulNumTries = 3;
    pConfig->ulReconnectTime = 20000;
    pConfig->ulLogFilter = 15;
    return pConfig;
}

// Releases what the record owns but not the record itself, which may be a local or a member. The
// numeric settings stay as they are.
void PlcConfigFree(PlcConfig* pConfig)
{
    if (pConfig == nullptr)
        return;
    FreeText(pConfig->pszName);
    FreeText(pConfig->pszHwType);
    FreeText(pConfig->pszProjectName);
    FreeText(pConfig->pszDllDirectory);
    FreeNested(pConfig->gwc, GatewayConnFree);
}

RTS_I32 PlcConfigCopy(PlcConfig* pDest, const PlcConfig* pSrc)
{
    if (pDest == nullptr || pSrc == nullptr)
        return 0;
    // A self-copy has to stop here, since committing would free the very record that serves as the
    // source.
    if (pDest == pSrc)
        return 1;
    // Everything new is made from the source before the destination's old
    // texts go, so records that share a text cannot lose it.
    PlcConfig next = *pSrc;
    bool failed = false;
    next.pszName = DupNonEmpty(pSrc->pszName, &failed);
    next.pszHwType = DupNonEmpty(pSrc->pszHwType, &failed);
    next.pszProjectName = DupNonEmpty(pSrc->pszProjectName, &failed);
    next.pszDllDirectory = DupNonEmpty(pSrc->pszDllDirectory, &failed);
    // The struct copy above also took over the source's gateway pointer. It is cleared so that a
    // source without a gateway gives null and a failure can never free the source's gateway.
    next.gwc = nullptr;
    if (pSrc->gwc != nullptr) {
        // GatewayConnCopy frees the old texts of its destination, so the new block has to hold
        // null pointers. PlcMemAlloc returns it zero-filled, which is enough without
        // GatewayConnInit.
        next.gwc = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
        // If only the inner copy fails, the empty gateway block stays in next.gwc and is released
        // by Commit through PlcConfigFree.
        if (next.gwc == nullptr || GatewayConnCopy(next.gwc, pSrc->gwc) == 0)
            failed = true;
    }
    return Commit(pDest, next, failed, PlcConfigFree);
}

// ---- GatewayConnection ------------------------------------------------------------

void GatewayConnInit(GatewayConnection* pGateway)
{
    if (pGateway == nullptr)
        return;
    // As with PlcConfigInit, this is for fresh memory: texts already held would be lost without
    // being freed.
    std::memset(pGateway, 0, sizeof(*pGateway));
    pGateway->ulPort = GATEWAY_DEFAULT_PORT;
}

void GatewayConnFree(GatewayConnection* pGateway)
{
    if (pGateway == nullptr)
        return;
    FreeText(pGateway->pszDeviceName);
    FreeText(pGateway->pszAddress);
    // The password is the one gateway text that is wiped as well as freed.
    WipeText(pGateway->pszPassword);
}

RTS_I32 GatewayConnCopy(GatewayConnection* pDest, const GatewayConnection* pSrc)
{
    if (pDest == nullptr || pSrc == nullptr)
        return 0;
    if (pDest == pSrc)
        return 1;
    bool failed = false;
    GatewayConnection next{};
    next.pszDeviceName = DupNonEmpty(pSrc->pszDeviceName, &failed);
    next.pszAddress = DupNonEmpty(pSrc->pszAddress, &failed);
    next.pszPassword = DupNonEmpty(pSrc->pszPassword, &failed);
    next.ulPort = pSrc->ulPort;
    // The port is copied even when a text failed; only the texts are emptied on failure.
    return Commit(pDest, next, failed, GatewayConnFree);
}

// Replaces the fields one at a time instead of swapping the whole record as GatewayConnCopy does.
// If the address cannot be duplicated, for example, the destination has the new device name but
// keeps its old address, password and port.
RTS_I32 GatewayConnAssign(GatewayConnection* pDest, const GatewayConnection* pSrc)
{
    if (pDest == nullptr || pSrc == nullptr)
        return 0;
    if (pDest == pSrc)
        return 1;
    bool failed = false;
    auto assign = [&failed](char*& dest, const char* src, bool secret) {
        // Once one text has failed, the remaining calls do nothing, so later fields keep their old
        // values.
        if (failed)
            return;
        char* made = DupNonEmpty(src, &failed);
        if (failed)
            return;
        // The old text is released only after its replacement exists. The flag selects wiping for
        // the password.
        if (secret)
            WipeText(dest);
        else
            FreeText(dest);
        dest = made;
    };
    assign(pDest->pszDeviceName, pSrc->pszDeviceName, false);
    assign(pDest->pszAddress, pSrc->pszAddress, false);
    assign(pDest->pszPassword, pSrc->pszPassword, true);
    if (failed)
        return 0;
    pDest->ulPort = pSrc->ulPort;
    return 1;
}

// ---- device parameters ---------------------------------------------------------------

void DeviceParamValueFree(DeviceParamValue* pValue)
{
    // The type tag must match the union member in use, since it alone decides whether the bits are
    // treated as an owned pointer. Numbers and opaque pointers are left untouched.
    if (pValue == nullptr)
        return;
    // Parameter texts may hold a password: wiped, whatever their name.
    if (pValue->ulType == DEVICE_PARAM_STRING && pValue->v.pszValue != nullptr) {
        PlcStrWipeFree(pValue->v.pszValue);
        pValue->v.pszValue = nullptr;
    } else if (pValue->ulType == DEVICE_PARAM_WSTRING && pValue->v.pwszValue != nullptr) {
        // The length is counted in characters, so it is scaled to bytes. Wiping must come before
        // the free, while the block still belongs to the record.
        PlcMemWipe(pValue->v.pwszValue, PlcWStrLen(pValue->v.pwszValue) * sizeof(RTS_WCHAR));
        PlcMemFree(pValue->v.pwszValue);
        pValue->v.pwszValue = nullptr;
    }
}

RTS_I32 DeviceParamValueCopy(DeviceParamValue* pDest, const DeviceParamValue* pSrc)
{
    if (pDest == nullptr || pSrc == nullptr)
        return 0;
    if (pDest == pSrc)
        return 1;
    DeviceParamValue next{};
    next.ulType = pSrc->ulType;
    bool failed = false;
    switch (pSrc->ulType) {
    case DEVICE_PARAM_NUMBER:
    case DEVICE_PARAM_NUMBER2:
        next.v.ulValue = pSrc->v.ulValue;
        break;
    case DEVICE_PARAM_POINTER:
        next.v.pValue = pSrc->v.pValue;
        break;
    // Unlike DupNonEmpty, this keeps an empty text as an empty text, so a parameter set to ""
    // stays distinct from one without a value.
    case DEVICE_PARAM_STRING:
        if (pSrc->v.pszValue != nullptr) {
            next.v.pszValue = PlcStrDup(pSrc->v.pszValue);
            failed = next.v.pszValue == nullptr;
        }
        break;
    case DEVICE_PARAM_WSTRING:
        if (pSrc->v.pwszValue != nullptr) {
            next.v.pwszValue = PlcWStrDup(pSrc->v.pwszValue);
            failed = next.v.pwszValue == nullptr;
        }
        break;
    // For an unknown type the tag is copied but the value stays zero, because it cannot be known
    // whether the bits are a pointer that needs its own copy.
    default:
        break;
    }
    // The old value goes only after the new one is made. If duplication failed, the destination
    // keeps the new type with a null text, which the lookups treat as no usable value.
    DeviceParamValueFree(pDest);
    *pDest = next;
    return failed ? 0 : 1;
}

void DeviceParamInit(DeviceParam* pParam)
{
    if (pParam != nullptr)
        std::memset(pParam, 0, sizeof(*pParam));
}

void DeviceParamFree(DeviceParam* pParam)
{
    if (pParam == nullptr)
        return;
    FreeText(pParam->pszName);
    FreeNested(pParam->pValue, DeviceParamValueFree);
}

RTS_I32 DeviceParamCopy(DeviceParam* pDest, const DeviceParam* pSrc)
{
    if (pDest == nullptr || pSrc == nullptr)
        return 0;
    if (pDest == pSrc)
        return 1;
    DeviceParam next{};
    next.ulParamId = pSrc->ulParamId;
    bool failed = false;
    if (pSrc->pszName != nullptr) { // an empty name is copied as empty text
        next.pszName = PlcStrDup(pSrc->pszName);
        failed = next.pszName == nullptr;
    }
    // A value block is made even when the source has none. It then stays zero with type 0, which
    // the lookups do not use, so they give the same answer as for a missing value.
    next.pValue = static_cast<DeviceParamValue*>(PlcMemAlloc(sizeof(DeviceParamValue)));
    if (next.pValue == nullptr)
        failed = true;
    else if (pSrc->pValue != nullptr && DeviceParamValueCopy(next.pValue, pSrc->pValue) == 0)
        failed = true;
    return Commit(pDest, next, failed, DeviceParamFree);
}

// ---- DeviceDesc ------------------------------------------------------------------------

void DeviceDescInit(DeviceDesc* pDesc)
{
    if (pDesc != nullptr)
        std::memset(pDesc, 0, sizeof(*pDesc));
}

void DeviceDescFree(DeviceDesc* pDesc)
{
    if (pDesc == nullptr)
        return;
    FreeText(pDesc->pszName);
    FreeText(pDesc->pszInstance);
    FreeText(pDesc->pszProject);
    if (pDesc->pParams != nullptr) {
        // The entries own their names and values, so each is emptied before the array that holds
        // them is freed.
        for (RTS_UI32 i = 0; i < pDesc->ulNumParams; ++i)
            DeviceParamFree(&pDesc->pParams[i]);
        PlcMemFree(pDesc->pParams);
    }
    pDesc->pParams = nullptr;
    // The count is cleared together with the array, so later loops over the record find nothing to
    // visit.
    pDesc->ulNumParams = 0;
}

RTS_I32 DeviceDescCopy(DeviceDesc* pDest, const DeviceDesc* pSrc)
{
    if (pDest == nullptr || pSrc == nullptr)
        return 0;
    if (pDest == pSrc)
        return 1;
    bool failed = false;
    DeviceDesc next{};
    next.pszName = DupNonEmpty(pSrc->pszName, &failed);
    next.pszInstance = DupNonEmpty(pSrc->pszInstance, &failed);
    next.pszProject = DupNonEmpty(pSrc->pszProject, &failed);
    if (pSrc->ulNumParams > 0 && pSrc->pParams != nullptr) {
        next.pParams = static_cast<DeviceParam*>(PlcMemAlloc(sizeof(DeviceParam) * pSrc->ulNumParams));
        if (next.pParams == nullptr) {
            failed = true;
        } else {
            // The count follows the array, so a record never claims entries it lacks.
            next.ulNumParams = pSrc->ulNumParams;
            // Stops at the first entry that fails. With three parameters and a failure in the
            // second, entry 0 is complete, entry 1 was emptied by DeviceParamCopy and entry 2 is
            // still zero-filled, so DeviceDescFree can walk all three.
            for (RTS_UI32 i = 0; i < pSrc->ulNumParams && !failed; ++i)
                failed = DeviceParamCopy(&next.pParams[i], &pSrc->pParams[i]) == 0;
        }
    }
    return Commit(pDest, next, failed, DeviceDescFree);
}

namespace {

bool NameMatches(const DeviceParam& p, const char* pszName)
{
    // An entry without a name matches nothing. The searched name must not be null; the callers
    // check that first.
    return p.pszName != nullptr && std::strcmp(p.pszName, pszName) == 0;
}

} // namespace

RTS_I32 DeviceDescGetIntParam(const char* pszName, RTS_I32 iDefault, const DeviceDesc* pDesc)
{
    if (pDesc == nullptr || pszName == nullptr || pDesc->pParams == nullptr)
        return iDefault;
    for (RTS_UI32 i = 0; i < pDesc->ulNumParams; ++i) {
        const DeviceParam& p = pDesc->pParams[i];
        if (!NameMatches(p, pszName))
            continue;
        if (p.pValue == nullptr)
            return iDefault;
        // The stored unsigned value is reinterpreted as signed, so 4294967295 is returned as -1.
        if (p.pValue->ulType == DEVICE_PARAM_NUMBER)
            return (RTS_I32)p.pValue->v.ulValue;
        // A text that is not a number gives 0 and not the default: "abc" has no digits, so
        // PlcParseNumber returns 0.
        if (p.pValue->ulType == DEVICE_PARAM_STRING && p.pValue->v.pszValue != nullptr)
            return PlcParseNumber(p.pValue->v.pszValue);
        return iDefault; // the first match ends the search, whatever its type
    }
    return iDefault;
}

RTS_I32 DeviceDescGetStringParam(const char* pszName, const char* pszDefault, char* pszBuffer, RTS_UI32 ulSize,
                                 const DeviceDesc* pDesc)
{
    if (pszName == nullptr || pszDefault == nullptr || pszBuffer == nullptr || ulSize == 0 || pDesc == nullptr)
        return 0;
    for (RTS_UI32 i = 0; pDesc->pParams != nullptr && i < pDesc->ulNumParams; ++i) {
        const DeviceParam& p = pDesc->pParams[i];
        // Unlike the integer lookup, a match without a usable value does not end the search; a
        // later parameter of the same name can still supply the text.
        if (!NameMatches(p, pszName) || p.pValue == nullptr)
            continue;
        const DeviceParamValue& v = *p.pValue;
        if (v.ulType == DEVICE_PARAM_NUMBER) {
            std::snprintf(pszBuffer, ulSize, "%u", (unsigned)v.v.ulValue);
            return 1;
        }
        if (v.ulType == DEVICE_PARAM_STRING && v.v.pszValue != nullptr) {
            CMUtlSafeStrCpy(pszBuffer, ulSize, v.v.pszValue);
            return 1;
        }
        if (v.ulType == DEVICE_PARAM_WSTRING && v.v.pwszValue != nullptr) {
            CMUtlWToStr(v.v.pwszValue, pszBuffer, ulSize);
            // Forces a terminator into the last place, so the result is bounded even if the
            // conversion filled the buffer.
            pszBuffer[ulSize - 1] = '\0';
            return 1;
        }
    }
    // Also reached when the record has no parameter array. The default is written, but the result
    // 0 tells the caller that nothing was found.
    CMUtlSafeStrCpy(pszBuffer, ulSize, pszDefault);
    return 0;
}

RTS_I32 DeviceDescGetWStringParam(const char* pszName, const RTS_WCHAR* pwszDefault, RTS_WCHAR* pwszBuffer,
                                  RTS_UI32 ulSize, const DeviceDesc* pDesc)
{
    if (pszName == nullptr || pwszDefault == nullptr || pwszBuffer == nullptr || ulSize == 0 || pDesc == nullptr)
        return 0;
    for (RTS_UI32 i = 0; pDesc->pParams != nullptr && i < pDesc->ulNumParams; ++i) {
        const DeviceParam& p = pDesc->pParams[i];
        if (!NameMatches(p, pszName) || p.pValue == nullptr)
            continue;
        const DeviceParamValue& v = *p.pValue;
        // Only the two text types are used here. A number is not formatted as
        // DeviceDescGetStringParam does it, but passed over, so the search may end with the
        // default.
        if (v.ulType == DEVICE_PARAM_STRING && v.v.pszValue != nullptr) {
            CMUtlStrToW(v.v.pszValue, pwszBuffer, ulSize);
            pwszBuffer[ulSize - 1] = 0;
            return 1;
        }
        if (v.ulType == DEVICE_PARAM_WSTRING && v.v.pwszValue != nullptr) {
            CMUtlwstrcpy(pwszBuffer, ulSize, v.v.pwszValue);
            pwszBuffer[ulSize - 1] = 0;
            return 1;
        }
    }
    CMUtlwstrcpy(pwszBuffer, ulSize, pwszDefault);
    pwszBuffer[ulSize - 1] = 0;
    return 0;
}

void DeviceDescRemoveParam(const char* pszName, DeviceDesc* pDesc)
{
    if (pszName == nullptr || pDesc == nullptr || pDesc->pParams == nullptr)
        return;
    // Compacted in place: the order of the others is kept and no allocation
    // can fail half-way.
    RTS_UI32 kept = 0;
    for (RTS_UI32 i = 0; i < pDesc->ulNumParams; ++i) {
        if (NameMatches(pDesc->pParams[i], pszName)) {
            DeviceParamFree(&pDesc->pParams[i]);
            continue;
        }
        // Moves the entry with its owned pointers; nothing is duplicated. Removing A from A, B, A,
        // C puts B in slot 0 and C in slot 1, while slot 3 still holds C's pointers.
        pDesc->pParams[kept++] = pDesc->pParams[i];
    }
    // The lower count cuts off the leftover slots. Without it DeviceDescFree would free the moved
    // entries twice.
    pDesc->ulNumParams = kept;
    // Keeps the rule that a record without parameters has a null array.
    if (kept == 0) {
        PlcMemFree(pDesc->pParams);
        pDesc->pParams = nullptr;
    }
}
