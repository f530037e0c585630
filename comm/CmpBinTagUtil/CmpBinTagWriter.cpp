// Binary-tag writer in all three modes. Every append keeps the lengths of the
// open tags up to date in their records; the length field on the wire is
// written once, when its tag closes (or a savepoint is restored or the service
// finished), and widened in place as soon as the length outgrows it.
#include <cstddef>
#include <cstring>

#include "comm/CmpBinTagUtil/CmpBinTagUtilInternal.h"
#include "os/SysMem/SysMemItf.h"

using namespace btag;

namespace {

bool IsDataId(RTS_UI32 id) { return (id & 0x80) == 0; }

bool InMemory(const BTagWriter* w) { return w->ulMode == BTAG_MODE_MEMORY || w->ulMode == BTAG_MODE_FILE_STREAM; }

// Every field zero but the tag stack, whose entries are written as each tag
// opens and read only up to iTop (-1 afterwards): clearing its 1.6 kB at
// every start and finish of a service would cost more than the service's tags.
static_assert(offsetof(BTagWriter, tags) + sizeof(BTagWriter::tags) == sizeof(BTagWriter),
              "the tag stack comes after every cleared field");
void Clear(BTagWriter* w)
{
    std::memset(w, 0, offsetof(BTagWriter, tags));
    w->hFile = RTS_INVALID_HANDLE;
    w->iTop = -1;
}

// Sets the fast end, and the one for a whole data tag, which is the same where
// a tag may be opened at the top (not inside a data tag, a level left) and the
// position is 4-aligned, else 0. Outside a data tag only a forged savepoint can
// leave the position unaligned; the checked path then judges it.
void SetFastEnd(BTagWriter* w, RTS_UI32 end)
{
    w->ulFastEnd = end;
    const bool bMayOpen = w->iTop < BTAG_MAX_OPEN_TAGS - 1 && (w->iTop < 0 || !w->tags[w->iTop].bDataTag) &&
                          (w->ulPosition & 3) == 0;
    w->ulFastTagEnd = bMayOpen ? end : 0;
}

RTS_RESULT Fail(BTagWriter* w)
{
    w->bFailed = 1;
    SetFastEnd(w, 0);
    return ERR_BTAG_BUFFER_OVERRUN;
}

// The content position where the first open field would have to widen, or the
// capacity when that comes first; only in memory (the checked path serves files).
void Refresh(BTagWriter* w)
{
    if (!InMemory(w) || w->bFailed || w->pContent == nullptr) {
        SetFastEnd(w, 0);
        return;
    }
    RTS_UI64 end = w->ulCapacity;
    for (RTS_I32 i = 0; i <= w->iTop; ++i) {
        const BTagWriterTag& t = w->tags[i];
        RTS_UI64 limit = (RTS_UI64)t.ulLengthOffset + t.byLengthBytes + MaxForWidth(t.byLengthBytes);
        if (limit < end)
            end = limit;
    }
    SetFastEnd(w, (RTS_UI32)end);
}

// n more bytes fit without a capacity check or a widening.
inline bool Fits(const BTagWriter* w, RTS_UI64 n) { return (RTS_UI64)w->ulPosition + n <= w->ulFastEnd; }

inline void AddToOpen(BTagWriter* w, RTS_UI32 n)
{
    for (RTS_I32 i = 0; i <= w->iTop; ++i)
        w->tags[i].ulLength += n;
}

// Content access of the two backings: the buffer, or the file behind the header.
RTS_RESULT Put(BTagWriter* w, RTS_UI32 off, const void* p, RTS_UI32 n)
{
    if (InMemory(w)) {
        if (n > 0)
            std::memcpy(w->pContent + off, p, n);
        return ERR_OK;
    }
    return BTagFilePut(w, off, p, n);
}

RTS_RESULT Move(BTagWriter* w, RTS_UI32 from, RTS_UI32 to, RTS_UI32 n)
{
    if (InMemory(w)) {
        std::memmove(w->pContent + to, w->pContent + from, n);
        return ERR_OK;
    }
    return BTagFileMove(w, from, to, n);
}

RTS_RESULT PutVarint(BTagWriter* w, RTS_UI32 off, RTS_UI32 v, RTS_UI32 width)
{
    if (InMemory(w)) {
        WriteVarint(w->pContent + off, v, width);
        return ERR_OK;
    }
    RTS_UI8 b[32];
    WriteVarint(b, v, width);
    return BTagFilePut(w, off, b, width);
}

// Extra bytes that appending n content bytes takes, widening included; false
// when a length would pass 2^32 - 1.
bool RoomNeeded(const BTagWriter* w, RTS_UI64 n, RTS_UI64* pExtra, RTS_UI32* pWidened)
{
    RTS_UI64 extra = n;
    RTS_UI32 widened = 0;
    for (RTS_I32 i = w->iTop; i >= 0; --i) {
        const BTagWriterTag& t = w->tags[i];
        RTS_UI64 len = (RTS_UI64)t.ulLength + extra;
        if (len > MaxForWidth(t.byLengthBytes)) {
            if (len > 0xFFFFFFFFull || extra + 4 > 0xFFFFFFFFull)
                return false;
            extra += 4;
            ++widened;
        }
    }
    *pExtra = extra;
    if (pWidened != nullptr)
        *pWidened = widened;
    return true;
}

// Stream mode: a bigger stream buffer that the writer follows.
RTS_RESULT GrowStream(BTagWriter* w, RTS_UI64 extra)
{
    RTS_UI64 size = (RTS_UI64)w->ulPosition + extra + 65536;
    if (size > 0xFFFFFFFFull)
        return ERR_NO_MEMORY;
    RTS_UI8* buf = w->pBuffer;
    RTS_RESULT r = StreamGrow(&buf, (RTS_UI32)size);
    if (r != ERR_OK)
        return r;
    w->pContent = buf + (w->pContent - w->pBuffer);
    w->pBuffer = buf;
    w->ulCapacity = (RTS_UI32)size - BTAG_SERVICE_HEADER_SIZE;
    return ERR_OK;
}

// Makes room for n content bytes at the position: adds n (and the widening
// below it) to every open tag's length and widens by 4 every field that gets too
// small, moving what lies behind it. With bReserve the lengths keep only the
// widening. Fails the writer when the bytes do not fit. The fields themselves
// are written when their tags close.
RTS_RESULT MakeRoom(BTagWriter* w, RTS_UI32 n, bool bReserve)
{
    RTS_UI64 extra = 0;
    if (!RoomNeeded(w, n, &extra, nullptr))
        return Fail(w);
    if ((RTS_UI64)w->ulCapacity - w->ulPosition < extra) {
        if (w->ulMode != BTAG_MODE_FILE_STREAM || GrowStream(w, extra) != ERR_OK)
            return Fail(w);
    }
    RTS_UI32 add = n;
    for (RTS_I32 i = w->iTop; i >= 0; --i) {
        BTagWriterTag& t = w->tags[i];
        t.ulLength += add;
        if (t.ulLength > MaxForWidth(t.byLengthBytes)) {
            RTS_UI32 behind = t.ulLengthOffset + t.byLengthBytes;
            RTS_RESULT r = Move(w, behind, behind + 4, w->ulPosition - behind);
            if (r != ERR_OK) {
                w->bFailed = 1;
                return r;
            }
            w->ulPosition += 4;
            t.byLengthBytes = (RTS_UI8)(t.byLengthBytes + 4);
            for (RTS_I32 j = i + 1; j <= w->iTop; ++j)
                w->tags[j].ulLengthOffset += 4;
            add += 4;
        }
        if (bReserve)
            t.ulLength -= n;
    }
    Refresh(w);
    return ERR_OK;
}

// Room for n bytes, the lengths of the open tags grown by them.
inline RTS_RESULT Reserve(BTagWriter* w, RTS_UI32 n)
{
    if (Fits(w, n)) {
        AddToOpen(w, n);
        return ERR_OK;
    }
    return MakeRoom(w, n, false);
}

// Writes the length fields of the open tags as they stand.
RTS_RESULT SettleOpen(BTagWriter* w)
{
    for (RTS_I32 i = 0; i <= w->iTop; ++i) {
        const BTagWriterTag& t = w->tags[i];
        RTS_RESULT r = PutVarint(w, t.ulLengthOffset, t.ulLength, t.byLengthBytes);
        if (r != ERR_OK)
            return r;
    }
    return ERR_OK;
}

RTS_RESULT Append(BTagWriter* w, const void* pData, RTS_UI32 ulLength)
{
    if (Fits(w, ulLength)) {
        if (ulLength > 0)
            std::memcpy(w->pContent + w->ulPosition, pData, ulLength);
        AddToOpen(w, ulLength);
        w->ulPosition += ulLength;
        return ERR_OK;
    }
    RTS_RESULT r = MakeRoom(w, ulLength, false);
    if (r != ERR_OK)
        return r;
    r = Put(w, w->ulPosition, pData, ulLength);
    if (r != ERR_OK)
        return r;
    w->ulPosition += ulLength;
    return ERR_OK;
}

// Common checks of the appends: 1025 failed, 1028 no data tag open.
RTS_RESULT CheckAppend(const BTagWriter* w)
{
    if (w == nullptr)
        return ERR_PARAMETER;
    if (w->bFailed)
        return ERR_BTAG_BUFFER_OVERRUN;
    if (w->iTop < 0 || !w->tags[w->iTop].bDataTag)
        return ERR_BTAG_NOT_DATA_TAG;
    return ERR_OK;
}

void Save(const BTagWriter* w, BTagWriterSavepoint* sp)
{
    sp->ulPosition = w->ulPosition;
    sp->iTop = w->iTop;
    sp->bFailed = w->bFailed;
    if (w->iTop >= 0)
        std::memcpy(sp->tags, w->tags, sizeof(BTagWriterTag) * (RTS_SIZE)(w->iTop + 1));
}

// Padded varint at p, bounded by end: value and width; false when malformed.
bool ReadPadded(const RTS_UI8* p, const RTS_UI8* end, RTS_UI32* pValue, RTS_UI32* pWidth)
{
    RTS_UI64 v = 0;
    for (RTS_UI32 i = 0; p + i < end; ++i) {
        RTS_UI32 g = p[i] & 0x7F;
        if (g != 0) {
            if (i * 7 >= 32)
                return false;
            v |= (RTS_UI64)g << (i * 7);
        }
        if ((p[i] & 0x80) == 0) {
            if (v > 0xFFFFFFFFull)
                return false;
            *pValue = (RTS_UI32)v;
            *pWidth = i + 1;
            return true;
        }
    }
    return false;
}

// The padded varint at off of the written content.
bool GetField(BTagWriter* w, RTS_UI32 off, RTS_UI32* pValue, RTS_UI32* pWidth)
{
    if (InMemory(w))
        return ReadPadded(w->pContent + off, w->pContent + w->ulPosition, pValue, pWidth);
    RTS_UI8 b[32];
    RTS_UI32 n = w->ulPosition - off < sizeof(b) ? w->ulPosition - off : (RTS_UI32)sizeof(b);
    if (BTagFileGet(w, off, b, n) != ERR_OK)
        return false;
    return ReadPadded(b, b + n, pValue, pWidth);
}

// count fill bytes at once, in memory; a refused MakeRoom changes nothing but
// the failure flag, which goes back.
RTS_RESULT FillAtOnce(BTagWriter* w, RTS_UI8 byFill, RTS_UI32 count)
{
    RTS_RESULT r = Reserve(w, count);
    if (r != ERR_OK) {
        w->bFailed = 0;
        Refresh(w);
        return r;
    }
    std::memset(w->pContent + w->ulPosition, byFill, count);
    w->ulPosition += count;
    return ERR_OK;
}

// Fill bytes one at a time while more() holds; on failure the writer is set
// back to where it was.
template <typename More>
RTS_RESULT FillBytewise(BTagWriter* w, RTS_UI8 byFill, More more)
{
    BTagWriterSavepoint sp;
    Save(w, &sp);
    while (more()) {
        RTS_RESULT r = Append(w, &byFill, 1);
        if (r != ERR_OK) {
            BTagWriterRestoreSavepoint(w, &sp);
            return r;
        }
    }
    return ERR_OK;
}

} // namespace

