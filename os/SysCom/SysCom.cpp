// Serial ports: handles, the device name rule, the time-out rule and the read
// and write loops. The device calls are in SysComPosix.cpp.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "os/SysCom/SysComInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

constexpr const char* kSection = "SysCom";
constexpr const char* kDefaultTemplate = "/dev/ttyS%d";

// The records of the open ports. A handle is the address of its record, and membership in this set
// is what makes it valid.
struct Registry {
    std::mutex lock;
    std::set<SysComRecord*> live;
};

// Built on first use, so it does not depend on the initialization order of other files' statics.
Registry& R()
{
    static Registry r;
    return r;
}

// Searches for the handle's address without dereferencing it, so a closed or made-up handle gives
// null. The lock is released before the record is used, which relies on the rule that one thread
// at a time uses a handle, closing included.
SysComRecord* Lookup(RTS_HANDLE h)
{
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return nullptr;
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.live.find((SysComRecord*)h);
    return it != r.live.end() ? *it : nullptr;
}

// Used at open and whenever SysComSetSettings gets no extended settings: a null there goes back to
// these values and does not keep the earlier ones. Flow control fields not named here stay 0, that
// is off.
SysComSettingsEx DefaultEx()
{
    SysComSettingsEx ex{};
    ex.byByteSize = 8;
    ex.bBinary = 1;
    ex.byDtrControl = SYSCOM_DTR_ON;
    ex.byRtsControl = SYSCOM_RTS_OFF;
    ex.byXonChar = 0x11;
    ex.byXoffChar = 0x13;
    ex.usXonLim = 128;
    ex.usXoffLim = 128;
    return ex;
}

// One read by the record's time-outs: waits for the first byte up to the
// total, then for each further byte up to the interval (and the total).
RTS_UI32 ReadOnce(SysComRecord& c, unsigned char* p, RTS_UI32 n, RTS_RESULT* pErr)
{
    const SysComTimeouts& t = c.timeouts;
    // With multiplier 2, constant 100 and n = 10 the whole read may take 120 ms.
    RTS_UI32 total = t.ulReadMultiplier * n + t.ulReadConstant;
    RTS_UI32 start = SysTimeGetMs();
    RTS_UI32 got = 0;
    *pErr = ERR_OK;
    while (got < n) {
        int err = 0;
        // Reading comes before any look at the clock, so bytes already queued are taken even when
        // the time is very short.
        long k = SysComOSRead(c.fd, p + got, n - got, &err);
        if (k < 0) {
            *pErr = ERR_FAILED;
            break;
        }
        got += (RTS_UI32)k;
        if (got == n)
            break;
        // The unsigned difference stays right when the millisecond counter wraps around.
        RTS_UI32 spent = SysTimeGetMs() - start;
        if (spent >= total)
            break;
        RTS_UI32 wait = total - spent;
        // An interval of 0 sets no limit between bytes. With 120 ms in all, 30 ms spent and an
        // interval of 1, the wait is 90 ms before the first byte and 1 ms after it.
        if (got > 0 && t.ulReadInterval != 0)
            wait = std::min(wait, t.ulReadInterval);
        int w = SysComOSWait(c.fd, false, wait);
        if (w < 0) {
            *pErr = ERR_FAILED;
            break;
        }
        if (w == 0)
            break; // the wait took the rest of the time (or the interval)
    }
    return got;
}

// Repeats the non-blocking write until all is out, the time is used up or the device fails. At
// least one attempt is made even with a total of 0, and bytes written before a failure are still
// returned.
RTS_UI32 WriteOnce(SysComRecord& c, const unsigned char* p, RTS_UI32 n, int* pErr)
{
    RTS_UI32 total = c.timeouts.ulWriteMultiplier * n + c.timeouts.ulWriteConstant;
    RTS_UI32 start = SysTimeGetMs();
    RTS_UI32 done = 0;
    *pErr = 0;
    while (done < n) {
        long k = SysComOSWrite(c.fd, p + done, n - done, pErr);
        if (k < 0)
            break;
        done += (RTS_UI32)k;
        RTS_UI32 spent = SysTimeGetMs() - start;
        if (done == n || spent >= total)
            break;
        // Waits only when the device took nothing; after partial progress the rest is tried at
        // once.
        if (k == 0 && SysComOSWait(c.fd, true, total - spent) <= 0)
            break;
    }
    return done;
}

