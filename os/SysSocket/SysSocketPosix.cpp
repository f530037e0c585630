// Linux part of SysSocket: BSD sockets behind one translation table from the
// interface's numbers, errno mapped to the 513..529 codes here and nowhere else.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "os/SysMem/SysMemItf.h"
#include "os/SysSocket/SysSockWait.h"
#include "os/SysSocket/SysSocketInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// ---- the interface's numbers and the system's, in one place -------------------
struct OptionRow {
    // iLevel and iOption are the pair FindOption matches on; sysLevel and sysOption go to
    // setsockopt or getsockopt as they stand.
    RTS_I32 iLevel;
    RTS_I32 iOption;
    int sysLevel;
    int sysOption;
};
// Apart from linger and the receive time-out, the caller's bytes reach the kernel unchanged. A new
// row whose value has another layout on Linux therefore needs a conversion branch in both
// SysSockSetOption and SysSockGetOption.
constexpr OptionRow kOptions[] = {
    {SOCKET_SOL, SOCKET_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
    {SOCKET_SOL, SOCKET_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
    {SOCKET_SOL, SOCKET_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST},
    {SOCKET_SOL, SOCKET_SO_LINGER, SOL_SOCKET, SO_LINGER}, // {u16,u16} at the interface, {int,int} here
    {SOCKET_SOL, SOCKET_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF},
    {SOCKET_SOL, SOCKET_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF},
    {SOCKET_SOL, SOCKET_SO_RCVTIMEO, SOL_SOCKET, SO_RCVTIMEO}, // RTS_UI32 ms here, timeval there
    {SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
};

struct FlagRow {
    RTS_I32 iFlag;
    int sysFlag;
};
// MapFlags tests and clears these one at a time, so a flag without a row makes the whole call fail
// rather than being dropped silently.
constexpr FlagRow kMsgFlags[] = {
    {SOCKET_MSG_OOB, MSG_OOB},
    {SOCKET_MSG_PEEK, MSG_PEEK},
    {SOCKET_MSG_DONTROUTE, MSG_DONTROUTE},
    {SOCKET_MSG_WAITALL, MSG_WAITALL},
    {SOCKET_MSG_DONTWAIT, MSG_DONTWAIT},
};

struct TypeRow {
    RTS_I32 iType;
    int sysType;
};
constexpr TypeRow kTypes[] = {{SOCKET_STREAM, SOCK_STREAM}, {SOCKET_DGRAM, SOCK_DGRAM}, {SOCKET_RAW, SOCK_RAW}};
// Indexed directly with iHow, so the order is tied to the numeric values of the constants;
// SysSockShutdown checks the range first.
constexpr int kShutdown[] = {SHUT_RD, SHUT_WR, SHUT_RDWR}; // SOCKET_SD_RECEIVE, _SEND, _BOTH

struct ErrnoRow {
    int err;
    RTS_RESULT result;
};
// The first match wins. EAGAIN and EWOULDBLOCK are the same number on Linux, which a scanned table
// tolerates where switch cases would not. The mapping is many to one, so the errno cannot be
// recovered from the result.
constexpr ErrnoRow kErrno[] = {
    {EBADF, ERR_SOCK_NOT_A_SOCKET},
    {ENOTSOCK, ERR_SOCK_NOT_A_SOCKET},
    {EAFNOSUPPORT, ERR_SOCK_FAMILY_NOT_SUPPORTED},
    {EPROTONOSUPPORT, ERR_SOCK_PROTOCOL_NOT_SUPPORTED},
    {ESOCKTNOSUPPORT, ERR_SOCK_PROTOCOL_NOT_SUPPORTED},
    {EPROTOTYPE, ERR_SOCK_PROTOCOL_NOT_SUPPORTED},
    {ENOBUFS, ERR_SOCK_NO_BUFFERS},
    {ENOMEM, ERR_SOCK_NO_BUFFERS},
    {EAGAIN, ERR_SOCK_WOULD_BLOCK},
    {EWOULDBLOCK, ERR_SOCK_WOULD_BLOCK},
    {EINPROGRESS, ERR_SOCK_WOULD_BLOCK}, // a non-blocking connect under way, as would-block
    {EALREADY, ERR_SOCK_WOULD_BLOCK},
    {EACCES, ERR_SOCK_ADDRESS_IN_USE},
    {EPERM, ERR_SOCK_ADDRESS_IN_USE},
    {EADDRINUSE, ERR_SOCK_ADDRESS_IN_USE},
    {EADDRNOTAVAIL, ERR_SOCK_ADDRESS_NOT_AVAILABLE},
    {ECONNREFUSED, ERR_SOCK_CONNECTION_REFUSED},
    {ETIMEDOUT, ERR_SOCK_TIMED_OUT},
    {EHOSTUNREACH, ERR_SOCK_HOST_UNREACHABLE},
    {ENETUNREACH, ERR_SOCK_HOST_UNREACHABLE},
    {EISCONN, ERR_SOCK_ALREADY_CONNECTED},
    {ENOTCONN, ERR_SOCK_NOT_CONNECTED},
    {EDESTADDRREQ, ERR_SOCK_NOT_CONNECTED},
    {ESHUTDOWN, ERR_SOCK_SHUT_DOWN},
    {EMSGSIZE, ERR_SOCK_MESSAGE_TOO_LARGE},
    {ENETDOWN, ERR_SOCK_CONNECTION_RESET},
    {ECONNABORTED, ERR_SOCK_CONNECTION_RESET},
    {ECONNRESET, ERR_SOCK_CONNECTION_RESET},
    {EPIPE, ERR_SOCK_CONNECTION_RESET},
};

// A code without a row, such as EINVAL or ENOPROTOOPT, comes back as ERR_FAILED.
RTS_RESULT MapErrno(int err)
{
    for (const auto& row : kErrno) {
        if (row.err == err)
            return row.result;
    }
    return ERR_FAILED;
}

// Must run directly after the failing call, since other library calls in between may overwrite
// errno.
RTS_RESULT LastError() { return MapErrno(errno); }

// Both numbers have to match, because an option number has a meaning only within its level. The
// pointer refers to the constant table and stays valid; nullptr means there is no row.
const OptionRow* FindOption(RTS_I32 iLevel, RTS_I32 iOption)
{
    for (const auto& row : kOptions) {
        if (row.iLevel == iLevel && row.iOption == iOption)
            return &row;
    }
    return nullptr;
}

// false for bits the table does not know.
bool MapFlags(RTS_I32 iFlags, int* pSys)
{
    int sys = MSG_NOSIGNAL; // a peer that went away must never end the process
    for (const auto& row : kMsgFlags) {
        if (iFlags & row.iFlag) {
            sys |= row.sysFlag;
            // Known bits are removed as they are translated, so whatever is left at the end is
            // unknown and turns the result false.
            iFlags &= ~row.iFlag;
        }
    }
    *pSys = sys;
    return iFlags == 0;
}

// The upper bound guarantees that the narrowing cast in Fd loses nothing. Passing this test does
// not mean the descriptor is open; the kernel reports that as EBADF.
bool IsInvalid(RTS_SOCKET_HANDLE h) { return h == RTS_INVALID_HANDLE || (RTS_UINTPTR)h > (RTS_UINTPTR)INT_MAX; }
// Call only after IsInvalid has said no.
int Fd(RTS_SOCKET_HANDLE h) { return (int)(RTS_UINTPTR)h; }
// The handle is the descriptor number itself, with no table in between, so the kernel may hand out
// the same value again after a close.
RTS_SOCKET_HANDLE Handle(int fd) { return (RTS_SOCKET_HANDLE)(RTS_UINTPTR)fd; }

// Port and address are copied without a byte swap, so callers supply them in network order. An
// unknown family is passed on for the kernel to refuse.
sockaddr_in ToSys(const SysSockAddress* p)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = p->sin_family == SOCKET_AF_INET ? AF_INET : (sa_family_t)p->sin_family;
    sa.sin_port = p->sin_port;
    sa.sin_addr.s_addr = p->sin_addr;
    return sa;
}

// The reverse of ToSys: port and address stay in network order, and the rest of the record is
// zeroed.
void FromSys(const sockaddr_in& sa, SysSockAddress* p)
{
    std::memset(p, 0, sizeof(*p));
    p->sin_family = sa.sin_family == AF_INET ? SOCKET_AF_INET : (RTS_UI16)sa.sin_family;
    p->sin_port = sa.sin_port;
    p->sin_addr = sa.sin_addr.s_addr;
}

// Poll time from an optional time-out: -1 waits without limit; rounded up so
// a few microseconds do not become a busy zero.
int PollMs(const SysSockTimeout* pTimeout)
{
    if (pTimeout == nullptr)
        return -1;
    // A negative part counts as zero, so it can never turn into the -1 that means no limit.
    RTS_I64 sec = pTimeout->tv_sec < 0 ? 0 : pTimeout->tv_sec;
    RTS_I64 usec = pTimeout->tv_usec < 0 ? 0 : pTimeout->tv_usec;
    // Example: 1 s and 1 us give 1000 + (1 + 999) / 1000 = 1001 ms, while 0 s and 0 us give 999 /
    // 1000 = 0 and stay a pure check.
    RTS_I64 ms = sec * 1000 + (usec + 999) / 1000;
    // The sum is made in 64 bits so that the cap is applied before narrowing to the int that poll
    // takes.
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

// poll() that resumes after signals with the time that is left.
int PollRetry(pollfd* fds, nfds_t n, int ms)
{
    // Elapsed time is an unsigned difference, which stays right when the millisecond counter
    // wraps.
    RTS_UI32 start = SysTimeGetMs();
    for (;;) {
        int rc = poll(fds, n, ms);
        // On a real error errno is still poll's own, so callers can use LastError.
        if (rc >= 0 || errno != EINTR)
            return rc;
        // With 0 or a negative time there is nothing to count down; poll is simply called again
        // with the same value.
        if (ms > 0) {
            RTS_UI32 spent = SysTimeGetMs() - start;
            // Time used up during the signal is reported as poll reports a time-out.
            if (spent >= (RTS_UI32)ms)
                return 0;
            ms -= (int)spent;
            // start moves along with ms so that no time is deducted twice. Example: of 100 ms, a
            // signal after 30 leaves 70; another at 50 finds 20 spent since the new start and
            // leaves 50.
            start += spent;
        }
    }
}

} // namespace

// ---- sockets ---------------------------------------------------------------------
RTS_SOCKET_HANDLE SysSockCreate(RTS_I32 iFamily, RTS_I32 iType, RTS_I32 iProtocol, RTS_RESULT* pResult)
{
    if (iFamily != SOCKET_AF_INET) {
        RTS_SETRESULT(pResult, ERR_SOCK_FAMILY_NOT_SUPPORTED);
        return RTS_INVALID_HANDLE;
    }
    // Stays -1 when no row matches. Only the type is translated; iProtocol goes to the kernel as
    // given.
    int sysType = -1;
    for (const auto& row : kTypes) {
        if (row.iType == iType)
            sysType = row.sysType;
    }
    if (sysType < 0) {
        RTS_SETRESULT(pResult, ERR_SOCK_PROTOCOL_NOT_SUPPORTED);
        return RTS_INVALID_HANDLE;
    }
    // Not inherited by processes that the kit starts.
    int fd = socket(AF_INET, sysType | SOCK_CLOEXEC, iProtocol);
    if (fd < 0) {
        RTS_SETRESULT(pResult, LastError());
        return RTS_INVALID_HANDLE;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return Handle(fd);
}

RTS_RESULT SysSockClose(RTS_SOCKET_HANDLE hSocket)
{
    if (IsInvalid(hSocket))
        return ERR_PARAMETER;
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (close(Fd(hSocket)) != 0 && errno != EINTR)
        return LastError();
    // An interrupted close ends here as success too: the number is already free, and a second
    // close could hit a descriptor that another thread has just been given.
    return ERR_OK;
}

namespace {

// Writes to the caller's record as well: the size and the two reserved fields are filled in before
// any option is set, so they change even if the call then fails.
RTS_RESULT SetKeepAlive(int fd, SysSockKeepAlive* pKa)
{
    pKa->ulSize = 24;
    pKa->ulReserved4 = 0;
    pKa->ulReserved6 = 0;
    // The system counts in whole seconds, at least 1 and at most its own cap.
    auto seconds = [](RTS_UI32 ms) {
        // Rounds up: 1500 ms gives 2499 / 1000 = 2 s. A time of 0 would give 0, which the next
        // line raises to 1.
        RTS_UI32 s = (ms + 999) / 1000;
        return (int)(s < 1 ? 1 : (s > 32767 ? 32767 : s));
    };
    int on = pKa->ulOnOff != 0 ? 1 : 0;
    int idle = seconds(pKa->ulTimeMs);
    int intvl = seconds(pKa->ulIntervalMs);
    // Evaluation stops at the first failure, and options already set remain set. Idle time and
    // interval are written even when keep-alive is being switched off.
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl)) != 0)
        return LastError();
    return ERR_OK;
}

} // namespace

