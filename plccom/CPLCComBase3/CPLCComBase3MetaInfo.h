// What the application backup and restore share: the "meta.info" file of a
// backup directory (its line reader, the reading of the whole text and the
// checks of its header against the connected device), and the rules that keep
// names from the controller or from the file inside the backup directory.
#pragma once

#include <string>
#include <vector>

#include "plccom/CPLCComBase/CPLCComBase.h"
#include "runtime/CmpStd/CmpStd.h"

class CPLCComBase3;

namespace plccom3backup {

// Lines are read into a buffer of this size: at most 254 characters a line.
constexpr RTS_UI32 kMetaLineSize = 255;
// A host path below the backup directory has at most this many characters.
constexpr RTS_UI32 kHostPathMax = 255;
// meta.info is read whole; a larger file is refused before it is read.
constexpr RTS_UI32 kMetaInfoMax = 4u * 1024u * 1024u;
constexpr const char* kPlcLogic = "$PlcLogic$";
// Results of backup and restore beside the kit's own.
constexpr RTS_I32 kAppsNotStopped = -533;
constexpr RTS_I32 kTooOld = -538;
constexpr RTS_I32 kRetainFailed = -540;
constexpr RTS_I32 kCopyFailed = -543;
// 3.5.7.255: backup and restore need a newer runtime core
constexpr RTS_UI32 kOldestTooOld = 0x030507FFu;

// Copies the line at ulOffset into pszLine (a trailing carriage return
// removed) and returns the offset of the line after it; 0 at the end of the
// text. The last line needs no line feed. A line longer than ulSize - 1
// characters is refused with -1 rather than cut into another path.
RTS_I32 ReadMetaInfoLine(const char* pText, RTS_UI32 ulOffset, RTS_UI32 ulLength, char* pszLine, RTS_UI32 ulSize);

struct MetaInfo {
    bool bVersion = false; // a first line "VERSION=a.b"
    int major = 0;
    int minor = 0;
    bool bDeviceType = false;
    bool bDeviceId = false;
    bool bBackupMode = false;
    std::string deviceType;    // the texts after "="
    std::string deviceId;
    std::string deviceVersion;
    std::string backupMode;
    bool bApps = false;            // a "[Registered Applications]" section
    std::vector<std::string> apps; // its names, in file order
    std::vector<std::string> files; // controller paths of the "[File System]" section
    std::string refused;           // the line or name a fault was found on
};

// Reads the whole text (a UTF-8 byte-order mark skipped): 0, or the code of
// the first fault: -546 for a newer major version than 2; -401 for a line
// too long or an application name that is empty or holds "/", "\", ".." or a
// drive; -543 for a file line that is not a "$PlcLogic$/..." path of plain
// components. Nothing of the file is trusted before this returned 0.
RTS_I32 ParseMetaInfo(const char* pText, RTS_UI32 ulLength, MetaInfo* pInfo);

// The header against the connected device: -520 when the type or id differ
// (or are missing), -536 when the backup mode is not "SIMPLE"; else 0.
RTS_I32 CheckMetaInfoHeader(const MetaInfo& info, RTS_I32 lTargetType, RTS_I32 lTargetId);

// (a << 24) | (b << 16) | (c << 8) | d for "a.b.c.d", else 0.
RTS_UI32 ParseVersionQuad(const char* psz);
// An entry name that names exactly one entry: no separator, no "..", no drive.
bool SafeEntryName(const char* psz);
// A name that can stand on a meta.info line of its own.
bool SafeAppName(const char* psz);
// The host file of a controller path below the backup root ("\" taken as
// "/", every component a safe entry name), at most kHostPathMax characters;
// empty when refused.
std::string HostPathOf(const std::string& root, const std::string& plcPath);
// True when the existing file or directory resolves (links followed) to the
// resolved root or below it.
bool StaysUnder(const std::string& realRoot, const std::string& path);
// True when "OPTIONAL|" and the entry make a line a restore reads whole.
bool FitsMetaLine(const std::string& entry);
// The path with its links resolved; empty when it does not exist.
std::string RealPath(const std::string& path);
// The caller's directory as a host path (path kind 2) of at most kHostPathMax
// characters into pszResolved; false when it cannot be resolved.
bool ResolveBackupDir(const char* pszDir, char* pszResolved, RTS_UI32 ulSize);
// A controller without applications answers the listing with "no objects":
// for backup, restore and retains that is an empty list, not a failed one.
RTS_I32 EmptyListIsNone(RTS_I32 list, RTS_UI32* pulCount);
// What backup and restore check first: a runtime core of 3.5.8.0 or later
// (else *plResult -538), the directory resolved into pszResolved (else -525),
// then the controller's applications with names into *pApps. Returns the
// online result: a failed listing.
RTS_I32 ListForBackup(CPLCComBase3& t, const char* pszDir, char* pszResolved, RTS_UI32 ulSize,
                      PlcDeviceInfo** ppInfo, std::vector<std::string>* pApps, RTS_I32* plResult);
// The stopped applications of the list, logged as "Stopped Apps" of the
// operation; *pStatus is the last status query's result.
// The outcome line of the operation, and the file or name it stopped at;
// returns the online result.
RTS_I32 LogBackupOutcome(CPLCComBase3& t, const char* pszOp, RTS_I32 online, RTS_I32 lResult,
                         const std::string& failedOn);
RTS_I32 CountStopped(CPLCComBase3& t, const char* pszOp, const std::vector<std::string>& apps, RTS_I32* pStatus);

} // namespace plccom3backup
