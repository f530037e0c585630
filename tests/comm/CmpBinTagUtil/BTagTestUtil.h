// Small helpers of the codec tests: an aligned buffer and byte formatting.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/CmpBinTagUtil/CmpBinTagUtilItf.h"

namespace btagtest {

using Bytes = std::vector<RTS_UI8>;

inline std::string Hex(const RTS_UI8* p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x ", p[i]);
        s += b;
    }
    return s;
}
inline std::string Hex(const Bytes& v) { return Hex(v.data(), v.size()); }

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (const auto& p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

inline Bytes Fill(size_t n, RTS_UI8 start = 0)
{
    Bytes r(n);
    for (size_t i = 0; i < n; ++i)
        r[i] = (RTS_UI8)(start + i * 7);
    return r;
}

// The end flags the next MoveNext calls give, each with result 0; the steps
// taken as one string, so that a failure shows the whole walk.
inline std::string EndFlags(BTagReader* r, size_t steps)
{
    std::string s;
    for (size_t i = 0; i < steps; ++i) {
        RTS_I32 flag = 7;
        const RTS_RESULT res = BTagReaderMoveNext(r, &flag);
        s += (i ? " " : "") + std::to_string(flag) + (res == 0 ? "" : "!" + std::to_string(res));
    }
    return s;
}

// A writer over a 4-aligned buffer of the given size, header room included.
struct MemWriter {
    explicit MemWriter(RTS_UI32 size = 4096, RTS_UI32 swap = 0) : words((size + 3) / 4 + 1), size(size)
    {
        init = BTagWriterInit2(&w, Buffer(), size, swap);
    }
    RTS_UI8* Buffer() { return reinterpret_cast<RTS_UI8*>(words.data()); }
    // Content written so far, from the content base.
    Bytes Content() const { return Bytes(w.pContent, w.pContent + w.ulPosition); }

    std::vector<RTS_UI32> words;
    RTS_UI32 size;
    BTagWriter w{};
    RTS_RESULT init = 0;
};

} // namespace btagtest
