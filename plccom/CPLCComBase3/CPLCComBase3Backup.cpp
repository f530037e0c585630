// The retain services of CPLCComBase3 (group 2, services 54 and 55): the
// retain data of one application, or of all, saved to or restored from a
// file on the controller.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/SysDir/SysDirItf.h"
#include "os/SysFile/SysFileItf.h"
#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/CPLCComBase3/CPLCComBase3MetaInfo.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Saves and restores retain data, and copies the controller's application tree into a host
// directory with a meta.info beside it. Requests are built as tags and sent through
// RetainExchange; outcomes travel on two channels, the return value for the exchange and *plResult
// for what the controller or a check decided. The backup runs in stages: listing and name checks,
// run state, consistency, file check, retain save, upload. A failed stage makes the later ones
// fall through. PlcWalk serves both the file check and the upload, so the two visit the tree by
// the same rules.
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

// An empty text counts like a null one: no file tag is sent for it, and list entries without a
// name are skipped.
bool HasText(const char* psz) { return psz != nullptr && psz[0] != '\0'; }

// The controller's retain result code as a result of these operations.
RTS_I32 RetainCode(RTS_UI16 usService, RTS_UI16 code)
{
    // A missing file has the same meaning for both services. Codes 25 and 0x050A get a result of
    // their own for a restore; after a save they end as PLCCOM_FAILED, like an unlisted code.
    // RetainExchange passes non-zero codes, so zero needs no case here.
    if (code == kFileMissing)
        return PLCCOM_FILE_NOT_FOUND;
    if (usService == kRetainRestore && code == kAccessRefused)
        return PLCCOM_NO_ACCESS_RIGHTS;
    if (usService == kRetainRestore && code == kRetainMismatch)
        return PLCCOM_RETAIN_SIZE_MISMATCH;
    return PLCCOM_FAILED;
}

} // namespace

namespace plccom3backup {

RTS_I32 EmptyListIsNone(RTS_I32 list, RTS_UI32* pulCount)
{
    // The listing reports an empty controller as an error code. Here it becomes success with a
    // count of 0, so that callers can tell "no applications" from a listing that failed; other
    // results pass through and leave the count alone.
    if (list != PLCCOM_NO_APPLICATIONS)
        return list;
    *pulCount = 0;
    return PLCCOM_OK;
}

} // namespace plccom3backup

