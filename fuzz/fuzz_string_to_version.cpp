// Version texts: the result must be what "%d.%d.%d.%d" reads (each number's
// low 8 bits, highest first), wherever no number is long enough to overflow;
// and every version prints to a text that reads back to itself.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/CM/CMUtils.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool HasLongNumber(const std::string& s)
{
    size_t run = 0;
    for (char c : s) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run > 9)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The function reads a C text: it ends at the first zero byte.
    std::string text;
    if (size > 0)
        text.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    RTS_UI32 v = 0xA5A5A5A5u;
    RTS_RESULT r = CMUtlStringToVersion(text.c_str(), &v);
    Check(r == ERR_OK || r == ERR_FAILED);
    if (r != ERR_OK)
        Check(v == 0xA5A5A5A5u);
    if (!HasLongNumber(text)) {
        int a = 0, b = 0, c = 0, d = 0;
        const bool scanned = std::sscanf(text.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) == 4;
        Check(scanned == (r == ERR_OK));
        if (scanned)
            Check(v == (((RTS_UI32)a & 0xFF) << 24 | ((RTS_UI32)b & 0xFF) << 16 | ((RTS_UI32)c & 0xFF) << 8 |
                        ((RTS_UI32)d & 0xFF)));
    }
    if (r == ERR_OK) {
        char back[32];
        Check(CMUtlVersionToString(v, back, sizeof(back)) == ERR_OK);
        RTS_UI32 again = 0;
        Check(CMUtlStringToVersion(back, &again) == ERR_OK && again == v);
    }
    return 0;
}
