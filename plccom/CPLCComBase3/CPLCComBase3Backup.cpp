// The retain services of CPLCComBase3 (group 2, services 54 and 55): the
// retain data of one application, or of all, saved to or restored from a
// file on the controller.
#include <cstring>
#include <string>
#include <vector>

#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

constexpr RTS_UI16 kGroupApp = 2;
constexpr RTS_UI16 kRetainSave = 54;
constexpr RTS_UI16 kRetainRestore = 55;
constexpr RTS_UI16 kNotSupported = 0x0302;
constexpr RTS_UI16 kFileMissing = 50;
constexpr RTS_UI16 kAccessRefused = 25;
constexpr RTS_UI16 kRetainMismatch = 0x050A;

// A text tag: content at 2 mod 4, the text with its zero byte.
void PutText(BTagWriter* w, RTS_UI32 id, const char* psz)
{
    BTagWriteSingleTag(w, id, BTAG_ALIGN_2, 1, psz, (RTS_UI32)std::strlen(psz) + 1);
}

bool HasText(const char* psz) { return psz != nullptr && psz[0] != '\0'; }

// The controller's retain result code as a result of these operations.
RTS_I32 RetainCode(RTS_UI16 usService, RTS_UI16 code)
{
    if (code == kFileMissing)
        return PLCCOM_FILE_NOT_FOUND;
    if (usService == kRetainRestore && code == kAccessRefused)
        return PLCCOM_NO_ACCESS_RIGHTS;
    if (usService == kRetainRestore && code == kRetainMismatch)
        return PLCCOM_RETAIN_SIZE_MISMATCH;
    return PLCCOM_FAILED;
}

// A controller without applications answers the listing with "no objects":
// for these operations that is an empty list (-515), not a failed one.
RTS_I32 EmptyListIsNone(RTS_I32 list, RTS_UI32* pulCount)
{
    if (list != PLCCOM_NO_APPLICATIONS)
        return list;
    *pulCount = 0;
    return PLCCOM_OK;
}

} // namespace

// Sends the request begun in *pWriter and reads the reply's result codes and
// the file name the controller chose; the exchange's result.
RTS_I32 CPLCComBase3::RetainExchange(RTS_UI16 usService, BTagWriter* pWriter, char* pszFile, RTS_UI32 ulSize,
                                     RTS_I32* plResult)
{
    BTagReader rd;
    bool ok = false;
    RTS_I32 online = ExchangeService(pWriter, kGroupApp, usService, &rd, &ok);
    *plResult = PLCCOM_OK;
    if (online != PLCCOM_OK)
        return online;
    if (!ok) {
        *plResult = PLCCOM_FAILED;
        return online;
    }
    RTS_I32 code = PLCCOM_OK;
    const char* pszChosen = nullptr;
    RTS_UI32 ulChosen = 0;
    int walk = ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
        if (id == 0x01 && len >= 2 && code == PLCCOM_OK && TagU16(p) != 0)
            code = RetainCode(usService, TagU16(p));
        else if (id == PLCCOM3_TAG_RUNTIME_ERROR && len >= 2 && code == PLCCOM_OK && TagU16(p) != 0)
            code = TagU16(p) == kNotSupported ? PLCCOM_NOT_SUPPORTED : PLCCOM_FAILED;
        else if (id == 0x13 && p != nullptr) {
            // the text up to its zero byte; a text without one is taken to the tag's end
            const void* z = std::memchr(p, 0, len);
            pszChosen = reinterpret_cast<const char*>(p);
            ulChosen = z != nullptr ? (RTS_UI32)(static_cast<const RTS_UI8*>(z) - p) : len;
        }
        return true;
    });
    if (walk < 0)
        code = PLCCOM_FAILED;
    // The caller's buffer takes the name only when it fits with room to spare;
    // otherwise the buffer stays as it was.
    if (pszChosen != nullptr && pszFile != nullptr && ulSize > 0) {
        if (ulChosen < ulSize - 1) {
            std::memcpy(pszFile, pszChosen, ulChosen);
            pszFile[ulChosen] = '\0';
        } else if (code == PLCCOM_OK) {
            code = PLCCOM_TEXT_TOO_LONG;
        }
    }
    *plResult = code;
    return online;
}