// Three routes: a level carrying the native bit bypasses translation, a keep-alive record goes to
// SetKeepAlive, and the rest goes through kOptions. Failures on the native and table routes end at
// the bottom, where the mapped code is only logged and the caller gets ERR_FAILED.
RTS_RESULT SysSockSetOption(RTS_SOCKET_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, void* pValue,
                            RTS_I32 iLength)
{
    if (IsInvalid(hSocket) || pValue == nullptr || iLength < 0)
        return ERR_PARAMETER;
    int fd = Fd(hSocket);
    int rc;
    // The marker bit is stripped, and level, option and value are then taken as Linux's own
    // numbers and layout.
    if ((RTS_UI32)iLevel & SOCKET_LEVEL_NATIVE) {
        rc = setsockopt(fd, (int)((RTS_UI32)iLevel & ~SOCKET_LEVEL_NATIVE), iOption, pValue, (socklen_t)iLength);
    } else {
        // Refused before the lookup so that the caller gets ERR_NOT_SUPPORTED; kOptions has no row
        // for this level, so it would otherwise end as ERR_FAILED.
        if (iLevel == SOCKET_IPPROTO_IP && iOption == 1)
            return ERR_NOT_SUPPORTED;
        // The length alone tells the full record from the plain on/off value, which takes the
        // table route.
        if (iOption == SOCKET_SO_KEEPALIVE && iLength == (RTS_I32)sizeof(SysSockKeepAlive))
            return SetKeepAlive(fd, static_cast<SysSockKeepAlive*>(pValue));
        const OptionRow* row = FindOption(iLevel, iOption);
        if (row == nullptr) {
            // errno and rc are set by hand so that this case shares the logging exit with real
            // setsockopt failures.
            errno = ENOPROTOOPT;
            rc = -1;
        } else if (row->sysOption == SO_RCVTIMEO && row->sysLevel == SOL_SOCKET) {
            if (iLength < 4) {
                errno = EINVAL;
                rc = -1;
            } else {
                RTS_UI32 ms = 0;
                // Copied rather than read through a cast, because pValue is untyped and may not be
                // aligned.
                std::memcpy(&ms, pValue, sizeof(ms));
                // Example: 2500 ms becomes 2 s and 500 * 1000 = 500000 us. A value of 0 becomes a
                // zero timeval, which Linux takes as no time-out.
                timeval tv{(time_t)(ms / 1000), (suseconds_t)(ms % 1000) * 1000};
                rc = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            }
        } else if (row->sysOption == SO_LINGER && row->sysLevel == SOL_SOCKET) {
            if (iLength < 4) {
                errno = EINVAL;
                rc = -1;
            } else {
                RTS_UI16 w[2];
                std::memcpy(w, pValue, sizeof(w));
                // The first 16-bit half is the on/off switch, the second the linger time in
                // seconds; both widen to int without loss.
                linger l{w[0], w[1]};
                rc = setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            }
        } else {
            rc = setsockopt(fd, row->sysLevel, row->sysOption, pValue, (socklen_t)iLength);
        }
    }
    if (rc == 0)
        return ERR_OK;
    // Taken before LogAdd, which may itself change errno.
    RTS_RESULT err = LastError();
    RTS_UI32 first = 0;
    // Copies no more than the caller supplied: a 2-byte value fills two bytes of first and the
    // others stay 0, and length 0 logs 0.
    std::memcpy(&first, pValue, iLength < 4 ? (size_t)iLength : 4u);
    LogAdd(nullptr, CMPID_SysSocket, LOG_DEBUG, err, 0, "setsockopt sock %08x Level %d Opt %d Val %08x Len %d err %d",
           (unsigned)(RTS_UINTPTR)hSocket, (int)iLevel, (int)iOption, (unsigned)first, (int)iLength, (int)err);
    return ERR_FAILED;
}

