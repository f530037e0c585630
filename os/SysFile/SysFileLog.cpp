// The log-file backend of SysFile.
#include "os/SysFile/SysFileLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "os/SysFile/SysFileItf.h"
#include "os/SysMem/SysMemItf.h"
#include "runtime/CmpStd/CmpScopeLock.h"
#include "runtime/CM/CMLock.h"
#include "runtime/CmpStd/CmpNoThrow.h"

namespace {

constexpr const char* TAG = "SysFile";
constexpr RTS_SIZE kHeaderLine = 550;

struct Backend {
    RTS_HANDLE hFile;
    RTS_HANDLE hLock;
    RTS_I32 iRotation; // numbered file the next rotation writes; -1 before the first choice
    bool bFailureLogged; // a failed rotation was logged; cleared by the next one that succeeds
};

std::atomic<bool> s_relocation{false};
std::atomic<PF_SysFileLogNow> s_now{nullptr};

bool Bad(RTS_HANDLE h) { return h == nullptr || h == RTS_INVALID_HANDLE; }

struct Names {
    char path[SYSFILELOG_MAX_PATH + 1];
    char ext[SYSFILELOG_MAX_PATH + 1];
    char base[SYSFILELOG_MAX_PATH + 1];
};

// Log path, extension and base from the options; false when too long.
bool FormNames(const LogOptions* o, Names* n)
{
    const char* name = o->szName;
    int len;
    if (o->pszPath != nullptr && o->pszPath[0] != '\0') {
        RTS_SIZE pl = std::strlen(o->pszPath);
        const char* sep = o->pszPath[pl - 1] == '/' ? "" : "/";
        len = std::snprintf(n->path, sizeof(n->path), "%s%s%.*s", o->pszPath, sep, (int)sizeof(o->szName), name);
    } else if (std::memchr(name, '/', strnlen(name, sizeof(o->szName))) != nullptr ||
               std::memchr(name, '\\', strnlen(name, sizeof(o->szName))) != nullptr) {
        len = std::snprintf(n->path, sizeof(n->path), "%.*s", (int)sizeof(o->szName), name);
    } else {
        len = std::snprintf(n->path, sizeof(n->path), "%s/%.*s", "$logfiles$", (int)sizeof(o->szName), name);
    }
    if (len < 0 || (RTS_SIZE)len >= sizeof(n->path))
        return false;
    const char* dot = std::strrchr(n->path, '.');
    const char* slash = std::strrchr(n->path, '/');
    const char* colon = std::strrchr(n->path, ':');
    if (dot == nullptr || (slash != nullptr && dot < slash) || (colon != nullptr && dot < colon)) {
        if ((RTS_SIZE)len + 4 >= sizeof(n->path))
            return false;
        std::strcat(n->path, ".log");
        dot = n->path + len;
    }
    std::snprintf(n->ext, sizeof(n->ext), "%s", dot);
    std::snprintf(n->base, sizeof(n->base), "%.*s", (int)(dot - n->path), n->path);
    return true;
}

bool Numbered(const Names& n, RTS_I32 k, char* out, RTS_SIZE size)
{
    int len = std::snprintf(out, size, "%s_%d%s", n.base, (int)k, n.ext);
    return len > 0 && (RTS_SIZE)len < size;
}

bool Exists(const char* file)
{
    SysFileTimes t{};
    return SysFileGetTime(file, &t) == ERR_OK;
}

RTS_RESULT Now(SysTimeRtcDate* d)
{
    if (PF_SysFileLogNow pf = s_now.load())
        return pf(d);
    RTS_UI64 ms = 0;
    RTS_RESULT r = SysTimeRtcHighResGet(&ms);
    return r != ERR_OK ? r : SysTimeRtcConvertHighResToDate(&ms, d);
}

// Dated name; a counter keeps two rotations in one second apart.
bool Dated(const Names& n, char* out, RTS_SIZE size)
{
    SysTimeRtcDate d{};
    if (Now(&d) != ERR_OK)
        return false;
    char stem[SYSFILELOG_MAX_PATH + 1];
    int len = std::snprintf(stem, sizeof(stem), "%s_%04u-%02u-%02u_%02u.%02u.%02u", n.base, (unsigned)d.wYear,
                            (unsigned)d.wMonth, (unsigned)d.wDay, (unsigned)d.wHour, (unsigned)d.wMinute,
                            (unsigned)d.wSecond);
    if (len < 0 || (RTS_SIZE)len >= sizeof(stem))
        return false;
    for (int k = 0; k < 1000; ++k) {
        len = k == 0 ? std::snprintf(out, size, "%s%s", stem, n.ext) : std::snprintf(out, size, "%s_%d%s", stem, k, n.ext);
        if (len < 0 || (RTS_SIZE)len >= size)
            return false;
        if (!Exists(out))
            return true;
    }
    return false;
}

// The first missing numbered file, else the one modified longest ago.
RTS_I32 ChooseRotation(const Names& n, RTS_I32 maxFiles)
{
    RTS_I32 chosen = -1;
    RTS_UI32 oldest = 0;
    for (RTS_I32 k = 0; k < maxFiles; ++k) {
        char file[SYSFILELOG_MAX_TARGET + 1];
        if (!Numbered(n, k, file, sizeof(file)))
            break;
        SysFileTimes t{};
        if (SysFileGetTime(file, &t) != ERR_OK)
            return k;
        if (chosen < 0 || t.ulLastModification < oldest) {
            chosen = k;
            oldest = t.ulLastModification;
        }
    }
    return chosen;
}

void WriteText(RTS_HANDLE hFile, const char* text)
{
    SysFileWrite(hFile, reinterpret_cast<const unsigned char*>(text), std::strlen(text), nullptr);
}

// Failures while writing the header are ignored.
void WriteHeader(RTS_HANDLE hFile, const LogOptions* o)
{
    SysFileLogFormatHeader(
        o,
        [](void* pCtx, const char* pszLine) {
            WriteText(static_cast<RTS_HANDLE>(pCtx), pszLine);
            return true;
        },
        hFile);
}

RTS_HANDLE OpenFile(const char* path, RTS_UI32 am, RTS_RESULT* pResult = nullptr)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysFileOpen(path, am, &r);
    RTS_SETRESULT(pResult, r);
    return r == ERR_OK && !Bad(h) ? h : RTS_INVALID_HANDLE;
}

