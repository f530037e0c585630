// A backup directory's meta.info as a restore reads it: the line reader at a
// buffer size taken from the first byte, then the whole text and its header
// checks. Whatever the text, every application name and file path it lets
// through names one entry, or a path below "$PlcLogic$" that stays below the
// backup directory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plccom/CPLCComBase3/CPLCComBase3MetaInfo.h"

using namespace plccom3backup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    // exactly the text's bytes, so a read past them is caught by the sanitizer
    std::vector<char> text(data + 1, data + size);
    const RTS_UI32 len = (RTS_UI32)text.size();
    const RTS_UI32 bufSize = 1u + data[0] % 64u;
    std::vector<char> line(bufSize);
    RTS_UI32 offset = 0, lines = 0;
    for (;;) {
        const RTS_I32 next = ReadMetaInfoLine(text.data(), offset, len, line.data(), bufSize);
        if (next <= 0)
            break;
        if ((RTS_UI32)next <= offset || (RTS_UI32)next > len || std::strlen(line.data()) >= bufSize)
            abort();
        offset = (RTS_UI32)next;
        if (++lines > len)
            abort();
    }
    MetaInfo meta;
    if (ParseMetaInfo(text.data(), len, &meta) != 0)
        return 0;
    CheckMetaInfoHeader(meta, 4102, 1);
    for (const std::string& a : meta.apps)
        if (!SafeEntryName(a.c_str()) || !SafeAppName(a.c_str()))
            abort();
    for (const std::string& f : meta.files) {
        if (f.compare(0, 11, "$PlcLogic$/") != 0 || f.find("/../") != std::string::npos ||
            f.find('\\') != std::string::npos)
            abort();
        const std::string host = HostPathOf("/backup", f);
        if (!host.empty() && (host.compare(0, 8, "/backup/") != 0 || host.find("/..") != std::string::npos))
            abort();
    }
    return 0;
}
