// A logger of the test's own for a handler to write to, and what it received.
// Make the handler first: its constructor starts the runtime the logger lives in.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "runtime/CmpLog/CmpLogItf.h"
#include "support/LogCapture.h"

namespace rts::test {

class RondelTestLogger {
public:
    explicit RondelTestLogger(const char* pszName)
    {
        LogOptions o{};
        std::strncpy(o.szName, pszName, sizeof(o.szName) - 1);
        o.bEnable = 1;
        o.uiType = LT_NORMAL;
        o.uiFilter = 0xFFFFFFFFu;
        o.iMaxEntries = 1000;
        RTS_RESULT r = ERR_OK;
        h_ = LogCreate(&o, &r);
    }
    ~RondelTestLogger()
    {
        if (h_ != RTS_INVALID_HANDLE)
            LogDelete(h_);
    }
    RondelTestLogger(const RondelTestLogger&) = delete;
    RondelTestLogger& operator=(const RondelTestLogger&) = delete;

    RTS_HANDLE Handle() const { return h_; }

    std::vector<LogEntry> Entries() const { return LogEntries(h_); }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        for (const LogEntry& e : Entries())
            lines.emplace_back(e.szInfo);
        return lines;
    }
    // Every line as one text, a line end after each.
    std::string Text() const
    {
        std::string all;
        for (const std::string& l : Lines())
            all += l + "\n";
        return all;
    }

private:
    RTS_HANDLE h_ = RTS_INVALID_HANDLE;
};

} // namespace rts::test
