// Serial ports on POSIX: termios (termios2 with BOTHER for rates without a
// constant), exclusive open, modem lines and RS-485 for RTS toggling.
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "os/SysCom/SysComInternal.h"

// The kernel's termios2 record (glibc does not declare it); only used with
// TCGETS2/TCSETS2.
struct termios2 {
    // TCGETS2 and TCSETS2 copy this record as raw bytes, so the order, the widths and the 19
    // control characters must match the kernel's layout exactly.
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};

#ifndef BOTHER
// Stored in the CBAUD bits, this tells the kernel to take the rate from c_ispeed and c_ospeed as
// plain numbers.
#define BOTHER 0010000
#endif

namespace {

struct Rate {
    RTS_UI32 baud;
    speed_t code;
};
// A rate missing here is not refused: SysComOSSetLine sends it through termios2 instead.
constexpr Rate kRates[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},
                           {150, B150},       {200, B200},       {300, B300},       {600, B600},
                           {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
                           {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                           {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
                           {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

// Matches exactly, without rounding to a near rate; *pCode is written only when the result is
// true.
bool CodeFor(RTS_UI32 baud, speed_t* pCode)
{
    for (const Rate& r : kRates)
        if (r.baud == baud) {
            *pCode = r.code;
            return true;
        }
    return false;
}

// Unix 98 pseudo-terminal slaves: no modem lines, no RS-485.
bool IsPty(int fd)
{
    struct stat st {};
    // A failed fstat counts as "not a pseudo-terminal", so the callers then report their own
    // error.
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

bool SetModemLine(int fd, int bit, bool on)
{
    // These requests change only the lines named in the mask, so driving DTR leaves RTS alone and
    // the other way round.
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0)
        return true;
    return IsPty(fd); // nothing to drive there
}

bool SetRtsToggle(int fd, bool on)
{
    // Left all zero, the record switches RS-485 mode off.
    serial_rs485 rs{};
    if (on)
        rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if (ioctl(fd, TIOCSRS485, &rs) == 0)
        return true;
    // A driver without RS-485 refuses the request even for "off", where nothing needs undoing;
    // only a refused "on" is an error, and not on a pseudo-terminal.
    return !on || IsPty(fd);
}

} // namespace

int SysComOSOpen(const char* pszPath)
{
    // O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK keeps
    // open from waiting for a carrier and later makes idle reads and full writes return at once,
    // which SysComOSRead and SysComOSWrite rely on.
    int fd = open(pszPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!isatty(fd) || ioctl(fd, TIOCEXCL) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void SysComOSClose(int fd)
{
    // The exclusive mark belongs to the terminal, not to this descriptor, so it is taken back
    // while fd can still reach it.
    ioctl(fd, TIOCNXCL);
    close(fd);
}

RTS_RESULT SysComOSSetLine(int fd, const SysComSettings& s, const SysComSettingsEx& ex)
{
    // Everything up to the rate check works on this local copy, so settings refused there leave
    // the port as it was.
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return ERR_PARAMETER;
    cfmakeraw(&t);
    // CLOCAL ignores the carrier line, so a three-wire cable works; CREAD enables the receiver.
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    switch (ex.byByteSize) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: return ERR_PARAMETER;
    }
    switch (s.byParity) {
    case SYSCOM_PARITY_NONE: break;
    // PARENB alone only adds the parity bit and expects it; INPCK is what has received bytes
    // checked.
    case SYSCOM_PARITY_ODD: t.c_cflag |= PARENB | PARODD; t.c_iflag |= INPCK; break;
    case SYSCOM_PARITY_EVEN: t.c_cflag |= PARENB; t.c_iflag |= INPCK; break;
    default: return ERR_PARAMETER;
    }
    if (s.byStopBits == SYSCOM_STOPBITS_2)
        t.c_cflag |= CSTOPB;
    else if (s.byStopBits != SYSCOM_STOPBITS_1)
        return ERR_PARAMETER;
    // termios has one flag for both directions, so asking for CTS output flow alone also turns on
    // the RTS handshake.
    if (ex.bOutxCtsFlow || ex.byRtsControl == SYSCOM_RTS_HANDSHAKE)
        t.c_cflag |= CRTSCTS;
    if (ex.bOutX)
        t.c_iflag |= IXON;
    if (ex.bInX)
        t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = ex.byXonChar;
    t.c_cc[VSTOP] = ex.byXoffChar;
    // With both at 0 a read returns at once with whatever has arrived; waiting is left to
    // SysComOSWait.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // Rate 0 means "hang up" in termios, so it must not get through as a speed.
    if (s.ulBaudrate == 0)
        return ERR_PARAMETER;
    speed_t code;
    if (CodeFor(s.ulBaudrate, &code)) {
        if (cfsetspeed(&t, code) != 0 || tcsetattr(fd, TCSANOW, &t) != 0)
            return ERR_PARAMETER;
    } else {
        // A rate without a constant goes through the kernel record as such.
        if (tcsetattr(fd, TCSANOW, &t) != 0)
            return ERR_PARAMETER;
        // The other settings are already in force; reading them back lets the second write change
        // the speed alone. For 250000, which has no table entry, both speed fields become 250000.
        termios2 t2{};
        if (ioctl(fd, TCGETS2, &t2) != 0)
            return ERR_PARAMETER;
        // BOTHER shares these bits with the old rate code, and leftovers would combine with it
        // into another rate.
        t2.c_cflag &= ~(tcflag_t)CBAUD;
        t2.c_cflag |= BOTHER;
        t2.c_ispeed = s.ulBaudrate;
        t2.c_ospeed = s.ulBaudrate;
        if (ioctl(fd, TCSETS2, &t2) != 0)
            return ERR_PARAMETER;
    }
    // From here on a failure returns with the new line settings already active.
    if (!SetModemLine(fd, TIOCM_DTR, ex.byDtrControl != SYSCOM_DTR_OFF))
        return ERR_PARAMETER;
    bool toggle = ex.byRtsControl == SYSCOM_RTS_TOGGLE;
    if (!SetRtsToggle(fd, toggle))
        return ERR_PARAMETER;
    // RTS is driven by hand only when neither the RS-485 driver nor the handshake owns it.
    if (!toggle && ex.byRtsControl != SYSCOM_RTS_HANDSHAKE &&
        !SetModemLine(fd, TIOCM_RTS, ex.byRtsControl == SYSCOM_RTS_ON))
        return ERR_PARAMETER;
    return ERR_OK;
}

RTS_RESULT SysComOSGetLine(int fd, SysComSettings* pSettings, SysComSettingsEx* pEx)
{
    termios2 t2{};
    if (ioctl(fd, TCGETS2, &t2) != 0)
        return ERR_PARAMETER;
    // termios2 reports the rate as a number, so 9600 comes back as 9600 and not as the code B9600,
    // and rates without a constant survive too.
    pSettings->ulBaudrate = t2.c_ospeed;
    pSettings->byStopBits = (t2.c_cflag & CSTOPB) != 0 ? SYSCOM_STOPBITS_2 : SYSCOM_STOPBITS_1;
    // The RTS and DTR modes are not read back; those fields of *pEx keep what the caller put
    // there.
    pEx->bOutxCtsFlow = (t2.c_cflag & CRTSCTS) != 0;
    pEx->bOutX = (t2.c_iflag & IXON) != 0;
    pEx->bInX = (t2.c_iflag & IXOFF) != 0;
    pEx->byXonChar = t2.c_cc[VSTART];
    pEx->byXoffChar = t2.c_cc[VSTOP];
    // A pseudo-terminal always reads 8 bits without parity whatever was set:
    // there the values set stand (the caller filled them in).
    if (IsPty(fd))
        return ERR_OK;
    if ((t2.c_cflag & PARENB) == 0)
        pSettings->byParity = SYSCOM_PARITY_NONE;
    else
        pSettings->byParity = (t2.c_cflag & PARODD) != 0 ? SYSCOM_PARITY_ODD : SYSCOM_PARITY_EVEN;
    switch (t2.c_cflag & CSIZE) {
    case CS5: pEx->byByteSize = 5; break;
    case CS6: pEx->byByteSize = 6; break;
    case CS7: pEx->byByteSize = 7; break;
    default: pEx->byByteSize = 8; break;
    }
    return ERR_OK;
}

// Returns 1 when ready, 0 on timeout and -1 on error.
int SysComOSWait(int fd, bool bWrite, RTS_UI32 ulMs)
{
    pollfd p{fd, (short)(bWrite ? POLLOUT : POLLIN), 0};
    int r;
    do
        r = poll(&p, 1, (int)ulMs);
    while (r < 0 && errno == EINTR);
    // A hang-up alone is not an error here: it counts as ready, and the next read or write shows
    // what happened.
    if (r < 0 || (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0))
        return -1;
    return r > 0 ? 1 : 0;
}

// Returns the bytes read, or 0 when nothing is there; *pErr is set only together with -1.
long SysComOSRead(int fd, unsigned char* p, RTS_UI32 n, int* pErr)
{
    ssize_t k;
    do
        k = read(fd, p, n);
    while (k < 0 && errno == EINTR);
    if (k >= 0)
        return (long)k;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    // The other end of a pseudo-terminal went away: nothing comes, but the
    // port is not broken until it is used again.
    if (errno == EIO && IsPty(fd))
        return 0;
    *pErr = errno;
    return -1;
}

// May accept fewer than n bytes, or 0 when the output buffer is full; the caller must send the
// rest again.
long SysComOSWrite(int fd, const unsigned char* p, RTS_UI32 n, int* pErr)
{
    ssize_t k;
    do
        k = write(fd, p, n);
    while (k < 0 && errno == EINTR);
    if (k >= 0)
        return (long)k;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    *pErr = errno;
    return -1;
}

// Drops both received bytes not yet read and written bytes not yet sent.
RTS_RESULT SysComOSPurge(int fd) { return tcflush(fd, TCIOFLUSH) == 0 ? ERR_OK : ERR_FAILED; }