RTS_RESULT BTagWriterInit2(BTagWriter* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulSize, RTS_UI32 bSwap)
{
    if (pWriter == nullptr || pBuffer == nullptr || ulSize == 0)
        return ERR_PARAMETER;
    if (((RTS_UINTPTR)pBuffer & 3) != 0)
        return ERR_BTAG_MISALIGNED;
    // The header room is reserved from the start; a smaller buffer would wrap the capacity.
    if (ulSize < BTAG_SERVICE_HEADER_SIZE)
        return ERR_PARAMETER;
    Clear(pWriter);
    pWriter->pContent = pBuffer;
    pWriter->pBuffer = pBuffer;
    pWriter->ulCapacity = ulSize - BTAG_SERVICE_HEADER_SIZE;
    pWriter->ulMode = BTAG_MODE_MEMORY;
    pWriter->bSwap = bSwap;
    Refresh(pWriter);
    return ERR_OK;
}

RTS_RESULT BTagWriterInit(BTagWriter* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulSize)
{
    return BTagWriterInit2(pWriter, pBuffer, ulSize, 0);
}

RTS_RESULT BTagWriterStartService(BTagWriter* pWriter, RTS_UI32 ulSessionId, RTS_UI16 usProtocolId,
                                  RTS_UI32 ulServiceGroup, RTS_UI16 usServiceId)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    if (pWriter->bFailed)
        return ERR_BTAG_BUFFER_OVERRUN;
    if (pWriter->ulMode < BTAG_MODE_MEMORY || pWriter->ulMode > BTAG_MODE_FILE_STREAM)
        return ERR_PARAMETER;
    // Only first: a second header would land on the content or outside the reserved room.
    if (pWriter->bServiceStarted || pWriter->ulPosition != 0)
        return ERR_PARAMETER;
    BTagServiceHeader h{};
    h.usProtocolId = usProtocolId;
    h.usHeaderSize = BTAG_HEADER_SIZE_FIELD;
    h.usServiceGroup = (RTS_UI16)(ulServiceGroup & 0xFFFF);
    h.usServiceId = usServiceId;
    h.ulSessionId = ulSessionId;
    h.ulContentSize = 0;
    h.usServiceGroupHigh = (RTS_UI16)(ulServiceGroup >> 16);
    h.usReserved = 0;
    BTagSwapHeader(&h, pWriter->bSwap);
    if (pWriter->ulMode == BTAG_MODE_FILE)
        return BTagFileStartService(pWriter, &h);
    std::memcpy(pWriter->pContent, &h, sizeof(h));
    pWriter->pContent += BTAG_SERVICE_HEADER_SIZE;
    pWriter->bServiceStarted = 1;
    return ERR_OK;
}

