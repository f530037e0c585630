// Fuzzes a received service message: the checked set-up (header swap and
// sizes against the bytes received), then a full walk with every content query,
// and the data-tag walk over the raw bytes. First byte: bit 0 swap flag.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/CmpBinTagUtil/CmpBinTagUtilItf.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void Walk(BTagReader* r, const RTS_UI8* begin, const RTS_UI8* end)
{
    // Every step enters or leaves a tag or ends, so the walk is bounded by the bytes.
    size_t limit = 4 * (size_t)(end - begin) + 8;
    for (size_t i = 0; i < limit; ++i) {
        RTS_I32 peek = BTagReaderPeekNext(r);
        RTS_I32 flag = -1;
        RTS_UI32 pos = r->ulPosition;
        RTS_RESULT res = BTagReaderMoveNext(r, &flag);
        if (res != ERR_OK) {
            Check(r->ulPosition == pos);
            return;
        }
        Check(peek == flag);
        if (flag == 2)
            return;
        if (flag != 0)
            continue;
        RTS_UI32 id = 0, len = 0, isData = 0;
        Check(BTagReaderGetTagId(r, &id) == ERR_OK);
        Check(BTagReaderGetTagLen(r, &len) == ERR_OK);
        Check(BTagReaderIsDataTag(r, &isData) == ERR_OK);
        RTS_UI8* p = nullptr;
        RTS_UI32 n = 0;
        Check(BTagReaderGetComplexContent(r, &p, &n) == ERR_OK);
        Check(n == len && p >= begin && p + n <= end);
        if (isData) {
            Check(BTagReaderGetContent(r, &p, &n) == ERR_OK);
            volatile RTS_UI8 sink = 0;
            for (RTS_UI32 k = 0; k < n; ++k)
                sink = sink ^ p[k];
            const char* text = nullptr;
            RTS_UI32 tl = 0;
            Check(BTagReaderGetString(r, &text, &tl, id & 1) == ERR_OK);
            Check(tl <= (n == 0 ? 1u : n));
        } else {
            Check(BTagReaderGetContent(r, &p, &n) == ERR_BTAG_NOT_DATA_TAG);
            if ((id & 0x300) == 0x300)
                Check(BTagReaderSkipContent(r) == ERR_OK);
        }
    }
    Check(false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    RTS_UI32 swap = data[0] & 1;
    std::vector<RTS_UI8> msg(data + 1, data + size);
    RTS_UI8* m = msg.empty() ? nullptr : msg.data();

    BTagReader r;
    BTagServiceHeader h;
    if (m != nullptr && BTagReaderInitReply(&r, m, (RTS_UI32)msg.size(), swap, &h) == ERR_OK) {
        Check(r.pContent >= m && r.pContent + r.ulLength <= m + msg.size());
        Walk(&r, m, m + msg.size());
    }

    // The same bytes as a content, walked for data tags.
    std::vector<RTS_UI8> content(data + 1, data + size);
    RTS_UI8* c = content.empty() ? nullptr : content.data();
    if (BTagReaderInit(&r, c, (RTS_UI32)content.size()) == ERR_OK) {
        RTS_I32 parent = 0;
        RTS_UI32 id = 0, len = 0;
        RTS_RESULT res = ERR_OK;
        RTS_UI8* p = BTagReaderGetFirstTag(&r, &parent, &id, &len, &res);
        for (size_t i = 0; p != nullptr && i <= content.size(); ++i) {
            Check(res == ERR_OK && p >= c && p + len <= c + content.size());
            p = BTagReaderGetNextTag(&r, &parent, &id, &len, &res);
        }
        Check(p == nullptr);
    }
    return 0;
}
