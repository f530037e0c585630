// Other programs: start, state, resume, terminate and priority of processes,
// and commands run to their end (optionally with their output collected).
//
// Nothing here goes through a shell: a command line is split into words
// (double quotes group, no other meaning for any character) and the first word
// names the program, found in the system's program folders (never PATH) unless
// it holds a '/'. The lower-case functions run only what the settings' command
// whitelist ([SysProcess] Command, Command.0, Command.1, ...) allows.
// Thread rules: any function from any thread; the whitelist is read-only
// between CH_INIT2 and CH_EXIT2.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

#define SYSPROCESS_CREATEFLAG_HIDDEN 0x1
// Start in the console user's session: there is no such mode here, so the
// process starts as an ordinary child.
#define SYSPROCESS_CREATEFLAG_CONSOLE_USER 0x2
#define SYSPROCESS_CREATEFLAG_SUSPENDED 0x4

#define SYSPROCESS_STATE_RUNNING 1
#define SYSPROCESS_STATE_ENDED 2

// Characters a whitelisted program name may have.
#define SYSPROCESS_MAX_PROGRAM_NAME 79
// How much longer the expansion of one %VAR% may make a text.
#define SYSPROCESS_EXPANSION_ROOM 260
// Longest output line collected at once by SysProcessExecuteCommand2.
#define SYSPROCESS_MAX_LINE 1027

typedef RTS_HANDLE RTS_PROCESS_HANDLE;

// ERR_PARAMETER for a null application or arguments; ERR_FAILED when the
// system refuses (also when the program is not found); ERR_BUFFER_TOO_SMALL
// when the expansion does not fit.
RTS_API RTS_PROCESS_HANDLE SysProcessCreate(const char* pszApplication, const char* pszArguments, RTS_UI32 ulFlags,
                                            RTS_RESULT* pResult);
// Runs the command to its end; returns its exit status (-1 when a signal ended it).
RTS_API RTS_I32 SysProcessExecuteCommand(const char* pszCommand, RTS_RESULT* pResult);
// As above with the standard output collected into the buffer (cut at its
// size, always terminated) and echoed to this process's standard output.
// Returns the bytes stored, terminator included; when the pipe cannot be made
// the result is ERR_FAILED and the return value the system's error number.
RTS_API RTS_I32 SysProcessExecuteCommand2(const char* pszCommand, char* pszOutput, RTS_UI32 ulSize,
                                          RTS_RESULT* pResult);
RTS_API RTS_PROCESS_HANDLE SysProcessGetCurrentHandle(RTS_RESULT* pResult);
// Does not wait: a child still running is reaped by the component once it
// ends (its communication-cycle hook looks, as do its next calls).
RTS_API RTS_RESULT SysProcessFreeHandle(RTS_PROCESS_HANDLE hProcess);
// 0 with result ERR_PARAMETER for a handle that is not a process.
RTS_API RTS_I32 SysProcessGetOSId(RTS_PROCESS_HANDLE hProcess, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysProcessGetState(RTS_PROCESS_HANDLE hProcess, RTS_I32* piState);
RTS_API RTS_RESULT SysProcessResume(RTS_PROCESS_HANDLE hProcess);
RTS_API RTS_RESULT SysProcessTerminate(RTS_PROCESS_HANDLE hProcess);
// Kit priority: below 64 realtime, 64-95 high, 96-159 normal, 160 and above
// idle; mapped to the nice value (never a realtime scheduling class).
// ERR_FAILED for a child already reaped, whose pid may belong to another
// process by now.
RTS_API RTS_RESULT SysProcessSetPriority(RTS_PROCESS_HANDLE hProcess, RTS_I32 iPriority);
// Realtime 32, high 64, normal and idle 255.
RTS_API RTS_RESULT SysProcessGetPriority(RTS_PROCESS_HANDLE hProcess, RTS_I32* piPriority);
// ERR_OK allowed, ERR_FAILED refused, ERR_PARAMETER null. Allowed: allow-all, or every character a
// letter, digit or one of space " + - . / : \ _ and the whole first word equal
// to a whitelist entry (case counts). No redirection character is accepted.
RTS_API RTS_RESULT SysProcessCheckCommand(const char* pszCommand);

RTS_EXPORT RTS_RESULT SysProcess__Entry(CmpEntryInfo* pInfo);