using plccom3backup::EmptyListIsNone;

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
    // The exchange itself went through, so the online result stays PLCCOM_OK and the failure is
    // told through *plResult.
    if (!ok) {
        *plResult = PLCCOM_FAILED;
        return online;
    }
    RTS_I32 code = PLCCOM_OK;
    const char* pszChosen = nullptr;
    RTS_UI32 ulChosen = 0;
    int walk = ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
        // The test on code keeps the first error: a later result tag, of this or the runtime-error
        // kind, can't replace it. The length is tested before TagU16 reads its two bytes.
        if (id == 0x01 && len >= 2 && code == PLCCOM_OK && TagU16(p) != 0)
            code = RetainCode(usService, TagU16(p));
        else if (id == PLCCOM3_TAG_RUNTIME_ERROR && len >= 2 && code == PLCCOM_OK && TagU16(p) != 0)
            code = TagU16(p) == kNotSupported ? PLCCOM_NOT_SUPPORTED : PLCCOM_FAILED;
        else if (id == 0x13 && p != nullptr) {
            // the text up to its zero byte; a text without one is taken to the tag's end
            const void* z = std::memchr(p, 0, len);
            // This points into the reply, so the name is copied out below while the reader still
            // exists. Of several 0x13 tags the last one wins, unlike the result codes.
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
        // ulSize is at least 1 here, so the subtraction can't wrap. With ulSize 10 a name of 8
        // characters is copied (8 < 9) and gets its zero at index 8; one of 9 is left out and
        // gives PLCCOM_TEXT_TOO_LONG, unless an earlier error is already held.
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
    // A failed listing shows on both channels: its own code in *plResult and PLCCOM_FAILED as the
    // online result.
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
    // Both calls get a name, so they take the login path and don't come back into this loop. An
    // error code is remembered and the next application still gets its turn, while a failed
    // exchange ends the loop. With the codes 0, 5 and 7 in turn, *plResult ends as 5.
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

// With mode 0 a name leads to a login and a save by session; a non-zero usMode is sent in place of
// the session; with neither, the applications are saved one after the other. A file name without
// an application in mode 0 matches none of these and keeps the initial PLCCOM_INVALID_PARAMETER.
RTS_I32 CPLCComBase3::RetainSaveService(char* pszFile, RTS_UI32 ulSize, const char* pszApp, RTS_UI16 usMode,
                                        RTS_I32* plResult)
{
    RTS_I32 online = PLCCOM_OK, lResult = PLCCOM_INVALID_PARAMETER;
    if (pszApp != nullptr || usMode != 0) {
        RTS_UI32 session = 0;
        // Without a name there is nothing to log in to: the login counts as done and session stays
        // 0, which the mode request doesn't send.
        RTS_I32 login = pszApp != nullptr ? ApplicationLogin(pszApp, &session, nullptr, nullptr) : PLCCOM_OK;
        // These two answers are findings about the application and not a broken exchange, so they
        // go to lResult while online stays PLCCOM_OK. Other login errors are reported the other
        // way round.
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
                // pszFile is input and output: its text is already in the request when the file
                // name from the reply is written over it.
                online = RetainExchange(kRetainSave, &w, pszFile, ulSize, &lResult);
            }
            // This also runs when the request couldn't be begun or its exchange failed, so a
            // session opened above isn't left behind.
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

// pszApp chooses the form of the request. Null means the application is given by ulSession;
// otherwise it is given by name and the session is ignored. RetainRestore uses the second form
// when the controller has no application to log in to.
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
            // The listing tells two cases apart. If the controller has no applications at all, the
            // restore by name is tried; if it has others, the name is simply wrong and
            // PLCCOM_NO_PROGRAM is the answer. A listing that fails ends the same way as a wrong
            // name.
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
        // The loop over the applications passes no file name on, so a name given without an
        // application is refused instead of being dropped silently.
        online = PLCCOM_OK;
        lResult = PLCCOM_INVALID_PARAMETER;
    } else {
        online = RetainEveryApp(false, &lResult);
    }
    return FileResult("RetainRestore", online, lResult, plResult);
}

// ---- application backup ----------------------------------------------------------------------

namespace {

constexpr RTS_I32 kNoneVerified = -536;
constexpr RTS_UI16 kModeBeforeBackup1 = 1;
constexpr RTS_UI16 kModeBeforeBackup2 = 2;
constexpr RTS_UI32 kDirectoryKind = 2;
constexpr RTS_UI32 kNoDescendBit = 0x2;
// a listing that nests deeper than this is not walked further
constexpr RTS_UI32 kWalkDepthMax = 32;

} // namespace

