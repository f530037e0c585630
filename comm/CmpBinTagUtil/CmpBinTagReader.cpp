// Binary-tag reader, memory mode. The content is outside input: every id,
// length and header byte is checked against the enclosing tag and the content.
#include <cstring>

#include "comm/CmpBinTagUtil/CmpBinTagUtilInternal.h"

using namespace btag;

namespace {

// Walks a tree of tags held as bytes, using a stack of entered tags inside the reader record
// instead of recursion. A move either leaves the current tag once the position has reached its
// end, or decodes the next id and length and pushes a new entry. The queries and content calls
// then work on the top entry, so a move has to come first. Savepoints copy the position and the
// stack, which together are the state of a walk. File mode shares this walk but fetches bytes and
// contents through the file reader functions.
bool IsDataId(RTS_UI32 id) { return (id & 0x80) == 0; }

// Varint at *pPos: 1025 past the content, 1024 past the bound (the enclosing
// tag's end), 14 when a group does not fit into 32 bits. Zero groups beyond 32
// bits are padding and accepted.
RTS_RESULT ReadVarint(BTagReader* r, RTS_UI32 ulContentLength, RTS_UI32 ulBound, RTS_UI32* pPos, RTS_UI32* pValue)
{
    // Decoding runs on local copies, so position and value reach the caller only on success. The
    // bytes 0x81 0x01 give group 1 at shift 0 and group 1 at shift 7, hence 129.
    RTS_UI32 pos = *pPos;
    RTS_UI32 v = 0;
    const bool bMemory = r->ulMode == BTAG_MODE_MEMORY;
    // The shift stops at 35: any further group must be zero padding.
    for (RTS_UI32 shift = 0;; shift = shift < 35 ? shift + 7 : 35) {
        // Where the enclosing tag ends exactly at the content end, both tests hold and this first
        // one decides the result code.
        if (pos >= ulContentLength)
            return ERR_BTAG_BUFFER_OVERRUN;
        if (pos >= ulBound)
            return ERR_BTAG_PARENT_OVERRUN;
        RTS_UI8 b = 0;
        if (bMemory) {
            b = r->pContent[pos];
        } else {
            RTS_RESULT res = BTagFileReaderByte(r, pos, &b);
            if (res != ERR_OK)
                return res;
        }
        // The position grows with each group, so even a long run of 0x80 padding bytes ends at one
        // of the two limits above.
        ++pos;
        RTS_UI32 g = b & 0x7F;
        if (g != 0) {
            // At shift 28 four bits are left: 0x0F fits, 0x10 would need a 33rd bit. Refusing
            // non-zero groups from shift 32 on also keeps the shift below within the width of the
            // type, beyond which C++ leaves it undefined.
            if (shift >= 32 || (shift == 28 && g > 0x0F))
                return ERR_VALUE_OUT_OF_RANGE;
            v |= g << shift;
        }
        if ((b & 0x80) == 0)
            break;
    }
    *pPos = pos;
    *pValue = v;
    return ERR_OK;
}

RTS_UI32 ContentLength(BTagReader* r)
{
    // In file mode ulLength is the room left in the receiving buffer, not the content length, so
    // it can't be used there.
    return r->ulMode == BTAG_MODE_MEMORY ? r->ulLength : BTagFileReaderContentLength(r);
}

const BTagReaderTag* Current(const BTagReader* r)
{
    // The result points into the reader's own stack, so a later move may overwrite the entry. Null
    // covers a missing reader, no current tag and an index outside the stack.
    if (r == nullptr || r->iTop < 0 || r->iTop >= BTAG_MAX_TAGS)
        return nullptr;
    return &r->tags[r->iTop];
}

// Walks to the next data tag, entering complex tags.
RTS_UI8* NextDataTag(BTagReader* r, RTS_I32* piParentId, RTS_UI32* pulTagId, RTS_UI32* pulLength,
                     RTS_RESULT* pResult)
{
    for (;;) {
        RTS_I32 flag = 0;
        RTS_RESULT res = btag::MoveNext(r, &flag);
        // The walk's specific code is dropped here; callers see one general failure for malformed
        // content.
        if (res != ERR_OK) {
            RTS_SETRESULT(pResult, ERR_FAILED);
            return nullptr;
        }
        if (flag == 2) {
            RTS_SETRESULT(pResult, ERR_NOT_FOUND);
            return nullptr;
        }
        // A tag was left. This also happens first on the call after a returned data tag, which is
        // still on the stack until then.
        if (flag != 0)
            continue;
        const BTagReaderTag* t = Current(r);
        // A complex tag needs no extra step: the position stands at its content, so the next move
        // enters its first child.
        if (!IsDataId(t->ulTagId))
            continue;
        *piParentId = r->iTop > 0 ? (RTS_I32)r->tags[r->iTop - 1].ulTagId : -1;
        *pulTagId = t->ulTagId;
        RTS_UI8* data = nullptr;
        RTS_UI32 len = 0;
        if (btag::GetContent(r, &data, &len) != ERR_OK) {
            RTS_SETRESULT(pResult, ERR_FAILED);
            return nullptr;
        }
        if (pulLength != nullptr)
            *pulLength = len;
        RTS_SETRESULT(pResult, ERR_OK);
        return data;
    }
}

} // namespace

