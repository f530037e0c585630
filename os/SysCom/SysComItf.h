// Serial ports: open a port by number, set its line parameters and time-outs,
// read, write and purge.
//
// A port number n names the device given by the setting [SysCom] "Device"
// (default "/dev/ttyS%d") with the number n - 1 put in place of its "%d" (or
// appended when it has none). The text is never used as a format.
//
// Time-outs follow one rule for every read and write: a read waits at most
// multiplier * size + constant ms in all, and once a byte came, at most the
// interval for the next one; a write at most multiplier * size + constant ms.
// With a time-out t: interval 1 ms, constants t, multipliers 10000 / baud + 1.
// With 0: everything 0 except a read constant of 1 ms (a read returns what is
// there).
//
// What this system's serial devices cannot do: one and a half stop bits
// (SysComSetSettings answers ERR_PARAMETER and logs it), DSR flow control, DTR
// handshake, DSR sensitivity, XON/XOFF limits and queue sizes (ignored); RTS
// toggle uses the device's RS-485 mode, where it has none ERR_PARAMETER (a
// pseudo-terminal has neither modem lines nor RS-485: there both are no-ops).
//
// Thread rules: one handle is used by one thread at a time; different handles
// are independent. Open and close may run on any thread.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

#define SYSCOM_STOPBITS_1 1
#define SYSCOM_STOPBITS_1_5 2
#define SYSCOM_STOPBITS_2 3

#define SYSCOM_PARITY_NONE 0
#define SYSCOM_PARITY_ODD 1
#define SYSCOM_PARITY_EVEN 2

#define SYSCOM_DTR_OFF 0
#define SYSCOM_DTR_ON 1
#define SYSCOM_DTR_HANDSHAKE 2

#define SYSCOM_RTS_OFF 0
#define SYSCOM_RTS_ON 1
#define SYSCOM_RTS_HANDSHAKE 2
#define SYSCOM_RTS_TOGGLE 3

// Bytes of the read buffer each handle owns.
#define SYSCOM_READ_BUFFER 131072u

typedef struct {
    RTS_UI16 sPort;       // 1 or more
    RTS_UI8 byStopBits;   // SYSCOM_STOPBITS_*
    RTS_UI8 byParity;     // SYSCOM_PARITY_*
    RTS_UI32 ulBaudrate;  // bits per second
    RTS_UI32 ulTimeout;   // ms; 0: reads return at once
    RTS_UI32 ulBufferSize; // queue sizes (not settable here)
} SysComSettings;

typedef struct {
    RTS_UI8 byByteSize;      // data bits, 5 to 8
    RTS_UI8 bBinary;
    RTS_UI8 bOutxCtsFlow;
    RTS_UI8 bOutxDsrFlow;
    RTS_UI8 byDtrControl;    // SYSCOM_DTR_*
    RTS_UI8 bDsrSensitivity;
    RTS_UI8 byRtsControl;    // SYSCOM_RTS_*
    RTS_UI8 bTXContinueOnXoff;
    RTS_UI8 bOutX;           // XON/XOFF on output
    RTS_UI8 bInX;            // XON/XOFF on input
    RTS_UI8 byXonChar;
    RTS_UI8 byXoffChar;
    RTS_UI16 usXonLim;
    RTS_UI16 usXoffLim;
} SysComSettingsEx;

// ERR_PARAMETER for a port of 0 or less; ERR_NO_MEMORY out of memory;
// ERR_FAILED when the device cannot be opened (missing, or in use: it is opened exclusively).
RTS_API RTS_HANDLE SysComOpen(RTS_I16 sPort, RTS_RESULT* pResult);
// SysComOpen and SysComSetSettings; when either fails the port is closed again.
RTS_API RTS_HANDLE SysComOpen2(const SysComSettings* pSettings, const SysComSettingsEx* pSettingsEx,
                               RTS_RESULT* pResult);
RTS_API RTS_RESULT SysComClose(RTS_HANDLE hCom);
// ERR_PARAMETER for an unknown handle, no settings, or a setting the device refuses.
RTS_API RTS_RESULT SysComSetSettings(RTS_HANDLE hCom, const SysComSettings* pSettings,
                                     const SysComSettingsEx* pSettingsEx);
// The device's state: time-out and buffer size read back as 0.
RTS_API RTS_RESULT SysComGetSettings(RTS_HANDLE hCom, SysComSettings* pSettings, SysComSettingsEx* pSettingsEx);
RTS_API RTS_RESULT SysComSetTimeout(RTS_HANDLE hCom, RTS_UI32 ulTimeout);
// Bytes read; result ERR_OK when all came, ERR_TIMEOUT for fewer, ERR_FAILED
// for a device error, ERR_PARAMETER for a bad handle, no buffer or a size of 2^31 or more.
RTS_API RTS_UI32 SysComRead(RTS_HANDLE hCom, unsigned char* pbyBuffer, RTS_UI32 ulSize, RTS_UI32 ulTimeout,
                            RTS_RESULT* pResult);
// Bytes written; result ERR_OK when all went, ERR_TIMEOUT for fewer (nothing
// written without an error counts as a time-out), ERR_FAILED for a device
// error, ERR_PARAMETER for bad arguments.
RTS_API RTS_UI32 SysComWrite(RTS_HANDLE hCom, unsigned char* pbyBuffer, RTS_UI32 ulSize, RTS_UI32 ulTimeout,
                             RTS_RESULT* pResult);
// Drops everything queued in both directions.
RTS_API RTS_RESULT SysComPurge(RTS_HANDLE hCom);

RTS_EXPORT RTS_RESULT SysCom__Entry(CmpEntryInfo* pInfo);