// Rotation check; true when the file was rotated (a new file with its header).
bool Rotate(Backend* b, const LogOptions* o)
{
    if (o->iMaxFileSize <= 0 || Bad(b->hFile))
        return false;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE size = SysFileGetSizeByHandle(b->hFile, &r);
    if (r != ERR_OK || size <= (RTS_SIZE)o->iMaxFileSize)
        return false;
    Names n;
    if (!FormNames(o, &n))
        return false;
    char target[SYSFILELOG_MAX_TARGET + 1];
    bool named;
    if (o->iMaxFiles > 0) {
        if (b->iRotation < 0 || b->iRotation >= o->iMaxFiles)
            b->iRotation = 0;
        named = Numbered(n, b->iRotation, target, sizeof(target));
        b->iRotation = (b->iRotation + 1) % o->iMaxFiles;
    } else {
        named = Dated(n, target, sizeof(target));
    }
    SysFileClose(b->hFile);
    b->hFile = RTS_INVALID_HANDLE;
    RTS_RESULT rr = ERR_FAILED;
    if (named) {
        if (o->iMaxFiles > 0)
            SysFileDelete(target);
        char mappedTarget[SYSFILELOG_MAX_PATH + 1];
        // A file opened before the path tables existed still sits under its
        // unmapped name: move it from there, to the mapped target.
        if (s_relocation.exchange(false) &&
            SysFileGetFullPath2(target, PT_FILE_DIR, mappedTarget, sizeof(mappedTarget)) == ERR_OK)
            rr = SysFileRename_(n.path, mappedTarget);
        else
            rr = SysFileRename(n.path, target);
    }
    s_relocation.store(false);
    if (rr != ERR_OK) {
        // Keep what was written: go on appending. The index has moved on, so a
        // target that cannot be replaced is not tried at every entry, and the
        // failure is logged once: the line comes back through this very file.
        b->hFile = OpenFile(n.path, AM_APPEND);
        if (!b->bFailureLogged) {
            b->bFailureLogged = true;
            LogAdd(nullptr, CMPID_SysFile, LOG_ERROR, rr, 0, "Rotation of log file <file>%s</file> failed", n.path);
        }
        return false;
    }
    b->bFailureLogged = false;
    b->hFile = OpenFile(n.path, AM_WRITE);
    if (!Bad(b->hFile))
        WriteHeader(b->hFile, o);
    return true;
}

// Whether a file opened before the path tables existed must move to its mapped
// name: the names differ and the mapped one is relative with a folder part, or
// absolute and not just the current folder, a separator and the file name.
bool MustMove(const char* unmapped, const char* mapped)
{
    if (std::strcmp(unmapped, mapped) == 0)
        return false;
    if (mapped[0] != '/')
        return std::strchr(mapped, '/') != nullptr;
    char cwd[SYSFILELOG_MAX_PATH + 1];
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
        return true;
    const char* file = std::strrchr(mapped, '/') + 1;
    char here[2 * SYSFILELOG_MAX_PATH + 2];
    std::snprintf(here, sizeof(here), "%s/%s", std::strcmp(cwd, "/") == 0 ? "" : cwd, file);
    return strcasecmp(here, mapped) != 0;
}

