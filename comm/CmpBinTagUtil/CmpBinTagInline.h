// Inline forms of the binary-tag codec's per-tag calls, for callers that write
// or walk many tags (variable lists, symbol tables). Each gives exactly what
// the exported call of the same name gives, and is what that call runs: the
// common case in memory is handled here, every other case by the out-of-line
// *Checked function beside it, which handles all cases on its own.
//
//   btag::WriteSingleTag      BTagWriteSingleTag
//   btag::GetAvailableBuffer  BTagWriterGetAvailableBuffer
//   btag::CreateSavepoint     BTagWriterCreateSavepoint
//   btag::MoveNext            BTagReaderMoveNext
//   btag::GetContent          BTagReaderGetContent
//
// Thread rules: those of the records (one thread at a time per writer or reader).
#pragma once

#include <bit>
#include <cstring>

#include "comm/CmpBinTagUtil/CmpBinTagUtilItf.h"

namespace btag {

// Largest length a field of the given width holds.
inline RTS_UI64 MaxForWidth(RTS_UI32 width)
{
    static constexpr RTS_UI32 kMax[] = {0, 0x7F, 0x3FFF, 0x1FFFFF, 0xFFFFFFF};
    return width < 5 ? kMax[width] : 0xFFFFFFFFull;
}

// Bytes of v as a varint in the fewest bytes.
inline RTS_UI32 VarintSize(RTS_UI32 v)
{
    RTS_UI32 n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The first 7-bit groups of v (all five at most), one per byte from the low
// end, continuation bits clear.
inline RTS_UI64 SpreadGroups(RTS_UI32 v, RTS_UI32 groups)
{
    const RTS_UI64 x = v;
    RTS_UI64 s = x & 0x7F;
    if (groups > 1)
        s |= (x << 1) & (0x7Full << 8);
    if (groups > 2)
        s |= (x << 2) & (0x7Full << 16);
    if (groups > 3)
        s |= (x << 3) & (0x7Full << 24);
    if (groups > 4)
        s |= (x << 4) & (0x0Full << 32);
    return s;
}

// v as a padded varint of W bytes (1 to 8), as fixed-size stores: groups
// beyond the fifth are zero, so with their continuation bits they are the padding.
template <RTS_UI32 W>
inline void WriteVarintWords(RTS_UI8* p, RTS_UI32 v)
{
    static_assert(W >= 1 && W <= 8);
    RTS_UI64 x = SpreadGroups(v, W) | ((0x8080808080808080ull >> (8 * (8 - W))) >> 8);
    if constexpr (W == 8) {
        std::memcpy(p, &x, 8);
        return;
    }
    if constexpr (W >= 4) {
        const RTS_UI32 four = (RTS_UI32)x;
        std::memcpy(p, &four, 4);
        p += 4;
        x >>= 32;
    }
    if constexpr ((W & 2) != 0) {
        const RTS_UI16 two = (RTS_UI16)x;
        std::memcpy(p, &two, 2);
        p += 2;
        x >>= 16;
    }
    if constexpr ((W & 1) != 0)
        *p = (RTS_UI8)x;
}

// v as a padded varint of exactly width bytes.
inline void WriteVarint(RTS_UI8* p, RTS_UI32 v, RTS_UI32 width)
{
    if constexpr (std::endian::native == std::endian::little) {
        switch (width) {
        case 1: return WriteVarintWords<1>(p, v);
        case 2: return WriteVarintWords<2>(p, v);
        case 3: return WriteVarintWords<3>(p, v);
        case 4: return WriteVarintWords<4>(p, v);
        case 5: return WriteVarintWords<5>(p, v);
        case 6: return WriteVarintWords<6>(p, v);
        case 7: return WriteVarintWords<7>(p, v);
        case 8: return WriteVarintWords<8>(p, v);
        default: break;
        }
    }
    // Wider fields: the five groups that hold all 32 bits, then padding.
    RTS_UI32 i = 0;
    for (; i < 5 && i + 1 < width; ++i, v >>= 7)
        p[i] = (RTS_UI8)(0x80 | (v & 0x7F));
    while (i + 1 < width)
        p[i++] = 0x80;
    p[i] = (RTS_UI8)(v & 0x7F);
}

// An open tag's field as a savepoint writes it. A field of 4 to 8 bytes holding
// less than 2^21 (every list below 2 MB) is its three low groups and constant
// padding, stored as two overlapping words; any other goes through WriteVarint.
inline void WriteOpenField(RTS_UI8* p, RTS_UI32 v, RTS_UI32 width)
{
    if (std::endian::native == std::endian::little && v < 0x200000 && width - 4 <= 4) {
        // Bytes 0 to width - 2 carry the continuation bit; groups past the third are zero.
        static constexpr RTS_UI64 kFlags[] = {0x808080ull, 0x80808080ull, 0x8080808080ull, 0x808080808080ull,
                                              0x80808080808080ull};
        const RTS_UI64 x = SpreadGroups(v, 3) | kFlags[width - 4];
        const RTS_UI32 lo = (RTS_UI32)x;
        const RTS_UI32 hi = (RTS_UI32)(x >> (8 * (width - 4)));
        std::memcpy(p, &lo, 4);
        std::memcpy(p + width - 4, &hi, 4);
        return;
    }
    WriteVarint(p, v, width);
}

// A varint of at most five bytes at the start of the little-endian word x,
// with no bit beyond 32: its bytes and value. False for anything else (longer,
// wider, or not ended within the word), which the exact reader then judges.
inline bool DecodeVarintWord(RTS_UI64 x, RTS_UI32* pBytes, RTS_UI32* pValue)
{
    const RTS_UI64 stops = ~x & 0x8080808080808080ull;
    if (stops == 0)
        return false;
    const RTS_UI32 n = (RTS_UI32)(std::countr_zero(stops) >> 3) + 1;
    if (n > 5 || (n == 5 && ((x >> 32) & 0x70) != 0))
        return false;
    const RTS_UI64 m = x & ((1ull << (8 * n)) - 1);
    *pValue = (RTS_UI32)((m & 0x7F) | ((m >> 1) & (0x7Full << 7)) | ((m >> 2) & (0x7Full << 14)) |
                         ((m >> 3) & (0x7Full << 21)) | ((m >> 4) & (0x0Full << 28)));
    *pBytes = n;
    return true;
}

// The out-of-line halves: each serves every case of its call.
RTS_RESULT WriteSingleTagChecked(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bPad,
                                 const void* pData, RTS_UI32 ulLength);
RTS_UI32 GetAvailableBufferChecked(BTagWriter* pWriter);
RTS_RESULT CreateSavepointChecked(BTagWriter* pWriter, BTagWriterSavepoint* pSavepoint);
RTS_RESULT MoveNextChecked(BTagReader* pReader, RTS_I32* piEndFlag);
RTS_RESULT GetContentChecked(BTagReader* pReader, RTS_UI8** ppData, RTS_UI32* pulLength);

// ---- writer ------------------------------------------------------------------
// ulFastEnd is non-zero only for a memory writer that has not failed: below it
// nothing needs a capacity check or a wider field. ulFastTagEnd is the same, or
// 0 where no tag may be opened, or not at a 4-byte boundary.

inline RTS_RESULT WriteSingleTag(BTagWriter* w, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bPad,
                                 const void* pData, RTS_UI32 ulLength)
{
    // A data tag that fits as it stands: one check against the end that already
    // holds the room, the fields that would widen, and whether a tag may open
    // here; its field is written once.
    if (w != nullptr && (ulTagId & 0x80) == 0 && (ulAlignment & 0xFFFF) == 4 && (pData != nullptr || ulLength == 0)) {
        const RTS_UI32 rem = (ulAlignment >> 16) & 3;
        const RTS_UI32 f = VarintSize(ulTagId);
        const RTS_UI32 g = f + 1;
        const RTS_UI32 h = g + ((rem + 4 - (g & 3)) & 3);
        const RTS_UI32 pos = w->ulPosition;
        // A tag here starts 4-aligned (the fast tag end is 0 elsewhere), so it must end so.
        const RTS_UI64 body = (RTS_UI64)h + ulLength;
        const RTS_UI64 total = bPad ? (body + 3) & ~3ull : body;
        const RTS_UI32 pad = (RTS_UI32)(total - body);
        if ((total & 3) == 0 && total - h <= MaxForWidth(h - f) && pos + total <= w->ulFastTagEnd) {
            RTS_UI8* p = w->pContent + pos;
            // The fill first, as the zero word that ends the tag (the tag starts
            // and ends 4-aligned and is at least a word long, so the word lies
            // within it); header and data then go over what of it is theirs.
            const RTS_UI32 zero = 0;
            std::memcpy(p + total - 4, &zero, 4);
            const RTS_UI32 field = ulLength + pad;
            if (std::endian::native == std::endian::little && f == 1 && h == 4) {
                // The usual header, a one-byte id and a three-byte field, as one word;
                // a field below 128 (a small value) has its high groups zero.
                const RTS_UI32 head = field < 0x80 ? ulTagId | (field << 8) | 0x808000u
                                                   : ulTagId | (RTS_UI32)((SpreadGroups(field, 3) | 0x8080) << 8);
                std::memcpy(p, &head, 4);
            } else {
                WriteVarint(p, ulTagId, f);
                WriteVarint(p + f, field, h - f);
            }
            if (w->iTop == 0)
                w->tags[0].ulLength += (RTS_UI32)total;
            else
                for (RTS_I32 i = 0; i <= w->iTop; ++i)
                    w->tags[i].ulLength += (RTS_UI32)total;
            w->ulPosition = pos + (RTS_UI32)total;
            // Last, so that nothing is kept across the call. (Only an empty tag may
            // come without data, and it copies nothing.)
            if (pData != nullptr)
                std::memcpy(p + h, pData, ulLength);
            return ERR_OK;
        }
    }
    return WriteSingleTagChecked(w, ulTagId, ulAlignment, bPad, pData, ulLength);
}

inline RTS_UI32 GetAvailableBuffer(BTagWriter* w)
{
    // No open field widens before the capacity: all of the free room is available.
    // (A fast end of 0 passes only with no capacity, where nothing is free either way.)
    if (w != nullptr && w->ulFastEnd >= w->ulCapacity)
        return w->ulCapacity - w->ulPosition;
    return GetAvailableBufferChecked(w);
}

inline RTS_RESULT CreateSavepoint(BTagWriter* w, BTagWriterSavepoint* sp)
{
    if (w != nullptr && sp != nullptr && w->ulFastEnd != 0) {
        // The open fields go on the wire, so the bytes at the savepoint are those a restore gives back.
        // Entry by entry: a block copy of so few bytes costs more than the entries.
        // One open tag (a list in its complex tag) is the usual case.
        if (w->iTop == 0) {
            // Field by field: the length was just stored by the tag write, and a
            // load of the whole entry across that store could not take its value
            // from it but would wait for it to reach the cache.
            const BTagWriterTag& t = w->tags[0];
            const RTS_UI32 len = t.ulLength;
            WriteOpenField(w->pContent + t.ulLengthOffset, len, t.byLengthBytes);
            BTagWriterTag& s = sp->tags[0];
            s.ulTagId = t.ulTagId;
            s.ulLengthOffset = t.ulLengthOffset;
            s.ulLength = len;
            s.byLengthBytes = t.byLengthBytes;
            s.bDataTag = t.bDataTag;
            sp->iTop = 0;
        } else {
            for (RTS_I32 i = 0; i <= w->iTop; ++i) {
                const BTagWriterTag& t = w->tags[i];
                WriteOpenField(w->pContent + t.ulLengthOffset, t.ulLength, t.byLengthBytes);
                sp->tags[i] = t;
            }
            sp->iTop = w->iTop;
        }
        sp->ulPosition = w->ulPosition;
        // A writer with a fast end has not failed.
        sp->bFailed = 0;
        return ERR_OK;
    }
    return CreateSavepointChecked(w, sp);
}

// ---- reader ------------------------------------------------------------------

// The header of a tag at p, with ulRoom bytes (at least 4) up to the end of
// its parent: its bytes, id and content length, when it is one of the forms
// read here and its content fits the room. False for anything else, which the
// exact reader then judges.
inline bool DecodeHeader(const RTS_UI8* p, RTS_UI32 ulRoom, RTS_UI32* pulBytes, RTS_UI32* pulId, RTS_UI32* pulLength)
{
    if constexpr (std::endian::native == std::endian::little) {
        RTS_UI32 head;
        std::memcpy(&head, p, 4);
        RTS_UI32 n, id, len;
        if ((head & 0xFFFF8080u) == 0x00808000u) {
            // The writer's usual header, a one-byte id and a three-byte field,
            // holding a length below 128 (its high groups zero).
            n = 4;
            id = head & 0x7F;
            len = (head >> 8) & 0x7F;
        } else if ((head & 0x80808080u) == 0x00808000u) {
            // The usual header with any length.
            n = 4;
            id = head & 0x7F;
            len = ((head >> 8) & 0x7F) | ((head >> 9) & 0x3F80) | ((head >> 10) & 0x1FC000);
        } else if (ulRoom >= 8) {
            RTS_UI64 x;
            std::memcpy(&x, p, 8);
            RTS_UI32 n1 = 1, n2 = 0;
            id = (RTS_UI32)(x & 0x7F);
            len = 0;
            const RTS_UI64 stops = ~x & 0x8080808000ull;
            if ((x & 0x80) == 0 && stops != 0) {
                // A one-byte id and a field of up to four bytes, which cannot pass 28 bits.
                n2 = (RTS_UI32)(std::countr_zero(stops) >> 3);
                const RTS_UI64 m = (x >> 8) & ((1ull << (8 * n2)) - 1);
                len = (RTS_UI32)((m & 0x7F) | ((m >> 1) & (0x7Full << 7)) | ((m >> 2) & (0x7Full << 14)) |
                                 ((m >> 3) & (0x7Full << 21)));
            } else if (!((x & 0x80) == 0 || DecodeVarintWord(x, &n1, &id)) ||
                       !DecodeVarintWord(x >> (8 * n1), &n2, &len) || n1 + n2 > 8) {
                return false;
            }
            n = n1 + n2;
        } else {
            return false;
        }
        if (len > ulRoom - n)
            return false;
        *pulBytes = n;
        *pulId = id;
        *pulLength = len;
        return true;
    }
    return false;
}

inline RTS_RESULT MoveNext(BTagReader* r, RTS_I32* piEndFlag)
{
    if constexpr (std::endian::native == std::endian::little) {
        if (r != nullptr && piEndFlag != nullptr) {
            const RTS_UI32 pos = r->ulPosition;
            const RTS_I32 top = r->iTop;
            RTS_UI32 bound;
            if ((RTS_UI32)top < BTAG_MAX_TAGS - 1) {
                // Leaving needs nothing of the content or the mode, as in the exact reader,
                // so it is decided first, on the current tag alone.
                const BTagReaderTag& cur = r->tags[top];
                const RTS_UI32 end = cur.ulOffset + cur.ulLength;
                if (pos >= end) {
                    // Usually the position is there already (a data tag is passed on
                    // entry); not storing it keeps the next step off these loads.
                    if (pos != end)
                        r->ulPosition = end;
                    r->iTop = top - 1;
                    *piEndFlag = 1;
                    return ERR_OK;
                }
                // In memory every tag lies within the content and a current data tag
                // has been passed (the reader and its savepoint restore keep both), so
                // the end bounds the header and the current tag is a complex one.
                bound = end;
            } else if (top == -1 && r->ulMode == BTAG_MODE_MEMORY) {
                bound = r->ulLength;
                if (pos >= bound) {
                    *piEndFlag = 2;
                    return ERR_OK;
                }
            } else {
                bound = 0; // the exact reader's case
            }
            // The header from the bytes at the position, with enough of them left in
            // the parent and the content that every varint read ends within them;
            // the last few bytes of a parent are the exact reader's.
            RTS_UI32 n, id, len;
            if (r->ulMode == BTAG_MODE_MEMORY && (RTS_UI64)pos + 4 <= bound &&
                DecodeHeader(r->pContent + pos, bound - pos, &n, &id, &len)) {
                const RTS_UI32 start = pos + n;
                BTagReaderTag& t = r->tags[top + 1];
                t.ulTagId = id;
                t.ulLength = len;
                t.ulOffset = start;
                r->iTop = top + 1;
                // In memory a data tag's content is read by offset, so it is passed at once.
                r->ulPosition = (id & 0x80) == 0 ? start + len : start;
                *piEndFlag = 0;
                return ERR_OK;
            }
        }
    }
    return MoveNextChecked(r, piEndFlag);
}

inline RTS_RESULT GetContent(BTagReader* r, RTS_UI8** ppData, RTS_UI32* pulLength)
{
    if (r != nullptr && ppData != nullptr && pulLength != nullptr && r->ulMode == BTAG_MODE_MEMORY &&
        (RTS_UI32)r->iTop < BTAG_MAX_TAGS) {
        const BTagReaderTag& t = r->tags[r->iTop];
        if ((t.ulTagId & 0x80) == 0) {
            *ppData = r->pContent + t.ulOffset;
            *pulLength = t.ulLength;
            return ERR_OK;
        }
    }
    return GetContentChecked(r, ppData, pulLength);
}

} // namespace btag