RTS_RESULT BTagReaderInit(BTagReader* pReader, RTS_UI8* pContent, RTS_UI32 ulLength)
{
    // A null content is accepted with length 0; the first move then reports the end of the
    // content.
    if (pReader == nullptr || (pContent == nullptr && ulLength > 0))
        return ERR_PARAMETER;
    pReader->pContent = pContent;
    pReader->ulLength = ulLength;
    pReader->hFile = RTS_INVALID_HANDLE;
    pReader->ulPosition = 0;
    // The stack entries are not cleared. With the index at -1 none of them is read before a move
    // has filled it.
    pReader->iTop = -1;
    pReader->ulMode = BTAG_MODE_MEMORY;
    pReader->ulFileContentStart = 0;
    return ERR_OK;
}

RTS_RESULT BTagReaderMoveNext(BTagReader* pReader, RTS_I32* piEndFlag) { return btag::MoveNext(pReader, piEndFlag); }

// The exact reader: every byte checked on its own, in the order that decides the result code.
RTS_RESULT btag::MoveNextChecked(BTagReader* pReader, RTS_I32* piEndFlag)
{
    // Stands in for a flag pointer the caller left out, so the code below can write the flag
    // without testing.
    RTS_I32 dummy = 0;
    if (piEndFlag == nullptr)
        piEndFlag = &dummy;
    *piEndFlag = -1;
    if (pReader == nullptr || pReader->iTop < -1 || pReader->iTop >= BTAG_MAX_TAGS)
        return ERR_PARAMETER;
    BTagReader* r = pReader;
    // Leaving a tag needs nothing of the content: the cheapest step first.
    if (r->iTop >= 0) {
        const BTagReaderTag& cur = r->tags[r->iTop];
        // Each call leaves one level only. With a parent at offset 2, length 6, and its child at
        // offset 4, length 4, both end at 8: the first call leaves the child, the second the
        // parent. A tag of length 0 is left by the very next call.
        if (r->ulPosition >= cur.ulOffset + cur.ulLength) {
            r->ulPosition = cur.ulOffset + cur.ulLength;
            --r->iTop;
            *piEndFlag = 1;
            return ERR_OK;
        }
    }
    const RTS_UI32 contentLength = ContentLength(r);
    RTS_UI32 bound = contentLength;
    if (r->iTop >= 0) {
        const BTagReaderTag& cur = r->tags[r->iTop];
        RTS_UI32 end = cur.ulOffset + cur.ulLength;
        // File mode only: the data tag's content has not been read or skipped.
        if (IsDataId(cur.ulTagId))
            return ERR_FAILED;
        bound = end;
    } else if (r->ulPosition >= contentLength) {
        *piEndFlag = 2;
        return ERR_OK;
    }
    // At index 99 all 100 entries are taken, and the push below would write behind the array.
    // Leaving a tag still works at that depth because it was handled above.
    if (r->iTop >= BTAG_MAX_TAGS - 1)
        return ERR_BTAG_TOO_DEEP;
    // The reader itself changes only after both varints and the length check have passed, so an
    // error leaves position and stack alone.
    RTS_UI32 pos = r->ulPosition;
    RTS_UI32 id = 0;
    RTS_UI32 len = 0;
    RTS_RESULT res = ReadVarint(r, contentLength, bound, &pos, &id);
    if (res == ERR_OK)
        res = ReadVarint(r, contentLength, bound, &pos, &len);
    if (res != ERR_OK)
        return res;
    // The varint reads never take pos beyond bound, so the subtraction can't wrap. The sum could:
    // pos 4 plus length 0xFFFFFFFF gives 3 and would pass. This check is also why offset plus
    // length can be added elsewhere without overflow.
    if (len > bound - pos)
        return r->iTop >= 0 ? ERR_BTAG_PARENT_OVERRUN : ERR_BTAG_BUFFER_OVERRUN;
    BTagReaderTag& t = r->tags[++r->iTop];
    t.ulTagId = id;
    t.ulLength = len;
    t.ulOffset = pos;
    // In memory a data tag's content is read by offset, so it is passed at once.
    r->ulPosition = IsDataId(id) && r->ulMode == BTAG_MODE_MEMORY ? pos + len : pos;
    *piEndFlag = 0;
    return ERR_OK;
}

