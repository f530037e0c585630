// Parts of SysFile shared by its own files and by SysDir; not for other
// subsystems.
// Thread rules: as SysFileItf.h.
#pragma once

#include <string>
#include <vector>

#include "os/SysFile/SysFileItf.h"

namespace rts::sysfile {

// Path tables: built at CH_INIT, released at CH_EXIT.
RTS_RESULT BuildTables();
void ReleaseTables();
bool TablesExist();

// A protected file (the settings or configuration file, one the tables name,
// or a backup of one of them), at any time.
bool IsProtected(const char* pszName);

// The directory of a Volatile placeholder holds (or is) this mapped directory.
bool BelowVolatile(const std::string& mappedDir);

// %VAR% expansion of the platform part: ERR_BUFFER_TOO_SMALL when the result is longer than
// the platform's name limit (never cut to name another file).
RTS_RESULT Expand(const char* pszName, std::string* pOut);

// Deletes a mapped name with the CRC-cache upkeep of SysFileDelete.
RTS_RESULT DeleteMapped(const char* pszMapped);

// Removes the CRC-cache entry of a mapped name.
void CrcCacheRemove(const char* pszMapped);

// Maps through the IEC file-path table only (lower-case callers); the
// unchanged name before the tables exist.
RTS_RESULT MapIecOnly(const char* pszName, char* pszOut, RTS_SIZE ulSize);

// Kind, size and times (seconds since 1970, UTC) of a file.
struct FileStat {
    bool regular = false, directory = false, link = false;
    bool readableByOthers = false; // its group or others may read it
    RTS_UI64 size = 0;
    RTS_I64 creation = 0, access = 0, modification = 0;
};

// Platform part: status of `path` relative to the descriptor `dirFd` (an
// empty path: the descriptor's own file); `follow` follows a final link. The
// creation time is the birth time where the file system keeps one, else the
// last modification.
bool StatFile(int dirFd, const char* path, bool follow, FileStat* pOut);

// Handles of every file still open.
std::vector<RTS_HANDLE> OpenHandles();

// Absolute form of a name with ".", ".." and symbolic links resolved as far
// as the path exists (the rest lexically).
std::string CanonicalName(const std::string& name);

// Parses a CRC-cache value; false for anything but the full five fields.
bool ParseCacheValue(const char* text, RTS_UI64* pCount, RTS_UI32* pCrc, RTS_UI64* pSize, RTS_UI64* pMtime);

// Placeholder-directory reset (event callback), exposed for the hook.
void ResetPlaceholders();

} // namespace rts::sysfile
