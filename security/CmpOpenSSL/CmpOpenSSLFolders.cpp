// Files of the folders that hold certificates, revocation lists and keys:
// read as regular files within a size cap without following a link, and
// written into the folder by a rename, never through what lies in the way.
#include <openssl/rand.h>

#include <cstdio>

#include "os/SysDir/SysDirItf.h"
#include "os/SysFile/SysFileItf.h"
#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"

namespace rts::openssl {

bool ReadFolderFile(const std::string& path, bool bFollowLinks, std::vector<RTS_UI8>& out)
{
    out.clear();
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = bFollowLinks ? SysFileOpen(path.c_str(), AM_READ, &r) : SysFileOpenNoFollow(path.c_str(), &r);
    if (h == RTS_INVALID_HANDLE)
        return false;
    // the size of what was opened, so that nothing swapped in after a look at the name counts
    RTS_SIZE size = SysFileGetSizeByHandle(h, &r);
    bool ok = r == ERR_OK && size > 0 && size <= CMPOPENSSL_MAX_FOLDER_FILE;
    if (ok) {
        out.resize(size);
        ok = SysFileRead(h, out.data(), size, &r) == size;
    }
    SysFileClose(h);
    if (!ok)
        out.clear();
    return ok;
}

bool ForEachFolderFile(const std::string& dir, bool bFollowLinks,
                       const std::function<void(const std::string& path, const std::vector<RTS_UI8>* pBytes)>& fn)
{
    char name[256] = {};
    SysDirInfo info{};
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hDir = SysDirOpen(dir.c_str(), name, sizeof(name), &info, &r);
    if (hDir == RTS_INVALID_HANDLE)
        return false;
    for (RTS_RESULT rr = r; rr == ERR_OK; rr = SysDirRead(hDir, name, sizeof(name), &info)) {
        if (name[0] == 0 || info.ulKind == DIRENT_DIRECTORY)
            continue;
        std::string path = dir + name;
        std::vector<RTS_UI8> bytes;
        bool ok = path.size() < 255 && ReadFolderFile(path, bFollowLinks, bytes);
        fn(path, ok ? &bytes : nullptr);
    }
    SysDirClose(hDir);
    return true;
}

RTS_RESULT WriteFolderFile(const std::string& path, const RTS_UI8* p, size_t n)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size() || p == nullptr || n == 0)
        return ERR_PARAMETER;
    // a name nobody can plant a link or a second name of a file under beforehand
    unsigned char rnd[8];
    if (RAND_bytes(rnd, (int)sizeof(rnd)) != 1) {
        ClearErrors();
        return ERR_FAILED;
    }
    char suffix[2 * sizeof(rnd) + 1];
    for (size_t i = 0; i < sizeof(rnd); ++i)
        std::snprintf(suffix + 2 * i, 3, "%02x", rnd[i]);
    std::string tmp = path + "." + suffix + ".tmp";
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysFileOpenOwnerOnly(tmp.c_str(), &r);
    if (h == RTS_INVALID_HANDLE) {
        // the folder went away since start-up: it comes back for its owner only
        SysDirCreateOwnerOnly(path.substr(0, slash).c_str());
        h = SysFileOpenOwnerOnly(tmp.c_str(), &r);
    }
    if (h == RTS_INVALID_HANDLE)
        return r != ERR_OK ? r : ERR_FAILED;
    RTS_SIZE written = SysFileWrite(h, p, (RTS_SIZE)n, &r);
    RTS_RESULT rc = SysFileClose(h);
    if (r == ERR_OK && written != (RTS_SIZE)n)
        r = ERR_FAILED;
    if (r == ERR_OK)
        r = rc;
    if (r == ERR_OK) {
        // whatever holds the name (a stale file, a link) goes, not what it points at;
        // the rename never replaces, so one planted again in between fails the write
        SysFileDelete(path.c_str());
        r = SysFileRename(tmp.c_str(), path.c_str());
    }
    if (r != ERR_OK)
        SysFileDelete(tmp.c_str()); // no half-written file stays behind
    return r;
}

} // namespace rts::openssl
