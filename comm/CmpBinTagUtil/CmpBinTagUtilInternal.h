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
    for (RTS_UI32 i = 0; i < width; ++i) {
        RTS_UI8 g = i * 7 < 32 ? (RTS_UI8)((v >> (i * 7)) & 0x7F) : 0;
        p[i] = (RTS_UI8)(g | (i + 1 < width ? 0x80 : 0));
    }
}

// Process-wide stream buffer of the file-stream writer.
// Takes the stream buffer for one writer; 17 while taken or absent.
RTS_RESULT StreamTake(RTS_UI8** ppBuffer, RTS_UI32* pulSize);
// Grows the taken buffer to at least ulSize bytes, keeping its content; 17 on failure.
RTS_RESULT StreamGrow(RTS_UI8** ppBuffer, RTS_UI32 ulSize);
void StreamRelease();

// File mode of the writer (header and tags straight into the file).
RTS_RESULT BTagFileStartService(BTagWriter* w, const BTagServiceHeader* pHeader);
RTS_RESULT BTagFileStartTag(BTagWriter* w, RTS_UI32 ulTagId, RTS_UI32 ulIdBytes, RTS_UI32 ulHeaderBytes, bool bData);
RTS_RESULT BTagFileAppend(BTagWriter* w, const void* pData, RTS_UI32 ulLength);
RTS_RESULT BTagFileRestoreSavepoint(BTagWriter* w, const BTagWriterSavepoint* sp);
RTS_RESULT BTagFileFinishService(BTagWriter* w);
// File mode of the reader (tag headers read from the file, contents into the buffer).
RTS_RESULT BTagFileReaderMoveNext(BTagReader* r, RTS_I32* piEndFlag);
RTS_RESULT BTagFileReaderSkip(BTagReader* r);
RTS_RESULT BTagFileReaderContent(BTagReader* r, RTS_UI8** ppData, RTS_UI32* pulLength);
RTS_RESULT BTagFileReaderRestore(BTagReader* r, const BTagReaderSavepoint* sp);
// Stream mode: writes a finished part to the file and hands it to the flush callback.
RTS_RESULT BTagStreamFlush(BTagWriter* w, const RTS_UI8* pData, RTS_UI32 ulLength);

} // namespace btag