RTS_I32 BTagReaderPeekNext(BTagReader* pReader)
{
    // Follows the order of tests in MoveNextChecked but reads no tag header, so 0 only says that
    // bytes follow; the move itself may still fail on them.
    if (pReader == nullptr || pReader->iTop < -1 || pReader->iTop >= BTAG_MAX_TAGS)
        return -1;
    const BTagReaderTag* cur = Current(pReader);
    if (cur != nullptr) {
        if (pReader->ulPosition >= cur->ulOffset + cur->ulLength)
            return 1;
        if (IsDataId(cur->ulTagId))
            return -1;
        return 0;
    }
    return pReader->ulPosition >= ContentLength(pReader) ? 2 : 0;
}

RTS_RESULT BTagReaderSkipContent(BTagReader* pReader)
{
    const BTagReaderTag* cur = Current(pReader);
    if (cur == nullptr)
        return pReader == nullptr ? ERR_PARAMETER : ERR_BTAG_NO_TAG;
    // The tag stays current, and the next move reports leaving it. For a complex tag the children
    // not yet visited are passed over.
    pReader->ulPosition = cur->ulOffset + cur->ulLength;
    return ERR_OK;
}

RTS_RESULT BTagReaderGetTagId(BTagReader* pReader, RTS_UI32* pulTagId)
{
    // Current accepts a null reader, so it can run ahead of the argument check.
    const BTagReaderTag* cur = Current(pReader);
    if (pReader == nullptr || pulTagId == nullptr)
        return ERR_PARAMETER;
    if (cur == nullptr)
        return ERR_BTAG_NO_TAG;
    *pulTagId = cur->ulTagId;
    return ERR_OK;
}

RTS_RESULT BTagReaderGetTagLen(BTagReader* pReader, RTS_UI32* pulLength)
{
    const BTagReaderTag* cur = Current(pReader);
    if (pReader == nullptr || pulLength == nullptr)
        return ERR_PARAMETER;
    if (cur == nullptr)
        return ERR_BTAG_NO_TAG;
    *pulLength = cur->ulLength;
    return ERR_OK;
}

// Only bit 7 of the id decides: 0x7F and 0x17F are data tags, 0x80 is complex.
RTS_RESULT BTagReaderIsDataTag(BTagReader* pReader, RTS_UI32* pbDataTag)
{
    const BTagReaderTag* cur = Current(pReader);
    if (pReader == nullptr || pbDataTag == nullptr)
        return ERR_PARAMETER;
    if (cur == nullptr)
        return ERR_BTAG_NO_TAG;
    *pbDataTag = IsDataId(cur->ulTagId) ? 1 : 0;
    return ERR_OK;
}

// Takes either kind of tag; for a complex one the bytes are its nested tags, headers included. In
// memory the result points into the content itself, nothing is copied and the position stays.
RTS_RESULT BTagReaderGetComplexContent(BTagReader* pReader, RTS_UI8** ppData, RTS_UI32* pulLength)
{
    if (pReader == nullptr || ppData == nullptr || pulLength == nullptr)
        return ERR_PARAMETER;
    // Without a current tag there is no content (the stack must not be read at -1).
    const BTagReaderTag* cur = Current(pReader);
    if (cur == nullptr)
        return ERR_BTAG_NO_TAG;
    if (pReader->ulMode != BTAG_MODE_MEMORY)
        return BTagFileReaderContent(pReader, ppData, pulLength);
    *ppData = pReader->pContent + cur->ulOffset;
    *pulLength = cur->ulLength;
    return ERR_OK;
}

RTS_RESULT BTagReaderGetContent(BTagReader* pReader, RTS_UI8** ppData, RTS_UI32* pulLength)
{
    return btag::GetContent(pReader, ppData, pulLength);
}

RTS_RESULT btag::GetContentChecked(BTagReader* pReader, RTS_UI8** ppData, RTS_UI32* pulLength)
{
    if (pReader == nullptr || ppData == nullptr || pulLength == nullptr)
        return ERR_PARAMETER;
    const BTagReaderTag* cur = Current(pReader);
    if (cur == nullptr)
        return ERR_BTAG_NO_TAG;
    if (!IsDataId(cur->ulTagId))
        return ERR_BTAG_NOT_DATA_TAG;
    if (pReader->ulMode == BTAG_MODE_MEMORY) {
        *ppData = pReader->pContent + cur->ulOffset;
        *pulLength = cur->ulLength;
        return ERR_OK;
    }
    return BTagReaderGetComplexContent(pReader, ppData, pulLength);
}

