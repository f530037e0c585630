/*
 * Loads shared objects with dlopen, finds their functions with dlsym and tells which directory a
 * loaded object came from. Both load calls send the name through Resolve, which gives an absolute
 * path or an empty string, and then through Open, which turns the empty string into ERR_NOT_FOUND.
 * The handle given out is dlopen's own pointer and nothing is recorded here, so the caller has to
 * pair each successful load with one unload.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include "os/SysModule/SysModuleItf.h"

namespace {

// The limit is exclusive and is tested before ".so" is added: 94 characters pass, 95 do not.
constexpr RTS_SIZE kMaxName = 95;

// The dot must lie in the last path component and have something after it: "foo.1" has an
// extension, while "/lib.d/foo" and "foo." have none and get ".so" appended.
bool HasExtension(const std::string& name)
{
    RTS_SIZE slash = name.rfind('/');
    RTS_SIZE dot = name.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < name.size();
}

// Directory of the object that holds this code (the library, or the program
// when the layer is linked statically), without a trailing slash.
std::string OwnDirectory()
{
    Dl_info info{};
    std::string path;
    if (dladdr(reinterpret_cast<void*>(&SysModuleLoad), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/')
        path = info.dli_fname;
    if (path.empty()) {
        // The main program may be reported by the name it was started with.
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
        if (n <= 0)
            return std::string();
        // readlink writes no terminator, so the length has to come from n.
        path.assign(buf, (RTS_SIZE)n);
    }
    RTS_SIZE slash = path.rfind('/');
    // An object directly under the root gives an empty string, so that Resolve's added slash
    // yields "/name" and not "//name".
    return slash == 0 ? std::string() : path.substr(0, slash);
}

// RTLD_NOW makes a library with unresolved functions fail here and not at a later call; RTLD_LOCAL
// keeps its symbols from serving libraries loaded afterwards.
RTS_HANDLE Open(const std::string& path, RTS_RESULT* pResult)
{
    // Only absolute paths reach dlopen, so it never searches.
    void* h = path.empty() || path[0] != '/' ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        RTS_SETRESULT(pResult, ERR_NOT_FOUND);
        return RTS_INVALID_HANDLE;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return h;
}

// A plain name lives beside this library; a relative path is refused.
std::string Resolve(const std::string& name)
{
    if (!name.empty() && name[0] == '/')
        return name;
    if (name.empty() || name.find('/') != std::string::npos)
        return std::string();
    return OwnDirectory() + "/" + name;
}

bool Bad(RTS_HANDLE h) { return h == nullptr || h == RTS_INVALID_HANDLE; }

} // namespace

RTS_HANDLE SysModuleLoad(const char* pszName, RTS_RESULT* pResult)
{
    if (pszName == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    if (std::strlen(pszName) >= kMaxName) {
        RTS_SETRESULT(pResult, ERR_BUFFER_TOO_SMALL);
        return RTS_INVALID_HANDLE;
    }
    std::string name(pszName);
    if (!HasExtension(name))
        name += ".so";
    return Open(Resolve(name), pResult);
}

RTS_HANDLE SysModuleLoad2(const char* pszComponentName, const char* pszPath, RTS_RESULT* pResult)
{
    if (pszPath == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    if (std::strlen(pszPath) >= PATH_MAX) {
        RTS_SETRESULT(pResult, ERR_BUFFER_TOO_SMALL);
        return RTS_INVALID_HANDLE;
    }
    return Open(Resolve(pszPath), pResult);
}

RTS_RESULT SysModuleUnload(RTS_HANDLE hModule)
{
    if (Bad(hModule))
        return ERR_PARAMETER;
    return dlclose(hModule) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysModuleGetFunctionPointer(RTS_HANDLE hModule, const char* pszFunction, RTS_VOID_FCTPTR* ppfFunction)
{
    // Cleared before the checks, so the caller finds null after a refused handle or name too.
    if (ppfFunction != nullptr)
        *ppfFunction = nullptr;
    if (Bad(hModule) || pszFunction == nullptr || ppfFunction == nullptr)
        return ERR_PARAMETER;
    void* p = dlsym(hModule, pszFunction);
    if (p == nullptr)
        return ERR_FAILED;
    *ppfFunction = reinterpret_cast<RTS_VOID_FCTPTR>(p);
    return ERR_OK;
}

RTS_RESULT SysModuleGetDirectoryOf_(const void* pAddress, char* pszDir, RTS_SIZE size)
{
    if (pAddress == nullptr || pszDir == nullptr)
        return ERR_PARAMETER;
    Dl_info info{};
    if (dladdr(pAddress, &info) == 0 || info.dli_fname == nullptr)
        return ERR_NOT_FOUND;
    char full[PATH_MAX];
    if (realpath(info.dli_fname, full) == nullptr)
        return ERR_NOT_FOUND;
    char* slash = std::strrchr(full, '/');
    if (slash == nullptr)
        return ERR_NOT_FOUND;
    *slash = '\0';
    const RTS_SIZE n = std::strlen(full);
    // The terminator counts: "/opt/rt" needs a size of 8. Testing before the copy leaves pszDir
    // untouched on failure.
    if (n + 1 > size)
        return ERR_BUFFER_TOO_SMALL;
    std::memcpy(pszDir, full, n + 1);
    return ERR_OK;
}