namespace plccom3backup {

RTS_UI32 ParseVersionQuad(const char* psz)
{
    int a = 0, b = 0, c = 0, d = 0;
    if (psz == nullptr || std::sscanf(psz, "%d.%d.%d.%d", &a, &b, &c, &d) != 4)
        return 0;
    return ((RTS_UI32)a << 24) | ((RTS_UI32)(b & 0xFF) << 16) | ((RTS_UI32)(c & 0xFF) << 8) | (RTS_UI32)(d & 0xFF);
}

// Accepts one path component for use on the host. Separators, ".." anywhere in the name (even
// "a..b") and a drive prefix such as "C:" are refused. psz[1] can be read because psz[0] is known
// not to be the zero byte by then.
bool SafeEntryName(const char* psz)
{
    if (psz == nullptr || psz[0] == '\0')
        return false;
    if (std::strchr(psz, '/') != nullptr || std::strchr(psz, '\\') != nullptr || std::strstr(psz, "..") != nullptr)
        return false;
    return !(psz[1] == ':' && ((psz[0] >= 'A' && psz[0] <= 'Z') || (psz[0] >= 'a' && psz[0] <= 'z')));
}

// meta.info holds one entry per line with '|' behind the keyword, so a name with one of these
// characters would split its line or its field.
bool SafeAppName(const char* psz)
{
    return psz != nullptr && psz[0] != '\0' && std::strpbrk(psz, "\r\n|") == nullptr;
}

// Gives root + "/" + path, or an empty string when the path can't be used. With root "/bk",
// "Logic/Main/Main.app" becomes "/bk/Logic/Main/Main.app". Each part is checked by itself, so
// "/x", "a//b" and "a/" are refused for their empty part. A result longer than kHostPathMax is
// refused too.
std::string HostPathOf(const std::string& root, const std::string& plcPath)
{
    std::string rel = plcPath;
    for (char& ch : rel)
        if (ch == '\\')
            ch = '/';
    size_t from = 0;
    // The "<=" lets the loop see the empty part behind a trailing '/': for "a/", from becomes 2,
    // which equals the size, and the part there is empty. After a good last part from is size + 1
    // and the loop ends.
    while (from <= rel.size()) {
        size_t to = rel.find('/', from);
        if (to == std::string::npos)
            to = rel.size();
        const std::string part = rel.substr(from, to - from);
        if (part.empty() || part == "." || part == ".." || !SafeEntryName(part.c_str()))
            return {};
        from = to + 1;
    }
    std::string host = root + "/" + rel;
    return host.size() <= kHostPathMax ? host : std::string();
}

std::string RealPath(const std::string& path)
{
    // Given a null buffer, realpath allocates the result, which has to be freed here after the
    // copy. A path that doesn't exist yields an empty string, and StaysUnder counts that as
    // outside.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return {};
    const std::string r(real);
    std::free(real);
    return r;
}

bool StaysUnder(const std::string& realRoot, const std::string& path)
{
    const std::string r = RealPath(path);
    if (r.empty() || realRoot.empty())
        return false;
    // The character behind the prefix must be '/'. For root "/bk" the path "/bk/x" passes, while
    // "/bk2/x" shares the prefix but has '2' at index 3 and fails.
    return r == realRoot || (r.size() > realRoot.size() && r.compare(0, realRoot.size(), realRoot) == 0 &&
                             r[realRoot.size()] == '/');
}

bool FitsMetaLine(const std::string& entry)
{
    // The prefix takes 9 characters, so an entry may have at most kMetaLineSize - 10. Application
    // names are tested before anything is written, controller paths when their file is reached.
    return std::strlen("OPTIONAL|") + entry.size() <= kMetaLineSize - 1;
}

bool ResolveBackupDir(const char* pszDir, char* pszResolved, RTS_UI32 ulSize)
{
    // The buffer is emptied first, so a null directory still leaves a terminated text behind. The
    // length is measured only after the path call has succeeded.
    pszResolved[0] = '\0';
    return pszDir != nullptr && SysFileGetPath2(pszDir, PT_FULL, pszResolved, ulSize) == ERR_OK &&
           std::strlen(pszResolved) <= kHostPathMax && pszResolved[0] != '\0';
}

RTS_I32 ListForBackup(CPLCComBase3& t, const char* pszDir, char* pszResolved, RTS_UI32 ulSize,
                      PlcDeviceInfo** ppInfo, std::vector<std::string>* pApps, RTS_I32* plResult)
{
    *ppInfo = nullptr;
    *plResult = PLCCOM_OK;
    // The call's own result isn't looked at: a null pointer or a version that doesn't parse stands
    // for its failure. After a success the caller can rely on *ppInfo not being null, which the
    // device lines of meta.info need.
    t.GetDeviceInfo(ppInfo);
    if (*ppInfo == nullptr || ParseVersionQuad((*ppInfo)->pszRtsCoreVersion) <= kOldestTooOld) {
        *plResult = kTooOld;
        return PLCCOM_OK;
    }
    if (!ResolveBackupDir(pszDir, pszResolved, ulSize)) {
        *plResult = PLCCOM_NO_ACCESS_RIGHTS;
        return PLCCOM_OK;
    }
    char** ppszNames = nullptr;
    RTS_UI32 count = 0;
    // A listing error is the one failure returned as an online result; the checks above answer
    // through *plResult. An empty controller succeeds with pApps left empty, and the caller
    // decides what that means.
    const RTS_I32 list = EmptyListIsNone(t.GetApplicationList(&ppszNames, &count), &count);
    if (list != PLCCOM_OK)
        return list;
    for (RTS_UI32 i = 0; i < count; ++i)
        if (HasText(ppszNames[i]))
            pApps->emplace_back(ppszNames[i]);
    return PLCCOM_OK;
}

RTS_I32 CountStopped(CPLCComBase3& t, const char* pszOp, const std::vector<std::string>& apps, RTS_I32* pStatus)
{
    // State 1 is what counts as stopped. *pStatus ends as the result of the last application
    // asked; an earlier one that couldn't be read shows as a count below apps.size().
    RTS_I32 stopped = 0;
    *pStatus = PLCCOM_OK;
    for (const std::string& a : apps) {
        RTS_I32 state = 0;
        *pStatus = t.GetApplicationStatus(&state, a.c_str());
        stopped += *pStatus == PLCCOM_OK && state == 1 ? 1 : 0;
    }
    t.Log(LOG_INFO, 0, "CPLCComBase3: %s(): Stopped Apps : %d / %d", pszOp, (int)stopped, (int)apps.size());
    return stopped;
}

RTS_I32 LogBackupOutcome(CPLCComBase3& t, const char* pszOp, RTS_I32 online, RTS_I32 lResult,
                         const std::string& failedOn)
{
    // When both results are errors, the online one is logged. It is returned unchanged, so the
    // caller can end with this call.
    if (online == PLCCOM_OK && lResult == PLCCOM_OK)
        t.Log(LOG_COM, 0, "CPLCComBase3: <-%s() successful", pszOp);
    else if (online != PLCCOM_OK)
        t.Log(LOG_COM, 1, "CPLCComBase3: <-%s() failed, lOnlineResult=%ld", pszOp, (long)online);
    else
        t.Log(LOG_COM, 1, "CPLCComBase3: <-%s() failed, lResult=%ld", pszOp, (long)lResult);
    // the caller learns which file or name stopped it
    if (!failedOn.empty())
        t.Log(LOG_COM, 1, "CPLCComBase3: %s(): stopped at %s", pszOp, failedOn.c_str());
    return online;
}

} // namespace plccom3backup

