// The log-file backend (backend class `LOG_BACKEND_CLASS_FILE` of SysFile): writes a logger's
// entries into a text file with a commented header block each time the file
// is opened, one CSV line per entry, and rotation when the file grows beyond
// the logger's maximum size, through numbered files or dated names.
//
// Names: path/name with a path in the options; the name itself when it holds
// a '/' or '\'; else "$logfiles$/name". ".log" is added when the name has no
// extension. Numbered files "<base>_<k><ext>", dated files
// "<base>_YYYY-MM-DD_hh.mm.ss<ext>" (UTC), with "_<n>" when that name exists.
//
// A rotation whose rename fails keeps writing to the log path (append): nothing
// written is lost. The next rotation takes the next numbered file, and the
// failure is logged once until a rotation succeeds again.
//
// Thread rules: add and the rotation run under the handle's lock; the logger
// does not overlap open, add and close of one handle.
#pragma once

#include "os/SysTimeRtc/SysTimeRtcItf.h"
#include "runtime/CmpLog/CmpLogItf.h"

static_assert(sizeof(LogOptions) == 64, "logger options are 64 bytes");

#define SYSFILELOG_MAX_PATH 509   // characters of a log path
#define SYSFILELOG_MAX_TARGET 254 // characters of a rotation target
#define SYSFILELOG_MAX_LINE 254   // characters of an entry line, CRLF included

// The three slots of the log-backend interface (`ITFID_ILogBackend`).
RTS_API RTS_HANDLE SysFileLogBackendOpen(void* pInstance, CLASSID classId, LogOptions* pOptions);
RTS_API RTS_RESULT SysFileLogBackendClose(RTS_HANDLE hBackend);
RTS_API RTS_HANDLE SysFileLogBackendAdd(RTS_HANDLE hBackend, LogOptions* pOptions, LogEntry* pEntry,
                                        RTS_RESULT* pResult);

// The commented header block that opens a log (the file log and the shared-memory
// log write the same one), handed out a line at a time, each ending in CR LF;
// the lines stop at the first one the sink refuses (false).
typedef bool (*PF_SysFileLogHeaderLine)(void* pCtx, const char* pszLine);
RTS_API void SysFileLogFormatHeader(const LogOptions* pOptions, PF_SysFileLogHeaderLine pfLine, void* pCtx);

// Fills the log-backend interface of a file-backend instance: SysFile's
// instance holds one LogBackendItf, fills it with this at creation and hands
// it out when asked for `ITFID_ILogBackend`.
RTS_API void SysFileLogInitBackendItf(LogBackendItf* pItf, void* pInstance);

// The relocation flag: set by SysFile's CH_INIT once the path tables exist. The
// next entry then moves a file opened under its unmapped name to its mapped name.
RTS_API void SysFileLogSetRelocation(void);

// Test seam: the clock of the dated names (null: the real UTC clock).
typedef RTS_RESULT (*PF_SysFileLogNow)(SysTimeRtcDate* pDate);
RTS_API void SysFileLogSetClock(PF_SysFileLogNow pfNow);
