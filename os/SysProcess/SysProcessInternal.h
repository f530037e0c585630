// Pieces of SysProcess shared by its portable and platform parts and its
// tests; no other component includes this header.
#pragma once

#include <string>
#include <vector>

#include "os/SysProcess/SysProcessItf.h"

struct SysProcessRecord {
    RTS_I32 pid;
    bool bOwn;   // the own process: never freed, resumed or reaped
    bool bEnded; // reaped: the pid is no longer ours and may name another process
    RTS_I32 exitStatus;
};

// The exit status of a child that ended, when something else reaped it first.
#define SYSPROCESS_EXIT_UNKNOWN ((RTS_I32)0x80000000)

// Replaces the first %NAME% by the variable's value when it is set;
// ERR_BUFFER_TOO_SMALL when the result would grow by more than SYSPROCESS_EXPANSION_ROOM.
RTS_RESULT SysProcessExpand(const std::string& text, std::string* pOut);
// Words of a command line: blanks separate, double quotes group.
std::vector<std::string> SysProcessSplit(const std::string& line);

// ---- the platform part ---------------------------------------------------------
// Starts argv[0] (looked up in the system's program folders unless it has a
// '/'), stopped before it runs when bSuspended, its standard output on outFd
// when that is not -1. A child stopped before its exec has already closed the
// descriptors the exec would close, so none of the parent's close-on-exec
// pipes stays open in it while it waits. ERR_OK, or ERR_FAILED when it cannot
// start.
RTS_RESULT SysProcessOSStart(const std::vector<std::string>& argv, bool bSuspended, int outFd, RTS_I32* pPid);
// Waits for the end of pid: its exit status, -1 when a signal ended it.
RTS_I32 SysProcessOSWait(RTS_I32 pid);
// Reaps pid when it has ended (no wait): true with its status, which is
// SYSPROCESS_EXIT_UNKNOWN when pid is no child of ours any more (reaped
// elsewhere).
bool SysProcessOSPoll(RTS_I32 pid, RTS_I32* pStatus);
RTS_RESULT SysProcessOSResume(RTS_I32 pid);
RTS_RESULT SysProcessOSKill(RTS_I32 pid);
RTS_RESULT SysProcessOSSetNice(RTS_I32 pid, int nice);
RTS_RESULT SysProcessOSGetNice(RTS_I32 pid, int* pNice);
RTS_I32 SysProcessOSOwnId();
// A pipe for collecting output: 0, or the system's error number.
int SysProcessOSPipe(int fds[2]);

// Sets the whitelist directly (fuzz targets; the component reads it from the
// settings at CH_INIT2).
RTS_API void SysProcessSetWhitelist(bool bAllowAll, const std::vector<std::string>& names);