using namespace plccom3backup;

namespace {

// Found, or found empty, counts as existing.
bool DirExists(const char* pszDir)
{
    char name[SYSFILE_MAX_NAME];
    SysDirInfo info;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysDirOpen_(pszDir, name, sizeof(name), &info, &r);
    if (h != RTS_INVALID_HANDLE)
        SysDirClose_(h);
    return h != RTS_INVALID_HANDLE || r == ERR_NO_MORE_ENTRIES;
}

// Creates the missing directories of a host file path ("\\" taken as "/"); 1, or 0 on failure.
RTS_I32 CreateHostPath(char* pszPath)
{
    for (char* p = pszPath; *p != '\0'; ++p)
        if (*p == '\\')
            *p = '/';
    bool missing = false;
    // Each '/' becomes a zero byte for a moment, so that the buffer names the directory up to
    // there, and is put back before any return. Starting at index 1 skips a leading '/'. For
    // "/bk/a/f.app" the levels are "/bk" and "/bk/a"; the part behind the last '/' is the file and
    // isn't created.
    for (char* p = pszPath + 1; *p != '\0'; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        // Nothing can exist below a missing directory, so after the first gap the test is dropped
        // and the deeper levels are created straight away.
        if (!missing)
            missing = !DirExists(pszPath);
        RTS_RESULT created = ERR_OK;
        if (missing)
            created = SysDirCreate_(pszPath);
        const bool ok = created == ERR_OK || created == ERR_DUPLICATE;
        *p = '/';
        if (!ok)
            return 0;
    }
    return 1;
}

// The walk of the controller's "$PlcLogic$" tree: verify that a file is
// there, or upload every file below the backup root and list it.
struct PlcWalk {
    CPLCComBase3& t;
    std::string root;     // host backup directory
    std::string realRoot; // the same, links resolved
    std::string target;   // verify: the controller path looked for
    std::FILE* meta = nullptr;
    bool upload = false;
    RTS_I32 lResult = PLCCOM_OK;
    std::string failedOn; // the controller path or entry the backup stopped on
    bool createFailed = false;

