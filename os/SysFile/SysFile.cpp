// File access: the public functions that map names first, the open and close
// events, the CRC over a file with its cache in [SysFileMap], the lower-case
// functions for IEC callers and the component frame.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "os/SysDir/SysDirInternal.h"
#include "os/SysDir/SysDirItf.h"
#include "os/SysFile/SysFileInternal.h"
#include "os/SysFile/SysFileLog.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CmpChecksum/CmpChecksumItf.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace rts::sysfile {
namespace {

// Callers' names are turned into mapped names, and the platform functions with a trailing
// underscore then work on the mapped form. CRC results are kept in the settings section named
// here, keyed by mapped name: deletes and write-type opens drop an entry, a rename carries it
// over, and a lookup counts only while size, time and covered length still match. The lower-case
// wrappers that take a name send it through the IEC table first and then call the same public
// functions. The hook sets the order: path tables, then the component's own events, then the
// events of other components, with exit running the other way round.
constexpr const char* kCacheSection = "SysFileMap";
constexpr RTS_SIZE kCrcBlock = 256;
constexpr CMPID kCmpCrcProvider = 94;     // posts file checksums to cache (outside this system)
constexpr RTS_UI32 kEvtCrcProvided = 0x10001u;
constexpr CMPID kCmpResetProvider = 2;    // posts the placeholder reset (outside this system)
constexpr RTS_UI32 kEvtReset = 0x10031u;

// RTS_INVALID_HANDLE marks an event that is not there. The first two are created and deleted by
// this component; the other two belong to other components and are only opened and closed.
struct Events {
    RTS_HANDLE opened = RTS_INVALID_HANDLE;
    RTS_HANDLE closed = RTS_INVALID_HANDLE;
    RTS_HANDLE crcProvided = RTS_INVALID_HANDLE;
    RTS_HANDLE reset = RTS_INVALID_HANDLE;
};

// The static is built on first use, so no caller depends on the order in which globals are
// initialised.
Events& E()
{
    static Events e;
    return e;
}

// Before CH_INIT2 and after CH_EXIT2 the event handle is invalid, so files opened in those phases
// raise no event. The parameter block is a local, so its address is good only until this function
// returns.
void PostOpened(RTS_HANDLE h, const char* mapped, RTS_UI32 am)
{
    if (E().opened == RTS_INVALID_HANDLE)
        return;
    EVTPARAM_SysFile p{h, mapped, am};
    EventPost2(E().opened, EVTPARAMID_SysFileOpen, EVTVERSION_SysFile, &p);
}

// Carries neither name nor mode, so a receiver has to recognise the file by its handle.
void PostClosed(RTS_HANDLE h)
{
    if (E().closed == RTS_INVALID_HANDLE)
        return;
    EVTPARAM_SysFile p{h, nullptr, 0};
    EventPost2(E().closed, EVTPARAMID_SysFileClose, EVTVERSION_SysFile, &p);
}

// The buffer length is not a parameter: a caller must supply at least SYSFILE_MAX_NAME bytes.
RTS_RESULT Map(const char* name, char* buf)
{
    return SysFileGetFullPath2(name, PT_FULL, buf, SYSFILE_MAX_NAME);
}

// Maps the name and hands the mapped form to `f`; a null name or a name that
// does not map ends with that result.
template <class F>
RTS_RESULT WithMapped(const char* pszFile, F&& f)
{
    if (pszFile == nullptr)
        return ERR_PARAMETER;
    char mapped[SYSFILE_MAX_NAME];
    RTS_RESULT r = Map(pszFile, mapped);
    if (r != ERR_OK)
        return r;
    // The mapped name lives on this stack frame, so `f` must not keep the pointer after it
    // returns.
    return f(mapped);
}

// ---- CRC cache ---------------------------------------------------------------------------

// The entry also carries the file's size and modification time, so a change
// by anyone (also another process) makes it stale.
struct CacheEntry {
    // Number of bytes the CRC covers, which may be smaller than the file's size.
    RTS_UI64 count = 0;
    RTS_UI32 crc = 0;
    RTS_UI64 size = 0;
    // Nanoseconds, as StatMapped computes them: 1.5 seconds is stored as 1500000000.
    RTS_UI64 mtime = 0;
};

bool StatMapped(const char* mapped, RTS_UI64* pSize, RTS_UI64* pMtime)
{
    std::string name;
    struct stat st;
    // The order of the tests matters: Expand fills the name that stat reads, and stat fills the
    // mode tested last. A missing file or a directory gives false, and then neither output is
    // written.
    if (Expand(mapped, &name) != ERR_OK || stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *pSize = (RTS_UI64)st.st_size;
    *pMtime = (RTS_UI64)st.st_mtim.tv_sec * 1000000000ull + (RTS_UI64)st.st_mtim.tv_nsec;
    return true;
}

// The name "a/b.app" with count 1024, CRC 0x1A2B, size 1024 and time 16 gives "0x400, 0x1A2B,
// 1A2B.app, 0x400, 0x10". ParseCacheValue has to accept exactly this form, so both must change
// together.
std::string FormatCacheValue(const char* mapped, RTS_UI64 count, RTS_UI32 crc, RTS_UI64 size, RTS_UI64 mtime)
{
    std::string name = mapped;
    size_t dot = name.find_last_of('.');
    // Takes the dot and at most three characters after it: ".project" becomes ".pro", and a name
    // without a dot adds nothing.
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot, 4);
    // The longest value has 84 characters: three numbers of 18, the CRC with 10, the CRC with
    // extension 12, and four separators of 2. It therefore also fits the 100-byte buffers that
    // read it back; a further field would have to respect those too.
    char buf[160];
    std::snprintf(buf, sizeof(buf), "0x%llX, 0x%X, %X%s, 0x%llX, 0x%llX", (unsigned long long)count, (unsigned)crc,
                  (unsigned)crc, ext.c_str(), (unsigned long long)size, (unsigned long long)mtime);
    return buf;
}

} // namespace