RTS_RESULT BTagWriterStartTag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 ulMinLengthBytes)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTagWriter* w = pWriter;
    if (w->bFailed)
        return ERR_BTAG_BUFFER_OVERRUN;
    RTS_UI32 rem = (ulAlignment >> 16) & 3;
    if ((ulAlignment & 0xFFFF) != 4)
        return ERR_BTAG_MISALIGNED;
    bool bData = IsDataId(ulTagId);
    if (!bData && rem != 0)
        return ERR_BTAG_MISALIGNED;
    if (w->iTop >= BTAG_MAX_OPEN_TAGS - 1)
        return ERR_BTAG_TOO_DEEP;
    if (w->iTop >= 0 && w->tags[w->iTop].bDataTag)
        return ERR_BTAG_IN_DATA_TAG;
    // The width is kept in one byte; the widest field the table knows is 8 bytes.
    if (ulMinLengthBytes > BTAG_MAX_MIN_LENGTH_BYTES)
        return ERR_PARAMETER;
    if (ulMinLengthBytes == 0)
        ulMinLengthBytes = 1;
    RTS_UI32 f = VarintSize(ulTagId);
    RTS_UI32 g = f + ulMinLengthBytes;
    RTS_UI32 h = g + ((rem + 4 - (g & 3)) & 3);
    RTS_RESULT r = Reserve(w, h);
    if (r != ERR_OK)
        return r;
    if (InMemory(w)) {
        WriteVarint(w->pContent + w->ulPosition, ulTagId, f);
        WriteVarint(w->pContent + w->ulPosition + f, 0, h - f);
    } else {
        RTS_UI8 head[32];
        WriteVarint(head, ulTagId, f);
        WriteVarint(head + f, 0, h - f);
        r = Put(w, w->ulPosition, head, h);
        if (r != ERR_OK)
            return r;
    }
    BTagWriterTag& t = w->tags[++w->iTop];
    t.ulTagId = ulTagId;
    t.ulLengthOffset = w->ulPosition + f;
    t.ulLength = 0;
    t.byLengthBytes = (RTS_UI8)(h - f);
    t.bDataTag = bData ? 1 : 0;
    w->ulPosition += h;
    RTS_UI64 limit = (RTS_UI64)w->ulPosition + MaxForWidth(t.byLengthBytes);
    SetFastEnd(w, limit < w->ulFastEnd ? (RTS_UI32)limit : w->ulFastEnd);
    return ERR_OK;
}

