// The path tables built from arbitrary [SysFile] settings, then a fixed set of
// names mapped through them. Properties: no crash and no endless placeholder
// chain; every output is terminated within its size and nothing is written
// behind it; a name the forced online check allows is one the mapping gives.
//
// Input: the body of the [SysFile] section. Brackets are dropped, so the
// input opens no other section (a file reference would name files outside
// the fuzzer's folder).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzCommon.h"
#include "os/SysFile/SysFileItf.h"
#include "runtime/CM/CmpItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

std::string g_dir;
PF_CmpHookFunction g_hook = nullptr;

bool Setup()
{
    g_dir = rts::fuzz::TempFolder("rts_fuzz_tables");
    CmpEntryInfo info{};
    SysFile__Entry(&info);
    g_hook = info.pfHookFunction;
    return true;
}

const char* const kNames[] = {
    "",           "a.txt",         "sub/a.txt",      "../x",          "/etc/passwd",   "$PlcLogic$/app.app",
    "$visu$/p.png", "$logfiles$/l.log", "$x$/y",      "lib.lib",       "C:/rt/x",       "%HOME%/x",
    "Rondel.ini", "Rondel.ini_",   "$IecFilePath$/z", "./a",           "a\\b\\c.txt",   "$$",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = Setup();
    (void)ready;
    std::string body;
    for (size_t i = 0; i < size && i < 4096; ++i)
        if (data[i] != '[' && data[i] != ']' && data[i] != 0)
            body.push_back((char)data[i]);
    std::string ini = g_dir + "/Rondel.ini";
    // The first key of a name wins: the online checks stay forced, so that an
    // allowed name is one they have mapped.
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << "[SysFile]\r\nForceOnlineFilePath=1\r\n" << body << "\r\n";
    if (SettgSetDatabaseName(ini.c_str()) != ERR_OK)
        return 0;
    g_hook(CH_INIT, 0, 0); // builds the tables from the settings

    for (const char* name : kNames) {
        rts::fuzz::CheckMapBuffer(SysFileGetFullPath2, name, PT_FULL);
        rts::fuzz::CheckMapBuffer(SysFileGetPath2, name, PT_FILE_DIR);
        rts::fuzz::CheckMapBuffer(SysFileGetIecPath2, name, PT_FULL);
        SysFileIsBlacklisted(name);
        SysFileIsInvisible(name);
        for (bool modify : {false, true}) {
            RTS_RESULT r = modify ? SysFileIsOnlineModifyAccessDenied(name) : SysFileIsOnlineAccessDenied(name);
            char mapped[SYSFILE_MAX_NAME];
            if (r == ERR_FAILED && name[0] != 0 &&
                SysFileGetFullPath2(name, PT_FULL, mapped, sizeof(mapped)) != ERR_OK)
                abort(); // allowed but not mappable
        }
    }
    char path[SYSFILE_MAX_NAME], ph[64];
    RTS_RESULT rr = ERR_OK;
    RTS_HANDLE h = SysFileGetFirstConfiguredPath(path, sizeof(path), ph, sizeof(ph), &rr);
    for (int i = 0; i < 200 && h != RTS_INVALID_HANDLE; ++i)
        h = SysFileGetNextConfiguredPath(h, path, sizeof(path), ph, sizeof(ph), &rr);
    if (h != RTS_INVALID_HANDLE)
        abort(); // the configured paths never end
    return 0;
}