// *piLength is the buffer size on the way in and the number of bytes written on the way out; it
// changes only on success. Unlike SysSockSetOption, this returns the mapped error itself and logs
// nothing.
RTS_RESULT SysSockGetOption(RTS_SOCKET_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, void* pValue,
                            RTS_I32* piLength)
{
    if (IsInvalid(hSocket) || pValue == nullptr || piLength == nullptr || *piLength < 0)
        return ERR_PARAMETER;
    int fd = Fd(hSocket);
    if ((RTS_UI32)iLevel & SOCKET_LEVEL_NATIVE) {
        // The kernel updates a local length, so a failed call leaves the caller's value alone.
        socklen_t len = (socklen_t)*piLength;
        if (getsockopt(fd, (int)((RTS_UI32)iLevel & ~SOCKET_LEVEL_NATIVE), iOption, pValue, &len) != 0)
            return LastError();
        *piLength = (RTS_I32)len;
        return ERR_OK;
    }
    const OptionRow* row = FindOption(iLevel, iOption);
    if (row == nullptr)
        return MapErrno(ENOPROTOOPT);
    if (row->sysLevel == SOL_SOCKET && row->sysOption == SO_LINGER) {
        if (*piLength < 4)
            return ERR_PARAMETER;
        linger l{};
        socklen_t len = sizeof(l);
        if (getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) != 0)
            return LastError();
        // Packs the two ints back into the 16-bit halves that SysSockSetOption reads, so a value
        // can be read and set again in the same layout.
        RTS_UI16 w[2] = {(RTS_UI16)l.l_onoff, (RTS_UI16)l.l_linger};
        std::memcpy(pValue, w, sizeof(w));
        *piLength = 4;
        return ERR_OK;
    }
    if (row->sysLevel == SOL_SOCKET && row->sysOption == SO_RCVTIMEO) {
        if (*piLength < 4)
            return ERR_PARAMETER;
        timeval tv{};
        socklen_t len = sizeof(tv);
        if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0)
            return LastError();
        // The inverse of the conversion in SysSockSetOption: 2 s and 500000 us give 2000 + 500 =
        // 2500 ms.
        const RTS_UI32 ms = (RTS_UI32)tv.tv_sec * 1000 + (RTS_UI32)(tv.tv_usec / 1000);
        std::memcpy(pValue, &ms, sizeof(ms));
        *piLength = 4;
        return ERR_OK;
    }
    socklen_t len = (socklen_t)*piLength;
    if (getsockopt(fd, row->sysLevel, row->sysOption, pValue, &len) != 0)
        return LastError();
    *piLength = (RTS_I32)len;
    return ERR_OK;
}