// Moves the open log file from its unmapped to its mapped name, once, after
// the path tables came up.
void Relocate(Backend* b, const LogOptions* o)
{
    if (!s_relocation.exchange(false) || Bad(b->hFile))
        return;
    Names n;
    char mapped[SYSFILELOG_MAX_PATH + 1];
    if (!FormNames(o, &n) || SysFileGetFullPath2(n.path, PT_FILE_DIR, mapped, sizeof(mapped)) != ERR_OK ||
        !MustMove(n.path, mapped))
        return;
    SysFileClose(b->hFile);
    b->hFile = RTS_INVALID_HANDLE;
    SysFileDelete_(mapped);
    RTS_RESULT r = SysFileRename_(n.path, mapped);
    RTS_RESULT ro = ERR_OK;
    b->hFile = SysFileOpen_(r == ERR_OK ? mapped : n.path, AM_APPEND, &ro);
    if (ro != ERR_OK)
        b->hFile = RTS_INVALID_HANDLE;
    if (r != ERR_OK)
        LogAdd(nullptr, CMPID_SysFile, LOG_ERROR, r, 0, "Moving log file <file>%s</file> failed", n.path);
}

} // namespace

RTS_HANDLE SysFileLogBackendOpen(void*, CLASSID, LogOptions* pOptions)
{
    if (pOptions == nullptr)
        return RTS_INVALID_HANDLE;
    s_relocation.store(false);
    auto* b = static_cast<Backend*>(SysMemAllocData(TAG, sizeof(Backend), nullptr));
    if (b == nullptr)
        return RTS_INVALID_HANDLE;
    b->hFile = RTS_INVALID_HANDLE;
    b->hLock = RTS_INVALID_HANDLE;
    b->iRotation = -1;
    b->bFailureLogged = false;
    Names n;
    if (!FormNames(pOptions, &n))
        return b; // writes fail and the logger offers the entries again later
    b->iRotation = ChooseRotation(n, pOptions->iMaxFiles);
    b->hFile = OpenFile(n.path, AM_APPEND);
    b->hLock = CMLockCreate(nullptr);
    if (Bad(b->hFile)) {
        RTS_RESULT r = ERR_OK;
        b->hFile = OpenFile(n.path, AM_WRITE, &r);
        if (!Bad(b->hFile))
            WriteHeader(b->hFile, pOptions);
        else if (r == ERR_ACCESS_DENIED) // forced paths: the name leaves the configured directories
            LogAdd(nullptr, CMPID_SysFile, LOG_ERROR, r, 0, "Log file <file>%s</file> refused: outside the configured directories", n.path);
    } else if (!Rotate(b, pOptions) && !Bad(b->hFile)) {
        WriteHeader(b->hFile, pOptions);
    }
    return b;
}

RTS_RESULT SysFileLogBackendClose(RTS_HANDLE hBackend)
{
    if (Bad(hBackend))
        return ERR_OK;
    auto* b = static_cast<Backend*>(hBackend);
    if (!Bad(b->hFile)) {
        SysFileFlush(b->hFile);
        SysFileClose(b->hFile);
    }
    CMLockDelete(b->hLock);
    SysMemFreeData(TAG, b);
    return ERR_OK;
}

RTS_HANDLE SysFileLogBackendAdd(RTS_HANDLE hBackend, LogOptions* pOptions, LogEntry* pEntry, RTS_RESULT* pResult)
{
    if (Bad(hBackend) || pOptions == nullptr || pEntry == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return hBackend;
    }
    auto* b = static_cast<Backend*>(hBackend);
    // The CM locks answer ERR_NOT_INITIALIZED before the component manager's start: then the
    // logger's single dumping thread is the only writer.
    // Left at every way out of the scope, a throw included: the barrier's answer must not
    // leave the backend locked for the next writer.
    rts::CmpScopeLock<CMLockEnter, CMLockLeave> lock(b->hLock);
    if (!Rotate(b, pOptions))
        Relocate(b, pOptions);
    // The text is cut so that the line always ends with CRLF: lines never merge.
    char line[SYSFILELOG_MAX_LINE + 1] = {0};
    LogFormatCsvMessage(pOptions, pEntry, line, SYSFILELOG_MAX_LINE - 1);
    std::strcat(line, "\r\n");
    RTS_RESULT r = ERR_PARAMETER;
    if (!Bad(b->hFile)) {
        RTS_SIZE len = std::strlen(line);
        RTS_SIZE written = SysFileWrite(b->hFile, reinterpret_cast<const unsigned char*>(line), len, &r);
        if (r == ERR_OK && written != len)
            r = ERR_FAILED;
        if (r == ERR_OK && (pOptions->uiType & 0x8000))
            SysFileFlush(b->hFile);
    }
    RTS_SETRESULT(pResult, r);
    return hBackend;
}