    // Returns 0 so that File can pass it on as its count. The first path stays in failedOn. The
    // walk isn't stopped: the remaining entries are still handled, and the caller finds the error
    // in lResult afterwards.
    RTS_I32 Fail(const std::string& what)
    {
        if (failedOn.empty())
            failedOn = what;
        lResult = kCopyFailed;
        return 0;
    }

    // The return value is what this file adds to Dir's count. When verifying that is 1 for the
    // target path and 0 for others, with nothing copied; when uploading it is 1 for a file that
    // was copied and listed.
    RTS_I32 File(const std::string& plcPath)
    {
        if (!upload)
            return plcPath == target ? 1 : 0;
        std::string host = HostPathOf(root, plcPath);
        // its meta.info line must be one a restore reads back whole
        if (host.empty() || !FitsMetaLine(plcPath))
            return Fail(plcPath);
        // the deepest directory of the path that exists already must resolve
        // below the root, so no directory is made through a link that leads out
        std::string existing = host.substr(0, host.rfind('/'));
        // StaysUnder can't resolve a path that isn't there, hence the search upwards. With root
        // "/bk" and host "/bk/Logic/Main/Main.app" it tries "/bk/Logic/Main", then "/bk/Logic",
        // and stops at "/bk" by its length.
        while (existing.size() > root.size() && !DirExists(existing.c_str()))
            existing.resize(existing.rfind('/'));
        if (!StaysUnder(realRoot, existing))
            return Fail(plcPath);
        std::vector<char> buf(host.begin(), host.end());
        buf.push_back('\0');
        if (CreateHostPath(buf.data()) == 0) {
            createFailed = true;
            return Fail(plcPath);
        }
        host.assign(buf.data());
        // the directory that takes the file must still resolve below the root
        if (!StaysUnder(realRoot, host.substr(0, host.rfind('/'))))
            return Fail(plcPath);
        RTS_I32 lr = PLCCOM_FAILED;
        RTS_I32 online = t.UploadFile(plcPath.c_str(), host.c_str(), &lr, 0);
        if (online != PLCCOM_OK || lr != PLCCOM_OK)
            return Fail(plcPath); // every file or the backup fails
        // Written after the upload has succeeded, so a file that failed doesn't appear in
        // meta.info.
        std::fprintf(meta, "OPTIONAL|%s\n", plcPath.c_str());
        return 1;
    }