RTS_RESULT SysSockBind(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32 iSize)
{
    if (IsInvalid(hSocket) || pAddress == nullptr)
        return ERR_PARAMETER;
    sockaddr_in sa = ToSys(pAddress);
    // A port the process has no right to use gives EACCES, which the table reports as
    // ERR_SOCK_ADDRESS_IN_USE.
    if (bind(Fd(hSocket), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return LastError();
    return ERR_OK;
}

RTS_RESULT SysSockListen(RTS_SOCKET_HANDLE hSocket, RTS_I32 iBacklog)
{
    if (IsInvalid(hSocket))
        return ERR_PARAMETER;
    if (listen(Fd(hSocket), iBacklog) != 0)
        return LastError();
    return ERR_OK;
}

// The peer's address and its size are written only on success. On failure the handle is
// RTS_INVALID_HANDLE and the reason is in pResult.
RTS_SOCKET_HANDLE SysSockAccept(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32* piSize,
                                RTS_RESULT* pResult)
{
    if (IsInvalid(hSocket) || pAddress == nullptr || piSize == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    sockaddr_in sa{};
    int fd;
    do {
        // Set again on each attempt because accept4 treats it as both input and output.
        socklen_t len = sizeof(sa);
        // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, and it is not
        // asked for here, so the new socket starts out blocking.
        fd = accept4(Fd(hSocket), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        RTS_SETRESULT(pResult, LastError());
        return RTS_INVALID_HANDLE;
    }
    FromSys(sa, pAddress);
    *piSize = (RTS_I32)sizeof(SysSockAddress);
    RTS_SETRESULT(pResult, ERR_OK);
    return Handle(fd);
}

RTS_RESULT SysSockConnect(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32 iSize)
{
    if (IsInvalid(hSocket) || pAddress == nullptr)
        return ERR_PARAMETER;
    int fd = Fd(hSocket);
    sockaddr_in sa = ToSys(pAddress);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0)
        return ERR_OK;
    // This also covers a non-blocking connect that has just started: EINPROGRESS is mapped to
    // ERR_SOCK_WOULD_BLOCK.
    if (errno != EINTR)
        return LastError();
    // Interrupted: the connect goes on in the background; wait for its end
    // unless the socket is non-blocking.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK))
        return ERR_SOCK_WOULD_BLOCK;
    pollfd p{fd, POLLOUT, 0};
    // Waits without a limit of its own; the kernel's connect time-out ends it. Calling connect
    // again instead would give EALREADY or EISCONN rather than the outcome.
    if (PollRetry(&p, 1, -1) < 0)
        return LastError();
    int err = 0;
    socklen_t len = sizeof(err);
    // Writable only says that the connect has ended. SO_ERROR says how, with 0 for success.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return LastError();
    return err == 0 ? ERR_OK : MapErrno(err);
}

// The sets are both input and output: their entries become one flat poll list, and each set is
// then cut down to its ready handles. The sets stay as given on every error except the time-out,
// which empties them.
RTS_RESULT SysSockSelect(RTS_I32 iCount, SysSockFdSet* pRead, SysSockFdSet* pWrite, SysSockFdSet* pExcept,
                         SysSockTimeout* pTimeout, RTS_I32* piReady)
{
    if (piReady == nullptr)
        return ERR_PARAMETER;
    *piReady = 0;
    // The order read, write, except is shared by events below and by the tests on s further down.
    SysSockFdSet* sets[3] = {pRead, pWrite, pExcept};
    // Each set is rewritten on its own; one record given twice cannot be.
    if ((pRead != nullptr && (pRead == pWrite || pRead == pExcept)) || (pWrite != nullptr && pWrite == pExcept))
        return ERR_PARAMETER;
    const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    // One poll entry per set entry: no heap, no fd_set, any descriptor number.
    pollfd fds[3 * SOCKET_FD_SETSIZE];
    nfds_t n = 0;
    for (int s = 0; s < 3; ++s) {
        if (sets[s] == nullptr)
            continue;
        // Keeps n within fds, which has room for exactly three full sets.
        if (sets[s]->fd_count > SOCKET_FD_SETSIZE)
            return ERR_PARAMETER;
        for (RTS_UI32 i = 0; i < sets[s]->fd_count; ++i) {
            RTS_SOCKET_HANDLE h = sets[s]->fd_array[i];
            if (IsInvalid(h))
                return ERR_SOCK_NOT_A_SOCKET;
            // The entries lie in set order, then index order; the evaluation below relies on
            // walking them the same way.
            fds[n++] = pollfd{Fd(h), events[s], 0};
        }
    }
    int ms = PollMs(pTimeout);
    if (n == 0 && ms < 0)
        return ERR_FAILED; // nothing to wait on and no limit: would never return
    // With no entries this is a plain sleep for ms, ending in the time-out branch.
    int rc = PollRetry(n != 0 ? fds : nullptr, n, ms);
    if (rc < 0)
        return LastError();
    if (rc == 0) {
        for (auto* set : sets) {
            if (set != nullptr)
                set->fd_count = 0;
        }
        return ERR_SOCK_TIMED_OUT;
    }
    // A complete pass before any set is rewritten, so a closed descriptor fails the call with the
    // caller's sets still whole.
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents & POLLNVAL)
            return ERR_SOCK_NOT_A_SOCKET;
    }
    // Ready means: read - data, end or error to collect; write - writable and
    // no error (a failed connect is not writable) unless the except set does
    // not hold the socket, so a send collects the error; except - an error (a
    // failed connect) or urgent data.
    RTS_I32 total = 0;
    nfds_t k = 0;
    // The order of the sets matters: the write test looks handles up in pExcept, which must still
    // hold the caller's entries and is therefore rewritten last.
    for (int s = 0; s < 3; ++s) {
        if (sets[s] == nullptr)
            continue;
        RTS_UI32 kept = 0;
        RTS_UI32 count = sets[s]->fd_count;
        // k advances for each entry, ready or not, to stay in step with fds.
        for (RTS_UI32 i = 0; i < count; ++i, ++k) {
            short re = fds[k].revents;
            bool ready;
            if (s == 0)
                ready = (re & (POLLIN | POLLHUP | POLLERR)) != 0;
            else if (s == 1)
                ready = (re & POLLOUT) != 0 &&
                        ((re & POLLERR) == 0 || SysSockFdIsset(sets[s]->fd_array[i], pExcept) == 0);
            else
                ready = (re & (POLLERR | POLLPRI)) != 0;
            // Compacts in place; kept never passes i, so no unread entry is overwritten. Example:
            // 5, 7, 9 with 7 not ready becomes 5, 9 and a count of 2.
            if (ready)
                sets[s]->fd_array[kept++] = sets[s]->fd_array[i];
        }
        sets[s]->fd_count = kept;
        // A socket that is ready in two sets counts twice.
        total += (RTS_I32)kept;
    }
    *piReady = total;
    // poll can return for an event that none of the tests accept, such as a bare POLLHUP on a
    // socket held only in the except set. The sets are then empty and the result is the same as
    // for a time-out.
    return total > 0 ? ERR_OK : ERR_SOCK_TIMED_OUT;
}

RTS_RESULT SysSockShutdown(RTS_SOCKET_HANDLE hSocket, RTS_I32 iHow)
{
    if (IsInvalid(hSocket))
        return ERR_PARAMETER;
    // Guards the index into kShutdown. EINVAL has no row in kErrno, so the caller sees ERR_FAILED.
    if (iHow < SOCKET_SD_RECEIVE || iHow > SOCKET_SD_BOTH)
        return MapErrno(EINVAL);
    if (shutdown(Fd(hSocket), kShutdown[iHow]) != 0)
        return LastError();
    return ERR_OK;
}

// pulArg is output for SOCKET_FIONREAD and input for SOCKET_FIONBIO, where any nonzero value means
// non-blocking.
RTS_RESULT SysSockIoctl(RTS_SOCKET_HANDLE hSocket, RTS_I32 iCommand, RTS_UI32* pulArg)
{
    if (IsInvalid(hSocket) || pulArg == nullptr)
        return ERR_PARAMETER;
    int fd = Fd(hSocket);
    if (iCommand == SOCKET_FIONREAD) {
        // The kernel writes an int, so it gets one of its own instead of the caller's variable.
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) != 0)
            return LastError();
        *pulArg = (RTS_UI32)n;
        return ERR_OK;
    }
    if (iCommand == SOCKET_FIONBIO) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0)
            return LastError();
        // Starts from the flags just read, because F_SETFL replaces the whole set and would
        // otherwise clear others such as O_APPEND.
        fl = *pulArg != 0 ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
        if (fcntl(fd, F_SETFL, fl) != 0)
            return LastError();
        return ERR_OK;
    }
    return ERR_FAILED;
}

