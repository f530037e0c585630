// Shared by the files of the binary-tag codec only.
#pragma once

#include "comm/CmpBinTagUtil/CmpBinTagInline.h"

namespace btag {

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
