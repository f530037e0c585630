// Address texts: whatever parses must print back to exactly the same text
// (the accepted form is canonical), and whatever fails leaves all bits set.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/SysSocket/SysSocketItf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The function reads a C text: it ends at the first zero byte.
    std::string text;
    if (size > 0)
        text.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    SysSockInAddr a = 0;
    RTS_RESULT r = SysSockInetAddr(text.c_str(), &a);
    if (r != ERR_OK) {
        if (a != SOCKET_INADDR_NONE)
            std::abort();
        return 0;
    }
    char back[16];
    if (SysSockInetNtoa(&a, back, sizeof(back)) != ERR_OK || text != back)
        std::abort();
    return 0;
}