// Parses "0x<count>, 0x<crc>, <crc><ext>, 0x<size>, 0x<mtime>"; false for
// anything else (entries without size and time are never trusted).
bool ParseCacheValue(const char* text, RTS_UI64* pCount, RTS_UI32* pCrc, RTS_UI64* pSize, RTS_UI64* pMtime)
{
    std::vector<std::string> fields;
    const char* p = text;
    while (*p != 0) {
        // A run of separators counts as one, so the ", " written between fields does not produce
        // an empty field.
        while (*p == ' ' || *p == ',' || *p == '\t')
            ++p;
        const char* b = p;
        while (*p != 0 && *p != ',' && *p != ' ' && *p != '\t')
            ++p;
        // Only separators at the end of the text leave p equal to b; they add no field.
        if (p > b)
            fields.emplace_back(b, (size_t)(p - b));
    }
    if (fields.size() != 5)
        return false;
    RTS_UI64 v[4];
    // The third field repeats the CRC with an extension attached, so it is counted but not parsed.
    const int idx[4] = {0, 1, 3, 4};
    for (int i = 0; i < 4; ++i) {
        const std::string& f = fields[(size_t)idx[i]];
        // Allows at most 16 characters after "0x", which keeps the number within 64 bits. A
        // capital "0X" is refused.
        if (f.size() < 3 || f.size() > 18 || f[0] != '0' || f[1] != 'x')
            return false;
        char* end = nullptr;
        v[i] = std::strtoull(f.c_str() + 2, &end, 16);
        // Left-over text such as the "G" in "0x12G" rejects the whole entry.
        if (end == nullptr || *end != 0)
            return false;
    }
    // The length test above lets 16 digits through, so the CRC needs its own 32-bit limit. The
    // outputs are assigned only after this last test, so a false result leaves them untouched.
    if (v[1] > 0xFFFFFFFFull)
        return false;
    *pCount = v[0];
    *pCrc = (RTS_UI32)v[1];
    *pSize = v[2];
    *pMtime = v[3];
    return true;
}

// Expects the mapped name, since that is the key. The lookup comes first so that removal is asked
// for only when an entry was found.
void CrcCacheRemove(const char* pszMapped)
{
    // Protected files stay out of the cache altogether: the write, move and lookup functions make
    // the same test.
    if (IsProtected(pszMapped))
        return;
    RTS_I32 size = 0;
    if (SettgGetStringValue(kCacheSection, pszMapped, nullptr, &size, nullptr, 0) == ERR_OK)
        SettgRemoveKey(kCacheSection, pszMapped);
}

