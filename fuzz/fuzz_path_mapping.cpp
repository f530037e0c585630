// Name mapping and the online checks on arbitrary names, over a fixed
// configuration in a temporary folder. Properties: no crash; every output is
// terminated within its size and nothing is written behind it; a name that
// the sound checks allow maps inside the configured directory. The CRC-cache
// value parser gets the same input.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "FuzzCommon.h"
#include "os/SysFile/SysFileInternal.h"
#include "os/SysFile/SysFileItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

std::string g_root; // the configured directory

void Cleanup()
{
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(g_root).parent_path(), ec);
}

bool Setup()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/rts_fuzz_map_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        abort();
    std::string dir = std::filesystem::canonical(tmpl).string();
    g_root = dir + "/root";
    std::filesystem::create_directories(g_root + "/PlcLogic");
    std::ofstream(dir + "/Rondel.ini")
        << "[SysFile]\r\nFilePath=" << g_root << "\r\nIecFilePath=iec\r\nIecFilePath.1=lib, *.lib\r\n"
        << "PlcLogicPrefix=1\r\nPlaceholderFilePath=logs, $logfiles$\r\nPlaceholderFilePath.Temporary=1\r\n"
        << "PlaceholderFilePath.1=$loop$/x, $loop$\r\nPlaceholderFilePath.2=$visu$/pics, $pics$\r\n"
        << "PlaceholderFilePath.2.VParent=$visu$\r\n";
    if (SettgSetDatabaseName((dir + "/Rondel.ini").c_str()) != ERR_OK)
        abort();
    CmpEntryInfo info{};
    SysFile__Entry(&info);
    info.pfHookFunction(CH_INIT, 0, 0);
    std::atexit(Cleanup);
    return true;
}

// Lexical absolute form; the folder holds no links, so this is the real path.
std::string Normal(const std::string& name)
{
    std::string src = name;
    if (src.empty() || src[0] != '/') {
        char cwd[PATH_MAX];
        src = std::string(getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "/") + "/" + src;
    }
    std::string out;
    size_t b = 0;
    while (b <= src.size()) {
        size_t e = src.find('/', b);
        if (e == std::string::npos)
            e = src.size();
        std::string c = src.substr(b, e - b);
        b = e + 1;
        if (c.empty() || c == ".")
            continue;
        if (c == "..") {
            size_t p = out.find_last_of('/');
            out = p == std::string::npos ? std::string() : out.substr(0, p);
            continue;
        }
        out += "/" + c;
    }
    return out.empty() ? "/" : out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = Setup();
    (void)ready;
    std::string name(reinterpret_cast<const char*>(data), size);
    name = name.substr(0, name.find('\0'));
    if (name.size() > 600)
        name.resize(600);

    rts::fuzz::CheckMapBuffer(SysFileGetFullPath2, name.c_str(), PT_FULL);
    rts::fuzz::CheckMapBuffer(SysFileGetPath2, name.c_str(), PT_FILE_DIR);
    rts::fuzz::CheckMapBuffer(SysFileGetIecPath2, name.c_str(), PT_FULL);
    rts::fuzz::CheckMapBuffer(SysFileGetIecPath2, name.c_str(), PT_FILE_DIR);
    SysFileIsBlacklisted(name.c_str());
    SysFileIsInvisible(name.c_str());

    for (bool modify : {false, true}) {
        RTS_RESULT r = modify ? SysFileIsOnlineModifyAccessDenied(name.c_str())
                              : SysFileIsOnlineAccessDenied(name.c_str());
        if (r != ERR_FAILED)
            continue; // refused
        char mapped[SYSFILE_MAX_NAME];
        if (SysFileGetFullPath2(name.c_str(), PT_FULL, mapped, sizeof(mapped)) != ERR_OK)
            abort(); // allowed but not mappable
        std::string n = Normal(mapped);
        if (n != g_root && n.compare(0, g_root.size() + 1, g_root + "/") != 0)
            abort(); // allowed outside the configured directory
    }

    RTS_UI64 count, fsize, mtime;
    RTS_UI32 crc;
    rts::sysfile::ParseCacheValue(name.c_str(), &count, &crc, &fsize, &mtime);
    return 0;
}
