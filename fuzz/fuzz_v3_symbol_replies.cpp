// The replies of a symbol load as LoadSymbols reads them behind the
// reply-header check: the root browse (9/7), node browses (9/8) with their
// continuations and type descriptions (9/9), then the description list, a
// few lookups and expansions, the project-identity check and the release.
// Every length bounded by its tag, every continuation making progress, every
// expansion within its caps.
//
// Input: byte 0: bit 0 the byte order, bit 1 address resolution, bits 2 and 3
// the two DontExpand settings; then replies, each "<len16 LE><reply>", served
// in order (none left: the exchange fails).
#include <string>

#include "FuzzV3Symbols.h"

namespace {

class Transport : public rts::fuzz::V3Transport {
public:
    using V3Transport::V3Transport;
    void Flags(uint8_t f)
    {
        m_bClientAddressResolution = (f & 2) ? 1 : 0;
        m_bDontExpandSimpleTypeArrays = (f & 4) ? 1 : 0;
        m_bDontExpandComplexTypeArrays = (f & 8) ? 1 : 0;
        // small caps keep each run short; the caps themselves are under test
        m_ulMaxArrayElements = 4096;
        m_ulMaxSymbolRecords = 16384;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Transport t((data[0] & 1) != 0);
    t.Flags(data[0]);
    rts::fuzz::QueueReplies(t, data, size, 1);
    t.LoadSymbols();
    PlcSymbolDesc* list = nullptr;
    RTS_UI32 count = 0;
    if (t.GetSymbols(&list, &count) == 0 && list != nullptr) {
        for (RTS_UI32 i = 0; i < count && i < 8; ++i) {
            std::string name = list[i].pszName;
            PlcSymbolDesc d;
            t.GetSymbol(name.c_str(), &d);
            t.GetSymbol((name + "[1].m").c_str(), &d);
            PlcSymbolDesc* items = nullptr;
            RTS_UI32 n = 0;
            if (t.ExpandSymbol(name.c_str(), &items, &n) == 0 && i % 2 == 0)
                t.ReleaseExpandedSymbols(items);
            char text[16];
            t.GetSymbolAddress(i, text, sizeof(text));
        }
    }
    t.CheckProjectIds();
    t.DeleteSymbols();
    return 0;
}