namespace {

// Size and time are read here, when the entry is written, and not passed in by the caller. A file
// that cannot be examined gets no entry.
void CrcCacheWrite(const char* mapped, RTS_UI64 count, RTS_UI32 crc)
{
    if (IsProtected(mapped))
        return;
    RTS_UI64 size, mtime;
    if (!StatMapped(mapped, &size, &mtime))
        return;
    std::string v = FormatCacheValue(mapped, count, crc, size, mtime);
    SettgSetStringValue(kCacheSection, mapped, v.c_str(), (RTS_I32)v.size());
}

// The value can move unchanged because only the key names the file, and a rename keeps the file's
// size and modification time. The old extension inside the value does no harm, as ParseCacheValue
// skips that field.
void CrcCacheMove(const char* oldMapped, const char* newMapped)
{
    if (IsProtected(oldMapped) || IsProtected(newMapped))
        return;
    char val[100];
    RTS_I32 size = sizeof(val);
    if (SettgGetStringValue(kCacheSection, oldMapped, val, &size, nullptr, 0) != ERR_OK)
        return;
    SettgRemoveKey(kCacheSection, oldMapped);
    SettgSetStringValue(kCacheSection, newMapped, val, size);
}

// Bytes a CRC covers: the file's size, or the requested count when that is smaller.
RTS_UI64 Covered(RTS_UI64 fileSize, RTS_SIZE requested)
{
    // For a file of 1000 bytes a request of 300 covers 300, while 0 or 5000 covers all 1000.
    return requested != 0 && requested <= fileSize ? requested : fileSize;
}

// Writes *pCrc only on a hit. Whatever fails on the way, such as a missing or unreadable entry,
// simply counts as a miss, and the caller computes the CRC.
bool CacheHit(const char* mapped, RTS_SIZE requested, RTS_UI32* pCrc)
{
    if (IsProtected(mapped))
        return false;
    char val[100];
    RTS_I32 n = sizeof(val);
    if (SettgGetStringValue(kCacheSection, mapped, val, &n, nullptr, 0) != ERR_OK)
        return false;
    CacheEntry c;
    RTS_UI64 size, mtime;
    if (!ParseCacheValue(val, &c.count, &c.crc, &c.size, &c.mtime) || !StatMapped(mapped, &size, &mtime))
        return false;
    // The count is compared as well, so a CRC over the first 300 of 1000 bytes does not answer a
    // request for the whole file. Requests of 0 and 5000 both compare as 1000 and share one entry.
    if (c.size != size || c.mtime != mtime || c.count != Covered(size, requested))
        return false;
    *pCrc = c.crc;
    return true;
}

// Block walk of both CRC forms: stops at the first failed or short read.
RTS_RESULT CrcBlocks(RTS_HANDLE h, RTS_UI64 n, bool older, RTS_UI32* pCrc)
{
    unsigned char buf[kCrcBlock];
    // The walk ends with the raw register; the finish step differs between the two forms and is
    // left to the caller.
    RTS_UI32 crc = CRC32Init();
    RTS_UI64 left = n;
    RTS_UI64 blocks = n / kCrcBlock;
    // The condition is <= because one extra pass handles the tail. With n = 600 the passes read
    // 256, 256 and 88 bytes; with n = 512 the third pass wants 0 bytes, reads nothing and updates
    // with an empty block.
    for (RTS_UI64 i = 0; i <= blocks; ++i) {
        // In the last pass `left` is below 256, so the narrowing cast loses nothing.
        RTS_SIZE want = i < blocks ? kCrcBlock : (RTS_SIZE)(left);
        RTS_RESULT r = ERR_OK;
        RTS_SIZE got = want > 0 ? SysFileRead(h, buf, want, &r) : 0;
        if (r != ERR_OK)
            return r;
        if (got != want)
            return ERR_FAILED; // the file is shorter than it was: no CRC over fewer bytes
        crc = older ? CRC32Update(crc, buf, got) : CRC32Update2(crc, buf, got);
        left -= got;
    }
    *pCrc = crc;
    return ERR_OK;
}

void OnCrcProvided(EventPostData* pData)
{
    // These local types spell out the layout of the posted parameter, so member order and widths
    // must match what the sender posts.
    struct CrcInfo {
        RTS_UI32 crc;
        RTS_UI32 size;
    };
    struct Param {
        const char* pszName;
        CrcInfo* pInfo;
        RTS_UI16 kind;
        RTS_UI8 flag;
    };
    if (pData == nullptr || pData->pParameter == nullptr)
        return;
    auto* p = static_cast<Param*>(pData->pParameter);
    // Only kind 1 with flag 0 is taken; other posts on this event are ignored.
    if (p->kind != 1 || p->flag != 0 || p->pszName == nullptr || p->pInfo == nullptr)
        return;
    char mapped[SYSFILE_MAX_NAME];
    // The posted name is mapped first, because the cache is keyed by mapped names and a lookup
    // would miss an entry stored under the raw name.
    if (Map(p->pszName, mapped) == ERR_OK)
        CrcCacheWrite(mapped, p->pInfo->size, p->pInfo->crc);
}

void OnReset(EventPostData* pData)
{
    // The null tests must stay in front, as the last test reads through the parameter. Values
    // other than 3 are ignored.
    if (pData == nullptr || pData->pParameter == nullptr || *static_cast<RTS_UI32*>(pData->pParameter) != 3)
        return;
    ResetPlaceholders();
}

// Goes through SysFileClose, so a reset reports each closed file to listeners. During CH_EXIT the
// closed event is already deleted, and the same loop posts nothing.
void CloseAll()
{
    for (RTS_HANDLE h : OpenHandles())
        SysFileClose(h);
}

} // namespace

RTS_RESULT DeleteMapped(const char* pszMapped)
{
    // The entry goes first, whether or not the delete succeeds; after a failed delete the CRC just
    // has to be computed again.
    CrcCacheRemove(pszMapped);
    return SysFileDelete_(pszMapped);
}

void ResetPlaceholders()
{
    SysDirDelete2("$projectarchive$", 1, 1);
    SysDirDelete2("$visu$", 1, 1);
    SysDirDelete2("$PlcLogic$", 1, 1);
    // The default of -1 keeps a missing setting apart from an explicit 0, and only 0 leads to the
    // rebuild below.
    RTS_I32 prefix = -1;
    SettgGetIntValue("SysFile", "PlcLogicPrefix", &prefix, -1, 0);
    if (prefix == 0) {
        // The tables are released and the open files closed before the setting changes, so no
        // handle opened under the old mapping lives on into the new one.
        ReleaseTables();
        CloseAll();
        // Must come before BuildTables, so that the rebuild runs with the new value in place.
        // While the setting stays 1, a later reset skips this branch.
        SettgSetIntValue("SysFile", "PlcLogicPrefix", 1, 10);
        BuildTables();
    }
    // Empties the whole cache, including entries of files that were not deleted; their CRCs are
    // computed again on demand.
    SettgClearComponent(kCacheSection);
}

} // namespace rts::sysfile

