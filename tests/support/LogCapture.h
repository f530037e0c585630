// Reads the default logger's ring, so a test can assert on a log line.
#pragma once

#include <string>
#include <vector>

#include "runtime/CmpLog/CmpLogItf.h"

namespace rts::test {

// Every entry of the default logger (or of the one given), oldest first.
std::vector<LogEntry> LogEntries(RTS_HANDLE hLogger = nullptr);
// True when an entry's text contains the given text (and, when nonzero, has the
// component id and class).
bool LogContains(const std::string& text, CMPID cmpId = 0, RTS_UI32 ulClass = 0);
// Number of entries whose text contains the given text.
int LogCount(const std::string& text);

} // namespace rts::test
