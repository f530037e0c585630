// Shared by the benchmarks that run the whole runtime: points it at an empty
// settings file of this process and starts it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/CmpRondel/CmpRondelItf.h"

namespace bench {

// InitComponents with an empty settings file in a folder named after the
// program and the process; true when the runtime runs.
inline bool StartWithEmptySettings(const char* pszProgram)
{
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (std::string(pszProgram) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Rondel.ini") << "";
    static std::string s_ini;
    s_ini = (dir / "Rondel.ini").string();
    RondelSetSettingsFile(s_ini.c_str());
    return InitComponents() == RONDEL_STATE_RUNNING;
}

} // namespace bench
