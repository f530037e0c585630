// The replies of a directory listing as ReadDirectory reads them behind the
// reply-header check: entry blocks (0x90 inside 0x8D) with names, entry
// information and extra values, the result with its "more entries" code and
// the continuation. Every name within its tag, every fixed field within its
// tag, the continuation rounds bounded, and the listing handed out whole or
// not at all.
//
// Input: byte 0: bit 0 the byte order, bit 1 a base directory; then replies,
// each "<len16 LE><reply>", served in order (none left: the exchange fails).
#include <cstring>

#include "FuzzV3Transport.h"
#include "plccom/CPLCComBase/StringPool.h"
#include "plccom/PlcConfig/PlcMem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    rts::fuzz::V3Transport t((data[0] & 1) != 0);
    t.QueueReplies(data + 1, size - 1);
    StringPairList* list = nullptr;
    RTS_I32 lResult = 0;
    RTS_I32 online = t.ReadDirectory(&list, (data[0] & 2) ? "base" : nullptr, &lResult);
    if ((online != 0 || lResult != 0) && list != nullptr)
        abort();
    if (list != nullptr) {
        for (RTS_UI32 i = 0; i < StringPairListGetCount(list); ++i) {
            const char* name = nullptr;
            RTS_UI8 kind = 0;
            RTS_UI32 extra = 0;
            StringPairListGet(list, &name, &kind, i);
            StringPairListGetExtra(list, &extra, i);
            if (name == nullptr || (kind != 0 && kind != 2) || std::strlen(name) > 0xFFFF)
                abort();
        }
        StringPairListFree(list);
        PlcMemFree(list);
    }
    return 0;
}