RTS_RESULT BTagWriterAppendBlob(BTagWriter* pWriter, const void* pData, RTS_UI32 ulLength)
{
    RTS_RESULT r = CheckAppend(pWriter);
    if (r != ERR_OK)
        return r;
    if (pData == nullptr && ulLength > 0)
        return ERR_PARAMETER;
    return Append(pWriter, pData, ulLength);
}

RTS_RESULT BTagWriterAppendString(BTagWriter* pWriter, const char* pszText)
{
    if (pszText == nullptr)
        return ERR_PARAMETER;
    return BTagWriterAppendBlob(pWriter, pszText, (RTS_UI32)std::strlen(pszText) + 1);
}

RTS_RESULT BTagWriterAppendWString(BTagWriter* pWriter, const RTS_WCHAR* pwszText)
{
    if (pwszText == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 n = 0;
    while (pwszText[n] != 0)
        ++n;
    return BTagWriterAppendBlob(pWriter, pwszText, (n + 1) * (RTS_UI32)sizeof(RTS_WCHAR));
}

RTS_RESULT BTagWriterAppendGUID(BTagWriter* pWriter, const void* pGuid)
{
    if (pGuid == nullptr)
        return ERR_PARAMETER;
    return BTagWriterAppendBlob(pWriter, pGuid, 16);
}

RTS_RESULT BTagWriterAppendRaw(BTagWriter* pWriter, RTS_UI8** ppData, RTS_UI32 ulLength)
{
    if (ppData != nullptr)
        *ppData = nullptr;
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    if (pWriter->bFailed)
        return ERR_BTAG_BUFFER_OVERRUN;
    if (pWriter->ulMode == BTAG_MODE_FILE)
        return ERR_NOT_IMPLEMENTED;
    if (ppData == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = CheckAppend(pWriter);
    if (r != ERR_OK)
        return r;
    // Widened up front for any open tag (not only from two on), so that no later
    // append moves the reserved bytes.
    RTS_UI32 avail = BTagWriterGetAvailableBuffer(pWriter);
    if (avail > 0) {
        r = MakeRoom(pWriter, avail, true);
        if (r != ERR_OK)
            return r;
    }
    r = MakeRoom(pWriter, ulLength, false);
    if (r != ERR_OK)
        return r;
    *ppData = pWriter->pContent + pWriter->ulPosition;
    pWriter->ulPosition += ulLength;
    return ERR_OK;
}

RTS_RESULT BTagWriterAppendFillBytes(BTagWriter* pWriter, RTS_UI8 byFill, RTS_UI32 ulAlignment)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTagWriter* w = pWriter;
    if (w->bFailed)
        return ERR_BTAG_BUFFER_OVERRUN;
    RTS_UI32 mod = ulAlignment & 0xFFFF;
    RTS_UI32 rem = ulAlignment >> 16;
    // A remainder the modulus never gives would append for ever.
    if (mod == 0 || rem >= mod)
        return ERR_PARAMETER;
    if (w->iTop < 0)
        return ERR_BTAG_NO_TAG;
    if (!w->tags[w->iTop].bDataTag)
        return ERR_BTAG_NOT_DATA_TAG;
    if (w->ulPosition % mod == rem)
        return ERR_OK;
    if (InMemory(w) && 4 % mod == 0) {
        // Widening moves the position by 4, which such a modulus does not see: the
        // count is known up front, and one refused MakeRoom changes nothing.
        return FillAtOnce(w, byFill, (rem + mod - w->ulPosition % mod) % mod);
    }
    return FillBytewise(w, byFill, [&] { return w->ulPosition % mod != rem; });
}

RTS_RESULT BTagWriterAppendDummyBytes(BTagWriter* pWriter, RTS_UI8 byFill, RTS_UI32 ulCount)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTagWriter* w = pWriter;
    if (w->bFailed)
        return ERR_BTAG_BUFFER_OVERRUN;
    if (w->iTop < 0)
        return ERR_BTAG_NO_TAG;
    if (!w->tags[w->iTop].bDataTag)
        return ERR_BTAG_NOT_DATA_TAG;
    if (!InMemory(w)) {
        RTS_UI32 left = ulCount;
        return FillBytewise(w, byFill, [&] { return left-- > 0; });
    }
    return FillAtOnce(w, byFill, ulCount);
}

