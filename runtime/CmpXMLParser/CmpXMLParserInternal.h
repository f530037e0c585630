// Inside the XML parser component: its platform part. Not for other components.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

namespace rts::xml {

// Reads a whole file into an allocation of its size (tag "CmpXMLParser").
// 16 when the file is missing, cannot be opened or is empty; the read's
// failure otherwise. Stands in for the file component's size, open, read and
// close until that lands.
RTS_RESULT ReadDocument(const char* pszFileName, char** ppData, RTS_UI64* pSize);

} // namespace rts::xml
