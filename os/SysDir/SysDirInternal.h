// Parts of SysDir that SysFile uses on names it has already mapped.
// Thread rules: any thread.
#pragma once

#include "os/SysDir/SysDirItf.h"

namespace rts::sysdir {

// Creates a mapped directory, with every missing parent when asked.
RTS_RESULT CreateMapped(const char* pszMapped, bool bParents);

// Kind given only to the listings of the recursive functions: a symbolic
// link, FIFO, device or socket, which they neither follow nor copy.
#define DIRENT_OTHER 0x100

// The platform listing; with bNoFollow a symbolic link is not opened as a
// directory and entries are given as themselves (the recursive functions use this).
RTS_HANDLE OpenListing(const char* pszDir, bool bNoFollow, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo,
                       RTS_RESULT* pResult);

} // namespace rts::sysdir
