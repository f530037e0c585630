// File and file-stream modes of the binary-tag writer, file mode of the reader.
// Offsets of the content count from the content start in the file.
#include <cstring>

#include "comm/CmpBinTagUtil/CmpBinTagUtilInternal.h"
#include "os/SysFile/SysFileItf.h"
#include "os/SysMem/SysMemItf.h"

using namespace btag;

namespace {

// Chunk of a widening or narrowing move through memory.
constexpr RTS_UI32 kMoveChunk = 65536;

// Both values count as no handle, so a zeroed handle field is rejected just like a failed open.
bool ValidFile(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

// A failed file write: 41 when the disk is full, else 1.
RTS_RESULT WriteResult(RTS_RESULT r) { return r == ERR_DISK_FULL ? ERR_DISK_FULL : ERR_FAILED; }

// Positions and writes in two steps, so the handle's file position ends up behind the written
// bytes and no other user of the handle may come between.
RTS_RESULT WriteAt(RTS_HANDLE h, RTS_SIZE pos, const void* p, RTS_UI32 n)
{
    // Returns before the seek, so an empty write leaves the file position where it was.
    if (n == 0)
        return ERR_OK;
    if (SysFileSetPos(h, pos) != ERR_OK)
        return ERR_FAILED;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE done = SysFileWrite(h, static_cast<const unsigned char*>(p), n, &r);
    if (r != ERR_OK)
        return WriteResult(r);
    // A short write without an error code still counts as a failure.
    return done == n ? ERR_OK : ERR_FAILED;
}

// Success means that all n bytes arrived: a read that runs into the end of the file gives
// ERR_FAILED, though part of p may already be filled.
RTS_RESULT ReadAt(RTS_HANDLE h, RTS_SIZE pos, void* p, RTS_UI32 n)
{
    if (n == 0)
        return ERR_OK;
    if (SysFileSetPos(h, pos) != ERR_OK)
        return ERR_FAILED;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE done = SysFileRead(h, static_cast<unsigned char*>(p), n, &r);
    return done == n ? ERR_OK : ERR_FAILED;
}

void ClearWriter(BTagWriter* w)
{
    std::memset(w, 0, sizeof(*w));
    // Zero is not the invalid handle and 0 is a valid tag index, so both fields need their own
    // empty value after the memset. The fast ends stay zero, which keeps the inline tag calls off
    // their in-memory path.
    w->hFile = RTS_INVALID_HANDLE;
    w->iTop = -1;
}

} // namespace

// ---- writer, file mode ------------------------------------------------------------

RTS_RESULT BTagWriterFileInit(BTagWriter* pWriter, RTS_HANDLE hFile)
{
    if (pWriter == nullptr || !ValidFile(hFile))
        return ERR_PARAMETER;
    ClearWriter(pWriter);
    pWriter->hFile = hFile;
    // No buffer limits this mode; the bound is what a 32-bit content offset can express.
    pWriter->ulCapacity = 0xFFFFFFFFu;
    pWriter->ulMode = BTAG_MODE_FILE;
    RTS_SIZE pos = 0;
    SysFileGetPos(hFile, &pos);
    // Content offsets count from where the handle stands now, so bytes the caller wrote earlier
    // stay outside the content.
    pWriter->ulFileContentStart = (RTS_UI32)pos;
    return ERR_OK;
}

RTS_RESULT BTagWriterFileInit2(BTagWriter* pWriter, const char* pszFileName)
{
    if (pWriter == nullptr || pszFileName == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = ERR_OK;
    // Created or truncated like mode 1, but readable too: widening a length
    // field reads back the content behind it.
    RTS_HANDLE h = SysFileOpen(pszFileName, AM_WRITE_PLUS, &r);
    if (h == RTS_INVALID_HANDLE)
        return r != ERR_OK ? r : ERR_FAILED;
    r = BTagWriterFileInit(pWriter, h);
    if (r != ERR_OK) {
        // No writer has taken over the handle at this point, so it has to be closed here.
        SysFileClose(h);
        return r;
    }
    // Must follow the init call, which zeroes the whole record and this flag with it.
    pWriter->bOwnsFile = 1;
    return ERR_OK;
}

RTS_RESULT BTagWriterFileStreamInit2(BTagWriter* pWriter, RTS_HANDLE hFile, BTagFlushCallback pfFlush,
                                     void* pUserValue)
{
    if (pWriter == nullptr || !ValidFile(hFile))
        return ERR_PARAMETER;
    RTS_UI8* buf = nullptr;
    RTS_UI32 size = 0;
    // Taken before the record is cleared, so when no buffer is to be had the caller's writer is
    // left untouched.
    RTS_RESULT r = StreamTake(&buf, &size);
    if (r != ERR_OK)
        return r;
    ClearWriter(pWriter);
    pWriter->pContent = buf;
    pWriter->pBuffer = buf;
    pWriter->hFile = hFile;
    // Holds back the size of a service header, so that content and header together never exceed
    // the buffer.
    pWriter->ulCapacity = size - BTAG_SERVICE_HEADER_SIZE;
    pWriter->ulMode = BTAG_MODE_FILE_STREAM;
    pWriter->pfFlush = pfFlush;
    pWriter->pFlushUserValue = pUserValue;
    return ERR_OK;
}

RTS_RESULT BTagWriterFileStreamInit(BTagWriter* pWriter, RTS_HANDLE hFile)
{
    return BTagWriterFileStreamInit2(pWriter, hFile, nullptr, nullptr);
}

namespace btag {

RTS_RESULT BTagFileStartService(BTagWriter* w, const BTagServiceHeader* pHeader)
{
    RTS_SIZE pos = 0;
    if (SysFileGetPos(w->hFile, &pos) != ERR_OK)
        return ERR_FAILED;
    RTS_RESULT r = WriteAt(w->hFile, pos, pHeader, sizeof(*pHeader));
    if (r != ERR_OK)
        return r;
    // Content now begins behind the header, replacing the start noted at init. This happens only
    // after a complete write, so a failed one leaves start and flag unchanged.
    w->ulFileContentStart = (RTS_UI32)(pos + sizeof(*pHeader));
    w->bServiceStarted = 1;
    return ERR_OK;
}

RTS_RESULT BTagFilePut(BTagWriter* w, RTS_UI32 ulOffset, const void* pData, RTS_UI32 ulLength)
{
    return WriteAt(w->hFile, (RTS_SIZE)w->ulFileContentStart + ulOffset, pData, ulLength);
}

RTS_RESULT BTagFileGet(BTagWriter* w, RTS_UI32 ulOffset, void* pData, RTS_UI32 ulLength)
{
    return ReadAt(w->hFile, (RTS_SIZE)w->ulFileContentStart + ulOffset, pData, ulLength);
}

// Ranges may overlap. A failure part way leaves the chunks already copied in place, so the content
// is then neither the old nor the new layout.
RTS_RESULT BTagFileMove(BTagWriter* w, RTS_UI32 ulFrom, RTS_UI32 ulTo, RTS_UI32 ulLength)
{
    if (ulLength == 0 || ulFrom == ulTo)
        return ERR_OK;
    RTS_UI32 chunk = ulLength < kMoveChunk ? ulLength : kMoveChunk;
    RTS_RESULT r = ERR_OK;
    auto* tmp = static_cast<RTS_UI8*>(SysMemAllocData("CmpBinTagUtil", chunk, &r));
    if (tmp == nullptr)
        return ERR_NO_MEMORY;
    // Moving up copies from the end, moving down from the start, so nothing is
    // overwritten before it is read.
    RTS_UI32 done = 0;
    while (r == ERR_OK && done < ulLength) {
        RTS_UI32 n = ulLength - done < chunk ? ulLength - done : chunk;
        // For 100000 bytes moved up, the first pass takes 65536 bytes at offset 34464 and the
        // second the remaining 34464 at offset 0; moved down, the offsets are 0 and then 65536.
        RTS_UI32 at = ulTo > ulFrom ? ulLength - done - n : done;
        r = BTagFileGet(w, ulFrom + at, tmp, n);
        if (r == ERR_OK)
            r = BTagFilePut(w, ulTo + at, tmp, n);
        done += n;
    }
    SysMemFreeData("CmpBinTagUtil", tmp);
    return r;
}

RTS_RESULT BTagFileTruncate(BTagWriter* w, RTS_UI32 ulPosition)
{
    return SysFileTruncate(w->hFile, (RTS_SIZE)w->ulFileContentStart + ulPosition) == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_RESULT BTagFileFinishService(BTagWriter* w)
{
    if (!w->bServiceStarted)
        return ERR_PARAMETER;
    RTS_UI32 size = w->ulPosition;
    // The content size is known only now, so it is patched into the header already on file, in the
    // four bytes that start 8 before the content.
    RTS_RESULT r = WriteAt(w->hFile, (RTS_SIZE)w->ulFileContentStart - 8, &size, 4);
    if (r != ERR_OK)
        return r;
    // The patch left the file position inside the header; going back to the content's end lets
    // later writes append.
    return SysFileSetPos(w->hFile, (RTS_SIZE)w->ulFileContentStart + w->ulPosition) == ERR_OK ? ERR_OK : ERR_FAILED;
}

// Appends at the current file position without seeking, so the handle must not be moved between
// flushes.
RTS_RESULT BTagStreamFlush(BTagWriter* w, const RTS_UI8* pData, RTS_UI32 ulLength)
{
    RTS_RESULT r = ERR_OK;
    RTS_SIZE done = SysFileWrite(w->hFile, pData, ulLength, &r);
    if (r != ERR_OK)
        return WriteResult(r);
    if (done != ulLength)
        return ERR_FAILED;
    // The callback sees only bytes that were written in full.
    if (w->pfFlush != nullptr)
        w->pfFlush(pData, ulLength, w->pFlushUserValue);
    return ERR_OK;
}

void BTagFileFinish(BTagWriter* w)
{
    // Only a handle opened by name is closed here; one passed in by the caller stays open.
    if (w->ulMode == BTAG_MODE_FILE && w->bOwnsFile && ValidFile(w->hFile))
        SysFileClose(w->hFile);
}

// ---- reader, file mode --------------------------------------------------------------

RTS_UI32 BTagFileReaderContentLength(BTagReader* r)
{
    RTS_RESULT res = ERR_OK;
    RTS_SIZE size = SysFileGetSizeByHandle(r->hFile, &res);
    // A failed size query looks the same as an empty content: both give 0.
    if (res != ERR_OK || size <= r->ulFileContentStart)
        return 0;
    size -= r->ulFileContentStart;
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (RTS_UI32)size;
}

RTS_RESULT BTagFileReaderByte(BTagReader* r, RTS_UI32 ulOffset, RTS_UI8* pbyValue)
{
    return ReadAt(r->hFile, (RTS_SIZE)r->ulFileContentStart + ulOffset, pbyValue, 1);
}

// Needs a current tag, as iTop is used unchecked. Each content goes into fresh room of the
// caller's buffer, so pointers handed out earlier stay valid while the buffer lasts.
RTS_RESULT BTagFileReaderContent(BTagReader* r, RTS_UI8** ppData, RTS_UI32* pulLength)
{
    const BTagReaderTag& t = r->tags[r->iTop];
    // In file mode ulLength is the room left in the buffer, not the content's length.
    if (t.ulLength > r->ulLength)
        return ERR_FAILED;
    RTS_RESULT res = ReadAt(r->hFile, (RTS_SIZE)r->ulFileContentStart + t.ulOffset, r->pContent, t.ulLength);
    if (res != ERR_OK)
        return res;
    *ppData = r->pContent;
    *pulLength = t.ulLength;
    // Uses up the room just filled: with 100 bytes free, a 30-byte content leaves 70. Asking again
    // for the same tag uses up another 30.
    r->pContent += t.ulLength;
    r->ulLength -= t.ulLength;
    // Continues behind this tag's content, so the next step does not take its data for a header.
    r->ulPosition = t.ulOffset + t.ulLength;
    return ERR_OK;
}

} // namespace btag

RTS_RESULT BTagReaderFileInit(BTagReader* pReader, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize, RTS_HANDLE hFile)
{
    // A null buffer is accepted with size 0; tags can then be walked, but fetching a non-empty
    // content fails.
    if (pReader == nullptr || !ValidFile(hFile) || (pBuffer == nullptr && ulBufferSize > 0))
        return ERR_PARAMETER;
    RTS_SIZE pos = 0;
    if (SysFileGetPos(hFile, &pos) != ERR_OK)
        return ERR_FAILED;
    pReader->pContent = pBuffer;
    pReader->ulLength = ulBufferSize;
    pReader->hFile = hFile;
    pReader->ulPosition = 0;
    pReader->iTop = -1;
    pReader->ulMode = BTAG_MODE_FILE;
    pReader->ulFileContentStart = (RTS_UI32)pos;
    return ERR_OK;
}