    // Adds up File's counts for a directory and those below it. An error in a subdirectory adds 0
    // and stays in lResult, while its siblings are still walked. Paths are joined with "/" just as
    // the caller builds target, because File compares the two as text.
    RTS_I32 Dir(const std::string& dir, RTS_UI32 ulDepth = 0)
    {
        StringPairList* list = nullptr;
        RTS_I32 lr = PLCCOM_FAILED;
        RTS_I32 online = t.ReadDirectory(&list, dir.c_str(), &lr);
        if (online != PLCCOM_OK || lr != PLCCOM_OK) {
            lResult = online != PLCCOM_OK ? online : lr;
            if (failedOn.empty())
                failedOn = dir;
            // A failed read may still have handed out a list. As at the normal end, its contents
            // are freed first and then the list itself.
            if (list != nullptr) {
                StringPairListFree(list);
                PlcMemFree(list);
            }
            return 0;
        }
        RTS_I32 count = 0;
        for (RTS_UI32 i = 0; list != nullptr && i < StringPairListGetCount(list); ++i) {
            const char* name = nullptr;
            RTS_UI8 kind = 0;
            RTS_UI32 extra = 0;
            StringPairListGet(list, &name, &kind, i);
            StringPairListGetExtra(list, &extra, i);
            if (name == nullptr || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            if (!SafeEntryName(name)) {
                // a name that would lead out of its directory on the host
                Fail(dir + "/" + name);
                continue;
            }
            const std::string path = dir + "/" + name;
            if (kind == kDirectoryKind) {
                // The start directory has depth 0, so directories down to depth 32 are read and
                // deeper ones are passed over without an error, as are those with the no-descend
                // bit.
                if ((extra & kNoDescendBit) == 0 && ulDepth < kWalkDepthMax)
                    count += Dir(path, ulDepth + 1);
            } else {
                count += File(path);
            }
        }
        if (list != nullptr) {
            StringPairListFree(list);
            PlcMemFree(list);
        }
        return count;
    }
};

} // namespace

RTS_I32 CPLCComBase3::ApplicationsBackup(const char* pszDir, RTS_I32 bForce, RTS_I32 bTbf, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->ApplicationsBackup(): pszBackupFilePath=%p, bForceBackup=%d, bCreateTbf=%d",
        (const void*)pszDir, (int)bForce, (int)bTbf);
    RTS_I32 online = PLCCOM_OK, lResult = PLCCOM_OK;
    std::string failedOn;
    char resolved[kHostPathMax + 1] = "";
    std::vector<std::string> apps;
    PlcDeviceInfo* info = nullptr;
    online = ListForBackup(*this, pszDir, resolved, sizeof(resolved), &info, &apps, &lResult);
    // An empty controller isn't a listing error, but it leaves nothing to back up.
    if (online == PLCCOM_OK && lResult == PLCCOM_OK && apps.empty())
        lResult = PLCCOM_NO_PROGRAM;
    // names that would break meta.info's lines are refused before anything is written
    for (const std::string& a : apps)
        if (lResult == PLCCOM_OK && (!SafeAppName(a.c_str()) || !FitsMetaLine(a))) {
            lResult = kCopyFailed;
            failedOn = a;
        }
    const RTS_I32 n = (RTS_I32)apps.size();
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        RTS_I32 status = PLCCOM_OK;
        // bForce waives the demand that all applications be stopped; a status error reported by
        // the count still ends the backup.
        const RTS_I32 stopped = CountStopped(*this, "ApplicationsBackup", apps, &status);
        if (status != PLCCOM_OK)
            lResult = status;
        else if (stopped != n && !bForce)
            lResult = kAppsNotStopped;
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        RTS_I32 consistent = 0, last = PLCCOM_OK, lastResult = PLCCOM_OK;
        for (const std::string& a : apps) {
            RTS_I32 lr = PLCCOM_OK, boot = PLCCOM_FAILED, archive = PLCCOM_FAILED;
            last = CheckAppFileConsistency(&lr, a.c_str(), &boot, &archive);
            lastResult = lr;
            consistent += boot == PLCCOM_OK ? 1 : 0;
        }
        Log(LOG_INFO, 0, "CPLCComBase3: ApplicationsBackup(): Consistent Apps : %d / %d", (int)consistent, (int)n);
        if (last != PLCCOM_OK)
            online = last;
        else if (lastResult != PLCCOM_OK)
            lResult = lastResult;
        else if (consistent != n)
            lResult = PLCCOM_BOOT_PROJECT_INCONSISTENT;
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        RTS_I32 verified = 0;
        // The initialisers follow the order of the members, so a member added in the middle of
        // PlcWalk shifts them. The sixth one, false, selects verifying, which uses neither
        // realRoot nor meta.
        PlcWalk walk{*this, resolved, {}, {}, nullptr, false, PLCCOM_OK, {}, false};
        for (const std::string& a : apps) {
            const std::string dir = std::string(kPlcLogic) + "/" + a;
            walk.target = dir + "/" + a + ".app";
            // For an application "Main" the walk of kPlcLogic/Main looks for
            // kPlcLogic/Main/Main.app. Of three applications, two found gives
            // PLCCOM_BOOT_PROJECT_INCONSISTENT below and none found gives kNoneVerified, unless
            // the walk itself met an error.
            verified += walk.Dir(dir) > 0 ? 1 : 0;
        }
        Log(LOG_INFO, 0, "CPLCComBase3: ApplicationsBackup(): Verified Apps : %d / %d", (int)verified, (int)n);
        if (walk.lResult != PLCCOM_OK)
            lResult = walk.lResult;
        else if (verified != n)
            lResult = verified > 0 ? PLCCOM_BOOT_PROJECT_INCONSISTENT : kNoneVerified;
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        for (RTS_UI16 mode : {kModeBeforeBackup1, kModeBeforeBackup2}) {
            RTS_I32 lr = PLCCOM_OK;
            // Without an application name the service skips the login and sends just the mode.
            // Mode 2 is sent only after mode 1 has succeeded, and a failure of either keeps the
            // upload from starting.
            RTS_I32 o = RetainSaveService(nullptr, 0, nullptr, mode, &lr);
            if (o != PLCCOM_OK || lr != PLCCOM_OK) {
                if (o != PLCCOM_OK)
                    online = o;
                lResult = kRetainFailed;
                break;
            }
        }
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        // meta.info goes beside the copied tree, through the same resolved host path
        PlcWalk walk{*this, resolved, {}, {}, nullptr, true, PLCCOM_OK, {}, false};
        // The backup directory itself must exist already: if it can't be resolved, meta.info isn't
        // opened and the backup ends with that path as the failed one.
        walk.realRoot = RealPath(resolved);
        const std::string metaPath = std::string(resolved) + "/meta.info";
        walk.meta = walk.realRoot.empty() ? nullptr : std::fopen(metaPath.c_str(), "wb");
        if (walk.meta == nullptr) {
            lResult = kCopyFailed;
            failedOn = metaPath;
        } else {
            std::fprintf(walk.meta, "VERSION=%d.%d\n", 2, 0);
            std::fprintf(walk.meta, "DEVICE_TYPE=%ld\n", (long)(RTS_I32)info->ulTargetType);
            std::fprintf(walk.meta, "DEVICE_ID=%ld\n", (long)(RTS_I32)info->ulTargetId);
            std::fprintf(walk.meta, "DEVICE_VERSION=%ld\n", (long)(RTS_I32)ParseVersionQuad(info->pszTargetVersion));
            std::fprintf(walk.meta, "BACKUP_MODE=SIMPLE\n[Registered Applications]\n");
            for (const std::string& a : apps)
                std::fprintf(walk.meta, "OPTIONAL|%s\n", a.c_str());
            std::fprintf(walk.meta, "[File System]\n");
            // File adds its lines to meta.info during this walk, so the section heading has to be
            // written first. A walk without an error that copied no file is also taken as a
            // failure below.
            const RTS_I32 uploaded = walk.Dir(kPlcLogic);
            // Output is buffered, so a full disk may show up only at the close. An error from the
            // walk is kept in preference to this one.
            if (std::fclose(walk.meta) != 0 && walk.lResult == PLCCOM_OK)
                walk.lResult = kCopyFailed;
            Log(LOG_INFO, 0, "CPLCComBase3: ApplicationsBackup(): Uploaded files: %d", (int)uploaded);
            if (walk.createFailed)
                Log(LOG_ERROR, 1, "Rondel Error: create path %s failed!", walk.failedOn.c_str());
            failedOn = walk.failedOn;
            if (walk.lResult != PLCCOM_OK)
                lResult = walk.lResult;
            else if (uploaded == 0)
                lResult = kCopyFailed;
        }
    }
    // The option affects nothing but the log; the result of the backup stays as it is.
    if (bTbf)
        Log(LOG_COM, 24, "CPLCComBase3: bCreateTbf not supported yet");
    if (plResult != nullptr)
        *plResult = lResult;
    return LogBackupOutcome(*this, "ApplicationsBackup", online, lResult, failedOn);
}
