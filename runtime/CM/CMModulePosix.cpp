// Module road of the component loader on POSIX: a private stand-in for the
// operating-system layer's module functions until they are available here.
//
// A bare name is "<name>.so" (or the name as it stands when it has an
// extension) in the directory of the library that holds this code; the
// current directory and the system search path are never used. A module path
// must be absolute.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "runtime/CM/CM.h"

namespace {

std::string OwnDirectory()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CMLoadModuleEntry), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The file to open, or empty when the name is refused.
std::string ModuleFile(const char* pszName, const char* pszModulePath)
{
    std::string name = pszModulePath != nullptr && *pszModulePath ? pszModulePath : pszName;
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return name[0] == '/' ? name : std::string();
    std::string dir = OwnDirectory();
    if (dir.empty())
        return {};
    if (name.find('.') == std::string::npos)
        name += ".so";
    return dir + "/" + name;
}

} // namespace

RTS_RESULT CMLoadModuleEntry(const char* pszName, const char* pszModulePath, RTS_HANDLE* phModule,
                             PF_CmpEntry* ppfEntry)
{
    if (pszName == nullptr || phModule == nullptr || ppfEntry == nullptr)
        return ERR_PARAMETER;
    std::string file = ModuleFile(pszName, pszModulePath);
    if (file.empty())
        return ERR_FAILED;
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr)
        return ERR_FAILED;
    *phModule = h;
    void* fn = dlsym(h, "ComponentEntry");
    if (fn == nullptr)
        return ERR_FAILED; // the module stays loaded; the caller holds its handle
    *ppfEntry = reinterpret_cast<PF_CmpEntry>(fn);
    return ERR_OK;
}

RTS_RESULT CMUnloadModule(RTS_HANDLE hModule)
{
    if (hModule == nullptr || hModule == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    return dlclose(hModule) == 0 ? ERR_OK : ERR_FAILED;
}
