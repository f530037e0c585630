// Fields at any alignment, whatever the host's byte order: little-endian, as
// frames, records and tables carry them, and big-endian, as router headers do.
// Thread rules: pure functions.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

namespace rts {

inline RTS_UI16 LoadLe16(const RTS_UI8* p) { return (RTS_UI16)(p[0] | (p[1] << 8)); }

inline RTS_UI32 LoadLe32(const RTS_UI8* p)
{
    return (RTS_UI32)p[0] | ((RTS_UI32)p[1] << 8) | ((RTS_UI32)p[2] << 16) | ((RTS_UI32)p[3] << 24);
}

inline void StoreLe16(RTS_UI8* p, RTS_UI16 v)
{
    p[0] = (RTS_UI8)v;
    p[1] = (RTS_UI8)(v >> 8);
}

inline void StoreLe32(RTS_UI8* p, RTS_UI32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (RTS_UI8)(v >> (8 * i));
}

inline RTS_UI16 LoadBe16(const RTS_UI8* p) { return (RTS_UI16)((p[0] << 8) | p[1]); }

inline void StoreBe16(RTS_UI8* p, RTS_UI16 v)
{
    p[0] = (RTS_UI8)(v >> 8);
    p[1] = (RTS_UI8)v;
}

} // namespace rts
