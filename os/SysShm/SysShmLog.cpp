// The "ShmLog" backend: a logger's lines as a ring of text in shared memory,
// which a viewer process reads without files.
#include <cstring>
#include <string>

#include "os/SysFile/SysFileLog.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysShm/SysShmItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

// One write position for the process; the lock keeps two loggers' lines apart.
struct Ring {
    rts::RtsLock lock{RTS_RANK_OS, "SysShm log ring"};
    RTS_SIZE pos = 0;
    std::string area = SYSSHM_LOG_AREA;
};

Ring& R()
{
    static auto* r = new Ring;
    return *r;
}

bool Bad(RTS_HANDLE h) { return h == nullptr || h == RTS_INVALID_HANDLE; }

struct HeaderWriter {
    RTS_HANDLE hShm;
    RTS_SIZE size;
};

} // namespace

void SysShmLogSetPosition(RTS_SIZE ulPosition)
{
    rts::RtsLockGuard g(R().lock);
    R().pos = ulPosition;
}

void SysShmLogSetAreaName(const char* pszName)
{
    rts::RtsLockGuard g(R().lock);
    R().area = pszName != nullptr ? pszName : SYSSHM_LOG_AREA;
}

RTS_HANDLE SysShmLogBackendOpen(void*, CLASSID, LogOptions* pOptions)
{
    if (pOptions == nullptr)
        return RTS_INVALID_HANDLE;
    RTS_I32 entries = 500;
    SettgGetIntValue("CmpLog", "Logger.0.MaxEntries", &entries, 500, 0);
    entries = entries < 2 ? 1 : entries > SYSSHM_LOG_MAX_ENTRIES ? SYSSHM_LOG_MAX_ENTRIES : entries;
    RTS_UI64 size = (RTS_UI64)entries * SYSSHM_LOG_ENTRY_SIZE;
    std::string area;
    {
        rts::RtsLockGuard g(R().lock);
        area = R().area;
    }
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSharedMemoryCreate(area.c_str(), 0, &size, &r);
    bool existed = r == ERR_DUPLICATE;
    if (r == ERR_BUFFER_TOO_SMALL) {
        // Another process made the area with its own size: share that one.
        size = 0;
        h = SysSharedMemoryOpen(area.c_str(), 0, &size, &r);
        existed = true;
    }
    if (Bad(h))
        return RTS_INVALID_HANDLE;
    // An area that was there already (a viewer made it, or another logger of
    // this process) becomes text (spaces) and gets the header from the write
    // position; a newly made one stays as the OS gives it, zero bytes.
    if (existed) {
        auto* p = static_cast<char*>(SysSharedMemoryGetPointer(h, nullptr));
        std::memset(p, ' ', (size_t)size);
        rts::RtsLockGuard g(R().lock);
        HeaderWriter w{h, (RTS_SIZE)size};
        SysFileLogFormatHeader(
            pOptions,
            [](void* pCtx, const char* pszLine) {
                auto* hw = static_cast<HeaderWriter*>(pCtx);
                RTS_SIZE len = std::strlen(pszLine);
                // A line that does not fit ends the header.
                if (R().pos + len >= hw->size)
                    return false;
                SysSharedMemoryWrite(hw->hShm, R().pos, reinterpret_cast<const RTS_UI8*>(pszLine), len, nullptr);
                R().pos += len;
                return true;
            },
            &w);
    }
    return h;
}

RTS_RESULT SysShmLogBackendClose(RTS_HANDLE hBackend)
{
    if (!Bad(hBackend))
        SysSharedMemoryClose(hBackend);
    return ERR_OK;
}

RTS_HANDLE SysShmLogBackendAdd(RTS_HANDLE hBackend, LogOptions* pOptions, LogEntry* pEntry, RTS_RESULT* pResult)
{
    RTS_SIZE size = (RTS_SIZE)SysSharedMemoryGetSize(hBackend, nullptr);
    if (Bad(hBackend) || pOptions == nullptr || pEntry == nullptr || size == 0) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return hBackend;
    }
    char line[SYSSHM_LOG_MAX_LINE + 1] = {};
    LogFormatCsvMessage(pOptions, pEntry, line, sizeof(line) - 2);
    std::strcat(line, "\r\n");
    const RTS_SIZE len = std::strlen(line);
    const auto* bytes = reinterpret_cast<const RTS_UI8*>(line);
    rts::RtsLockGuard g(R().lock);
    // A position at or past the end (left by a larger area of this process)
    // moves to the last byte: the line starts there and goes on at offset 0.
    RTS_SIZE& pos = R().pos;
    if (pos >= size)
        pos = size - 1;
    RTS_SIZE first = len < size - pos ? len : size - pos;
    RTS_SIZE written = SysSharedMemoryWrite(hBackend, pos, bytes, first, nullptr);
    RTS_SIZE rest = len - first < size ? len - first : size;
    if (rest > 0)
        written += SysSharedMemoryWrite(hBackend, 0, bytes + first, rest, nullptr);
    pos = (pos + len) % size;
    RTS_SETRESULT(pResult, written == len ? ERR_OK : ERR_FAILED);
    return hBackend;
}
