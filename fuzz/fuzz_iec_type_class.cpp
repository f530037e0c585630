// The IEC type classifier on arbitrary type texts (they come from the
// controller): it ends, reads nothing past the text, and gives a class made of
// a known element code and known flags.
//
// Input: "<4 size bytes><type text>".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plccom/PlcSymbolDesc/PlcSymbolDesc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static HashTable* s_table = [] {
        auto* t = new HashTable();
        if (!IecTypeTableBuild(t))
            std::abort();
        return t;
    }();
    if (size < 4)
        return 0;
    RTS_UI32 typeSize;
    std::memcpy(&typeSize, data, 4);
    // Exactly the text and its terminator on the heap, so a read past it is seen.
    std::vector<char> text(data + 4, data + size);
    text.push_back('\0');

    RTS_UI32 cls = GetIecTypeClass(s_table, text.data(), typeSize);
    RTS_UI32 code = cls & TYPE_CLASS_CODE_MASK;
    RTS_UI32 flags = cls & ~TYPE_CLASS_CODE_MASK;
    if (code > TYPE_CLASS_BIT || code == 14 || code == 18)
        std::abort();
    if ((flags & ~(TYPE_CLASS_FLAG_STRUCT | TYPE_CLASS_FLAG_ARRAY | TYPE_CLASS_FLAG_POINTER | TYPE_CLASS_FLAG_ENUM)) != 0)
        std::abort();
    // The table answers case-insensitively: the upper-cased text gives the same class.
    std::vector<char> upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    if (GetIecTypeClass(s_table, upper.data(), typeSize) != cls)
        std::abort();
    return 0;
}
