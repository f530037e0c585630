// Walks a content with the inline reader and with the exact one side by side:
// every step must give the same result, end flag, position and current tag.
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/CmpBinTagUtil/CmpBinTagInline.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool Same(const BTagReader& a, const BTagReader& b)
{
    if (a.ulPosition != b.ulPosition || a.iTop != b.iTop)
        return false;
    if (a.iTop < 0)
        return true;
    const BTagReaderTag& x = a.tags[a.iTop];
    const BTagReaderTag& y = b.tags[b.iTop];
    return x.ulTagId == y.ulTagId && x.ulLength == y.ulLength && x.ulOffset == y.ulOffset;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    std::vector<RTS_UI8> content(data, data + size);
    RTS_UI8* c = content.empty() ? nullptr : content.data();
    BTagReader a, b;
    Check(BTagReaderInit(&a, c, (RTS_UI32)size) == ERR_OK);
    Check(BTagReaderInit(&b, c, (RTS_UI32)size) == ERR_OK);
    for (size_t i = 0; i < 4 * size + 8; ++i) {
        RTS_I32 fa = 7, fb = 7;
        RTS_RESULT ra = btag::MoveNext(&a, &fa);
        RTS_RESULT rb = btag::MoveNextChecked(&b, &fb);
        Check(ra == rb && fa == fb && Same(a, b));
        RTS_UI8* pa = nullptr;
        RTS_UI8* pb = nullptr;
        RTS_UI32 na = 0, nb = 0;
        Check(btag::GetContent(&a, &pa, &na) == btag::GetContentChecked(&b, &pb, &nb) && pa == pb && na == nb);
        if (ra != ERR_OK || fa == 2)
            return 0;
    }
    Check(false);
    return 0;
}