using namespace rts::sysfile;

// ---- public file access -----------------------------------------------------------------------

RTS_HANDLE SysFileOpen(const char* pszFile, RTS_UI32 am, RTS_RESULT* pResult)
{
    if (pszFile == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // An empty name is answered with ERR_NOT_FOUND, unlike a null one, and LcOpen gives the same
    // answer.
    if (pszFile[0] == 0) {
        RTS_SETRESULT(pResult, ERR_NOT_FOUND);
        return RTS_INVALID_HANDLE;
    }
    char mapped[SYSFILE_MAX_NAME];
    RTS_RESULT r = Map(pszFile, mapped);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    bool writes = am == AM_WRITE || am == AM_APPEND || am == AM_WRITE_PLUS || am == AM_APPEND_PLUS;
    // Done before the open, so even an open that then fails loses the entry.
    if (writes)
        CrcCacheRemove(mapped);
    RTS_HANDLE h = SysFileOpen_(mapped, am, &r);
    // Second chance for modes that may create the file: the missing part can be its directory.
    // AM_APPEND is left out and keeps its ERR_NOT_FOUND.
    if (h == RTS_INVALID_HANDLE && r == ERR_NOT_FOUND && writes && am != AM_APPEND) {
        std::string dir = mapped;
        size_t slash = dir.find_last_of('/');
        // A name without a slash, or directly below the root, has no parent directory to create.
        if (slash != std::string::npos && slash > 0) {
            dir.resize(slash);
            // For "a/b/c.txt" the directory tried is "a/b", and only directories for which
            // BelowVolatile holds are created. If that fails, r still holds ERR_NOT_FOUND from the
            // first open.
            if (BelowVolatile(dir) && rts::sysdir::CreateMapped(dir.c_str(), true) == ERR_OK)
                h = SysFileOpen_(mapped, am, &r);
        }
    }
    // Posted after the retry, so an open that needed two attempts is still reported once.
    if (h != RTS_INVALID_HANDLE)
        PostOpened(h, mapped, am);
    RTS_SETRESULT(pResult, r);
    return h;
}

namespace {
// The mapped name opened by one of the platform part's special opens.
RTS_HANDLE OpenMappedWith(const char* pszFile, RTS_UI32 am, RTS_HANDLE (*pfOpen)(const char*, RTS_RESULT*),
                          RTS_RESULT* pResult)
{
    // Differs from SysFileOpen in two ways: an empty name gives ERR_PARAMETER, and a missing
    // directory is not created.
    if (pszFile == nullptr || pszFile[0] == 0) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    char mapped[SYSFILE_MAX_NAME];
    RTS_RESULT r = Map(pszFile, mapped);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // The mode never reaches pfOpen. It only decides about the cache entry here and is reported in
    // the event, so it has to agree with what pfOpen really does.
    if (am != AM_READ)
        CrcCacheRemove(mapped);
    RTS_HANDLE h = pfOpen(mapped, &r);
    if (h != RTS_INVALID_HANDLE)
        PostOpened(h, mapped, am);
    RTS_SETRESULT(pResult, r);
    return h;
}
} // namespace

// Passing AM_WRITE makes the shared helper drop the cached CRC.
RTS_HANDLE SysFileOpenOwnerOnly(const char* pszFile, RTS_RESULT* pResult)
{
    return OpenMappedWith(pszFile, AM_WRITE, SysFileOpenOwnerOnly_, pResult);
}

// Passing AM_READ keeps the cached CRC.
RTS_HANDLE SysFileOpenNoFollow(const char* pszFile, RTS_RESULT* pResult)
{
    return OpenMappedWith(pszFile, AM_READ, SysFileOpenNoFollow_, pResult);
}

// The event goes out first, while the handle still refers to the open file, so a receiver can
// still use it. It is posted even if the close itself then fails.
RTS_RESULT SysFileClose(RTS_HANDLE hFile)
{
    PostClosed(hFile);
    return SysFileClose_(hFile);
}

RTS_RESULT SysFileDelete(const char* pszFile)
{
    return WithMapped(pszFile, [](const char* mapped) { return DeleteMapped(mapped); });
}

// Probes both names by opening them for reading: the old one must open, the new one must not. Each
// probe posts an opened and a closed event, so listeners see matched pairs.
RTS_RESULT SysFileRename(const char* pszOldFile, const char* pszNewFile)
{
    if (pszOldFile == nullptr || pszNewFile == nullptr || pszOldFile[0] == 0 || pszNewFile[0] == 0)
        return ERR_PARAMETER;
    char o[SYSFILE_MAX_NAME], n[SYSFILE_MAX_NAME];
    RTS_RESULT r = Map(pszOldFile, o);
    if (r != ERR_OK)
        return r;
    r = Map(pszNewFile, n);
    if (r != ERR_OK)
        return r;
    // Calls the platform open directly because the name is already mapped; the event therefore has
    // to be posted by hand.
    RTS_HANDLE h = SysFileOpen_(o, AM_READ, &r);
    // The reason for the failed open is dropped, so a file that exists but cannot be opened is
    // reported as ERR_NOT_FOUND too.
    if (h == RTS_INVALID_HANDLE)
        return ERR_NOT_FOUND;
    PostOpened(h, o, AM_READ);
    SysFileClose(h);
    h = SysFileOpen_(n, AM_READ, &r);
    // This also catches two names that map to the same file, so renaming a file to itself gives
    // ERR_DUPLICATE.
    if (h != RTS_INVALID_HANDLE) {
        PostOpened(h, n, AM_READ);
        SysFileClose(h);
        return ERR_DUPLICATE;
    }
    r = SysFileRename_(o, n);
    // The entry follows the file only after the rename has succeeded; otherwise the old name would
    // lose a valid entry.
    if (r == ERR_OK)
        CrcCacheMove(o, n);
    return r;
}

// Zero is both the size of an empty file and the failure value; only pResult tells them apart.
RTS_SIZE SysFileGetSize(const char* pszFile, RTS_RESULT* pResult)
{
    if (pszFile == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    char mapped[SYSFILE_MAX_NAME];
    RTS_RESULT r = Map(pszFile, mapped);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return 0;
    }
    return SysFileGetSize_(mapped, pResult);
}

RTS_RESULT SysFileGetTime(const char* pszFile, SysFileTimes* pftFileTime)
{
    if (pftFileTime == nullptr)
        return ERR_PARAMETER;
    return WithMapped(pszFile, [&](const char* mapped) { return SysFileGetTime_(mapped, pftFileTime); });
}

RTS_RESULT SysFileIsReadableByOthers(const char* pszFile)
{
    return WithMapped(pszFile, [](const char* mapped) { return SysFileIsReadableByOthers_(mapped); });
}

RTS_RESULT SysFileCopy(const char* pszDestFile, const char* pszSourceFile, RTS_SIZE* pulCopied)
{
    // Cleared before the first check, so a caller reads 0 bytes on an early return as well.
    RTS_SETRESULT(pulCopied, 0);
    if (pszDestFile == nullptr || pszSourceFile == nullptr)
        return ERR_PARAMETER;
    char d[SYSFILE_MAX_NAME], s[SYSFILE_MAX_NAME];
    RTS_RESULT r = Map(pszDestFile, d);
    if (r != ERR_OK)
        return r;
    r = Map(pszSourceFile, s);
    if (r != ERR_OK)
        return r;
    return SysFileCopy_(d, s, pulCopied);
}

// ---- CRC ------------------------------------------------------------------------------------------

RTS_RESULT SysFileGenerateCRC2_(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC)
{
    // This result makes SysFileGenerateCRC3_ go on to its own block walk.
    return ERR_NOT_IMPLEMENTED;
}

// Expects a name that is already mapped. It tries the cache, then SysFileGenerateCRC2_, then reads
// the file in blocks; *pulCRC is written only on success.
RTS_RESULT SysFileGenerateCRC3_(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC, RTS_BOOL bUseCache)
{
    if (pszFile == nullptr || pulCRC == nullptr)
        return ERR_PARAMETER;
    // bUseCache set to 0 skips just this lookup; the fresh result is still stored for later
    // callers.
    if (bUseCache && CacheHit(pszFile, ulSize, pulCRC))
        return ERR_OK;
    RTS_UI32 crc = 0;
    if (SysFileGenerateCRC2_(pszFile, ulSize, &crc) == ERR_OK) {
        CrcCacheWrite(pszFile, ulSize, crc);
        *pulCRC = crc;
        return ERR_OK;
    }
    RTS_RESULT r;
    RTS_HANDLE h = SysFileOpen_(pszFile, AM_READ, &r);
    // Whatever stopped the open, the caller sees ERR_PARAMETER.
    if (h == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    PostOpened(h, pszFile, AM_READ);
    RTS_UI64 n = Covered(SysFileGetSizeByHandle(h, &r), ulSize);
    r = CrcBlocks(h, n, false, &crc);
    // Closed before r is looked at, so the handle is released after a failed walk as well.
    SysFileClose(h);
    if (r != ERR_OK)
        return r;
    *pulCRC = CRC32Finish2(crc);
    // Stores the covered count n and not the requested one: a request of 5000 on a 1000-byte file
    // is stored as 1000, the value CacheHit works out for it next time.
    CrcCacheWrite(pszFile, n, *pulCRC);
    return ERR_OK;
}

RTS_RESULT SysFileGenerateCRC3(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC, RTS_BOOL bUseCache)
{
    if (pulCRC == nullptr)
        return ERR_PARAMETER;
    return WithMapped(pszFile,
                      [&](const char* mapped) { return SysFileGenerateCRC3_(mapped, ulSize, pulCRC, bUseCache); });
}

RTS_RESULT SysFileGenerateCRC2(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC)
{
    return SysFileGenerateCRC3(pszFile, ulSize, pulCRC, 1);
}

// Leaves the cache alone, because its entries answer for SysFileGenerateCRC3_, which uses another
// update and finish. The name is mapped and the open event posted inside SysFileOpen.
RTS_RESULT SysFileGenerateCRC(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC)
{
    if (pszFile == nullptr || pulCRC == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r;
    RTS_HANDLE h = SysFileOpen(pszFile, AM_READ, &r);
    if (h == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    RTS_UI64 n = Covered(SysFileGetSizeByHandle(h, &r), ulSize);
    RTS_UI32 crc = 0;
    r = CrcBlocks(h, n, true, &crc);
    // Closed on both paths before the result is judged; SysFileClose also posts the event that
    // matches the open.
    SysFileClose(h);
    if (r != ERR_OK)
        return r;
    *pulCRC = crc; // the older finish leaves the register as it is
    return ERR_OK;
}

// ---- lower-case functions for IEC callers ------------------------------------------------------

namespace {

// Blacklist test, then the IEC file-path table; the C function maps again.
RTS_RESULT IecName(const char* name, char* out)
{
    if (name == nullptr)
        return ERR_PARAMETER;
    // ERR_OK means that the name is on the blacklist, so success of this test is what leads to the
    // refusal.
    if (SysFileIsBlacklisted(name) == ERR_OK)
        return ERR_ACCESS_DENIED;
    return MapIecOnly(name, out, SYSFILE_MAX_NAME);
}

RTS_HANDLE LcOpen(const char* name, RTS_UI32 am, RTS_RESULT* pResult)
{
    // Tested before IecName so that an empty name yields ERR_NOT_FOUND. A null name falls through,
    // and IecName answers it with ERR_PARAMETER.
    if (name != nullptr && name[0] == 0) {
        RTS_SETRESULT(pResult, ERR_NOT_FOUND);
        return RTS_INVALID_HANDLE;
    }
    char n[SYSFILE_MAX_NAME];
    RTS_RESULT r = IecName(name, n);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    return SysFileOpen(n, am, pResult);
}

RTS_RESULT LcDelete(const char* name)
{
    char n[SYSFILE_MAX_NAME];
    RTS_RESULT r = IecName(name, n);
    return r != ERR_OK ? r : SysFileDelete(n);
}

RTS_RESULT LcGetTime(const char* name, SysFileTimes* t)
{
    char n[SYSFILE_MAX_NAME];
    RTS_RESULT r = IecName(name, n);
    return r != ERR_OK ? r : SysFileGetTime(n, t);
}

RTS_SIZE LcGetSize(const char* name, RTS_RESULT* pResult)
{
    char n[SYSFILE_MAX_NAME];
    RTS_RESULT r = IecName(name, n);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return 0;
    }
    return SysFileGetSize(n, pResult);
}

RTS_RESULT LcRename(const char* oldName, const char* newName)
{
    char o[SYSFILE_MAX_NAME], n[SYSFILE_MAX_NAME];
    RTS_RESULT r = IecName(oldName, o);
    // The second name is mapped only when the first one passed, so r keeps the first error.
    if (r == ERR_OK)
        r = IecName(newName, n);
    return r != ERR_OK ? r : SysFileRename(o, n);
}

RTS_RESULT LcCopy(const char* dest, const char* src, RTS_SIZE* pCopied)
{
    // A refused name never reaches SysFileCopy, which would clear the count itself, so it is
    // cleared here too.
    RTS_SETRESULT(pCopied, 0);
    char d[SYSFILE_MAX_NAME], s[SYSFILE_MAX_NAME];
    RTS_RESULT r = IecName(dest, d);
    if (r == ERR_OK)
        r = IecName(src, s);
    return r != ERR_OK ? r : SysFileCopy(d, s, pCopied);
}

RTS_RESULT LcGetPath(const char* name, char* buf, RTS_SIZE size)
{
    // The null test is needed here because this function calls MapIecOnly directly instead of
    // going through IecName.
    if (name == nullptr)
        return ERR_PARAMETER;
    char n[SYSFILE_MAX_NAME];
    RTS_RESULT r = MapIecOnly(name, n, sizeof(n));
    return r != ERR_OK ? r : SysFileGetPath(n, buf, size);
}

// The position's low 32 bits in a 64-bit field; all 32 low bits set on failure.
RTS_RESULT LcGetPos(RTS_HANDLE h, RTS_UI64* pPos)
{
    RTS_SIZE pos = 0;
    RTS_RESULT r = SysFileGetPos(h, &pos);
    // Position 0x100000005 is returned as 5. A real position can also have all 32 low bits set, so
    // callers must go by the return value to detect a failure.
    if (pPos != nullptr)
        *pPos = r == ERR_OK ? (RTS_UI64)(pos & 0xFFFFFFFFu) : 0xFFFFFFFFull;
    return r;
}

// The null result pointer drops the error code, so a failure can show only in the returned value;
// the same holds for LcGetStatus.
const char* LcGetName(RTS_HANDLE h) { return SysFileGetName(h, nullptr); }
RTS_UI16 LcGetStatus(RTS_HANDLE h) { return SysFileGetStatus(h, nullptr); }

// Declared early because the RTS_ON_THROW row below names it, and that row has to stand before
// CreateInstance wraps the function.
void* InstQuery(void* pInstance, RTS_UI32 itfId, RTS_RESULT* pResult);

} // namespace

// How the functions whose type leaves it open answer a throw, for the export
// rows and the instance tables alike.
RTS_ON_THROW(LcOpen, Handle)
RTS_ON_THROW(SysFileGetFirstConfiguredPath, Handle)
RTS_ON_THROW(SysFileGetNextConfiguredPath, Handle)
RTS_ON_THROW(SysFileGetNextConfiguredPath2, Handle)
RTS_ON_THROW(SysFileOpen, Handle)
RTS_ON_THROW(SysFileOpen_, Handle)
RTS_ON_THROW(InstQuery, Value)

// ---- component frame ----------------------------------------------------------------------------

namespace {

// The file interface (id 260): the instance followed by function slots 1-24.
typedef RTS_VOID_FCTPTR SysFileSlots[24];

// An instance begins with the component manager's instance base, so that the
// logger can ask it for the log-backend interface.
struct SysFileInstance {
    CmpInstanceBase base;
    // InstQuery hands out the address of this struct, so its users find `self` first and the slots
    // right behind it. A member added in front would shift them all.
    struct {
        SysFileInstance* self;
        SysFileSlots slots;
    } itf;
    LogBackendItf logItf; // `ITFID_ILogBackend`: the log-file backend
};

// A successful query adds one reference, an unknown id adds none. The returned pointer points into
// the instance and is valid only as long as the instance lives.
void* InstQuery(void* pInstance, RTS_UI32 itfId, RTS_RESULT* pResult)
{
    auto* p = static_cast<SysFileInstance*>(pInstance);
    void* itf = nullptr;
    if (itfId == CLASSID_CSysFile)
        itf = &p->itf;
    else if (itfId == ITFID_ILogBackend)
        itf = &p->logItf;
    if (itf == nullptr) {
        RTS_SETRESULT(pResult, ERR_NOT_IMPLEMENTED);
        return nullptr;
    }
    ++p->base.iRefCount;
    RTS_SETRESULT(pResult, ERR_OK);
    return itf;
}

void* CreateInstance(CLASSID classId, RTS_RESULT* pResult)
{
    if (classId != CLASSID_CSysFile) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // The empty braces clear the slots, so those not filled below stay null. The nothrow form
    // reports lack of memory as a null pointer, which becomes ERR_NO_MEMORY.
    auto* p = new (std::nothrow) SysFileInstance{};
    if (p == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    // The first reference belongs to the creator; later ones are added by InstQuery.
    p->base.iRefCount = 1;
    p->base.pfQueryInterface = RTS_NOTHROW_FN(InstQuery);
    p->itf.self = p;
    SysFileLogInitBackendItf(&p->logItf, p);
    auto& s = p->itf.slots;
    // The index is the slot number minus one, so s[0] is slot 1. The positions are the contract
    // with users of the interface: indexes such as 1, 3 and 9 are left empty and must not be
    // closed up. The cast drops the function's type, so a user has to cast back to the exact
    // signature.
    s[0] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileOpen);
    s[2] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileClose);
    s[4] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileGetStatus);
    s[5] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileGetName);
    s[6] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileRead);
    s[7] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileWrite);
    s[8] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileDelete);
    s[10] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileDeleteByHandle);
    s[11] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileRename);
    s[13] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileSetPos);
    s[14] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileGetPos);
    s[15] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileGetSize);
    s[17] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileGetSizeByHandle);
    s[18] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileGetTime);
    s[20] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileEOF);
    s[21] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileCopy);
    s[23] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysFileGetPath);
    RTS_SETRESULT(pResult, ERR_OK);
    return p;
}

