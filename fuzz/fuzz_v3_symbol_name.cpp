// The name walk of GetSymbol and ExpandSymbol over a fixed symbol tree with
// both DontExpand settings on, so that element and member names are resolved
// through the type descriptions: brackets, indexes and member parts of any
// text (host names are outside input) end in a result, never a read past
// the name.
//
// Input: byte 0: bit 0 the byte order, bit 1 address resolution; the rest is
// the name below "App.PRG." (cut at a zero byte).
#include <string>

#include "FuzzV3Symbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static rts::fuzz::TreeTransport* loaded[4] = {};
    const int k = data[0] & 3;
    if (loaded[k] == nullptr) {
        loaded[k] = new rts::fuzz::TreeTransport((k & 1) != 0);
        loaded[k]->Flags((k & 2) != 0, true, true);
        if (loaded[k]->LoadSymbols() != 0)
            __builtin_trap();
    }
    rts::fuzz::TreeTransport& t = *loaded[k];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    rest.resize(std::strlen(rest.c_str()));
    const std::string name = "App.PRG." + rest;
    PlcSymbolDesc d;
    t.GetSymbol(name.c_str(), &d);
    t.GetSymbol(rest.c_str(), &d);
    PlcSymbolDesc* items = nullptr;
    RTS_UI32 n = 0;
    if (t.ExpandSymbol(name.c_str(), &items, &n) == 0)
        t.ReleaseExpandedSymbols(items);
    return 0;
}
