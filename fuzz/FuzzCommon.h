// Helpers shared by the fuzz targets: a temporary folder of the target's own,
// the bounds check of a name-mapping output, and the section and key names
// that a settings text holds.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "os/SysFile/SysFileItf.h"

namespace rts::fuzz {

// A fresh folder below $TMPDIR (or /tmp), removed when the process ends.
inline std::string TempFolder(const char* stem)
{
    static std::string s_dir;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/" + stem + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        abort();
    s_dir = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(s_dir, ec);
    });
    return s_dir;
}

// Calls a mapping function with several buffer sizes: nothing is written
// behind the size, an output given with 0 or 15 is terminated, and a refusal
// with 39 leaves the whole buffer zero.
inline void CheckMapBuffer(RTS_RESULT (*fn)(const char*, RTS_I32, char*, RTS_SIZE), const char* name, RTS_I32 type)
{
    const size_t sizes[] = {1, 7, 64, SYSFILE_MAX_NAME};
    for (size_t size : sizes) {
        char buf[SYSFILE_MAX_NAME + 16];
        std::memset(buf, 0x5A, sizeof(buf));
        RTS_RESULT r = fn(name, type, buf, size);
        for (size_t i = size; i < sizeof(buf); ++i)
            if (buf[i] != 0x5A)
                abort(); // written behind the given size
        if ((r == ERR_OK || r == ERR_BUFFER_TOO_SMALL) && std::memchr(buf, 0, size) == nullptr)
            abort();
        if (r == ERR_ACCESS_DENIED)
            for (size_t i = 0; i < size; ++i)
                if (buf[i] != 0)
                    abort();
    }
}

struct IniName {
    std::string sec, key;
};

// Every pairing of the names behind a '[' (at most maxSecs, each at most 40
// characters) and at the start of a line before its '=' (at most maxKeys,
// each at most maxKeyLen characters).
inline std::vector<IniName> IniNames(const std::string& t, size_t maxSecs, size_t maxKeys, size_t maxKeyLen)
{
    std::vector<std::string> secs, keys;
    for (size_t p = t.find('['); p != std::string::npos && secs.size() < maxSecs; p = t.find('[', p + 1)) {
        size_t e = t.find(']', p);
        if (e != std::string::npos && e - p - 1 <= 40)
            secs.push_back(t.substr(p + 1, e - p - 1));
    }
    for (size_t p = 0; p < t.size() && keys.size() < maxKeys;) {
        size_t e = t.find('=', p);
        size_t nl = t.find_first_of("\r\n", p);
        if (e != std::string::npos && (nl == std::string::npos || e < nl)) {
            size_t b = p;
            while (b < e && (t[b] == ' ' || t[b] == '\t'))
                ++b;
            size_t k = e;
            while (k > b && (t[k - 1] == ' ' || t[k - 1] == '\t'))
                --k;
            if (k > b && k - b <= maxKeyLen)
                keys.push_back(t.substr(b, k - b));
        }
        if (nl == std::string::npos)
            break;
        p = nl + 1;
    }
    std::vector<IniName> out;
    for (const auto& s : secs)
        for (const auto& k : keys)
            out.push_back({s, k});
    return out;
}

} // namespace rts::fuzz
