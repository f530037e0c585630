// CMUtlStringToGUID on arbitrary text: never reads past the text, and whatever
// it accepts prints and parses back to the same GUID.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/CM/CMUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size); // stops at the first zero for the parser
    RTS_GUID g;
    memset(&g, 0xA5, sizeof(g));
    RTS_RESULT r = CMUtlStringToGUID(text.c_str(), &g);
    if (r != ERR_OK) {
        if (r != ERR_INVALID_FORMAT)
            abort();
        return 0;
    }
    char buf[37];
    if (CMUtlGUIDToString(&g, buf, sizeof(buf)) != ERR_OK || strlen(buf) != 36)
        abort();
    RTS_GUID back;
    if (CMUtlStringToGUID(buf, &back) != ERR_OK || memcmp(&back, &g, sizeof(g)) != 0)
        abort();
    return 0;
}
