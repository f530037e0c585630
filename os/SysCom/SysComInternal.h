// Pieces of SysCom shared by its portable and platform parts and its tests.
#pragma once

#include <string>

#include "os/SysCom/SysComItf.h"

struct SysComTimeouts {
    RTS_UI32 ulReadInterval;
    RTS_UI32 ulReadMultiplier;
    RTS_UI32 ulReadConstant;
    RTS_UI32 ulWriteMultiplier;
    RTS_UI32 ulWriteConstant;
};

struct SysComRecord {
    int fd;
    RTS_UI32 ulPort;
    RTS_UI32 ulBaudrate;
    RTS_UI8 byParity;
    SysComTimeouts timeouts;
    SysComSettingsEx ex; // what was set; fields the device cannot report come from here
    unsigned char* pReadBuffer;
};

// The device path of a port: the template with port - 1 in place of its first
// "%d", or appended when there is none.
std::string SysComDevicePath(const std::string& templ, RTS_UI32 ulPort);
// The time-out rule for t ms at a baud rate.
SysComTimeouts SysComTimeoutsFor(RTS_UI32 ulTimeout, RTS_UI32 ulBaudrate);

// ---- the platform part ---------------------------------------------------------
// Opens the device for reading and writing, exclusively, without becoming its
// controlling terminal; -1 when it cannot.
int SysComOSOpen(const char* pszPath);
void SysComOSClose(int fd);
// Line parameters; ERR_PARAMETER for anything the device refuses.
RTS_RESULT SysComOSSetLine(int fd, const SysComSettings& s, const SysComSettingsEx& ex);
// Fills in what the device reports; the rest of both records stays as given.
RTS_RESULT SysComOSGetLine(int fd, SysComSettings* pSettings, SysComSettingsEx* pEx);
// Waits up to ms for the device to become readable (writable): 1 ready, 0
// not, -1 error.
int SysComOSWait(int fd, bool bWrite, RTS_UI32 ulMs);
// One read or write without waiting: bytes moved, 0 when none could, -1 for
// an error (its number in *pErr).
long SysComOSRead(int fd, unsigned char* p, RTS_UI32 n, int* pErr);
long SysComOSWrite(int fd, const unsigned char* p, RTS_UI32 n, int* pErr);
RTS_RESULT SysComOSPurge(int fd);