RTS_RESULT Hook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

// The checks and the repeat rule read and write share: fOnce moves bytes from
// the given offset and returns how many, false in *pbError for a device error.
template <typename F>
RTS_UI32 Transfer(RTS_HANDLE hCom, unsigned char* pBuffer, RTS_UI32 ulSize, RTS_UI32 ulTimeout, RTS_RESULT* pResult,
                  F fOnce)
{
    // Each pass covers just what is still open: if 4 of 10 bytes came, the next one asks for 6 at
    // offset 4. A ulTimeout of 0 means exactly one pass. The limit is checked between passes, so a
    // pass that has begun runs by the handle's own time-outs and can end later than ulTimeout.
    SysComRecord* c = Lookup(hCom);
    RTS_RESULT dummy;
    // Lets the code below set a result even when the caller passed no pointer for it.
    RTS_RESULT& res = pResult ? *pResult : dummy;
    if (c == nullptr || pBuffer == nullptr || ulSize >= 0x80000000u) {
        res = ERR_PARAMETER;
        return 0;
    }
    res = ERR_TIMEOUT;
    RTS_UI32 start = SysTimeGetMs();
    RTS_UI32 done = 0;
    do {
        bool bError = false;
        // Added before the error test, so 3 bytes moved ahead of a device error are returned as 3
        // together with ERR_FAILED.
        done += fOnce(*c, done, &bError);
        if (bError) {
            res = ERR_FAILED;
            return done;
        }
    } while (ulTimeout != 0 && done < ulSize && SysTimeGetMs() - start < ulTimeout);
    // A size of 0 ends here with ERR_OK after one empty pass.
    if (done == ulSize)
        res = ERR_OK;
    return done;
}

} // namespace

// Port 1 with "/dev/ttyS%d" gives "/dev/ttyS0"; port 3 with "/dev/ttyUSB" gives "/dev/ttyUSB2".
// ulPort must be at least 1, since 0 would wrap around in the subtraction; SysComOpen checks this
// first.
std::string SysComDevicePath(const std::string& templ, RTS_UI32 ulPort)
{
    std::string number = std::to_string(ulPort - 1);
    size_t at = templ.find("%d");
    if (at == std::string::npos)
        return templ + number;
    return templ.substr(0, at) + number + templ.substr(at + 2);
}

SysComTimeouts SysComTimeoutsFor(RTS_UI32 ulTimeout, RTS_UI32 ulBaudrate)
{
    SysComTimeouts t{};
    if (ulTimeout == 0) {
        t.ulReadConstant = 1;
        return t;
    }
    // The integer division gives 1 + 1 = 2 ms per byte at 9600 baud, 34 at 300 and 1 at 115200. A
    // baud rate of 0 counts as 1 to avoid dividing by zero.
    RTS_UI32 mult = 10000 / (ulBaudrate != 0 ? ulBaudrate : 1) + 1;
    t.ulReadInterval = 1;
    t.ulReadConstant = ulTimeout;
    t.ulWriteConstant = ulTimeout;
    t.ulReadMultiplier = mult;
    t.ulWriteMultiplier = mult;
    return t;
}

// Opens the device without setting line parameters; until SysComSetSettings succeeds the record's
// baud rate and parity are 0 and reads follow the zero time-out rule.
RTS_HANDLE SysComOpen(RTS_I16 sPort, RTS_RESULT* pResult)
{
    auto ret = [&](RTS_RESULT r) {
        if (pResult)
            *pResult = r;
        return RTS_INVALID_HANDLE;
    };
    if (sPort <= 0)
        return ret(ERR_PARAMETER);
    char templ[256] = {};
    RTS_I32 size = sizeof templ;
    // A setting that cannot be read and one that is empty both fall back to the default template.
    if (SettgGetStringValue(kSection, "Device", templ, &size, kDefaultTemplate, 0) != ERR_OK || templ[0] == 0)
        std::strcpy(templ, kDefaultTemplate);
    auto* rec = new (std::nothrow) SysComRecord{};
    if (rec == nullptr)
        return ret(ERR_NO_MEMORY);
    rec->pReadBuffer = (unsigned char*)std::calloc(1, SYSCOM_READ_BUFFER);
    if (rec->pReadBuffer == nullptr) {
        delete rec;
        return ret(ERR_NO_MEMORY);
    }
    std::string path = SysComDevicePath(templ, (RTS_UI32)sPort);
    rec->fd = SysComOSOpen(path.c_str());
    if (rec->fd < 0) {
        // The record is not registered yet, so each failure path has to free it and its buffer
        // itself.
        std::free(rec->pReadBuffer);
        delete rec;
        return ret(ERR_FAILED);
    }
    rec->ulPort = (RTS_UI32)sPort;
    rec->ex = DefaultEx();
    rec->timeouts = SysComTimeoutsFor(0, 0);
    {
        // Registered last, so Lookup cannot find a half-filled record.
        std::lock_guard<std::mutex> g(R().lock);
        R().live.insert(rec);
    }
    if (pResult)
        *pResult = ERR_OK;
    return (RTS_HANDLE)rec;
}