// The logger calls the backend through its barriers: a throw is a failed open or add.
RTS_ON_THROW(SysFileLogBackendOpen, Handle)
RTS_ON_THROW(SysFileLogBackendAdd, Handle)

void SysFileLogInitBackendItf(LogBackendItf* pItf, void* pInstance)
{
    if (pItf == nullptr)
        return;
    pItf->pInstance = pInstance;
    pItf->pfLogBackendOpen = RTS_NOTHROW_FN(SysFileLogBackendOpen);
    pItf->pfLogBackendClose = RTS_NOTHROW_FN(SysFileLogBackendClose);
    pItf->pfLogBackendAdd = RTS_NOTHROW_FN(SysFileLogBackendAdd);
}

void SysFileLogSetRelocation(void) { s_relocation.store(true); }

void SysFileLogSetClock(PF_SysFileLogNow pfNow) { s_now.store(pfNow); }

namespace {

struct HeaderOut {
    PF_SysFileLogHeaderLine pfLine;
    void* pCtx;
    bool bOn = true;
};

void Text(HeaderOut& out, const char* text)
{
    if (out.bOn)
        out.bOn = out.pfLine(out.pCtx, text);
}

void Line(HeaderOut& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Line(HeaderOut& out, const char* fmt, ...)
{
    char buf[kHeaderLine];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    Text(out, buf);
}

} // namespace

void SysFileLogFormatHeader(const LogOptions* o, PF_SysFileLogHeaderLine pfLine, void* pCtx)
{
    static const char kStars[] = ";****************************************************************\r\n";
    HeaderOut out{pfLine, pCtx};
    const RTS_UI32 t = o->uiType;
    Text(out, kStars);
    Line(out, ";<loggername>%.*s</loggername>\r\n", (int)sizeof(o->szName), o->szName);
    Text(out, ";<logoptions>\r\n");
    if (!(t & 0x4000)) {
        Line(out, ";\t<enable>%d</enable>\r\n", (int)o->bEnable);
        if (o->pszPath != nullptr && o->pszPath[0] != '\0')
            Line(out, ";\t<path>%s</path>\r\n", o->pszPath);
        Text(out, (t & 0x1)   ? ";\t<type>highspeed</type>\r\n"
                  : (t & 0x2) ? ";\t<type>safe</type>\r\n"
                              : ";\t<type>normal</type>\r\n");
        Text(out, (t & 0x2000) ? ";\t<timestamp>rtc high resolution</timestamp>\r\n"
                  : (t & 0x20) ? ";\t<timestamp>milliseconds</timestamp>\r\n"
                  : (t & 0x40) ? ";\t<timestamp>microseconds</timestamp>\r\n"
                  : (t & 0x80) ? ";\t<timestamp>nanoseconds</timestamp>\r\n"
                               : ";\t<timestamp>rtc</timestamp>\r\n");
        Text(out, (t & 0x100) ? ";\t<deactivatable>0</deactivatable>\r\n" : ";\t<deactivatable>1</deactivatable>\r\n");
        Text(out, (t & 0x800)    ? ";\t<dump>on close</dump>\r\n"
                  : (t & 0x1000) ? ";\t<dump>on request</dump>\r\n"
                                 : ";\t<dump>always</dump>\r\n");
        Line(out, ";\t<filter>0x%08x</filter>\r\n", (unsigned)o->uiFilter);
        Line(out, ";\t<maxentries>%d</maxentries>\r\n", (int)o->iMaxEntries);
    }
    Line(out, ";\t<maxfiles>%d</maxfiles>\r\n", (int)o->iMaxFiles);
    Line(out, ";\t<maxfilesize>%d</maxfilesize>\r\n", (int)o->iMaxFileSize);
    Text(out, ";</logoptions>\r\n");
    if (!(t & 0x4000)) {
        Text(out, ";<entries>\r\n");
        Text(out, ";Timestamp, CmpId, ClassId, ErrorId, InfoId, InfoText\r\n");
        Line(out, ";ClassId: LOG_INFO\t\t=%d\r\n", 1);
        Line(out, ";ClassId: LOG_WARNING\t=%d\r\n", 2);
        Line(out, ";ClassId: LOG_ERROR\t\t=%d\r\n", 4);
        Line(out, ";ClassId: LOG_EXCEPTION\t=%d\r\n", 8);
        Line(out, ";ClassId: LOG_DEBUG\t\t=%d\r\n", 16);
        Line(out, ";ClassId: LOG_PRINTF\t=%d\r\n", 32);
        Line(out, ";ClassId: LOG_COM\t\t=%d\r\n", 64);
        Text(out, ";</entries>\r\n");
    }
    Text(out, kStars);
}