// Does not look at the reference count: interface pointers obtained from InstQuery are dead after
// this call.
RTS_RESULT DeleteInstance(void* pInstance)
{
    delete static_cast<SysFileInstance*>(pInstance);
    return ERR_OK;
}

// The callback is removed while the handle is still open, as the call needs it. Setting the handle
// to invalid makes a second call do nothing and lets CH_INIT3 register again.
void Unregister(RTS_HANDLE* ph, PF_EVENTCALLBACKFUNCTION pf)
{
    if (*ph == RTS_INVALID_HANDLE)
        return;
    EventUnregisterCallbackFunction(*ph, pf);
    EventClose(*ph);
    *ph = RTS_INVALID_HANDLE;
}

RTS_RESULT SysFileHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        // The function pointer may be null, in which case no class is registered.
        if (g_SysFile_CM.pfCMRegisterClass != nullptr)
            g_SysFile_CM.pfCMRegisterClass(CMPID_SysFile, CLASSID_CSysFile);
        break;
    case CH_INIT: {
        // The only phase that can return something other than ERR_OK: the result of BuildTables is
        // passed on after the log relocation has run.
        RTS_RESULT r = BuildTables();
        SysFileLogSetRelocation(); // the path tables exist from here on
        return r;
    }
    case CH_INIT2:
        // The test keeps an existing event if the hook runs twice, instead of overwriting its
        // handle.
        if (E().opened == RTS_INVALID_HANDLE)
            E().opened = EventCreate(EVT_SYSFILE_OPENED, CMPID_SysFile, nullptr);
        if (E().closed == RTS_INVALID_HANDLE)
            E().closed = EventCreate(EVT_SYSFILE_CLOSED, CMPID_SysFile, nullptr);
        break;
    case CH_INIT3:
        // The providers are components outside this system: register only when their events exist.
        if (E().crcProvided == RTS_INVALID_HANDLE) {
            E().crcProvided = EventOpen(kEvtCrcProvided, kCmpCrcProvider, nullptr);
            if (E().crcProvided != RTS_INVALID_HANDLE)
                EventRegisterCallbackFunction(E().crcProvided, OnCrcProvided, 0);
        }
        if (E().reset == RTS_INVALID_HANDLE) {
            E().reset = EventOpen(kEvtReset, kCmpResetProvider, nullptr);
            if (E().reset != RTS_INVALID_HANDLE)
                EventRegisterCallbackFunction(E().reset, OnReset, 0);
        }
        break;
    case CH_EXIT3:
        Unregister(&E().crcProvided, OnCrcProvided);
        Unregister(&E().reset, OnReset);
        break;
    case CH_EXIT2:
        // Loops over the addresses so that the reset reaches the fields themselves. These events
        // are deleted, not just closed, because this component created them; afterwards PostOpened
        // and PostClosed do nothing.
        for (RTS_HANDLE* ph : {&E().opened, &E().closed}) {
            if (*ph != RTS_INVALID_HANDLE)
                EventDelete(*ph);
            *ph = RTS_INVALID_HANDLE;
        }
        break;
    case CH_EXIT:
        // A logger writes through its backend's file handle: the backends go
        // first, so that no entry is written through a handle closed below.
        LogUnregisterBackend(RTS_INVALID_HANDLE, LOG_BACKEND_CLASS_FILE);
        ReleaseTables();
        CloseAll();
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // namespace

