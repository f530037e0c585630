// Temporary folders and start-up helpers for the file and settings tests.
// Every test works in a folder of its own below the system's temp folder.
#pragma once

#include <string>

#include "runtime/CM/CmpItf.h"

namespace rts::test {

// A fresh folder, removed with everything in it (links are not followed).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // The absolute name of rel inside the folder.
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    void Write(const std::string& rel, const std::string& content) const;
    std::string Read(const std::string& rel) const;
    bool Exists(const std::string& rel) const;
    void MakeDir(const std::string& rel) const;

private:
    std::string path_;
};

// Runs one hook of a component through its entry function.
RTS_RESULT RunHook(PF_CmpEntry entry, RTS_UI32 ulHook);

// Writes "Rondel.ini" into the folder with the given text (lines joined by
// the caller), names it as the settings database and, when asked, runs
// SysFile's CH_INIT and CH_INIT2 hooks so the path tables exist.
void StartFiles(const TempDir& dir, const std::string& iniText, bool buildTables = true);

} // namespace rts::test
