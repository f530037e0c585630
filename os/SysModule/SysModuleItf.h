// Dynamic libraries by name or path, and the functions in them.
//
// Names: ".so" is appended to a name without an extension; a plain name is
// loaded from the directory this library itself was loaded from, an absolute
// path as it stands. Nothing is looked up in the current directory or along a
// search path, and relative paths with a directory part are refused (they
// would be read relative to the current directory).
// Thread rules: any thread.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

// A name of 95 characters or more: RTS_INVALID_HANDLE with ERR_BUFFER_TOO_SMALL; a library that
// cannot be loaded (or a refused name): ERR_NOT_FOUND.
RTS_API RTS_HANDLE SysModuleLoad(const char* pszName, RTS_RESULT* pResult);
// The same for a path taken as it stands (no extension added); the component
// name is not used. ERR_BUFFER_TOO_SMALL for a path longer than the OS allows.
RTS_API RTS_HANDLE SysModuleLoad2(const char* pszComponentName, const char* pszPath, RTS_RESULT* pResult);
// ERR_PARAMETER for 0 and RTS_INVALID_HANDLE.
RTS_API RTS_RESULT SysModuleUnload(RTS_HANDLE hModule);
// Stores the function's address: ERR_OK found, ERR_FAILED with null when
// absent, ERR_PARAMETER for 0 and RTS_INVALID_HANDLE or null pointers.
RTS_API RTS_RESULT SysModuleGetFunctionPointer(RTS_HANDLE hModule, const char* pszFunction,
                                               RTS_VOID_FCTPTR* ppfFunction);

// The platform part: the directory (symbolic links resolved, no trailing
// slash) of the loaded object that holds pAddress, the library or the program.
// ERR_OK; ERR_PARAMETER for null pointers; ERR_NOT_FOUND when the object or
// its path cannot be had; ERR_BUFFER_TOO_SMALL when it does not fit with its
// terminator.
RTS_RESULT SysModuleGetDirectoryOf_(const void* pAddress, char* pszDir, RTS_SIZE size);


// The component entry (component manager thread).
RTS_EXPORT RTS_RESULT SysModule__Entry(CmpEntryInfo* pInfo);