RTS_HANDLE SysComOpen2(const SysComSettings* pSettings, const SysComSettingsEx* pSettingsEx, RTS_RESULT* pResult)
{
    if (pSettings == nullptr) {
        if (pResult)
            *pResult = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r = ERR_OK;
    // The cast makes port numbers above 32767 negative, and SysComOpen refuses those with
    // ERR_PARAMETER.
    RTS_HANDLE h = SysComOpen((RTS_I16)pSettings->sPort, &r);
    if (h != RTS_INVALID_HANDLE && (r = SysComSetSettings(h, pSettings, pSettingsEx)) != ERR_OK) {
        // r keeps the error of SysComSetSettings; the result of the close is not looked at.
        SysComClose(h);
        h = RTS_INVALID_HANDLE;
    }
    if (pResult)
        *pResult = r;
    return h;
}

RTS_RESULT SysComClose(RTS_HANDLE hCom)
{
    SysComRecord* c = Lookup(hCom);
    if (c == nullptr)
        return ERR_PARAMETER;
    {
        // Removed from the set first, so the handle stops being valid before its descriptor and
        // memory go away. The lock is not held during the device's close.
        std::lock_guard<std::mutex> g(R().lock);
        R().live.erase(c);
    }
    SysComOSClose(c->fd);
    std::free(c->pReadBuffer);
    delete c;
    return ERR_OK;
}

RTS_RESULT SysComSetSettings(RTS_HANDLE hCom, const SysComSettings* pSettings, const SysComSettingsEx* pSettingsEx)
{
    SysComRecord* c = Lookup(hCom);
    if (c == nullptr || pSettings == nullptr)
        return ERR_PARAMETER;
    // Tested before the purge, so this refusal leaves queued data and line settings alone.
    if (pSettings->byStopBits == SYSCOM_STOPBITS_1_5) {
        LogAdd(RTS_INVALID_HANDLE, CMPID_SysCom, LOG_WARNING, ERR_PARAMETER, 2,
               "One and a half stop bits are not available on this system");
        return ERR_PARAMETER;
    }
    SysComSettingsEx ex = pSettingsEx != nullptr ? *pSettingsEx : DefaultEx();
    // Queued bytes belong to the old line parameters and are dropped, even if the device then
    // refuses the new ones.
    SysComOSPurge(c->fd);
    if (SysComOSSetLine(c->fd, *pSettings, ex) != ERR_OK)
        return ERR_PARAMETER;
    // The record changes only after the device accepted the line, so after a refusal it still
    // holds the earlier settings and time-outs.
    c->ex = ex;
    c->ulBaudrate = pSettings->ulBaudrate;
    c->byParity = pSettings->byParity;
    c->timeouts = SysComTimeoutsFor(pSettings->ulTimeout, pSettings->ulBaudrate);
    return ERR_OK;
}

RTS_RESULT SysComGetSettings(RTS_HANDLE hCom, SysComSettings* pSettings, SysComSettingsEx* pSettingsEx)
{
    SysComRecord* c = Lookup(hCom);
    if (c == nullptr)
        return ERR_PARAMETER;
    SysComSettings s{};
    // Seeded from the record because SysComOSGetLine overwrites only what the device reports.
    s.byParity = c->byParity;
    SysComSettingsEx ex = c->ex;
    if (SysComOSGetLine(c->fd, &s, &ex) != ERR_OK)
        return ERR_PARAMETER;
    s.sPort = (RTS_UI16)c->ulPort;
    // Passing this result back to SysComSetSettings therefore selects the zero time-out rule and
    // not the time-out in force before.
    s.ulTimeout = 0;
    s.ulBufferSize = 0;
    if (pSettings)
        *pSettings = s;
    if (pSettingsEx)
        *pSettingsEx = ex;
    return ERR_OK;
}

RTS_RESULT SysComSetTimeout(RTS_HANDLE hCom, RTS_UI32 ulTimeout)
{
    SysComRecord* c = Lookup(hCom);
    if (c == nullptr)
        return ERR_PARAMETER;
    // Clears the multipliers as well. A later nonzero time-out set here then works with the
    // constants alone, until SysComSetSettings computes multipliers again.
    if (ulTimeout == 0) {
        c->timeouts = SysComTimeoutsFor(0, 0);
        return ERR_OK;
    }
    // The multipliers stay as they are.
    c->timeouts.ulReadInterval = 1;
    c->timeouts.ulReadConstant = ulTimeout;
    c->timeouts.ulWriteConstant = ulTimeout;
    return ERR_OK;
}

RTS_UI32 SysComRead(RTS_HANDLE hCom, unsigned char* pbyBuffer, RTS_UI32 ulSize, RTS_UI32 ulTimeout,
                    RTS_RESULT* pResult)
{
    return Transfer(hCom, pbyBuffer, ulSize, ulTimeout, pResult, [&](SysComRecord& c, RTS_UI32 got, bool* pbError) {
        RTS_UI32 want = ulSize - got;
        // Decided anew in each pass: of 200000 bytes the first pass reads straight into the
        // caller's buffer, and once 100000 have come the remaining 100000 fit the handle's
        // 131072-byte buffer and go through it.
        bool viaBuffer = want <= SYSCOM_READ_BUFFER;
        unsigned char* dst = viaBuffer ? c.pReadBuffer : pbyBuffer + got;
        RTS_RESULT err = ERR_OK;
        RTS_UI32 k = ReadOnce(c, dst, want, &err);
        // Copied even when the pass ended in an error, since Transfer counts these bytes as read.
        if (viaBuffer && k > 0)
            std::memcpy(pbyBuffer + got, c.pReadBuffer, k);
        *pbError = err != ERR_OK;
        return k;
    });
}

RTS_UI32 SysComWrite(RTS_HANDLE hCom, unsigned char* pbyBuffer, RTS_UI32 ulSize, RTS_UI32 ulTimeout,
                     RTS_RESULT* pResult)
{
    return Transfer(hCom, pbyBuffer, ulSize, ulTimeout, pResult, [&](SysComRecord& c, RTS_UI32 done, bool* pbError) {
        int err = 0;
        RTS_UI32 k = WriteOnce(c, pbyBuffer + done, ulSize - done, &err);
        // The error number decides, not the byte count: a short write without one lets Transfer
        // try again or answer ERR_TIMEOUT.
        if (err != 0) {
            // A real device error. Nothing written without an error is only a
            // time-out: an error number then would be a stale one.
            LogAdd(RTS_INVALID_HANDLE, CMPID_SysCom, LOG_DEBUG, ERR_FAILED, 0,
                   "WriteFile failed: <error>0x%x</error>", (unsigned)err);
            *pbError = true;
        }
        return k;
    });
}

RTS_RESULT SysComPurge(RTS_HANDLE hCom)
{
    SysComRecord* c = Lookup(hCom);
    if (c == nullptr)
        return ERR_PARAMETER;
    return SysComOSPurge(c->fd);
}

// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(SysComOpen, Handle)
RTS_ON_THROW(SysComOpen2, Handle)
RTS_ON_THROW(SysComRead, Value)
RTS_ON_THROW(SysComWrite, Value)

#define SYSCOM_EXPORTS(BOTH, LC, OWN, C)                 \
    BOTH(syscomopen, SysComOpen)                         \
    BOTH(syscomopen2, SysComOpen2)                       \
    BOTH(syscomclose, SysComClose)                       \
    BOTH(syscomgetsettings, SysComGetSettings)           \
    BOTH(syscomsetsettings, SysComSetSettings)           \
    BOTH(syscomsettimeout, SysComSetTimeout)             \
    BOTH(syscomread, SysComRead)                         \
    BOTH(syscomwrite, SysComWrite)                       \
    BOTH(syscompurge, SysComPurge)
CMP_EXPORT_TABLES(SysCom, SYSCOM_EXPORTS)

CMP_ENTRY(SysCom, {
    .pfHook = Hook,
})