RTS_RESULT BTagReaderGetString(BTagReader* pReader, const char** ppszText, RTS_UI32* pulLength, RTS_UI32 bTerminate)
{
    // An empty tag has no byte of its own for a terminator, so the text points here instead. The
    // returned length is 1 when the caller wants the NUL counted, otherwise 0.
    static const char s_empty[1] = {0};
    if (ppszText == nullptr || pulLength == nullptr)
        return ERR_PARAMETER;
    RTS_UI8* data = nullptr;
    RTS_UI32 len = 0;
    RTS_RESULT res = BTagReaderGetContent(pReader, &data, &len);
    if (res != ERR_OK)
        return res;
    if (len == 0) {
        *ppszText = s_empty;
        *pulLength = bTerminate ? 1 : 0;
        return ERR_OK;
    }
    // The bytes "ab", NUL, "c" give length 3. Without a NUL, "abcd" stays at length 4; bTerminate
    // then turns it into "abc" plus NUL inside the content, so later reads see the changed byte.
    // Without bTerminate the caller must go by the length.
    const void* nul = std::memchr(data, 0, len);
    if (nul != nullptr)
        len = (RTS_UI32)(static_cast<const RTS_UI8*>(nul) - data) + 1;
    else if (bTerminate)
        data[len - 1] = 0;
    *ppszText = reinterpret_cast<const char*>(data);
    *pulLength = len;
    return ERR_OK;
}

RTS_RESULT BTagReaderCreateSavepoint(BTagReader* pReader, BTagReaderSavepoint* pSavepoint)
{
    if (pReader == nullptr || pSavepoint == nullptr || pReader->iTop < -1 || pReader->iTop >= BTAG_MAX_TAGS)
        return ERR_PARAMETER;
    pSavepoint->ulPosition = pReader->ulPosition;
    pSavepoint->iTop = pReader->iTop;
    // Only the entries in use are copied; those above iTop in the savepoint stay undefined.
    if (pReader->iTop >= 0)
        std::memcpy(pSavepoint->tags, pReader->tags, sizeof(BTagReaderTag) * (RTS_SIZE)(pReader->iTop + 1));
    return ERR_OK;
}

RTS_RESULT BTagReaderRestoreSavepoint(BTagReader* pReader, const BTagReaderSavepoint* pSavepoint)
{
    if (pReader == nullptr || pSavepoint == nullptr)
        return ERR_PARAMETER;
    // Restoring only goes back, never ahead. The index range has to hold before it is used as a
    // loop limit and copy size below.
    if (pSavepoint->ulPosition > pReader->ulPosition || pSavepoint->iTop < -1 || pSavepoint->iTop >= BTAG_MAX_TAGS)
        return ERR_PARAMETER;
    // In memory the saved stack must be one this reader can be in: every tag within
    // the content, and a current data tag passed (its content is read by offset).
    // The walk relies on both and checks neither again.
    if (pReader->ulMode == BTAG_MODE_MEMORY) {
        for (RTS_I32 i = 0; i <= pSavepoint->iTop; ++i) {
            const BTagReaderTag& t = pSavepoint->tags[i];
            // The second test runs only when the offset lies within the content, so its
            // subtraction can't wrap.
            if (t.ulOffset > pReader->ulLength || t.ulLength > pReader->ulLength - t.ulOffset)
                return ERR_PARAMETER;
        }
        if (pSavepoint->iTop >= 0) {
            const BTagReaderTag& cur = pSavepoint->tags[pSavepoint->iTop];
            if (IsDataId(cur.ulTagId) && pSavepoint->ulPosition < cur.ulOffset + cur.ulLength)
                return ERR_PARAMETER;
        }
    }
    // Nothing is written before all checks have passed, so a refused savepoint leaves the reader
    // where it was.
    pReader->ulPosition = pSavepoint->ulPosition;
    pReader->iTop = pSavepoint->iTop;
    if (pSavepoint->iTop >= 0)
        std::memcpy(pReader->tags, pSavepoint->tags, sizeof(BTagReaderTag) * (RTS_SIZE)(pSavepoint->iTop + 1));
    return ERR_OK;
}

RTS_UI8* BTagReaderGetFirstTag(BTagReader* pReader, RTS_I32* piParentId, RTS_UI32* pulTagId, RTS_UI32* pulLength,
                               RTS_RESULT* pResult)
{
    // Does not rewind: the search goes on from the reader's position, so it finds the first tag
    // only on a fresh reader. Unlike BTagReaderGetNextTag it presets the parent id, which is -1 if
    // no tag is found.
    if (pReader == nullptr || piParentId == nullptr || pulTagId == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    *piParentId = -1;
    return NextDataTag(pReader, piParentId, pulTagId, pulLength, pResult);
}

RTS_UI8* BTagReaderGetNextTag(BTagReader* pReader, RTS_I32* piParentId, RTS_UI32* pulTagId, RTS_UI32* pulLength,
                              RTS_RESULT* pResult)
{
    if (pReader == nullptr || piParentId == nullptr || pulTagId == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    return NextDataTag(pReader, piParentId, pulTagId, pulLength, pResult);
}
