// Shared by the start-up component's own files only.
#pragma once

#include "runtime/CmpRondel/CmpRondelItf.h"

namespace rts::rondel {

// The built-in loadable component of exactly that name, or null.
PF_CmpEntry BuiltInEntry(const char* pszName);
// The directory of the library (or program) that holds this code.
bool OwnDirectory(char* pszDir, RTS_SIZE size);
void RegisterUnloadStep(void (*pfStep)(void));

} // namespace rts::rondel
