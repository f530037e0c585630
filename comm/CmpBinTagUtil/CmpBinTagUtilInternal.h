// Shared by the files of the binary-tag codec only.
#pragma once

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

// v as a padded varint of exactly width bytes.
inline void WriteVarint(RTS_UI8* p, RTS_UI32 v, RTS_UI32 width)
{
    RTS_UI32 i = 0;
    for (; i + 1 < width && i < 5; ++i) {
        p[i] = (RTS_UI8)(0x80 | (v & 0x7F));
        v >>= 7;
    }
    // Five groups hold all 32 bits: what follows is padding.
    for (; i + 1 < width; ++i)
        p[i] = 0x80;
    p[i] = (RTS_UI8)(v & 0x7F);
}

// Process-wide stream buffer of the file-stream writer.
// Takes the stream buffer for one writer; 17 while taken or absent.
RTS_RESULT StreamTake(RTS_UI8** ppBuffer, RTS_UI32* pulSize);
// Grows the taken buffer to at least ulSize bytes, keeping its content; 17 on failure.
RTS_RESULT StreamGrow(RTS_UI8** ppBuffer, RTS_UI32 ulSize);
void StreamRelease();

// File mode of the writer: content offsets count from the content start in the file.
RTS_RESULT BTagFileStartService(BTagWriter* w, const BTagServiceHeader* pHeader);
RTS_RESULT BTagFilePut(BTagWriter* w, RTS_UI32 ulOffset, const void* pData, RTS_UI32 ulLength);
RTS_RESULT BTagFileGet(BTagWriter* w, RTS_UI32 ulOffset, void* pData, RTS_UI32 ulLength);
// Moves ulLength bytes from one content offset to another (overlap allowed).
RTS_RESULT BTagFileMove(BTagWriter* w, RTS_UI32 ulFrom, RTS_UI32 ulTo, RTS_UI32 ulLength);
RTS_RESULT BTagFileTruncate(BTagWriter* w, RTS_UI32 ulPosition);
RTS_RESULT BTagFileFinishService(BTagWriter* w);
// Closes a file the writer opened itself.
void BTagFileFinish(BTagWriter* w);
// File mode of the reader: content bytes behind the file position at set-up.
RTS_UI32 BTagFileReaderContentLength(BTagReader* r);
RTS_RESULT BTagFileReaderByte(BTagReader* r, RTS_UI32 ulOffset, RTS_UI8* pbyValue);
// Reads the current tag's content into the receiving buffer, which it consumes.
RTS_RESULT BTagFileReaderContent(BTagReader* r, RTS_UI8** ppData, RTS_UI32* pulLength);
// Stream mode: writes a finished part to the file and hands it to the flush callback.
RTS_RESULT BTagStreamFlush(BTagWriter* w, const RTS_UI8* pData, RTS_UI32 ulLength);

} // namespace btag