namespace {

// Linux answers a transfer on a socket that this side has shut down as if the
// peer were gone (a send gives EPIPE, a receive 0 bytes); the connection's
// state tells the two apart, so that a local shutdown reads as shut down.
bool ShutDownHere(int fd, bool sending)
{
    int type = 0;
    socklen_t len = sizeof(type);
    // When the state cannot be read the answer is false, and callers then report the peer as gone.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return false;
    if (type != SOCK_STREAM)
        return sending; // a datagram socket has no peer that could end it
    tcp_info ti{};
    len = sizeof(ti);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
        return false;
    switch (ti.tcpi_state) {
    case TCP_ESTABLISHED: // no end from the peer yet: the receive side was shut here
        // A receive of 0 bytes with the connection still established can only come from a local
        // shutdown of the receive side.
        return !sending;
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        return true; // this side sent its end; the peer's has not come
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
    case TCP_LAST_ACK:
        // Both ends have been sent: a failed send is due to this side's shutdown, while a receive
        // of 0 is the peer's end.
        return sending;
    default:
        // TCP_CLOSE_WAIT lands here too: the peer has sent its end and this side has not, so a
        // receive of 0 is reported as a reset.
        return false; // closed by a reset, or fully ended: the peer is gone
    }
}

// One stream transfer, repeated while a signal interrupts it; nothing
// transferred means the peer is gone, unless this side shut the socket down.
template <class Call>
RTS_SIZE StreamTransfer(RTS_SOCKET_HANDLE hSocket, const void* pData, RTS_SIZE size, RTS_I32 iFlags,
                        RTS_RESULT* pResult, Call call)
{
    int sysFlags;
    // Size 0 is refused so that a result of 0 bytes below can only mean an ended stream, never an
    // empty request.
    if (IsInvalid(hSocket) || pData == nullptr || size == 0 || !MapFlags(iFlags, &sysFlags)) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    ssize_t n;
    do {
        n = call(Fd(hSocket), sysFlags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Saved first, because the getsockopt calls in ShutDownHere can overwrite errno.
        int err = errno;
        RTS_SETRESULT(pResult, err == EPIPE && ShutDownHere(Fd(hSocket), true) ? ERR_SOCK_SHUT_DOWN : MapErrno(err));
        return 0;
    }
    // Receives are what end here, since a stream send of a nonzero size gives a positive count or
    // an error; hence the question about the receive side.
    if (n == 0) {
        RTS_SETRESULT(pResult, ShutDownHere(Fd(hSocket), false) ? ERR_SOCK_SHUT_DOWN : ERR_SOCK_CONNECTION_RESET);
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return (RTS_SIZE)n;
}

} // namespace

// The buffer is passed twice: as pData for the null check, and captured by the lambda for the
// actual call. Fewer bytes than size may arrive.
RTS_SIZE SysSockRecv(RTS_SOCKET_HANDLE hSocket, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags, RTS_RESULT* pResult)
{
    return StreamTransfer(hSocket, pBuffer, size, iFlags, pResult,
                          [&](int fd, int sysFlags) { return recv(fd, pBuffer, size, sysFlags); });
}

// On a non-blocking socket the kernel may take only part of the data. The returned count says how
// much, and the caller has to send the rest.
RTS_SIZE SysSockSend(RTS_SOCKET_HANDLE hSocket, const char* pData, RTS_SIZE size, RTS_I32 iFlags, RTS_RESULT* pResult)
{
    return StreamTransfer(hSocket, pData, size, iFlags, pResult,
                          [&](int fd, int sysFlags) { return send(fd, pData, size, sysFlags); });
}

RTS_SIZE SysSockRecvFrom(RTS_SOCKET_HANDLE hSocket, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags,
                         SysSockAddress* pFrom, RTS_I32 iFromSize, RTS_RESULT* pResult)
{
    int sysFlags;
    if (IsInvalid(hSocket) || pBuffer == nullptr || size == 0 || pFrom == nullptr || !MapFlags(iFlags, &sysFlags)) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    sockaddr_in sa{};
    ssize_t n;
    do {
        // recvfrom overwrites the length, so each attempt starts from the full size.
        socklen_t len = sizeof(sa);
        n = recvfrom(Fd(hSocket), pBuffer, size, sysFlags, reinterpret_cast<sockaddr*>(&sa), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        RTS_SETRESULT(pResult, LastError());
        return 0;
    }
    if (n == 0) {
        RTS_SETRESULT(pResult, ERR_SOCK_CONNECTION_RESET);
        return 0;
    }
    // The sender is stored only when data arrived; on the failure paths pFrom keeps its old
    // content.
    FromSys(sa, pFrom);
    RTS_SETRESULT(pResult, ERR_OK);
    return (RTS_SIZE)n;
}

RTS_SIZE SysSockSendTo(RTS_SOCKET_HANDLE hSocket, const char* pData, RTS_SIZE size, RTS_I32 iFlags,
                       SysSockAddress* pTo, RTS_I32 iToSize, RTS_RESULT* pResult)
{
    int sysFlags;
    if (IsInvalid(hSocket) || pData == nullptr || size == 0 || pTo == nullptr || !MapFlags(iFlags, &sysFlags)) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    sockaddr_in sa = ToSys(pTo);
    ssize_t n;
    do {
        n = sendto(Fd(hSocket), pData, size, sysFlags, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        // err is tested before ShutDownHere is called, so the extra system calls happen only for
        // EPIPE.
        RTS_SETRESULT(pResult, err == EPIPE && ShutDownHere(Fd(hSocket), true) ? ERR_SOCK_SHUT_DOWN : MapErrno(err));
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return (RTS_SIZE)n;
}

namespace {

// Shared body of the two name queries. Unlike SysSockAccept, it reads *piSize on entry and refuses
// a buffer smaller than the address record.
RTS_RESULT GetName(bool peer, RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32* piSize)
{
    if (IsInvalid(hSocket) || pAddress == nullptr || piSize == nullptr || *piSize < (RTS_I32)sizeof(SysSockAddress))
        return ERR_PARAMETER;
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    int rc = peer ? getpeername(Fd(hSocket), reinterpret_cast<sockaddr*>(&sa), &len)
                  : getsockname(Fd(hSocket), reinterpret_cast<sockaddr*>(&sa), &len);
    if (rc != 0)
        return LastError();
    FromSys(sa, pAddress);
    *piSize = (RTS_I32)sizeof(SysSockAddress);
    return ERR_OK;
}

} // namespace

RTS_RESULT SysSockGetPeerName(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32* piSize)
{
    return GetName(true, hSocket, pAddress, piSize);
}

RTS_RESULT SysSockGetSockName(RTS_SOCKET_HANDLE hSocket, SysSockAddress* pAddress, RTS_I32* piSize)
{
    return GetName(false, hSocket, pAddress, piSize);
}

// No lookup is needed, since handles already are descriptor numbers.
RTS_SOCKET_HANDLE SysSockGetOSHandle(RTS_SOCKET_HANDLE hSocket) { return hSocket; }

// ---- names and byte order ----------------------------------------------------------
RTS_RESULT SysSockGetHostName(char* pszBuffer, RTS_I32 iSize)
{
    if (pszBuffer == nullptr || iSize <= 0)
        return ERR_PARAMETER;
    if (gethostname(pszBuffer, (size_t)iSize) != 0) {
        // Leaves an empty string, so a caller that ignores the result still reads a terminated
        // buffer.
        pszBuffer[0] = 0;
        return LastError();
    }
    // POSIX leaves open whether a name that had to be cut is terminated, so the last byte is
    // always set.
    pszBuffer[iSize - 1] = 0;
    return ERR_OK;
}

// On a failed lookup the record is zeroed, which leaves h_addr_list null. Once getaddrinfo has
// delivered a list, each way out must free it.
RTS_RESULT SysSockGetHostByName(const char* pszName, SysSockHostent* pHost)
{
    if (pszName == nullptr || pHost == nullptr)
        return ERR_PARAMETER;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM; // one row per address, not one per socket type
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    if (getaddrinfo(pszName, nullptr, &hints, &list) != 0 || list == nullptr) {
        std::memset(pHost, 0, sizeof(*pHost));
        return ERR_FAILED;
    }
    // A host with more addresses keeps the first 16 the resolver gives, sorted.
    SysSockInAddr addrs[SOCKET_MAX_HOST_ADDRESSES];
    RTS_SIZE count = 0;
    for (addrinfo* ai = list; ai != nullptr && count < SOCKET_MAX_HOST_ADDRESSES; ai = ai->ai_next) {
        // Skipped entries do not use up a place, because count grows only when an address is
        // stored.
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr || ai->ai_addrlen < sizeof(sockaddr_in))
            continue;
        // Taken as is, in network byte order.
        SysSockInAddr a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        bool dup = false;
        for (RTS_SIZE i = 0; i < count; ++i)
            dup = dup || addrs[i] == a;
        if (!dup)
            addrs[count++] = a;
    }
    // May point into list, so the list is freed only after SysSockFillHostent has returned.
    // getaddrinfo puts the canonical name in the first entry only.
    const char* name = list->ai_canonname != nullptr ? list->ai_canonname : pszName;
    if (count == 0) {
        freeaddrinfo(list);
        std::memset(pHost, 0, sizeof(*pHost));
        return ERR_FAILED;
    }
    SysSockFillHostent(name, addrs, count, pHost);
    freeaddrinfo(list);
    return ERR_OK;
}

// These four swap bytes on a little-endian machine, where the 16-bit value 0x0102 becomes 0x0201,
// and change nothing on a big-endian one.
RTS_UI32 SysSockHtonl(RTS_UI32 ulHost) { return htonl(ulHost); }
RTS_UI16 SysSockHtons(RTS_UI16 usHost) { return htons(usHost); }
RTS_UI32 SysSockNtohl(RTS_UI32 ulNet) { return ntohl(ulNet); }
RTS_UI16 SysSockNtohs(RTS_UI16 usNet) { return ntohs(usNet); }

// ---- ping ----------------------------------------------------------------------------
namespace {

constexpr RTS_SIZE kPingBufferSize = 8192;
constexpr int kPingDataSize = 32;
constexpr RTS_UI32 kPingRetryMs = 25;

// The Internet checksum: the ones' complement of the sum of big-endian 16-bit words. The checksum
// field inside p must be zero while this runs.
RTS_UI16 IcmpChecksum(const RTS_UI8* p, RTS_SIZE len)
{
    RTS_UI32 sum = 0;
    for (RTS_SIZE i = 0; i + 1 < len; i += 2)
        sum += (RTS_UI32)((p[i] << 8) | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (len & 1)
        sum += (RTS_UI32)(p[len - 1] << 8);
    // Adding the carry can produce another carry, hence a loop: 0x1FFFF folds to 0xFFFF + 1 =
    // 0x10000, and then to 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    // In network order, so that the caller can copy the two bytes straight into the packet.
    return htons((RTS_UI16)~sum);
}

// An unprivileged ICMP datagram socket where the system allows it, else a raw
// one (needs the right to open raw sockets).
int OpenIcmp(bool* pRaw)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    *pRaw = false;
    // pRaw matters to the reader of replies: on Linux a raw socket delivers the IP header in front
    // of the ICMP message, the datagram socket does not. If both attempts fail, the negative
    // descriptor is returned.
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        *pRaw = true;
    }
    return fd;
}

using Reply = SysSockPingReply;

} // namespace

// Looks at one received packet (outside input: every length is checked).
SysSockPingReply SysSockClassifyPingReply(const RTS_UI8* p, RTS_SIZE len, bool raw, RTS_UI16 id, RTS_UI16 seq,
                                          SysSockInAddr from, SysSockInAddr target)
{
    if (raw) {
        if (len < 20)
            return Reply::None;
        // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes,
        // 0x46 means 24 with options. Values below 20 or beyond the packet are rejected before p
        // moves.
        RTS_SIZE ihl = (RTS_SIZE)(p[0] & 0x0F) * 4;
        if (ihl < 20 || ihl > len)
            return Reply::None;
        p += ihl;
        len -= ihl;
    }
    // The 8 bytes are the ICMP header read below. Pinging this machine over a raw socket also
    // shows the outgoing request, type 8, which is dropped here.
    if (len < 8 || p[0] != 0 /* echo reply */)
        return Reply::None;
    // High byte first, matching how SysSockPing writes the identifier and sequence.
    RTS_UI16 rid = (RTS_UI16)((p[4] << 8) | p[5]);
    RTS_UI16 rseq = (RTS_UI16)((p[6] << 8) | p[7]);
    // The datagram socket's identifier is the kernel's; it delivers only ours.
    if ((raw && rid != id) || rseq != seq)
        return Reply::None;
    // Other is a reply that fits the request but came from a different address; SysSockPing then
    // stops waiting for this request.
    return from == target ? Reply::Match : Reply::Other;
}

// Resolves the host, opens a socket and sends echo requests until one is answered or the time is
// up. The reported time counts from the first request, so it includes earlier unanswered ones and
// the pauses between them.
RTS_RESULT SysSockPing(const char* pszHost, RTS_UI32 ulTimeoutMs, RTS_UI32* pulReplyTimeMs)
{
    if (pszHost == nullptr)
        return ERR_PARAMETER;
    if (ulTimeoutMs == 0)
        return ERR_TIMEOUT;
    RTS_SETRESULT(pulReplyTimeMs, 0);
    SysSockInAddr target = 0;
    // A numeric address is tried first and spares the resolver; a result of 0 is treated like a
    // name.
    if (SysSockInetAddr(pszHost, &target) != ERR_OK || target == 0) {
        SysSockHostent host;
        if (SysSockGetHostByName(pszHost, &host) != ERR_OK || host.h_addr_list == nullptr ||
            host.h_addr_list[0] == nullptr)
            return ERR_NOT_FOUND;
        std::memcpy(&target, host.h_addr_list[0], sizeof(target));
    }
    bool raw = false;
    int fd = OpenIcmp(&raw);
    if (fd < 0)
        return ERR_FAILED;
    RTS_RESULT r = ERR_OK;
    auto* buffer = static_cast<RTS_UI8*>(SysMemAllocData("SysSocket", kPingBufferSize, &r));
    // Success is judged by the pointer, not by r. The socket is already open here and has to be
    // closed on this path.
    if (buffer == nullptr) {
        close(fd);
        return ERR_NO_MEMORY;
    }
    int ttl = 64;
    // The result is not checked: if this fails, the ping goes out with the system's default.
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = target;
    // Tells this process's replies apart on a raw socket, which sees the ICMP traffic of others
    // too. On the datagram socket the kernel puts in its own.
    const RTS_UI16 id = (RTS_UI16)(getpid() & 0xFFFF);
    RTS_UI16 seq = 0;
    const RTS_UI32 start = SysTimeGetMs();
    RTS_UI32 elapsed = 0; // up to the end of the previous request
    RTS_RESULT result = ERR_TIMEOUT;
    // Not one echo: a request that ends unanswered is sent again after 25 ms
    // until the time is up.
    for (;;) {
        // A new number for each request, so a late answer to an earlier one is classified as None.
        ++seq;
        RTS_UI8 req[8 + kPingDataSize];
        req[0] = 8; // echo request
        req[1] = 0;
        // The checksum field has to be zero while the sum is made; the result is copied in
        // afterwards.
        req[2] = req[3] = 0;
        req[4] = (RTS_UI8)(id >> 8);
        req[5] = (RTS_UI8)id;
        req[6] = (RTS_UI8)(seq >> 8);
        req[7] = (RTS_UI8)seq;
        for (int i = 0; i < kPingDataSize; ++i)
            req[8 + i] = (RTS_UI8)(0x20 + i);
        RTS_UI16 ck = IcmpChecksum(req, sizeof(req));
        std::memcpy(req + 2, &ck, 2);
        ssize_t sent;
        do {
            sent = sendto(fd, req, sizeof(req), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        } while (sent < 0 && errno == EINTR);
        // A request that cannot be sent ends the ping at once, unlike an unanswered one.
        if (sent < 0) {
            result = ERR_FAILED;
            break;
        }
        // Wait for this request's answer with the time that is left.
        bool matched = false;
        // Packets classified as None only go round again with less time left. A silent host
        // therefore uses up the whole time in this loop after a single request.
        for (;;) {
            // Measured from the start of the ping, not of this request, so retries share one time
            // limit.
            RTS_UI32 spent = SysTimeGetMs() - start;
            if (spent >= ulTimeoutMs)
                break;
            pollfd p{fd, POLLIN, 0};
            int rc = PollRetry(&p, 1, (int)(ulTimeoutMs - spent));
            if (rc <= 0)
                break;
            sockaddr_in from{};
            socklen_t flen = sizeof(from);
            // MSG_DONTWAIT because poll can announce a packet that is then discarded, for instance
            // for a bad checksum; a blocking receive could then outlast the time limit.
            ssize_t n = recvfrom(fd, buffer, kPingBufferSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                // Leaves only the inner loop: another receive error counts as unanswered and leads
                // to a new request if time remains.
                break;
            }
            Reply rep = SysSockClassifyPingReply(buffer, (RTS_SIZE)n, raw, id, seq, from.sin_addr.s_addr, target);
            if (rep == Reply::Match) {
                matched = true;
                break;
            }
            if (rep == Reply::Other)
                break;
        }
        elapsed = SysTimeGetMs() - start;
        if (matched) {
            // A reply within the same millisecond reads as 1, which keeps it apart from the 0
            // stored at the start.
            RTS_SETRESULT(pulReplyTimeMs, elapsed < 1 ? 1 : elapsed);
            result = ERR_OK;
            break;
        }
        if (elapsed > ulTimeoutMs)
            break;
        usleep(kPingRetryMs * 1000);
        // Checked again after the pause so that no request goes out once the time has passed.
        if (SysTimeGetMs() - start > ulTimeoutMs)
            break;
    }
    // Every way out of the loop comes through here, so buffer and socket are released once each.
    SysMemFreeData("SysSocket", buffer);
    close(fd);
    return result;
}

// ---- the wakeable wait ---------------------------------------------------------------
namespace rts {

// Entry 0 of the poll list is the wake-up (an eventfd, counting: a wake-up
// before the wait is kept); entry i + 1 is socket i.
struct SysSockWait::Impl {
    int wakeFd = -1;
    // Describes the last Wait only and is cleared at the start of the next.
    bool bWoken = false;
    // Never shorter than one entry after construction, which keeps the size arithmetic in Add and
    // Count from going below zero.
    std::vector<pollfd> fds;
};

SysSockWait::SysSockWait() : p_(new Impl)
{
    // If this fails the descriptor stays negative and poll skips entry 0: waiting on sockets still
    // works, but Wake has no effect. Valid tells the caller.
    p_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    p_->fds.reserve(16);
    p_->fds.push_back(pollfd{p_->wakeFd, POLLIN, 0});
}

SysSockWait::~SysSockWait()
{
    if (p_->wakeFd >= 0)
        close(p_->wakeFd);
}

bool SysSockWait::Valid() const { return p_->wakeFd >= 0; }

// Keeps the wake-up entry and drops the sockets, so indices returned by earlier Add calls no
// longer refer to them.
void SysSockWait::Clear() { p_->fds.resize(1); }

// Returns the index to pass to Ready, valid until the next Clear. An invalid handle still takes an
// entry, so the indices stay in step with the caller's own list.
RTS_UI32 SysSockWait::Add(RTS_SOCKET_HANDLE hSocket, RTS_UI32 ulEvents)
{
    short ev = 0;
    if (ulEvents & SYSSOCK_WAIT_READ)
        ev |= POLLIN;
    if (ulEvents & SYSSOCK_WAIT_WRITE)
        ev |= POLLOUT;
    // poll passes over a negative descriptor: an invalid handle never becomes ready.
    p_->fds.push_back(pollfd{IsInvalid(hSocket) ? -1 : Fd(hSocket), ev, 0});
    // The first socket makes the size 2 and gets index 0.
    return (RTS_UI32)(p_->fds.size() - 2);
}

RTS_UI32 SysSockWait::Count() const { return (RTS_UI32)(p_->fds.size() - 1); }

// ERR_OK means that a socket, the wake-up or both ended the wait; Woken and Ready tell which.
RTS_RESULT SysSockWait::Wait(RTS_UI32 ulTimeoutMs)
{
    p_->bWoken = false;
    // Clears the events of the last round, so that Ready cannot report them if poll fails.
    for (pollfd& f : p_->fds)
        f.revents = 0;
    // Capped so that a large value cannot turn negative, which poll would take as no limit;
    // 0xFFFFFFFF waits INT_MAX ms, about 24 days.
    int ms = ulTimeoutMs > (RTS_UI32)INT_MAX ? INT_MAX : (int)ulTimeoutMs;
    int rc = PollRetry(p_->fds.data(), (nfds_t)p_->fds.size(), ms);
    if (rc < 0)
        return LastError();
    if (rc == 0)
        return ERR_SOCK_TIMED_OUT;
    if (p_->fds[0].revents & POLLIN) {
        eventfd_t v;
        // One read takes the whole count, so several Wake calls before it end only one wait.
        // Without it the descriptor would stay readable and each later Wait would return at once.
        [[maybe_unused]] int r = eventfd_read(p_->wakeFd, &v); // resets the count
        p_->bWoken = true;
    }
    return ERR_OK;
}

RTS_UI32 SysSockWait::Ready(RTS_UI32 ulIndex) const
{
    // An index that was never handed out gives no events instead of reading past the list.
    if ((size_t)ulIndex + 1 >= p_->fds.size())
        return 0;
    short re = p_->fds[ulIndex + 1].revents;
    RTS_UI32 r = 0;
    if (re & (POLLIN | POLLHUP | POLLERR))
        r |= SYSSOCK_WAIT_READ;
    // A failed connect shows POLLOUT together with POLLERR; it is reported as read and error, not
    // as writable.
    if ((re & POLLOUT) && !(re & POLLERR))
        r |= SYSSOCK_WAIT_WRITE;
    // A descriptor that was closed while still in the list shows POLLNVAL and so reports an error,
    // without read or write.
    if (re & (POLLERR | POLLHUP | POLLNVAL))
        r |= SYSSOCK_WAIT_ERROR;
    return r;
}

bool SysSockWait::Woken() const { return p_->bWoken; }

// Uses only wakeFd, which does not change after construction, and leaves fds and bWoken alone, so
// another thread can call it while Wait is blocked in poll.
void SysSockWait::Wake()
{
    if (p_->wakeFd >= 0)
        eventfd_write(p_->wakeFd, 1);
}

} // namespace rts
