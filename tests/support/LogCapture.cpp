/*
 * Copies a logger's entries into a vector by walking from the first entry until the index turns
 * negative or a call reports an error. The two text searches take a fresh copy of the default
 * logger on each call.
 */
#include "support/LogCapture.h"

namespace rts::test {

std::vector<LogEntry> LogEntries(RTS_HANDLE hLogger)
{
    std::vector<LogEntry> all;
    LogEntry e{};
    RTS_RESULT r = ERR_OK;
    RTS_I32 idx = LogGetFirstEntry(hLogger, &e, &r);
    while (idx >= 0 && r == ERR_OK) {
        all.push_back(e);
        idx = LogGetNextEntry(hLogger, idx, &e, &r);
    }
    return all;
}

bool LogContains(const std::string& text, CMPID cmpId, RTS_UI32 ulClass)
{
    for (const LogEntry& e : LogEntries()) {
        if (std::string(e.szInfo).find(text) == std::string::npos)
            continue;
        if (cmpId != 0 && e.CmpId != cmpId)
            continue;
        if (ulClass != 0 && e.iClassID != ulClass)
            continue;
        return true;
    }
    return false;
}

// An entry holding the text twice counts once; an empty text matches every entry.
int LogCount(const std::string& text)
{
    int n = 0;
    for (const LogEntry& e : LogEntries())
        if (std::string(e.szInfo).find(text) != std::string::npos)
            ++n;
    return n;
}

} // namespace rts::test