RTS_RESULT BTagWriterEndTag(BTagWriter* pWriter, RTS_UI32 ulTagId)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    if (pWriter->bFailed)
        return ERR_BTAG_BUFFER_OVERRUN;
    if (pWriter->iTop < 0)
        return ERR_BTAG_NO_TAG;
    if (pWriter->tags[pWriter->iTop].ulTagId != ulTagId)
        return ERR_PARAMETER;
    if ((pWriter->ulPosition & 3) != 0)
        return ERR_BTAG_MISALIGNED;
    const BTagWriterTag& t = pWriter->tags[pWriter->iTop];
    RTS_RESULT r = PutVarint(pWriter, t.ulLengthOffset, t.ulLength, t.byLengthBytes);
    if (r != ERR_OK)
        return r;
    --pWriter->iTop;
    // Only the tag that set the fast limit widens it when it closes.
    if ((RTS_UI64)t.ulLengthOffset + t.byLengthBytes + MaxForWidth(t.byLengthBytes) <= pWriter->ulFastEnd)
        Refresh(pWriter);
    else
        SetFastEnd(pWriter, pWriter->ulFastEnd);
    return ERR_OK;
}

RTS_RESULT btag::WriteSingleTagChecked(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bPad,
                                       const void* pData, RTS_UI32 ulLength)
{
    RTS_RESULT r = BTagWriterStartTag(pWriter, ulTagId, ulAlignment, 0);
    if (r == ERR_OK)
        r = BTagWriterAppendBlob(pWriter, pData, ulLength);
    if (r == ERR_OK && bPad)
        r = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_0);
    if (r == ERR_OK)
        r = BTagWriterEndTag(pWriter, ulTagId);
    return r;
}