// RetainSave or RetainRestore for each listed application: the first
// non-zero online result stops and is returned, the first non-zero code wins.
RTS_I32 CPLCComBase3::RetainEveryApp(bool bSave, RTS_I32* plResult)
{
    char** ppszNames = nullptr;
    RTS_UI32 count = 0;
    RTS_I32 list = EmptyListIsNone(GetApplicationList(&ppszNames, &count), &count);
    if (list != PLCCOM_OK) {
        *plResult = list;
        return PLCCOM_FAILED;
    }
    // the list belongs to the transport and is overwritten by the next listing
    std::vector<std::string> names;
    for (RTS_UI32 i = 0; i < count; ++i)
        if (HasText(ppszNames[i]))
            names.emplace_back(ppszNames[i]);
    *plResult = names.empty() ? PLCCOM_NO_PROGRAM : PLCCOM_OK;
    for (const std::string& n : names) {
        RTS_I32 one = PLCCOM_OK;
        RTS_I32 online = bSave ? RetainSave(nullptr, 0, n.c_str(), &one) : RetainRestore(nullptr, 0, n.c_str(), &one);
        if (*plResult == PLCCOM_OK)
            *plResult = one;
        if (online != PLCCOM_OK)
            return online;
    }
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::RetainSaveService(char* pszFile, RTS_UI32 ulSize, const char* pszApp, RTS_UI16 usMode,
                                        RTS_I32* plResult)
{
    RTS_I32 online = PLCCOM_OK, lResult = PLCCOM_INVALID_PARAMETER;
    if (pszApp != nullptr || usMode != 0) {
        RTS_UI32 session = 0;
        RTS_I32 login = pszApp != nullptr ? ApplicationLogin(pszApp, &session, nullptr, nullptr) : PLCCOM_OK;
        if (login == PLCCOM_NO_ACCESS_RIGHTS || login == PLCCOM_NO_PROGRAM) {
            lResult = login;
        } else if (login != PLCCOM_OK) {
            online = login;
            lResult = PLCCOM_OK;
        } else {
            BTagWriter w;
            online = BeginService(&w, kGroupApp, kRetainSave);
            lResult = PLCCOM_OK;
            if (online == PLCCOM_OK) {
                if (usMode == 0) {
                    const RTS_UI32 s = Swap32(session);
                    BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_0, 0);
                    BTagWriteSingleTag(&w, 0x11, BTAG_ALIGN_0, 0, &s, 4);
                    BTagWriterEndTag(&w, 0x81);
                } else {
                    const RTS_UI16 m = Swap16(usMode);
                    BTagWriteSingleTag(&w, 0x14, BTAG_ALIGN_2, 1, &m, 2);
                }
                if (HasText(pszFile))
                    PutText(&w, 0x13, pszFile);
                online = RetainExchange(kRetainSave, &w, pszFile, ulSize, &lResult);
            }
            if (pszApp != nullptr)
                ApplicationLogout(session);
        }
    } else if (!HasText(pszFile)) {
        // every application, each into the file the controller chooses
        online = RetainEveryApp(true, &lResult);
    }
    return FileResult("RetainSave", online, lResult, plResult);
}

RTS_I32 CPLCComBase3::RetainSave(char* pszFile, RTS_UI32 ulSize, const char* pszApp, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->RetainSave(): pszRetainFile=%p, lBufferLen=%d, pszApplication=%p",
        (void*)pszFile, (int)ulSize, (const void*)pszApp);
    return RetainSaveService(pszFile, ulSize, pszApp, 0, plResult);
}

RTS_I32 CPLCComBase3::RetainRestoreService(char* pszFile, RTS_UI32 ulSize, const char* pszApp, RTS_UI32 ulSession,
                                           RTS_I32* plResult)
{
    BTagWriter w;
    *plResult = PLCCOM_OK;
    RTS_I32 online = BeginService(&w, kGroupApp, kRetainRestore);
    if (online != PLCCOM_OK)
        return online;
    if (pszApp == nullptr) {
        const RTS_UI32 s = Swap32(ulSession);
        BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_0, 0);
        BTagWriteSingleTag(&w, 0x11, BTAG_ALIGN_0, 0, &s, 4);
        BTagWriterEndTag(&w, 0x81);
    } else {
        // 4-aligned, the name with its zero byte, zero-filled to 4
        BTagWriteSingleTag(&w, 0x70, BTAG_ALIGN_0, 1, pszApp, (RTS_UI32)std::strlen(pszApp) + 1);
    }
    if (HasText(pszFile))
        PutText(&w, 0x13, pszFile);
    return RetainExchange(kRetainRestore, &w, pszFile, ulSize, plResult);
}

RTS_I32 CPLCComBase3::RetainRestore(char* pszFile, RTS_UI32 ulSize, const char* pszApp, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->RetainRestore(): pszRetainFile=%p, lBufferLen=%d, pszApplication=%p",
        (void*)pszFile, (int)ulSize, (const void*)pszApp);
    RTS_I32 online = PLCCOM_FAILED, lResult = PLCCOM_OK;
    if (pszApp != nullptr) {
        RTS_UI32 session = 0;
        RTS_I32 login = ApplicationLogin(pszApp, &session, nullptr, nullptr);
        if (login == PLCCOM_OK) {
            online = RetainRestoreService(pszFile, ulSize, nullptr, session, &lResult);
            ApplicationLogout(session);
        } else if (login == PLCCOM_NO_ACCESS_RIGHTS) {
            online = PLCCOM_OK;
            lResult = login;
        } else if (login == PLCCOM_NO_PROGRAM) {
            // a controller without any application restores by name
            RTS_UI32 count = 0;
            RTS_I32 list = EmptyListIsNone(GetApplicationList(nullptr, &count), &count);
            online = PLCCOM_OK;
            if (list == PLCCOM_OK && count == 0)
                online = RetainRestoreService(pszFile, ulSize, pszApp, 0, &lResult);
            else
                lResult = PLCCOM_NO_PROGRAM;
        } else {
            online = login;
        }
    } else if (HasText(pszFile)) {
        online = PLCCOM_OK;
        lResult = PLCCOM_INVALID_PARAMETER;
    } else {
        online = RetainEveryApp(false, &lResult);
    }
    return FileResult("RetainRestore", online, lResult, plResult);
}