// Every exported function of the component, once.
// (how the exports answer a throw is declared above, before the instance tables)

#define SYSFILE_EXPORTS(BOTH, LC, OWN, C)                  \
    BOTH(sysfileclose, SysFileClose)                     \
    LC(sysfilecopy, LcCopy)                              \
    LC(sysfiledelete, LcDelete)                          \
    BOTH(sysfiledeletebyhandle, SysFileDeleteByHandle)   \
    BOTH(sysfileeof, SysFileEOF)                         \
    BOTH(sysfileflush, SysFileFlush)                     \
    LC(sysfilegetname, LcGetName)                        \
    BOTH(sysfilegetname2, SysFileGetName)                \
    LC(sysfilegetpath, LcGetPath)                        \
    LC(sysfilegetpos, LcGetPos)                          \
    LC(sysfilegetsize, LcGetSize)                        \
    BOTH(sysfilegetsizebyhandle, SysFileGetSizeByHandle) \
    LC(sysfilegetstatus, LcGetStatus)                    \
    BOTH(sysfilegetstatus2, SysFileGetStatus)            \
    LC(sysfilegettime, LcGetTime)                        \
    LC(sysfileopen, LcOpen)                              \
    BOTH(sysfileread, SysFileRead)                       \
    LC(sysfilerename, LcRename)                          \
    BOTH(sysfilesetpos, SysFileSetPos)                   \
    BOTH(sysfiletruncate, SysFileTruncate)               \
    BOTH(sysfilewrite, SysFileWrite)                     \
    C(SysFileOpen)                                       \
    C(SysFileOpen_)                                      \
    C(SysFileClose_)                                     \
    C(SysFileDelete)                                     \
    C(SysFileDelete_)                                    \
    C(SysFileRename)                                     \
    C(SysFileRename_)                                    \
    C(SysFileGetPos)                                     \
    C(SysFileGetSize)                                    \
    C(SysFileGetSize_)                                   \
    C(SysFileGetTime)                                    \
    C(SysFileGetTime_)                                   \
    C(SysFileCopy)                                       \
    C(SysFileCopy_)                                      \
    C(SysFileGetPath)                                    \
    C(SysFileGetPath2)                                   \
    C(SysFileGetFullPath)                                \
    C(SysFileGetFullPath2)                               \
    C(SysFileGetIecPath)                                 \
    C(SysFileGetIecPath2)                                \
    C(SysFileGenerateCRC)                                \
    C(SysFileGenerateCRC2)                               \
    C(SysFileGenerateCRC3)                               \
    C(SysFileGenerateCRC3_)                              \
    C(SysFileGenerateCRC2_)                              \
    C(SysFileIsInvisible)                                \
    C(SysFileGetFirstConfiguredPath)                     \
    C(SysFileGetNextConfiguredPath)                      \
    C(SysFileGetNextConfiguredPath2)                     \
    C(SysFileRegisterPlaceholder)                        \
    C(SysFileSetIecPath)                                 \
    C(SysFileGetPlcLogicPrefix)                          \
    C(SysFilePlcLogicPrefix)                             \
    C(SysFileIsBlacklisted)                              \
    C(SysFileAddToBlacklist)                             \
    C(SysFileIsOnlineAccessDenied)                       \
    C(SysFileIsOnlineModifyAccessDenied)
// A function missing from the list is not exported. BOTH rows serve a lower-case name and a C name
// with one function, LC rows give a lower-case name its own wrapper, and C rows list a C name
// alone.
CMP_EXPORT_TABLES(SysFile, SYSFILE_EXPORTS)

CMP_ENTRY(SysFile, {.pfHook = SysFileHook, .pfCreate = CreateInstance, .pfDelete = DeleteInstance})