RTS_RESULT BTagWriteSingleTag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bPad,
                              const void* pData, RTS_UI32 ulLength)
{
    return btag::WriteSingleTag(pWriter, ulTagId, ulAlignment, bPad, pData, ulLength);
}

RTS_RESULT BTagWriteSingleTag2(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, const RTS_UI8** ppData,
                               RTS_UI32* pulLength)
{
    if (ppData == nullptr || pulLength == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = BTagWriterStartTag(pWriter, ulTagId, ulAlignment, 0);
    if (r == ERR_OK && *pulLength > 0)
        r = BTagWriterAppendBlob(pWriter, *ppData, *pulLength);
    if (r == ERR_OK)
        r = BTagWriterEndTag(pWriter, ulTagId);
    return r;
}

RTS_UI32 BTagWriterGetAvailableBuffer(BTagWriter* pWriter) { return btag::GetAvailableBuffer(pWriter); }

RTS_UI32 btag::GetAvailableBufferChecked(BTagWriter* pWriter)
{
    if (pWriter == nullptr || pWriter->bFailed)
        return 0;
    RTS_UI32 free = pWriter->ulCapacity - pWriter->ulPosition;
    RTS_UI64 extra = 0;
    RTS_UI32 widened = 0;
    if (!RoomNeeded(pWriter, free, &extra, &widened))
        return 0;
    return free > 4 * widened ? free - 4 * widened : 0;
}

RTS_RESULT BTagWriterCreateSavepoint(BTagWriter* pWriter, BTagWriterSavepoint* pSavepoint)
{
    return btag::CreateSavepoint(pWriter, pSavepoint);
}

RTS_RESULT btag::CreateSavepointChecked(BTagWriter* pWriter, BTagWriterSavepoint* pSavepoint)
{
    if (pWriter == nullptr || pSavepoint == nullptr)
        return ERR_PARAMETER;
    // The bytes at a savepoint are the bytes a restore gives back, fields included.
    if (!pWriter->bFailed) {
        RTS_RESULT r = SettleOpen(pWriter);
        if (r != ERR_OK)
            return r;
    }
    Save(pWriter, pSavepoint);
    return ERR_OK;
}

RTS_RESULT BTagWriterRestoreSavepoint(BTagWriter* pWriter, const BTagWriterSavepoint* pSavepoint)
{
    if (pWriter == nullptr || pSavepoint == nullptr)
        return ERR_PARAMETER;
    BTagWriter* w = pWriter;
    const BTagWriterSavepoint* sp = pSavepoint;
    if (sp->iTop < -1 || sp->iTop >= BTAG_MAX_OPEN_TAGS || w->ulPosition < sp->ulPosition)
        return ERR_PARAMETER;
    if (w->ulMode < BTAG_MODE_MEMORY || w->ulMode > BTAG_MODE_FILE_STREAM)
        return ERR_PARAMETER;
    if (InMemory(w) && w->pContent == nullptr)
        return ERR_PARAMETER;
    // The open tags' fields go on the wire first, so that every saved field can be read back.
    RTS_RESULT settled = SettleOpen(w);
    if (settled != ERR_OK)
        return settled;
    // First decode every saved tag's field where it lies now (behind the widening
    // of the fields before it), so that a mismatch is refused before anything moves.
    RTS_UI32 value[BTAG_MAX_TAGS];
    RTS_UI32 width[BTAG_MAX_TAGS];
    RTS_UI64 shift = 0;
    for (RTS_I32 i = 0; i <= sp->iTop; ++i) {
        const BTagWriterTag& s = sp->tags[i];
        RTS_UI64 off = (RTS_UI64)s.ulLengthOffset + shift;
        if (s.byLengthBytes == 0 || off >= w->ulPosition)
            return ERR_PARAMETER;
        if (!GetField(w, (RTS_UI32)off, &value[i], &width[i]))
            return ERR_PARAMETER;
        if (value[i] < s.ulLength || width[i] < s.byLengthBytes || off + width[i] + value[i] > w->ulPosition)
            return ERR_PARAMETER;
        shift += width[i] - s.byLengthBytes;
    }
    // From the outermost in: once the outer fields are narrowed, each field sits
    // at its saved offset again.
    for (RTS_I32 i = 0; i <= sp->iTop; ++i) {
        const BTagWriterTag& s = sp->tags[i];
        RTS_RESULT r = ERR_OK;
        if (width[i] > s.byLengthBytes)
            r = Move(w, s.ulLengthOffset + width[i], s.ulLengthOffset + s.byLengthBytes, value[i]);
        if (r == ERR_OK)
            r = PutVarint(w, s.ulLengthOffset, s.ulLength, s.byLengthBytes);
        if (r != ERR_OK)
            return r;
        w->tags[i] = s;
    }
    if (w->ulMode == BTAG_MODE_FILE) {
        RTS_RESULT r = BTagFileTruncate(w, sp->ulPosition);
        if (r != ERR_OK)
            return r;
    }
    w->ulPosition = sp->ulPosition;
    w->iTop = sp->iTop;
    w->bFailed = sp->bFailed;
    Refresh(w);
    return ERR_OK;
}

RTS_RESULT BTagWriterSwitchBuffer(BTagWriter* pWriter, RTS_UI8* pNewBuffer, RTS_UI32 ulNewSize, RTS_UI8** ppOldBuffer)
{
    if (pWriter == nullptr || pNewBuffer == nullptr)
        return ERR_PARAMETER;
    if (pWriter->bFailed)
        return ERR_BTAG_BUFFER_OVERRUN;
    if (pWriter->ulMode != BTAG_MODE_MEMORY)
        return ERR_NOT_IMPLEMENTED;
    // The header room counts too: a size between the position and position + 20
    // would wrap the capacity.
    if (ulNewSize < BTAG_SERVICE_HEADER_SIZE || ulNewSize - BTAG_SERVICE_HEADER_SIZE < pWriter->ulPosition)
        return ERR_BTAG_BUFFER_OVERRUN;
    RTS_UI32 head = pWriter->bServiceStarted ? BTAG_SERVICE_HEADER_SIZE : 0;
    std::memmove(pNewBuffer, pWriter->pBuffer, head + pWriter->ulPosition);
    if (ppOldBuffer != nullptr)
        *ppOldBuffer = pWriter->pBuffer;
    pWriter->pBuffer = pNewBuffer;
    pWriter->pContent = pNewBuffer + head;
    pWriter->ulCapacity = ulNewSize - BTAG_SERVICE_HEADER_SIZE;
    Refresh(pWriter);
    return ERR_OK;
}

RTS_RESULT BTagWriterFinishService(BTagWriter* pWriter, RTS_UI8** ppHeader, RTS_UI32* pulTotalLength)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTagWriter* w = pWriter;
    if (w->bFailed)
        return ERR_BTAG_BUFFER_OVERRUN;
    // A service finished with tags still open carries their lengths as they stand.
    RTS_RESULT settled = SettleOpen(w);
    if (settled != ERR_OK)
        return settled;
    if (w->ulMode == BTAG_MODE_FILE)
        return BTagFileFinishService(w);
    // Without a header there is nothing to patch (and the header room lies before the content).
    if (!InMemory(w) || !w->bServiceStarted)
        return ERR_PARAMETER;
    RTS_UI8 size[4];
    std::memcpy(size, &w->ulPosition, 4);
    if (w->bSwap)
        SysMemForceSwap(size, 4, 1);
    std::memcpy(w->pBuffer + 12, size, 4);
    RTS_UI32 total = w->ulPosition + BTAG_SERVICE_HEADER_SIZE;
    if (w->ulMode == BTAG_MODE_FILE_STREAM) {
        RTS_RESULT r = BTagStreamFlush(w, w->pBuffer, total);
        if (r != ERR_OK)
            return r;
    }
    if (ppHeader != nullptr)
        *ppHeader = w->pBuffer;
    if (pulTotalLength != nullptr)
        *pulTotalLength = total;
    if (w->ulMode == BTAG_MODE_FILE_STREAM) {
        w->pContent = w->pBuffer;
        w->ulPosition = 0;
        w->iTop = -1;
        w->bFailed = 0;
        w->bServiceStarted = 0;
        Refresh(w);
    }
    return ERR_OK;
}

RTS_RESULT BTagWriterFinish(BTagWriter* pWriter, RTS_UI8** ppData, RTS_UI32* pulLength)
{
    if (pulLength != nullptr)
        *pulLength = 0;
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTagWriter* w = pWriter;
    if (w->bFailed)
        return ERR_BTAG_BUFFER_OVERRUN;
    if (w->iTop >= 0)
        return ERR_BTAG_TAGS_OPEN;
    if (w->ulMode == BTAG_MODE_FILE_STREAM) {
        RTS_UI32 rest = (w->bServiceStarted ? BTAG_SERVICE_HEADER_SIZE : 0) + w->ulPosition;
        RTS_RESULT r = rest > 0 ? BTagStreamFlush(w, w->pBuffer, rest) : ERR_OK;
        StreamRelease();
        if (r != ERR_OK) {
            Clear(w);
            return r;
        }
    }
    if (ppData != nullptr)
        *ppData = w->pContent;
    if (pulLength != nullptr)
        *pulLength = w->ulPosition;
    BTagFileFinish(w);
    Clear(w);
    return ERR_OK;
}
