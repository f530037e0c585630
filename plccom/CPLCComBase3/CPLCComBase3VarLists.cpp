// Variable lists of CPLCComBase3: define and extend, delete, read, write
// (as a list and by name), shrink, and the accessors of the value records.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "comm/CmpBinTagUtil/CmpBinTagInline.h"
#include "os/SysSem/SysSemItf.h"
#include "os/SysTimeRtc/SysTimeRtcItf.h"
#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Keeps lists of controller variables and moves their values through the tagged services of group
// 9. DefineVarListBase has the controller accept names and builds a value record per variable; a
// list the controller cannot extend continues in pieces chained by pNext, whose index ranges all
// refer to the arrays of the first piece. Reads run from SendVarList through ReadPass to
// ReadReply, which fills the records in list order. Writes cut large values into chunks and check
// the answers in ConfirmWrite. Extending, shrinking or deleting a list can invalidate the value
// pointers handed out before.
constexpr RTS_UI16 kGroup = 9;
constexpr RTS_UI16 kDefine = 1;
constexpr RTS_UI16 kDelete = 2;
constexpr RTS_UI16 kRead = 3;
constexpr RTS_UI16 kWrite = 4;
constexpr RTS_UI16 kRemove = 11;
// Not a failure: the controller has more to say or could not take everything, and the caller asks
// again from the first entry still open.
constexpr RTS_UI16 kMore = 27;
// Its meaning depends on the service: in a definition it refuses one variable and the list goes
// on, in a write it ends the call with PLCCOM_SIZE_MISMATCH.
constexpr RTS_UI16 kTooLarge = 15;
constexpr RTS_UI16 kUnknownList = 16;
constexpr RTS_UI16 kUnknownProject = 20;
constexpr RTS_UI16 kNotAllowed = 24;
constexpr RTS_UI16 kConsistencyTimeout = 34;
constexpr RTS_UI16 kSyncNotAllowed = 2307;
constexpr RTS_UI16 kNotSupported = 770;
// Two numberings of type classes meet here. These two are compared with the class the controller
// returns for a list variable, the kKit pair with the class in a symbol description; mixing them
// up would cut the wrong values as text.
constexpr RTS_UI32 kClassString = 16;
constexpr RTS_UI32 kClassWstring = 17;
constexpr RTS_UI32 kKitString = 13;
constexpr RTS_UI32 kKitWstring = 23;
// Bytes a data tag with a u32 takes at most besides the value (header and padding).
constexpr RTS_UI32 kU32TagRoom = 16;

// The size arrives in 64 bits so that adding the record's extra bytes cannot wrap for a size near
// the 32-bit limit, which would give a record far too small. Null without memory.
RTS_UI8* NewValueRecord(RTS_UI64 ulSize)
{
    return static_cast<RTS_UI8*>(PlcMemAlloc((RTS_SIZE)(ulSize + KIT_VALUE_EXTRA)));
}

inline void SetValid(RTS_UI8* pRecord, RTS_UI8 v)
{
    // A missing record is tolerated, so error paths can mark a position invalid without checking
    // it first.
    if (pRecord != nullptr)
        pRecord[KIT_VALUE_VALID_OFFSET] = v;
}

// Refusal is recorded in the size field. A refused variable keeps its index in the list, so code
// that uses ulSize as a length must ask here first.
inline bool Refused(const V3VarInfo& i) { return i.ulSize == PLCCOM3_VAR_REFUSED_SIZE; }

// The list's arrays grown to hold ulNeed entries; the new entries are zero.
bool Grow(V3VarList* m, RTS_UI32 ulNeed)
{
    if (ulNeed <= m->ulCapacity)
        return true;
    // All new arrays are allocated before any old one is released, so a failure leaves the list
    // exactly as it was. The capacity becomes the requested count without spare room; growth
    // therefore moves the arrays, and a ppValues pointer fetched earlier is stale afterwards.
    auto** values = static_cast<RTS_UI8**>(PlcMemAlloc(sizeof(RTS_UI8*) * (RTS_SIZE)ulNeed));
    auto* info = static_cast<V3VarInfo*>(PlcMemAlloc(sizeof(V3VarInfo) * (RTS_SIZE)ulNeed));
    RTS_UI32* changed = nullptr;
    // The index array of changed variables exists only for lists defined with data change; it must
    // grow with the others because a read may store as many indices as the list has variables.
    if (m->pulChanged != nullptr)
        changed = static_cast<RTS_UI32*>(PlcMemAlloc(sizeof(RTS_UI32) * (RTS_SIZE)ulNeed));
    if (values == nullptr || info == nullptr || (m->pulChanged != nullptr && changed == nullptr)) {
        PlcMemFree(values);
        PlcMemFree(info);
        PlcMemFree(changed);
        return false;
    }
    // A new list arrives here with no entries and nothing to copy from.
    if (m->ulTotal != 0) {
        std::memcpy(values, m->ppValues, sizeof(RTS_UI8*) * m->ulTotal);
        std::memcpy(info, m->pInfo, sizeof(V3VarInfo) * m->ulTotal);
        if (changed != nullptr)
            std::memcpy(changed, m->pulChanged, sizeof(RTS_UI32) * m->ulTotal);
    }
    PlcMemFree(m->ppValues);
    PlcMemFree(m->pInfo);
    PlcMemFree(m->pulChanged);
    m->ppValues = values;
    m->pInfo = info;
    if (m->pulChanged != nullptr || changed != nullptr)
        m->pulChanged = changed;
    m->ulCapacity = ulNeed;
    return true;
}

// The bytes of a value as written: a STRING keeps at most size - 1
// characters, a WSTRING at most size - 2 bytes of its text; the rest is zero.
RTS_UI32 WrittenLength(const RTS_UI8* pValue, RTS_UI32 ulSize, bool bString, bool bWide)
{
    // Without a value nothing is taken from the caller, and AppendValue then sends zeros for the
    // whole size.
    if (pValue == nullptr)
        return 0;
    if (bString) {
        // One byte stays for the terminator. A STRING of size 81 holding "abc" gives 3, and a text
        // without a zero in its first 80 bytes gives 80. Size 0 gives 0 instead of wrapping.
        const RTS_UI32 most = ulSize > 0 ? ulSize - 1 : 0;
        RTS_UI32 n = 0;
        while (n < most && pValue[n] != 0)
            ++n;
        return n;
    }
    if (bWide) {
        // Counted in characters of two bytes with one left for the terminator: size 10 allows (10
        // - 2) / 2 = 4 characters, so at most 8 bytes are returned. A character ends the text only
        // if both of its bytes are zero.
        const RTS_UI32 most = ulSize >= 2 ? (ulSize - 2) / 2 : 0;
        RTS_UI32 n = 0;
        while (n < most && (pValue[2 * n] != 0 || pValue[2 * n + 1] != 0))
            ++n;
        return 2 * n;
    }
    return ulSize;
}

// One value (or the next chunk of it from *pulOffset) into tag 30. Bytes of
// the value past ulData are written as zeros. 1 the rest of the value went in,
// 2 a chunk went in (*pulChunk bytes, tag 69 before it), 0 it did not fit.
int AppendValue(BTagWriter* w, RTS_UI32 bSwapU32, const RTS_UI8* pValue, RTS_UI32 ulSize, RTS_UI32 ulData,
                bool bFirst, RTS_UI32 ulOffset, RTS_UI32* pulChunk)
{
    auto u32 = [bSwapU32](RTS_UI32 v) { return bSwapU32 != 0 ? __builtin_bswap32(v) : v; };
    const RTS_UI32 freeBytes = BTagWriterGetAvailableBuffer(w);
    // The callers keep ulOffset below ulSize by resetting it once a value is complete; otherwise
    // this difference would wrap.
    const RTS_UI32 rest = ulSize - ulOffset;
    RTS_UI32 chunk = rest;
    int kind = 1;
    // A non-zero offset takes the chunk path even if the rest fits, because the controller needs
    // tag 69 to know where the bytes belong. Example with 100 free bytes in each request and a
    // value of 200: the chunks are (100 - 24) rounded down to 72, then 72 at offset 72, then the
    // last 56 at offset 144, and each of them returns 2.
    if (ulOffset != 0 || (RTS_UI64)ulSize + 14 >= freeBytes) {
        // Only the first value of a request may be split; a later one that does not fit waits for
        // the next request, where it comes first. With 32 free bytes the chunk is 8 bytes; with
        // fewer, the calculation below would give zero or wrap.
        if (!bFirst || freeBytes <= 31)
            return 0;
        chunk = rest <= freeBytes - 24 ? rest : ((freeBytes - 24) & ~7u);
        RTS_UI32 off = u32(ulOffset);
        if (BTagWriteSingleTag(w, 69, BTAG_ALIGN_0, 0, &off, 4) != ERR_OK)
            return 0;
        kind = 2;
    }
    RTS_UI32 len = u32(chunk);
    RTS_UI8* p = nullptr;
    if (BTagWriterStartTag(w, 30, BTAG_ALIGN_0, 0) != ERR_OK || BTagWriterAppendBlob(w, &len, 4) != ERR_OK ||
        (chunk != 0 && BTagWriterAppendRaw(w, &p, chunk) != ERR_OK))
        return 0;
    if (chunk != 0) {
        // The value's real bytes end at ulData, the rest of the chunk is cleared. For a STRING of
        // size 81 with 3 characters, 3 bytes are copied and 78 zeroed; a later chunk that starts
        // beyond ulData consists of zeros and does not touch pValue, which may then be null.
        RTS_UI32 have = ulData > ulOffset ? std::min(ulData - ulOffset, chunk) : 0;
        if (have != 0)
            std::memcpy(p, pValue + ulOffset, have);
        if (have < chunk)
            std::memset(p + have, 0, chunk - have);
    }
    if (BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0) != ERR_OK || BTagWriterEndTag(w, 30) != ERR_OK)
        return 0;
    *pulChunk = chunk;
    return kind;
}

// Reserves a u32 tag whose value is patched once the request is complete;
// the content pointer stays valid because no tag is open around it.
RTS_UI8* ReserveU32Tag(BTagWriter* w, RTS_UI32 ulTag)
{
    RTS_UI32 zero = 0;
    if (BTagWriteSingleTag(w, ulTag, BTAG_ALIGN_0, 0, &zero, 4) != ERR_OK)
        return nullptr;
    // The value is the last thing written, so it occupies the four bytes before the current
    // position. The caller must patch it in the controller's byte order, as the memcpy over it
    // does no swapping.
    return w->pContent + w->ulPosition - 4;
}

// Value bytes into a record: the common scalar sizes without a library call.
inline void CopyValue(RTS_UI8* to, const RTS_UI8* from, RTS_UI32 n)
{
    // With a constant length the compiler can turn each memcpy into a single load and store, which
    // also works at unaligned addresses.
    switch (n) {
    case 1: *to = *from; break;
    case 2: std::memcpy(to, from, 2); break;
    case 4: std::memcpy(to, from, 4); break;
    case 8: std::memcpy(to, from, 8); break;
    default: std::memcpy(to, from, n); break;
    }
}

// The read path's walk over the data tags of the reader's current level,
// complex tags passed. In memory the position and the level's end stay in
// registers: the usual headers are read here and the reader only gets the
// position after each tag (which is where its own step would leave it); the
// rest (the last bytes of the level, other header forms, its end, and file
// mode) is the reader's own step.
class ValueTags {
public:
    explicit ValueTags(BTagReader* r) : m_r(r)
    {
        // Leaving the end at 0 makes Room return 0 and both fast paths fail their length test, so
        // nothing reads through the null content pointer.
        if (r->ulMode != BTAG_MODE_MEMORY || r->iTop < -1 || r->iTop >= BTAG_MAX_TAGS - 1)
            return; // all steps the reader's
        m_pContent = r->pContent;
        m_ulPos = r->ulPosition;
        // Without an open tag the level ends with the whole message, otherwise with the content of
        // the innermost open tag.
        m_ulEnd = r->iTop < 0 ? r->ulLength : r->tags[r->iTop].ulOffset + r->tags[r->iTop].ulLength;
    }
    // Bytes left in the level (0 when every step is the reader's).
    RTS_UI32 Room() const { return m_ulEnd > m_ulPos ? m_ulEnd - m_ulPos : 0; }
    // 1 with the next data tag, 0 at the end of the level, -1 malformed.
    int Next(RTS_UI32* pulId, const RTS_UI8** ppData, RTS_UI32* pulLength)
    {
        for (;;) {
            RTS_UI32 n, id, len;
            // The sum is formed in 64 bits so that a position near the 32-bit limit does not
            // appear to be inside the level.
            if ((RTS_UI64)m_ulPos + 4 <= m_ulEnd && btag::DecodeHeader(m_pContent + m_ulPos, m_ulEnd - m_ulPos, &n, &id, &len)) {
                const RTS_UI32 start = m_ulPos + n;
                m_ulPos = start + len;
                // The reader follows after each tag decoded here; a later ReaderStep would
                // otherwise start at an old position and deliver tags twice.
                m_r->ulPosition = m_ulPos;
                // Bit 0x80 marks a complex tag. The position already lies behind its content, so
                // its inner tags are not delivered.
                if ((id & 0x80) != 0)
                    continue;
                *pulId = id;
                *ppData = m_pContent + start;
                *pulLength = len;
                return 1;
            }
            // A result of 2 means a complex tag was passed, and the loop tries the fast header
            // form again from the new position.
            const int step = ReaderStep(pulId, ppData, pulLength);
            if (step != 2)
                return step;
        }
    }

    // The usual run of a full read: whole values of the variables from pos on,
    // each a tag 29 in the writer's usual header form with quality 0 and at
    // least the variable's bytes (bytes past its size are not taken, as in the
    // general walk). Each is stored with its time stamp and marked valid; the
    // run stops before the first tag or variable that is anything else, which
    // the general walk then takes. The new position.
    RTS_UI32 WholeValues(RTS_UI8* const* values, const V3VarInfo* info, RTS_UI32 pos, RTS_UI32 end, RTS_UI32 time)
    {
        // The header comparison below reads four bytes as one little-endian number. On another
        // host nothing is taken here and the general walk does all the work.
        if constexpr (std::endian::native != std::endian::little)
            return pos;
        RTS_UI32 at = m_ulPos;
        const RTS_UI32 limit = m_ulEnd;
        while (pos < end && (RTS_UI64)at + 8 <= limit) {
            RTS_UI32 head;
            // The mask leaves out the seven length bits of the second byte. A four-byte value
            // travels with four bytes of quality, length 8, as the bytes 1D 88 80 00: the number
            // 0x0080881D, which masked gives 0x0080801D, and the length read back is 8.
            std::memcpy(&head, m_pContent + at, 4);
            // id 29, a length field of three bytes holding less than 128
            if ((head & 0xFFFF80FFu) != 0x0080801Du)
                break;
            const RTS_UI32 len = (head >> 8) & 0x7F;
            const RTS_UI32 size = info[pos].ulSize;
            RTS_UI8* const rec = values[pos];
            RTS_UI32 quality;
            std::memcpy(&quality, m_pContent + at + 4, 4);
            // Testing len below 4 before subtracting keeps len - 4 from wrapping. The quality
            // needs no byte swap, since zero reads the same in either order. Whatever fails here
            // is left untouched for the general walk, which knows how to report it.
            if (len > limit - at - 4 || len < 4 || len - 4 < size || quality != 0 || rec == nullptr ||
                size == PLCCOM3_VAR_REFUSED_SIZE)
                break;
            // Just the variable's own size is copied, even if the tag holds more, because the
            // record was allocated for that size.
            CopyValue(rec + KIT_VALUE_DATA_OFFSET, m_pContent + at + 8, size);
            std::memcpy(rec + KIT_VALUE_TIME_OFFSET, &time, 4);
            rec[KIT_VALUE_VALID_OFFSET] = 1;
            // Four header bytes plus the content: with length 8 the next tag is expected 12 bytes
            // further on.
            at += 4 + len;
            ++pos;
        }
        // The position goes back to the reader once per run instead of once per value; without it
        // the next general step would read the same values again.
        if (at != m_ulPos) {
            m_ulPos = at;
            m_r->ulPosition = at;
        }
        return pos;
    }

private:
    // The reader's own step: as Next, or 2 when it passed a complex tag.
    int ReaderStep(RTS_UI32* pulId, const RTS_UI8** ppData, RTS_UI32* pulLength)
    {
        // A data tag takes two moves of the reader: the first must arrive at its start, the
        // second, after the content was fetched, at its end. Any other sequence is reported as
        // malformed.
        RTS_I32 flag = -1;
        if (BTagReaderMoveNext(m_r, &flag) != ERR_OK || flag < 0)
            return -1;
        if (flag != 0)
            return 0;
        RTS_UI8* d = nullptr;
        if (BTagReaderGetTagId(m_r, pulId) != ERR_OK)
            return -1;
        // A tag without directly readable content is treated as complex: its content is skipped,
        // the reader is moved past its end, and 2 tells Next to go on.
        if (BTagReaderGetContent(m_r, &d, pulLength) != ERR_OK) {
            BTagReaderSkipContent(m_r);
            if (BTagReaderMoveNext(m_r, &flag) != ERR_OK)
                return -1;
            m_ulPos = m_r->ulPosition;
            return 2;
        }
        if (BTagReaderMoveNext(m_r, &flag) != ERR_OK || flag != 1)
            return -1;
        // The fast path continues from where the reader stands now, so the two ways of stepping
        // can alternate freely.
        m_ulPos = m_r->ulPosition;
        *ppData = d;
        return 1;
    }

    BTagReader* m_r;
    const RTS_UI8* m_pContent = nullptr;
    RTS_UI32 m_ulPos = 0;
    RTS_UI32 m_ulEnd = 0; // 0: every step the reader's
};

} // namespace

// ---- the list set ------------------------------------------------------------------------------

V3VarListSet::~V3VarListSet()
{
    // Releases the local memory of lists still in the set; the controller is not told, that is the
    // part of DeleteVarList.
    for (RTS_UI32 i = 0; i < m_ulCount; ++i)
        Free(m_ppLists[i]);
    PlcMemFree(m_ppLists);
}

bool V3VarListSet::Add(V3VarList* pList)
{
    if (m_ulCount == m_ulCapacity) {
        // The capacity runs 8, 16, 32 and so on. If memory runs out the set is unchanged and the
        // list still belongs to the caller, who must free it.
        const RTS_UI32 cap = m_ulCapacity == 0 ? 8 : 2 * m_ulCapacity;
        auto** n = static_cast<V3VarList**>(PlcMemAlloc(sizeof(V3VarList*) * (RTS_SIZE)cap));
        if (n == nullptr)
            return false;
        if (m_ulCount != 0)
            std::memcpy(n, m_ppLists, sizeof(V3VarList*) * m_ulCount);
        PlcMemFree(m_ppLists);
        m_ppLists = n;
        m_ulCapacity = cap;
    }
    m_ppLists[m_ulCount++] = pList;
    return true;
}

void V3VarListSet::Remove(V3VarList* pList)
{
    for (RTS_UI32 i = 0; i < m_ulCount; ++i)
        if (m_ppLists[i] == pList) {
            // The last entry moves into the gap, so the order of the lists is not kept. The list
            // itself is not freed; the caller does that afterwards.
            m_ppLists[i] = m_ppLists[--m_ulCount];
            return;
        }
}

V3VarList* V3VarListSet::Find(void* hList) const
{
    // A handle is a list's address and is merely compared with the stored ones before anyone
    // follows it. An address not in the set gives null, which the public methods turn into an
    // error.
    if (hList == nullptr)
        return nullptr;
    for (RTS_UI32 i = 0; i < m_ulCount; ++i)
        if (m_ppLists[i] == hList)
            return m_ppLists[i];
    return nullptr;
}

void V3VarListSet::Free(V3VarList* m)
{
    if (m == nullptr)
        return;
    // Value records and arrays hang on the first piece and are indexed over the whole list. The
    // pieces behind it own nothing but themselves, which is why the loop below just deletes them.
    // Calling this for a later piece would free the wrong things.
    for (RTS_UI32 i = 0; i < m->ulTotal; ++i)
        PlcMemFree(m->ppValues[i]);
    PlcMemFree(m->ppValues);
    PlcMemFree(m->pInfo);
    PlcMemFree(m->pulChanged);
    V3VarList* p = m->pNext;
    while (p != nullptr) {
        V3VarList* next = p->pNext;
        delete p;
        p = next;
    }
    delete m;
}

// ---- results -----------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::ResultOfCode(RTS_UI32 ulCode) const
{
    // Translates the code that ended a read pass. Codes 16 and 20 both become
    // PLCCOM_PROJECT_CHANGED; ReadReply also uses 16 itself for an id it cannot find from its
    // position onwards.
    switch (ulCode) {
    case kUnknownList:
    case kUnknownProject: return PLCCOM_PROJECT_CHANGED;
    case kConsistencyTimeout: return PLCCOM_CONSISTENCY_TIMEOUT;
    case kSyncNotAllowed: return PLCCOM_CONSISTENCY_NOT_ALLOWED;
    default: return PLCCOM_FAILED;
    }
}

// ---- define and extend -------------------------------------------------------------------------

PLCCOM_VARLIST CPLCComBase3::DefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_I32 bDataChange,
                                           RTS_UI32 ulFlags, RTS_I32* pResult)
{
    // The null list tells DefineVarListBase to create one rather than extend.
    V3VarList* list = nullptr;
    RTS_I32 r = DefineVarListBase(&list, ppszNames, ulCount, bDataChange, ulFlags);
    if (pResult != nullptr)
        *pResult = r;
    return r == PLCCOM_OK ? list : nullptr;
}

RTS_I32 CPLCComBase3::AddVarsToVarList(PLCCOM_VARLIST hList, const char** ppszNames, RTS_UI32 ulCount,
                                       RTS_UI8*** pppValues)
{
    V3VarList* list = m_varLists.Find(hList);
    if (list == nullptr) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-DefineVarListBase() Invalid Parameters, pszSymbols = 0x%p, ulNumOfSymbols = 0x%ld",
            (void*)ppszNames, (long)ulCount);
        return PLCCOM_FAILED;
    }
    // The two zeros have no effect on the list: data change and flags are fixed when the list is
    // created and are not read for an extension.
    RTS_I32 r = DefineVarListBase(&list, ppszNames, ulCount, 0, 0);
    // The array is handed out again because growing the list may have moved it.
    if (r == PLCCOM_OK && pppValues != nullptr)
        *pppValues = list->ppValues;
    return r;
}

// Tag 25 per name from ulFrom on while each fits (or the tag 56/65 pair by
// address). *pulSent: the index after the last name placed. 0; -1 a name
// cannot be resolved for a definition by address.
RTS_I32 CPLCComBase3::DefinePlaceNames(BTagWriter* w, const char** ppszNames, RTS_UI32 ulFrom, RTS_UI32 ulCount,
                                       RTS_UI32* pulSent)
{
    RTS_UI32 i = ulFrom;
    // The application last announced is tracked per call, that is per request, so a new request
    // begins with its own tag 56.
    RTS_UI32 lastApp = PLCCOM3_NO_NODE;
    bool firstApp = true;
    for (; i < ulCount; ++i) {
        const char* name = ppszNames[i] != nullptr ? ppszNames[i] : "";
        if (m_bClientAddressResolution == 0) {
            // The terminator is part of the transmitted name and of the 16-bit length. "GVL.x"
            // counts 6 bytes and needs 17 free ones with the tag's overhead. A name that does not
            // fit ends the request; if it was the first one, the caller sees no progress and gives
            // up.
            const RTS_SIZE len = std::strlen(name) + 1;
            if (len > 0xFFFFu || (RTS_UI64)len + 11 > BTagWriterGetAvailableBuffer(w))
                break;
            BTagWriterSavepoint sp;
            BTagWriterCreateSavepoint(w, &sp);
            RTS_UI16 l16 = Swap16((RTS_UI16)len);
            if (BTagWriterStartTag(w, 25, BTAG_ALIGN_2, 0) != ERR_OK || BTagWriterAppendBlob(w, &l16, 2) != ERR_OK ||
                BTagWriterAppendBlob(w, name, (RTS_UI32)len) != ERR_OK ||
                BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0) != ERR_OK || BTagWriterEndTag(w, 25) != ERR_OK) {
                // A name written halfway is taken back, so the request ends cleanly after the
                // previous name and *pulSent names the one to start with next time.
                BTagWriterRestoreSavepoint(w, &sp);
                break;
            }
            continue;
        }
        // by address: the record and its application's identity must both be known
        const char* rest = nullptr;
        V3Symbol* rec = FindRecord(name, false, &rest);
        const V3AppIdentity* ident = nullptr;
        // Area and offset mean something only within one application, so the application's
        // identity is looked up by the id stored in the symbol record.
        if (rec != nullptr && m_pSymbolStore != nullptr)
            for (const V3AppIdentity& a : m_pSymbolStore->identities)
                if (a.ulNodeId == rec->ulInterface) {
                    ident = &a;
                    break;
                }
        // One name without an address fails the whole call, unlike a lack of space, which only
        // ends the request.
        if (rec == nullptr || ident == nullptr) {
            Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase: no address for symbol %s", name);
            return PLCCOM_FAILED;
        }
        BTagWriterSavepoint sp;
        BTagWriterCreateSavepoint(w, &sp);
        bool ok = true;
        // Tag 56 is sent when the application changes. Names of the applications 5, 5 and 7 give
        // the tags 56, 65, 65, 56, 65.
        if (firstApp || rec->ulInterface != lastApp) {
            RTS_UI8 b[20];
            RTS_UI32 app = Swap32(rec->ulInterface);
            std::memcpy(b, &app, 4);
            std::memcpy(b + 4, ident->identity, 16);
            ok = BTagWriteSingleTag(w, 56, BTAG_ALIGN_0, 0, b, 20) == ERR_OK;
        }
        RTS_UI32 a[3] = {Swap32(rec->ulArea), Swap32(rec->ulOffset), Swap32(rec->ulSize)};
        ok = ok && BTagWriteSingleTag(w, 65, BTAG_ALIGN_0, 0, a, 12) == ERR_OK;
        // The savepoint lies before tag 56, so an application tag is not left behind without a
        // variable when tag 65 no longer fits.
        if (!ok) {
            BTagWriterRestoreSavepoint(w, &sp);
            break;
        }
        firstApp = false;
        lastApp = rec->ulInterface;
    }
    *pulSent = i;
    return PLCCOM_OK;
}

// Creates a list when *ppList is null and otherwise extends the one it points to. The names go out
// in as many requests as needed, and the n-th tag 27 or 28 of the replies belongs to the n-th name
// of this call. On success *ppList holds the list; on failure a new list is deleted and an
// extended one shrinks back to its old count.
RTS_I32 CPLCComBase3::DefineVarListBase(V3VarList** ppList, const char** ppszNames, RTS_UI32 ulCount,
                                        RTS_I32 bDataChange, RTS_UI32 ulFlags)
{
    Log(LOG_COM, 0,
        "CPLCComBase3: ->DefineVarListBase() phVarlist = 0x%p pszSymbols = 0x%p, ulNumOfSymbols = %ld, bDataChange = %d, pppValues = 0x%p",
        (void*)ppList, (void*)ppszNames, (long)ulCount, (int)bDataChange, (void*)nullptr);
    if (ppszNames == nullptr || ulCount == 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-DefineVarListBase() Invalid Parameters, pszSymbols = 0x%p, ulNumOfSymbols = 0x%ld",
            (void*)ppszNames, (long)ulCount);
        return PLCCOM_FAILED;
    }
    const bool extension = *ppList != nullptr;
    V3VarList* m = *ppList;
    RTS_UI32 base = 0; // index of this call's first variable in the whole list
    if (extension) {
        // Adding by list id needs a controller that allows extension, and a list in several pieces
        // has no single id that the new names could go to.
        if ((m->ulFlags & PLCCOM3_VL_EXTENSIBLE) == 0 || m->pNext != nullptr) {
            Log(LOG_ERROR, 0, "CPLCComBase3: <-DefineVarListBase(): AddVarsToVarList called, but this is not supported by the PLC");
            return PLCCOM_NOT_SUPPORTED;
        }
        // The sum is checked in 64 bits before it is used as a 32-bit count. Grow runs before any
        // count changes, so a failure here needs no cleanup.
        if ((RTS_UI64)m->ulTotal + ulCount > 0xFFFFFFF0u || !Grow(m, m->ulTotal + ulCount))
            return PLCCOM_FAILED;
        base = m->ulTotal;
        // Grow does nothing when the capacity suffices, for example after variables were removed;
        // the slots may then still hold old data, and a stale pointer would be freed when the new
        // record is stored.
        std::memset(m->ppValues + base, 0, sizeof(RTS_UI8*) * ulCount);
        std::memset(m->pInfo + base, 0, sizeof(V3VarInfo) * ulCount);
        // The counts include the new variables before the controller has accepted them; the error
        // path at the end sets them back to base.
        m->ulTotal += ulCount;
        m->ulCount = m->ulTotal;
    } else {
        m = new (std::nothrow) V3VarList();
        if (m == nullptr)
            return PLCCOM_NO_MEMORY;
        // A piece reaches the shared arrays through pMaster, and the first piece is its own
        // master.
        m->pMaster = m;
        m->ulFlags = PLCCOM3_VL_BASE;
        if (m_bHostMotorola != 0)
            m->ulFlags |= PLCCOM3_VL_BIG_ENDIAN_HOST;
        if (bDataChange != 0)
            m->ulFlags |= PLCCOM3_VL_DATA_CHANGE;
        // The caller's flags: 8 synchronised write; 4 consistent over all
        // tasks, else 2 consistent (the handler's list flags, bits 1 to 3).
        if ((ulFlags & 0x8u) != 0)
            m->ulFlags |= PLCCOM3_VL_SYNC_WRITE;
        if ((ulFlags & 0x4u) != 0)
            m->ulFlags |= PLCCOM3_VL_CONSISTENT_ALL;
        else if ((ulFlags & 0x2u) != 0)
            m->ulFlags |= PLCCOM3_VL_CONSISTENT;
        bool ok = Grow(m, ulCount);
        // One index per variable suffices, since a read stores no more indices than the list has
        // entries.
        if (ok && bDataChange != 0) {
            m->pulChanged = static_cast<RTS_UI32*>(PlcMemAlloc(sizeof(RTS_UI32) * (RTS_SIZE)ulCount));
            ok = m->pulChanged != nullptr;
        }
        // The list is not in the set yet, so it is freed directly instead of through
        // DeleteVarList. Its total is still 0, so no value slot is visited.
        if (!ok || !m_varLists.Add(m)) {
            V3VarListSet::Free(m);
            return PLCCOM_NO_MEMORY;
        }
        m->ulTotal = ulCount;
        m->ulCount = ulCount;
    }
    // The next read takes all values even if changed ones are asked for, because the new records
    // hold no value yet.
    m->bFullRead = 1;

    // If any of these is requested, the controller must confirm support in its tag 19; otherwise
    // the definition fails rather than continuing without consistency.
    const RTS_UI32 consistentBits = PLCCOM3_VL_CONSISTENT | PLCCOM3_VL_CONSISTENT_ALL | PLCCOM3_VL_SYNC_WRITE;
    V3VarList* piece = m;
    while (piece->pNext != nullptr)
        piece = piece->pNext;
    RTS_UI32 sent = 0;     // this call's names sent so far (relative)
    RTS_UI32 accepted = 0; // this call's names with a tag 27 or 28
    RTS_I32 error = 0;     // 1 a failed exchange, a runtime code, or -1
    bool more = false;
    // Each round sends names from index sent on and counts the variables placed in accepted. Both
    // are relative to this call; base turns them into list indices.
    while (accepted < ulCount && error == 0) {
        // a new piece is defined by flags and project, everything else extends by id
        const bool byId = (m->ulFlags & PLCCOM3_VL_EXTENSIBLE) != 0 && piece->ulListId != PLCCOM3_NO_LIST_ID;
        BTagWriter w;
        if (BeginService(&w, kGroup, kDefine) != PLCCOM_OK) {
            error = -1;
            break;
        }
        // The flags and the project identity go only with a request that opens a new piece; one
        // that continues a piece names the id the controller gave it earlier.
        if (byId) {
            RTS_UI32 id = Swap32(piece->ulListId);
            BTagWriteSingleTag(&w, 16, BTAG_ALIGN_0, 0, &id, 4);
        } else {
            RTS_UI32 f = Swap32(m->ulFlags), prj = Swap32(m_ulProjectIdentity);
            BTagWriteSingleTag(&w, 19, BTAG_ALIGN_0, 0, &f, 4);
            BTagWriteSingleTag(&w, 58, BTAG_ALIGN_0, 0, &prj, 4);
        }
        // The number of names is known only after they are placed, so the tag is reserved here and
        // filled in below.
        RTS_UI8* pCount = ReserveU32Tag(&w, 24);
        RTS_UI32 end = sent;
        if (pCount == nullptr || DefinePlaceNames(&w, ppszNames, sent, ulCount, &end) != PLCCOM_OK) {
            error = -1;
            break;
        }
        if (end == sent) {
            // A name too long for an otherwise empty request can never be placed.
            Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase: symbol name too long for a request");
            error = -1;
            break;
        }
        // The count is the running total of this call and not that of one request: if the first
        // request carries names 0 to 99 and the second 100 to 199, their tags hold 100 and 200.
        RTS_UI32 handled = Swap32(end);
        std::memcpy(pCount, &handled, 4);
        BTagReader rd;
        bool ok = false;
        if (ExchangeService(&w, kGroup, kDefine, &rd, &ok) != PLCCOM_OK || !ok) {
            error = 1;
            break;
        }
        sent = end;
        const RTS_UI32 before = accepted;
        more = false;
        const int walked = ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
            if (id == 16 && len >= 4) {
                piece->ulListId = TagU32(p);
            } else if (id == 19 && len >= 4) {
                const RTS_UI32 online = TagU32(p);
                // A flags tag is expected just in the answer to a request that opened a piece. In
                // reply to an extension it is taken as a sign that the controller did not
                // understand it.
                if (extension || byId) {
                    Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase: AddVarsToVarList called, but this is not supported by the PLC");
                    error = kNotAllowed;
                    return false;
                }
                // This bit decides how the definition goes on: with it further names extend the
                // same list by id, without it they go into a new piece.
                m->ulFlags |= online & PLCCOM3_VL_EXTENSIBLE;
                if ((m->ulFlags & consistentBits) != 0) {
                    // Consistent access needs both bits from the controller, extensible and
                    // consistency confirmed. One alone ends the definition with code 24.
                    if ((online & PLCCOM3_VL_EXTENSIBLE) == 0 || (online & PLCCOM3_VL_CONSISTENT_OK) == 0) {
                        Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase: Consistent access is not supported by PLC");
                        error = kNotAllowed;
                        return false;
                    }
                    m->ulFlags |= PLCCOM3_VL_CONSISTENT_OK;
                }
                if (online != m->ulFlags)
                    Log(LOG_COM, 0, "CPLCComBase3: DefineVarListBase[TAG_IECVARACC_FLAGS] flags mismatch: OnlineFlags=%ld, Flags=%ld",
                        (long)online, (long)m->ulFlags);
            } else if (id == 20 && len >= 2) {
                const RTS_UI16 code = TagU16(p);
                if (code == kMore) {
                    more = true;
                } else if (code != 0) {
                    Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase[TAG_IECVARACC_RESULT] failed: Result=%d", (int)code);
                    error = code;
                    return false;
                }
            } else if (id == 27 && len >= 12) {
                if (accepted >= sent)
                    return true; // more accepted variables than names sent: ignored
                // The counter moves on together with the slot, so a refusal by tag 28 and an
                // acceptance by tag 27 both use up one name and the following results stay
                // aligned.
                const RTS_UI32 at = base + accepted++;
                V3VarInfo& info = m->pInfo[at];
                info.ulTypeClass = TagU32(p);
                info.ulSize = TagU32(p + 4);
                info.ulVarId = TagU32(p + 8);
                PlcMemFree(m->ppValues[at]);
                // The slot is emptied before the new allocation, so that cleaning up after an
                // error cannot free the old record twice.
                m->ppValues[at] = nullptr;
                // The size comes from the controller and is checked before memory is taken for it.
                // A variable above the limit keeps its place as refused, with a plain record, so
                // the rest of the list stays usable.
                if (info.ulSize > m_ulMaxValueSize) {
                    Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase: variable size %lu above the limit %lu, refused",
                        (unsigned long)info.ulSize, (unsigned long)m_ulMaxValueSize);
                    info.ulTypeClass = PLCCOM3_VAR_REFUSED_CLASS;
                    info.ulSize = PLCCOM3_VAR_REFUSED_SIZE;
                    m->ppValues[at] = static_cast<RTS_UI8*>(PlcMemAlloc(sizeof(KitValueRecord)));
                } else {
                    m->ppValues[at] = NewValueRecord(info.ulSize);
                }
                if (m->ppValues[at] == nullptr) {
                    error = -1;
                    return false;
                }
            } else if (id == 28 && len >= 2) {
                if (accepted >= sent)
                    return true;
                const RTS_UI16 code = TagU16(p);
                const RTS_UI32 at = base + accepted++;
                V3VarInfo& info = m->pInfo[at];
                info.ulTypeClass = PLCCOM3_VAR_REFUSED_CLASS;
                info.ulSize = PLCCOM3_VAR_REFUSED_SIZE;
                info.ulVarId = PLCCOM3_NO_LIST_ID;
                PlcMemFree(m->ppValues[at]);
                m->ppValues[at] = static_cast<RTS_UI8*>(PlcMemAlloc(sizeof(KitValueRecord)));
                if (m->ppValues[at] == nullptr) {
                    error = -1;
                    return false;
                }
                // 15: too large for the channel, only this variable is refused
                if (code == kTooLarge) {
                    Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase: sizeof(Variable) > ChannelBufferSize, Result=%d",
                        (int)code);
                } else if (code != 0) {
                    Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase[TAG_IECVARACC_VAR_ERROR] failed: Result=%d",
                        (int)code);
                    error = code;
                    return false;
                }
            }
            return true;
        });
        if (error != 0)
            break;
        // A malformed reply also ends here. Without the progress check the same names would be
        // sent again and again.
        if (walked < 0 || accepted == before) {
            // a reply that places nothing would be asked again for ever
            error = -1;
            break;
        }
        // If 100 names were sent and 60 were placed before code 27, the next request starts at
        // name 60 and the other 40 are sent a second time. Without code 27, a reply that covers
        // fewer names than were sent is an error.
        if (more)
            sent = accepted; // the rest of the names again, from the first not taken
        else if (accepted != sent) {
            error = -1; // the controller ended without placing every name sent
            break;
        }
        // Example for a new list of 250 names of which 100 were placed: the new piece gets first
        // 100 and count 150, and the old one is cut to count 100. If 100 more are placed, the
        // split repeats with first 200 and count 50.
        if (accepted < ulCount && (m->ulFlags & PLCCOM3_VL_EXTENSIBLE) == 0) {
            // the next piece begins at the first variable not yet placed
            auto* next = new (std::nothrow) V3VarList();
            if (next == nullptr) {
                error = -1;
                break;
            }
            next->pMaster = m;
            next->ulFlags = m->ulFlags;
            next->ulFirst = base + accepted;
            next->ulCount = m->ulTotal - next->ulFirst;
            piece->ulCount = next->ulFirst - piece->ulFirst;
            piece->pNext = next;
            piece = next;
        }
    }
    // the pieces share the list's flags
    for (V3VarList* p = m->pNext; p != nullptr; p = p->pNext)
        p->ulFlags = m->ulFlags;
    if (error == 0) {
        Log(LOG_COM, 0, "CPLCComBase3: <-DefineVarListBase() successful, hVarlist = 0x%p", (void*)m);
        *ppList = m;
        return PLCCOM_OK;
    }
    Log(LOG_ERROR, 0, "CPLCComBase3: <-DefineVarListBase() failed, iResult = %ld", (long)error);
    if (!extension) {
        // With 0 as second argument the controller is also asked to drop the pieces that already
        // received an id. The call frees m, so nothing may use it afterwards.
        DeleteVarList(m, 0);
        *ppList = nullptr;
        return PLCCOM_FAILED;
    }
    // Takes back what this call added: the records are freed and the slots cleared, while the
    // variables before base keep their values and indices. The larger capacity stays and serves
    // the next attempt.
    for (RTS_UI32 i = base; i < m->ulTotal; ++i) {
        PlcMemFree(m->ppValues[i]);
        m->ppValues[i] = nullptr;
        std::memset(&m->pInfo[i], 0, sizeof(V3VarInfo));
    }
    m->ulTotal = base;
    m->ulCount = base;
    return error == kNotAllowed ? PLCCOM_NOT_SUPPORTED : PLCCOM_FAILED;
}

// ---- delete ------------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::DeleteVarList(PLCCOM_VARLIST hList, RTS_I32 bDeleteLocalOnly)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->DeleteVarList() hVarList = 0x%p, bDeleteLocalOnly = %d", hList,
        (int)bDeleteLocalOnly);
    V3VarList* m = m_varLists.Find(hList);
    if (m == nullptr) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-DeleteVarList() iResult = %ld", (long)PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    RTS_I32 result = PLCCOM_OK;
    if (bDeleteLocalOnly == 0)
        for (V3VarList* p = m; p != nullptr; p = p->pNext) {
            // A piece whose definition never got an id is unknown to the controller, so there is
            // nothing to delete there.
            if (p->ulListId == PLCCOM3_NO_LIST_ID)
                continue;
            BTagWriter w;
            result = PLCCOM_FAILED;
            if (BeginService(&w, kGroup, kDelete) != PLCCOM_OK)
                continue;
            RTS_UI32 id = Swap32(p->ulListId);
            BTagWriteSingleTag(&w, 16, BTAG_ALIGN_0, 0, &id, 4);
            BTagReader rd;
            bool ok = false;
            if (ExchangeService(&w, kGroup, kDelete, &rd, &ok) != PLCCOM_OK || !ok)
                continue;
            // A non-zero result code and a malformed reply both count as a refusal for this piece.
            bool refused = false;
            if (ForEachDataTag(&rd, [&](RTS_UI32 tag, const RTS_UI8* d, RTS_UI32 len) {
                    if (tag == 20 && len >= 2 && TagU16(d) != 0)
                        refused = true;
                    return true;
                }) < 0)
                refused = true;
            if (!refused)
                result = PLCCOM_OK;
        }
    // The local list goes away whatever the controller answered. The handle is therefore invalid
    // after this call even if it returns PLCCOM_FAILED, and calling again with it finds no list.
    m_varLists.Remove(m);
    V3VarListSet::Free(m);
    if (result != PLCCOM_OK) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-DeleteVarList() iResult = %ld", (long)result);
        return PLCCOM_FAILED;
    }
    Log(LOG_COM, 0, "CPLCComBase3: <-DeleteVarList() successful");
    return PLCCOM_OK;
}

// ---- remove ------------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::RemoveVarsFromVarList(PLCCOM_VARLIST hList, const RTS_UI32* pulIndices, RTS_UI32 ulCount,
                                            RTS_UI8*** pppValues)
{
    Log(LOG_COM, 0,
        "CPLCComBase3: ->RemoveVarsFromVarList() hVarlist = %p pulIndexList = %p, ulNumOfSymbols = %ld, pppValues = 0x%p",
        hList, (const void*)pulIndices, (long)ulCount, (void*)pppValues);
    V3VarList* m = m_varLists.Find(hList);
    if (m == nullptr || pulIndices == nullptr || ulCount == 0) {
        Log(LOG_ERROR, 0,
            "CPLCComBase3: <-RemoveVarsFromVarList() Invalid Parameters, hVarlist = %p, pszSymbols = %p, ulNumOfSymbols = %ld",
            hList, (const void*)pulIndices, (long)ulCount);
        return PLCCOM_FAILED;
    }
    // The same condition as for adding: the variables are removed through one list id.
    if ((m->ulFlags & PLCCOM3_VL_EXTENSIBLE) == 0 || m->pNext != nullptr) {
        Log(LOG_ERROR, 0,
            "CPLCComBase3: <-RemoveVarsFromVarList(): RemoveVarsFromVarList called, but this is not supported by the PLC");
        return PLCCOM_NOT_SUPPORTED;
    }
    // The indices come from the caller: each must name a variable of the
    // list; they are taken in ascending order, each once.
    auto* idx = static_cast<RTS_UI32*>(PlcMemAlloc(sizeof(RTS_UI32) * (RTS_SIZE)ulCount));
    if (idx == nullptr)
        return PLCCOM_FAILED;
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        // The indices are checked before the first request, so a bad one changes neither side.
        if (pulIndices[i] >= m->ulTotal) {
            Log(LOG_ERROR, 0,
                "CPLCComBase3: <-RemoveVarsFromVarList() Invalid Parameters, hVarlist = %p, pszSymbols = %p, ulNumOfSymbols = %ld",
                hList, (const void*)pulIndices, (long)ulCount);
            PlcMemFree(idx);
            return PLCCOM_FAILED;
        }
        idx[i] = pulIndices[i];
    }
    std::sort(idx, idx + ulCount);
    // Duplicates would send the same id twice and close the same gap twice. The indices 5, 2, 5
    // become 2, 5 with n = 2.
    const RTS_UI32 n = (RTS_UI32)(std::unique(idx, idx + ulCount) - idx);

    RTS_UI32 code = 0;
    RTS_UI32 done = 0; // entries sent, from the last one towards the first
    while (done < n) {
        BTagWriter w;
        if (BeginService(&w, kGroup, kRemove) != PLCCOM_OK) {
            code = 0xFFFFFFFFu;
            break;
        }
        RTS_UI32 id = Swap32(m->ulListId);
        BTagWriteSingleTag(&w, 16, BTAG_ALIGN_0, 0, &id, 4);
        RTS_UI8* pSent = ReserveU32Tag(&w, 24);
        const RTS_UI32 start = done;
        // Each id needs up to kU32TagRoom bytes; when the request is full, the outer loop opens
        // another one and done carries on.
        while (pSent != nullptr && done < n && BTagWriterGetAvailableBuffer(&w) >= kU32TagRoom) {
            // Taken from the end of the sorted indices: for 2, 5 the id at index 5 goes first,
            // then that at 2. The local arrays do not change until all requests are through, so
            // the indices stay valid meanwhile.
            RTS_UI32 v = Swap32((RTS_UI32)m->pInfo[idx[n - 1 - done]].ulVarId);
            if (BTagWriteSingleTag(&w, 31, BTAG_ALIGN_0, 0, &v, 4) != ERR_OK)
                break;
            ++done;
        }
        if (pSent == nullptr || done == start) {
            code = 0xFFFFFFFFu;
            break;
        }
        // As in the definition, the count is the running total over all requests so far.
        RTS_UI32 sentSoFar = Swap32(done);
        std::memcpy(pSent, &sentSoFar, 4);
        BTagReader rd;
        bool ok = false;
        if (ExchangeService(&w, kGroup, kRemove, &rd, &ok) != PLCCOM_OK || !ok) {
            code = 0xFFFFFFFFu;
            break;
        }
        ForEachDataTag(&rd, [&](RTS_UI32 tag, const RTS_UI8* d, RTS_UI32 len) {
            if ((tag == 20 || tag == PLCCOM3_TAG_RUNTIME_ERROR) && len >= 2 && TagU16(d) != 0)
                code = TagU16(d);
            return true;
        });
        if (code != 0)
            break;
    }
    // The local arrays have not been touched at this point, so on an error the caller's indices
    // and value pointers still apply.
    if (code != 0) {
        PlcMemFree(idx);
        const RTS_I32 r = code == kNotSupported ? PLCCOM_NOT_SUPPORTED : PLCCOM_FAILED;
        Log(LOG_ERROR, 0, "CPLCComBase3: <-RemoveVarsFromVarList(): RemoveVarsFromVarList failed with result %ld",
            (long)r);
        return r;
    }
    // Gaps are closed from the highest index down, because closing one shifts what lies behind it.
    // With 7 variables and the indices 2, 5: removing 5 moves entry 6 to 5, and index 2 still
    // names the right variable. Going upwards, the second index would be off by one.
    for (RTS_UI32 k = n; k-- > 0;) {
        const RTS_UI32 at = idx[k];
        PlcMemFree(m->ppValues[at]);
        const RTS_UI32 later = m->ulTotal - at - 1;
        if (later != 0) {
            std::memmove(m->ppValues + at, m->ppValues + at + 1, sizeof(RTS_UI8*) * later);
            std::memmove(m->pInfo + at, m->pInfo + at + 1, sizeof(V3VarInfo) * later);
        }
        --m->ulTotal;
        // The slot behind the new end still holds a copy of the last pointer; clearing it keeps a
        // later extension from finding a record that is in use elsewhere.
        m->ppValues[m->ulTotal] = nullptr;
    }
    m->ulCount = m->ulTotal;
    // the changed indices named positions that moved
    m->lChanged = -1;
    // The next read is a full one, even if it asks for changed values.
    m->bFullRead = 1;
    PlcMemFree(idx);
    if (pppValues != nullptr)
        *pppValues = m->ppValues;
    Log(LOG_COM, 0, "CPLCComBase3: <-RemoveVarsFromVarList(): RemoveVarsFromVarList successfully done");
    return PLCCOM_OK;
}

// ---- accessors -----------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::GetVarSizes(PLCCOM_VARLIST hList, RTS_UI32* pulSizes, RTS_UI32 ulCount, RTS_UI32 ulStart)
{
    V3VarList* m = m_varLists.Find(hList);
    // The sum is formed in 64 bits, so a large start plus a large count cannot wrap to a small
    // number and pass the test.
    if (m == nullptr || pulSizes == nullptr || (RTS_UI64)ulStart + ulCount > m->ulTotal)
        return PLCCOM_FAILED;
    for (RTS_UI32 i = ulStart; i < ulStart + ulCount; ++i)
        pulSizes[i] = m->pInfo[i].ulSize;
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::GetValues(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount)
{
    V3VarList* m = m_varLists.Find(hList);
    // A list without an id has no values from the controller to offer. The array and the records
    // handed out stay the list's property; the caller must not free them and must fetch them again
    // after changing the list.
    if (m == nullptr || m->ulListId == PLCCOM3_NO_LIST_ID || pppValues == nullptr || pulCount == nullptr)
        return PLCCOM_FAILED;
    *pppValues = m->ppValues;
    *pulCount = m->ulTotal;
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::GetChangedValues(PLCCOM_VARLIST hList, RTS_I32* pWrittenMarks, RTS_UI8*** pppValues,
                                       RTS_UI32* pulCount, RTS_UI32** ppulChanged, RTS_UI32* pulChangedCount)
{
    V3VarList* m = m_varLists.Find(hList);
    if (m == nullptr || m->ulListId == PLCCOM3_NO_LIST_ID || m->pulChanged == nullptr || pppValues == nullptr ||
        pulCount == nullptr || ppulChanged == nullptr || pulChangedCount == nullptr)
        return PLCCOM_FAILED;
    // A negative lChanged says that no list of changed indices is valid, as after a full read or a
    // removal. Every variable is then reported: for a total of 3 the indices are 0, 1, 2.
    if (m->lChanged < 0) {
        for (RTS_UI32 i = 0; i < m->ulTotal; ++i)
            m->pulChanged[i] = i;
        m->lChanged = (RTS_I32)m->ulTotal;
    } else if (pWrittenMarks != nullptr) {
        RTS_UI32 n = 0;
        for (RTS_UI32 i = 0; i < m->ulTotal; ++i) {
            if ((pWrittenMarks[i] & PLCCOM3_MARK_REREAD) != 0)
                m->pulChanged[n++] = i;
            // Both marks are cleared once reported, so the next cycle starts with fresh marks and
            // does not name the same write again.
            pWrittenMarks[i] &= ~(PLCCOM3_MARK_WRITTEN | PLCCOM3_MARK_REREAD);
        }
        m->lChanged = (RTS_I32)n;
    }
    *pppValues = m->ppValues;
    *pulCount = m->ulTotal;
    *ppulChanged = m->pulChanged;
    *pulChangedCount = (RTS_UI32)m->lChanged;
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::ReadVarList(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount)
{
    // Reads all variables: no locks, no marks and no restriction to changed values.
    RTS_I32 r = SendVarList(hList, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 0, nullptr);
    if (r != PLCCOM_OK)
        return r;
    return GetValues(hList, pppValues, pulCount);
}

// ---- read ----------------------------------------------------------------------------------------

// What one SendVarList call carries from reply to reply.
struct CPLCComBase3::VarReadState {
    // The next two choose the kind of pass: selective re-reads just the variables marked as
    // written, changed-only takes what the controller lists as changed, and with neither of them
    // the whole list is read.
    bool bSelective = false;
    bool bChangedOnly = false;
    bool bFirstRequest = true;
    RTS_I32* pMarks = nullptr;
    RTS_HANDLE hLock = RTS_INVALID_HANDLE; // taken per reply; invalid when held for the whole read
    RTS_UI32 ulTime = 0;                   // time stamp of the values that follow
    // position in the piece, and the split value pending there
    RTS_UI32 ulPos = 0;
    // Bytes of the variable at ulPos that have already arrived; 0 between values. It goes into tag
    // 69 when the rest is requested.
    RTS_UI32 ulOffset = 0;
    RTS_UI32 ulPieceLength = 0;
    bool bPieceLength = false;
    bool bByMark = false;  // the position was reached by a mark or a tag 31 of the selective pass
    bool bMore = false;    // the same piece is asked again from the position
    RTS_UI32 ulCode = 0;   // the runtime code that ends the pass (0xFFFFFFFF: -1 without a code)
    // Variables passed by the normal pass, summed over the pieces; SendVarList compares it with
    // the total to detect a read that stopped early.
    RTS_UI64 ulReached = 0;
};

RTS_I32 CPLCComBase3::SendVarList(PLCCOM_VARLIST hList, RTS_HANDLE, RTS_HANDLE hListLock, RTS_I32* pbDone,
                                  RTS_I32 bChangedOnly, RTS_I32* pWrittenMarks)
{
    if (LogEnabled(LOG_COM))
        Log(LOG_COM, 0, "CPLCComBase3: ->SendVarList() hVarList = 0x%p, bGetChangedValues = %d, pulVarFlags = 0x%p",
            hList, (int)bChangedOnly, (void*)pWrittenMarks);
    V3VarList* m = m_varLists.Find(hList);
    if (m == nullptr) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-SendVarList() failed: pMasterList = NULL, Result=%ld", (long)PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    // The read is complete when this method returns, so the flag is set at once.
    if (pbDone != nullptr)
        *pbDone = 1;
    // A request for changed values turns into a full read after the list was defined, extended or
    // shrunk, and after a consistency timeout, since there is no basis to compare with.
    bool changedOnly = bChangedOnly != 0 && m->bFullRead == 0;
    if (changedOnly) {
        if (m->pulChanged == nullptr) {
            Log(LOG_ERROR, 0, "CPLCComBase3: <-SendVarList failed: (No memory for ChangedVarIndexList) Result=%ld",
                (long)PLCCOM_NO_MEMORY);
            return PLCCOM_NO_MEMORY;
        }
        // The indices of this read are collected from the start of the array.
        m->lChanged = 0;
    }
    const bool consistent = (m->ulFlags & (PLCCOM3_VL_CONSISTENT | PLCCOM3_VL_CONSISTENT_ALL)) != 0;
    // For a consistent list the lock is held over all requests, so nobody sees values of two
    // different replies mixed. Otherwise ReadPass takes it around the evaluation of each reply and
    // not while waiting for the controller.
    const bool holdLock = consistent && hListLock != RTS_INVALID_HANDLE;
    if (holdLock)
        SysSemEnter(hListLock);
    VarReadState st;
    st.hLock = holdLock ? RTS_INVALID_HANDLE : hListLock;
    st.bChangedOnly = changedOnly;
    // Variables the caller has written are read back first, by id, and then the normal pass
    // fetches what changed. Marks are ignored for a full read, which brings these values anyway.
    if (changedOnly && pWrittenMarks != nullptr) {
        st.bSelective = true;
        st.pMarks = pWrittenMarks;
        ReadPass(m, st); // its failure only ends this pass; the normal pass decides
        st.bSelective = false;
        st.pMarks = nullptr;
    }
    // The selective pass may have ended with a code of its own; the normal pass must start without
    // it.
    st.ulCode = 0;
    st.ulReached = 0;
    RTS_I32 r = ReadPass(m, st);
    if (!changedOnly)
        m->lChanged = -1;
    m->bFullRead = 0;
    if (r == PLCCOM_CONSISTENCY_TIMEOUT) {
        // After a timeout the records may hold values from different moments, so all are marked
        // invalid and the next read is forced to be a full one.
        for (RTS_UI32 i = 0; i < m->ulTotal; ++i)
            SetValid(m->ppValues[i], 0);
        m->lChanged = -1;
        m->bFullRead = 1;
    }
    if (holdLock)
        SysSemLeave(hListLock);
    if (r != PLCCOM_OK) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-SendVarList failed: Result=%ld", (long)r);
        return r;
    }
    // A changed-values read may rightly end before the last variable, a full one may not. If the
    // last piece of a list of 250 could not be read from variable 200 on, 200 is less than 250 and
    // the read fails.
    if (!changedOnly && st.ulReached < m->ulTotal) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-SendVarList failed, only %d of %d symbols read: Result=%ld",
            (int)st.ulReached, (int)m->ulTotal, (long)PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    if (LogEnabled(LOG_COM))
        Log(LOG_COM, 0, "CPLCComBase3: <-SendVarList successful=%ld", (long)r);
    return PLCCOM_OK;
}

// One pass over the pieces: 0, or the result of the code that ended it.
RTS_I32 CPLCComBase3::ReadPass(V3VarList* m, VarReadState& st)
{
    // A written variable stays wanted until ReadReply adds the re-read mark. Refused variables are
    // left out because the controller has no value for them and they would keep the loop waiting.
    const auto wanted = [&](RTS_UI32 i) {
        return (st.pMarks[i] & PLCCOM3_MARK_WRITTEN) != 0 && (st.pMarks[i] & PLCCOM3_MARK_REREAD) == 0 &&
               !Refused(m->pInfo[i]);
    };
    for (V3VarList* p = m; p != nullptr; p = p->pNext) {
        // Pieces get their ids in order, so behind one without an id there is nothing to read.
        if (p->ulListId == PLCCOM3_NO_LIST_ID)
            break;
        const RTS_UI32 end = p->ulFirst + p->ulCount;
        st.ulPos = p->ulFirst;
        st.ulOffset = 0;
        st.bPieceLength = false;
        bool resume = false;
        for (;;) {
            // The request starts from the flags of the definition. A selective pass adds its bit,
            // and a full read removes the data change bit so that the controller sends unchanged
            // values too.
            RTS_UI32 flags = m->ulFlags;
            if (st.bSelective)
                flags |= PLCCOM3_VL_SELECTIVE;
            else if (!st.bChangedOnly)
                flags &= ~PLCCOM3_VL_DATA_CHANGE;
            // The first-read bit goes only with the first request of the whole call; bFirstRequest
            // is not set again between pieces or between the two passes.
            if (st.bFirstRequest && (m->ulFlags & PLCCOM3_VL_CONSISTENT_ALL) != 0)
                flags |= PLCCOM3_VL_FIRST_READ;
            BTagWriter w;
            if (BeginService(&w, kGroup, kRead) != PLCCOM_OK)
                return PLCCOM_FAILED;
            // The flags are sent only if they differ from those the list was defined with.
            if (flags != m->ulFlags) {
                RTS_UI32 f = Swap32(flags);
                BTagWriteSingleTag(&w, 19, BTAG_ALIGN_0, 0, &f, 4);
            }
            RTS_UI32 named = 0;
            RTS_UI32 rereadBefore = 0;
            if (st.bSelective) {
                RTS_UI32 id = Swap32(p->ulListId);
                BTagWriteSingleTag(&w, 16, BTAG_ALIGN_0, 0, &id, 4);
                for (RTS_UI32 i = p->ulFirst; i < end; ++i) {
                    if (!wanted(i))
                        continue;
                    // Room is kept for two tags, the id and the offset that may follow it. Ids
                    // that no longer fit are named in the next round, when those answered are
                    // marked as re-read.
                    if (BTagWriterGetAvailableBuffer(&w) < 2 * kU32TagRoom)
                        break;
                    RTS_UI32 v = Swap32((RTS_UI32)m->pInfo[i].ulVarId);
                    BTagWriteSingleTag(&w, 31, BTAG_ALIGN_0, 0, &v, 4);
                    // If the value at this position arrived in part, the offset tells the
                    // controller to continue there instead of sending it from the start.
                    if (i == st.ulPos && st.ulOffset != 0) {
                        RTS_UI32 off = Swap32(st.ulOffset);
                        BTagWriteSingleTag(&w, 69, BTAG_ALIGN_0, 0, &off, 4);
                    }
                    ++named;
                }
                if (named == 0)
                    break; // nothing (more) to re-read in this piece
                for (RTS_UI32 i = p->ulFirst; i < end; ++i)
                    rereadBefore += (st.pMarks[i] & PLCCOM3_MARK_REREAD) != 0 ? 1u : 0u;
                if (st.ulOffset == 0)
                    st.ulPos = p->ulFirst; // the values come in list order of the ids named
            } else {
                // A repeated request names the variable to continue with in tag 37 and, inside a
                // split value, the byte offset in tag 69. The first request for a piece has
                // neither and starts at its beginning.
                if (resume && st.ulPos < end) {
                    RTS_UI32 next = Swap32((RTS_UI32)m->pInfo[st.ulPos].ulVarId);
                    BTagWriteSingleTag(&w, 37, BTAG_ALIGN_0, 0, &next, 4);
                    if (st.ulOffset != 0) {
                        RTS_UI32 off = Swap32(st.ulOffset);
                        BTagWriteSingleTag(&w, 69, BTAG_ALIGN_0, 0, &off, 4);
                    }
                }
                RTS_UI32 id = Swap32(p->ulListId);
                BTagWriteSingleTag(&w, 16, BTAG_ALIGN_0, 0, &id, 4);
            }
            st.bFirstRequest = false;
            BTagReader rd;
            bool ok = false;
            if (ExchangeService(&w, kGroup, kRead, &rd, &ok) != PLCCOM_OK)
                return PLCCOM_FAILED;
            if (!ok)
                break; // a reply of another service is passed over: nothing of this piece is read
            // Kept to detect a reply that moved nothing.
            const RTS_UI32 posBefore = st.ulPos, offBefore = st.ulOffset;
            if (st.hLock != RTS_INVALID_HANDLE)
                SysSemEnter(st.hLock);
            RTS_I32 r = ReadReply(p, &rd, st);
            if (st.hLock != RTS_INVALID_HANDLE)
                SysSemLeave(st.hLock);
            if (r != PLCCOM_OK)
                return r;
            if (st.bSelective) {
                // The pass goes on while wanted variables remain and the last reply either
                // completed one or advanced a split value. If neither happened, the pass ends
                // quietly, as the normal pass still follows.
                RTS_UI32 reread = 0;
                bool left = false;
                for (RTS_UI32 i = p->ulFirst; i < end; ++i) {
                    reread += (st.pMarks[i] & PLCCOM3_MARK_REREAD) != 0 ? 1u : 0u;
                    left = left || wanted(i);
                }
                // asked again while marked variables are left and the last reply took some
                if (!left || (reread == rereadBefore && st.ulOffset == offBefore))
                    break;
                continue;
            }
            // Without code 27 or an unfinished split value the piece is done, even if the position
            // is not at its end; the sum in ulReached shows the difference.
            if (!st.bMore || st.ulPos >= end)
                break;
            if (st.ulPos == posBefore && st.ulOffset == offBefore) {
                // asked again from the same place with nothing taken: it would never end
                Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList: continuation without progress");
                return PLCCOM_FAILED;
            }
            resume = true;
        }
        if (!st.bSelective)
            st.ulReached += std::min(st.ulPos, end) - p->ulFirst;
    }
    return PLCCOM_OK;
}

// The tags of one read reply into the piece's value records. The walk keeps
// the read state in locals and stores it back once: the value bytes it writes
// could otherwise alias every field of the state and the list.
RTS_I32 CPLCComBase3::ReadReply(V3VarList* p, BTagReader* rd, VarReadState& st)
{
    V3VarList* m = p->pMaster;
    const RTS_UI32 end = p->ulFirst + p->ulCount;
    RTS_UI8* const* const values = m->ppValues;
    const V3VarInfo* const info = m->pInfo;
    RTS_I32* const marks = st.pMarks;
    const bool selective = st.bSelective;
    const bool changedOnly = st.bChangedOnly;
    // Values without a time stamp of their own (tag 34 with 0x10000) get the
    // real-time clock at the reply.
    RTS_UI32 time = SysTimeRtcGet(nullptr);
    // The position, the offset and the announced length are carried over from the previous reply,
    // since a value may be spread over several.
    RTS_UI32 pos = st.ulPos;
    RTS_UI32 offset = st.ulOffset;
    RTS_UI32 pieceLength = st.ulPieceLength;
    bool hasPieceLength = st.bPieceLength;
    bool more = false;
    bool byMark = false;
    const auto wanted = [&](RTS_UI32 i) {
        return (marks[i] & PLCCOM3_MARK_WRITTEN) != 0 && (marks[i] & PLCCOM3_MARK_REREAD) == 0;
    };
    // Refused variables have no value in the reply, so the position steps over them; otherwise the
    // next value would land in the wrong record.
    const auto skipRefused = [&] {
        while (pos < end && Refused(info[pos])) {
            SetValid(values[pos], 0);
            ++pos;
            offset = 0;
        }
    };
    // Swapping depends on whether the controller and this host differ in byte order, not on either
    // alone. It applies to the tag fields; the value bytes are copied as they come.
    const bool swap = m_bMotorola != m_bHostMotorola;
    const auto u16 = [swap](const RTS_UI8* p) {
        RTS_UI16 v;
        std::memcpy(&v, p, 2);
        return swap ? __builtin_bswap16(v) : v;
    };
    const auto u32 = [swap](const RTS_UI8* p) {
        RTS_UI32 v;
        std::memcpy(&v, p, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    RTS_UI32 code = 0;
    // In the switch, continue goes on with the next tag and break ends the walk.
    int walked = 0;
    ValueTags tags(rd);
    // The arrays of the piece and the records the reply can reach (a value
    // tag takes at least 8 bytes) are asked for at once, so that their lines
    // come in together rather than one by one as the walk reaches them.
    const auto reach = (RTS_UI32)std::min<RTS_UI64>(end, (RTS_UI64)pos + tags.Room() / 8);
    // Entries are fetched ahead in groups of eight, with a second request for the later half of
    // the info entries. With 800 bytes left in the reply at most 100 variables are considered, so
    // a short reply does not pull in the arrays of a long list. Prefetching is a mere hint and
    // does not fault, even for a null record.
    for (RTS_UI32 i = pos; i < reach; i += 8) {
        __builtin_prefetch(values + i);
        __builtin_prefetch(info + i);
        if (i + 4 < reach)
            __builtin_prefetch(info + i + 4);
    }
    for (RTS_UI32 i = pos; i < reach; ++i)
        __builtin_prefetch(values[i], 1);
    for (;;) {
        // The fast run assumes that values follow one another from the position on and start at
        // byte 0. It is tried before each general step, so the walk returns to it after a special
        // tag; an open split value or a selective pass rules it out.
        if (!selective && offset == 0 && !hasPieceLength)
            pos = tags.WholeValues(values, info, pos, end, time);
        RTS_UI32 id = 0, len = 0;
        const RTS_UI8* d = nullptr;
        walked = tags.Next(&id, &d, &len);
        if (walked <= 0)
            break;
        skipRefused();
        switch (id) {
        case 20:
        case 28: {
            if (len < 2)
                continue;
            const RTS_UI16 c = u16(d);
            // Codes 0 and 27 do not end the walk: 27 just records that the piece must be asked
            // again. Any other code is kept and leaves the loop.
            if (c == 0)
                continue;
            if (c == kMore) {
                more = true;
                continue;
            }
            if (c == kConsistencyTimeout)
                Log(LOG_WARNING, 0, "CPLCComBase3: SendVarList[TAG_IECVARACC_RESULT] failed: Result=%d, consistency timeout expired", (int)c);
            else if (c == kSyncNotAllowed)
                Log(LOG_WARNING, 0, "CPLCComBase3: SendVarList[TAG_IECVARACC_RESULT] failed: Result=%d, sync consistency not allowed by all applications", (int)c);
            else
                Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList[TAG_IECVARACC_RESULT] failed: Result=%d", (int)c);
            code = c;
            break;
        }
        case 29: {
            if (len < 4)
                continue;
            // In a selective pass the values come without an index when no tag 31 precedes them,
            // so the value belongs to the next wanted variable. Inside a split value the position
            // is already right and must not move.
            if (selective && offset == 0 && !byMark) {
                while (pos < end && (!wanted(pos) || Refused(info[pos])))
                    ++pos;
                byMark = true;
            }
            if (pos >= end)
                continue; // more values than variables: ignored
            RTS_UI8* rec = values[pos];
            const RTS_UI32 size = info[pos].ulSize;
            const RTS_UI32 quality = u32(d);
            // A bad quality invalidates this record and ends the pass; code 1 becomes
            // PLCCOM_FAILED.
            if (quality != 0) {
                Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList[TAG_IECVARACC_VAR_READ] failed: Quality=%ld", (long)quality);
                SetValid(rec, 0);
                code = 1;
                break;
            }
            RTS_UI32 bytes = len - 4;
            // A value is split if tag 70 announced the length of this part or if earlier parts
            // have already arrived. The last part may come without tag 70, which is why the offset
            // counts as well.
            const bool split = hasPieceLength || offset != 0;
            // The tag may be longer than the part it carries; the announced length says how much
            // belongs to the value.
            if (split && hasPieceLength && pieceLength < bytes)
                bytes = pieceLength;
            if (split) {
                // Lengths and offset depend on what the controller sent, so a part that would
                // reach past the variable is refused before anything is copied into the record.
                if ((RTS_UI64)offset + bytes > size) {
                    Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList split read failed: Symbol size=%ld, Piece size=%ld, Piece offset=%ld",
                        (long)size, (long)bytes, (long)offset);
                    SetValid(rec, 0);
                    code = 0xFFFFFFFFu;
                    break;
                }
            } else if (bytes > size) {
                bytes = size;
            }
            // The offset is 0 for a whole value, so the same copy serves both cases.
            CopyValue(rec + KIT_VALUE_DATA_OFFSET + offset, d + 4, bytes);
            hasPieceLength = false;
            if (!split && bytes < size) {
                // shorter than its variable and no piece announced: only what it
                // holds was copied, and the value is not taken
                Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList split read failed: Symbol size=%ld, Piece size=%ld, Piece offset=%ld",
                    (long)size, (long)bytes, (long)offset);
                SetValid(rec, 0);
                code = 0xFFFFFFFFu;
                break;
            }
            offset += bytes;
            // Example for a variable of 200 bytes: tag 70 announces 120, the bytes go in at 0 and
            // the offset becomes 120. The record stays invalid and the request is repeated with
            // offset 120; the remaining 80 bytes bring it to 200, and the value is stamped and
            // marked valid.
            if (offset < size) {
                SetValid(rec, 0);
                more = true;
                continue;
            }
            std::memcpy(rec + KIT_VALUE_TIME_OFFSET, &time, 4);
            SetValid(rec, 1);
            // The mark removes the variable from those still wanted and shows ReadPass that the
            // reply made progress.
            if (selective && byMark)
                marks[pos] |= PLCCOM3_MARK_REREAD;
            ++pos;
            offset = 0;
            byMark = false;
            continue;
        }
        case 31: {
            if (len < 4)
                continue;
            const RTS_UI32 want = u32(d);
            // Forward from the position, never wrapping: the controller lists
            // changed ids in list order, so an id behind the position is error 16.
            RTS_UI32 i = pos;
            while (i < end && (RTS_UI32)info[i].ulVarId != want)
                ++i;
            if (i >= end) {
                code = kUnknownList;
                break;
            }
            // Jumps to the named variable, and the value that follows goes there. A half-received
            // value at the old position is given up, since its offset has no meaning here.
            pos = i;
            offset = 0;
            if (selective)
                byMark = true;
            else if (changedOnly && m->pulChanged != nullptr && (RTS_UI32)m->lChanged < m->ulTotal)
                m->pulChanged[m->lChanged++] = i;
            continue;
        }
        case 32: {
            // Tag 32 stands in place of a value and uses up one position. A code other than 0, 1
            // and 16 costs just this variable its valid mark, and the walk continues with the
            // next.
            if (len < 2 || pos >= end)
                continue;
            const RTS_UI16 c = u16(d);
            if (c != 0) {
                Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList[TAG_IECVARACC_VAR_RESULT] failed: Result=%d", (int)c);
                SetValid(values[pos], 0);
                if (c == kUnknownList || c == 1) {
                    code = c;
                    break;
                }
            }
            ++pos;
            offset = 0;
            byMark = false;
            continue;
        }
        case 34:
            // The time applies to the values that follow it in the reply, not to those already
            // stored.
            if (len >= 8 && (u32(d) & 0x10000u) != 0)
                time = u32(d + 4);
            continue;
        case 70:
            if (len >= 4) {
                // Remembered for the next tag 29, also across replies, and cleared once a part has
                // been copied.
                pieceLength = u32(d);
                hasPieceLength = true;
            }
            continue;
        default: continue;
        }
        // Reached only by a break in the switch, that is with a code set. The walk did not run
        // into a malformed tag, so the code must not be replaced by the general failure below.
        walked = 1;
        break;
    }
    // Refused variables at the end of a piece have no tag that would move the position past them.
    // Without this step a full read of a list ending in one would be counted as incomplete.
    if (code == 0 && walked >= 0)
        skipRefused();
    // Stored back on errors as well, so the caller sees how far the reply was taken.
    st.ulTime = time;
    st.ulPos = pos;
    st.ulOffset = offset;
    st.ulPieceLength = pieceLength;
    st.bPieceLength = hasPieceLength;
    st.bByMark = byMark;
    st.bMore = more;
    if (code == 0 && walked < 0)
        code = 0xFFFFFFFFu;
    if (code == 0)
        return PLCCOM_OK;
    // After an error the piece must not be asked again.
    st.bMore = false;
    return code == 0xFFFFFFFFu ? PLCCOM_FAILED : ResultOfCode(code);
}

// ---- write ---------------------------------------------------------------------------------------

// The codes of a write reply: the first that ends the write (0: none). Tag
// 32 confirms the variable at *pulConfirmed; tag 38 hands that variable's
// address block to its symbol record; tag 70 the length the controller took.
RTS_UI32 CPLCComBase3::ConfirmWrite(const char* pszWho, BTagReader* rd, RTS_UI32* pulAccepted,
                                    RTS_UI32* pulConfirmed, V3Symbol** ppRecords, RTS_UI32 ulFirstRecord,
                                    RTS_UI32 ulRecords)
{
    RTS_UI32 code = 0;
    const int walked = ForEachDataTag(rd, [&](RTS_UI32 id, const RTS_UI8* d, RTS_UI32 len) {
        if ((id == 20 || id == 32 || id == PLCCOM3_TAG_RUNTIME_ERROR) && len >= 2) {
            const RTS_UI16 c = TagU16(d);
            // The counter is at the same time the index of the variable whose confirmation comes
            // next, which is what tag 38 relies on below.
            if (id == 32 && c == 0)
                ++*pulConfirmed;
            // Code 27 is no error in a write; the caller continues from what was accepted.
            if (c == 0 || c == kMore)
                return true;
            if (id == 32 && c == kTooLarge)
                Log(LOG_ERROR, 0, "CPLCComBase3: %s[TAG_IECVARACC_VAR_RESULT] failed: Result=%d, symbol size did not match",
                    pszWho, (int)c);
            else if (id == 32)
                Log(LOG_ERROR, 0, "CPLCComBase3: %s[TAG_IECVARACC_VAR_RESULT] failed: Result=%d", pszWho, (int)c);
            else if (id == PLCCOM3_TAG_RUNTIME_ERROR)
                Log(LOG_ERROR, 0, "CPLCComBase3: %s[TAG_ERROR] failed: Result=%d", pszWho, (int)c);
            else if (c == kConsistencyTimeout)
                Log(LOG_WARNING, 0, "CPLCComBase3: %s[TAG_IECVARACC_RESULT] failed: Result=%d, consistency timeout expired",
                    pszWho, (int)c);
            else if (c == kSyncNotAllowed)
                Log(LOG_WARNING, 0,
                    "CPLCComBase3: %s[TAG_IECVARACC_RESULT] failed: Result=%d, sync consistency not allowed by all applications",
                    pszWho, (int)c);
            else
                Log(LOG_ERROR, 0, "CPLCComBase3: %s[TAG_IECVARACC_RESULT] failed: Result=%d", pszWho, (int)c);
            // The walk stops at the first failure, so the code returned is the first one in the
            // reply.
            code = c;
            return false;
        }
        if (id == 70 && len >= 4) {
            *pulAccepted = TagU32(d);
        } else if (id == 38 && ppRecords != nullptr) {
            // WriteVars starts the counter at its first variable, so the difference is the place
            // within the request. If it starts at 10 and two confirmations have arrived, the
            // counter is 12 and the block belongs to place 2, the variable whose tag 32 is still
            // to come.
            const RTS_UI32 at = *pulConfirmed - ulFirstRecord;
            V3Symbol* rec = at < ulRecords ? ppRecords[at] : nullptr;
            if (rec != nullptr) {
                // the block is kept with its length in front of it
                auto* block = static_cast<RTS_UI8*>(PlcMemAlloc((RTS_SIZE)len + 4));
                // Without memory the block is simply not kept; the write itself has succeeded and
                // the variable continues to be addressed by name.
                if (block != nullptr) {
                    std::memcpy(block, &len, 4);
                    std::memcpy(block + 4, d, len);
                    // The record owns one block at a time, so the previous one is released when
                    // the new one is ready.
                    PlcMemFree(rec->pAddress);
                    rec->pAddress = block;
                }
            }
        }
        return true;
    });
    // A malformed reply counts as a failure only if no code was found before it.
    if (code == 0 && walked < 0)
        code = 0xFFFFFFFFu;
    return code;
}

RTS_I32 CPLCComBase3::WriteVarList(PLCCOM_VARLIST hList, RTS_UI32 ulCount, RTS_UI8** ppValues, RTS_UI32* pulSizes)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->WriteVarList() hVarList = 0x%p", hList);
    V3VarList* m = m_varLists.Find(hList);
    if (m == nullptr || ppValues == nullptr) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-WriteVarList() failed: iResult=%ld", (long)PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    // The values are matched to the variables by index alone, so the count must be exact. Sizes
    // are compared if the caller gave them; a refused variable is left out because its size field
    // holds just the marker.
    bool mismatch = ulCount != m->ulTotal;
    for (RTS_UI32 i = 0; !mismatch && pulSizes != nullptr && i < ulCount; ++i)
        mismatch = !Refused(m->pInfo[i]) && pulSizes[i] != m->pInfo[i].ulSize;
    if (mismatch) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-WriteVarList() failed: Result=%ld", (long)PLCCOM_SIZE_MISMATCH);
        return PLCCOM_SIZE_MISMATCH;
    }
    for (V3VarList* p = m; p != nullptr; p = p->pNext) {
        const RTS_UI32 end = p->ulFirst + p->ulCount;
        RTS_UI32 i = p->ulFirst, offset = 0;
        while (i < end) {
            BTagWriter w;
            if (BeginService(&w, kGroup, kWrite) != PLCCOM_OK)
                return PLCCOM_FAILED;
            // Whether this is the last request is known only once the values are placed, so the
            // flags are reserved first and patched afterwards.
            RTS_UI8* pFlags = ReserveU32Tag(&w, 19);
            // The request names the first variable by id; the values behind it follow in list
            // order without names. This is why a refused variable in between must send an empty
            // value.
            RTS_UI32 id = Swap32(p->ulListId), first = Swap32((RTS_UI32)m->pInfo[i].ulVarId);
            BTagWriteSingleTag(&w, 16, BTAG_ALIGN_0, 0, &id, 4);
            BTagWriteSingleTag(&w, 31, BTAG_ALIGN_0, 0, &first, 4);
            RTS_UI32 j = i, chunk = 0;
            bool splitSent = false;
            while (j < end && pFlags != nullptr) {
                const V3VarInfo& info = m->pInfo[j];
                // a refused variable keeps its place with an empty value
                const RTS_UI32 size = Refused(info) ? 0 : info.ulSize;
                const RTS_UI32 data = WrittenLength(ppValues[j], size, info.ulTypeClass == kClassString,
                                                    info.ulTypeClass == kClassWstring);
                // Only the value at i may be split, and the offset belongs to it. Later values
                // start at 0, which holds because a request that begins inside a value takes the
                // chunk path and ends there.
                const int put = AppendValue(&w, SwapFlag(), ppValues[j], size, data, j == i, offset, &chunk);
                if (put == 0)
                    break;
                if (put == 2) {
                    splitSent = true;
                    break;
                }
                ++j;
            }
            // Not even part of the first value fitted into an empty request, so another one would
            // do no better.
            if (pFlags == nullptr || (j == i && !splitSent)) {
                Log(LOG_ERROR, 0, "CPLCComBase3: <-WriteVarList() failed: iResult=%ld", (long)PLCCOM_FAILED);
                return PLCCOM_FAILED;
            }
            // The request is last if it completes the last piece. A chunk does not count, even if
            // it holds the final bytes.
            const bool last = p->pNext == nullptr && j == end && !splitSent;
            RTS_UI32 f = m->ulFlags;
            if (last && (m->ulFlags & PLCCOM3_VL_SYNC_WRITE) != 0)
                f |= PLCCOM3_VL_LAST_WRITE;
            f = Swap32(f);
            std::memcpy(pFlags, &f, 4);
            BTagReader rd;
            bool ok = false;
            if (ExchangeService(&w, kGroup, kWrite, &rd, &ok) != PLCCOM_OK || !ok) {
                Log(LOG_ERROR, 0, "CPLCComBase3: <-WriteVarList() failed: iResult=%ld", (long)1);
                return PLCCOM_FAILED;
            }
            // Without a tag 70 in the reply the whole chunk counts as taken.
            RTS_UI32 accepted = chunk, confirmed = 0;
            const RTS_UI32 code = ConfirmWrite("WriteVarList", &rd, &accepted, &confirmed, nullptr, 0, 0);
            if (code != 0) {
                const RTS_I32 r = code == kTooLarge ? PLCCOM_SIZE_MISMATCH
                                  : code == kConsistencyTimeout ? PLCCOM_CONSISTENCY_TIMEOUT
                                  : code == kSyncNotAllowed   ? PLCCOM_CONSISTENCY_NOT_ALLOWED
                                                                : PLCCOM_FAILED;
                Log(LOG_ERROR, 0, "CPLCComBase3: <-WriteVarList() failed: iResult=%ld", (long)code);
                return r;
            }
            if (splitSent) {
                // the controller may take less of a chunk than was sent
                const RTS_UI32 took = accepted < chunk ? accepted : chunk;
                // If 72 bytes were sent and the controller reports 64, the next chunk starts 64
                // bytes further on and the other 8 are sent again. Taking more than was sent is
                // ruled out by the minimum, and taking nothing would repeat the same request
                // without end.
                if (took == 0) {
                    Log(LOG_ERROR, 0, "CPLCComBase3: <-WriteVarList() failed: iResult=%ld", (long)PLCCOM_FAILED);
                    return PLCCOM_FAILED;
                }
                offset += took;
                // When the value is complete the next request starts with the following variable
                // at offset 0.
                if (offset >= m->pInfo[i].ulSize) {
                    offset = 0;
                    ++i;
                }
            } else {
                i = j;
                offset = 0;
            }
        }
    }
    Log(LOG_COM, 0, "CPLCComBase3: <-WriteVarList() successful");
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::WriteVars(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues, RTS_UI32* pulSizes)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->WriteVars(): ulNumOfSymbols=%ld", (long)ulCount);
    // Nothing to write is a success, whatever the pointers are.
    if (ulCount == 0)
        return PLCCOM_OK;
    if (ppszNames == nullptr || ppValues == nullptr) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-WriteVars() failed: iResult=%ld", (long)PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    const bool recall = m_bRecallAddressInformation != 0;
    // sizes, cut lengths and records of every variable, worked out once
    struct Plan {
        RTS_UI32 ulSize;
        RTS_UI32 ulData;
        V3Symbol* pRecord;
    };
    auto* plan = static_cast<Plan*>(PlcMemAlloc(sizeof(Plan) * (RTS_SIZE)ulCount));
    auto* records = static_cast<V3Symbol**>(PlcMemAlloc(sizeof(V3Symbol*) * (RTS_SIZE)ulCount));
    if (plan == nullptr || records == nullptr) {
        PlcMemFree(plan);
        PlcMemFree(records);
        return PLCCOM_FAILED;
    }
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        const char* name = ppszNames[i] != nullptr ? ppszNames[i] : "";
        RTS_UI32 size = 0;
        bool str = false, wide = false;
        const char* rest = nullptr;
        // The record is optional: it serves to store and reuse the address block, and a name
        // without one is simply written by name.
        records[i] = FindRecord(name, false, &rest);
        // The size comes from the caller if given, else from the letter of a direct address, else
        // from the symbol description. The text classes are known only in the last case, so a
        // value with a size from the caller is sent in full and not cut at its terminator.
        if (pulSizes != nullptr) {
            size = pulSizes[i];
        } else if (name[0] == '%' && std::strlen(name) > 3) {
            // The third character gives the width: "%MW10" has W and so 2 bytes, "%QX0.1" has X
            // and is sent as 1 byte.
            switch (name[2]) {
            case 'B': case 'b': case 'X': case 'x': size = 1; break;
            case 'W': case 'w': size = 2; break;
            case 'D': case 'd': size = 4; break;
            case 'L': case 'l': size = 8; break;
            default: size = 0; break;
            }
        } else {
            PlcSymbolDesc desc;
            if (GetSymbol(name, &desc) == PLCCOM_OK) {
                size = desc.ulSize;
                str = desc.ulTypeClass == kKitString;
                wide = desc.ulTypeClass == kKitWstring;
            }
        }
        // Worked out before the first request, because a value that is split or moved to another
        // request is needed more than once.
        plan[i] = Plan{size, WrittenLength(ppValues[i], size, str, wide), records[i]};
    }
    RTS_UI32 flags = recall ? PLCCOM3_VL_RECALL : 0;
    if (m_bHostMotorola != 0)
        flags |= PLCCOM3_WV_BIG_ENDIAN_HOST;
    RTS_I32 result = PLCCOM_OK;
    RTS_UI32 i = 0, offset = 0;
    while (i < ulCount) {
        BTagWriter w;
        if (BeginService(&w, kGroup, kWrite) != PLCCOM_OK) {
            result = PLCCOM_FAILED;
            break;
        }
        RTS_UI32 f = Swap32(flags);
        BTagWriteSingleTag(&w, 19, BTAG_ALIGN_0, 0, &f, 4);
        // The project identity accompanies the address blocks, which the controller handed out in
        // earlier write replies.
        if (recall) {
            RTS_UI32 prj = Swap32(m_ulProjectIdentity);
            BTagWriteSingleTag(&w, 58, BTAG_ALIGN_0, 0, &prj, 4);
        }
        RTS_UI32 j = i, chunk = 0;
        bool splitSent = false;
        while (j < ulCount) {
            // The savepoint covers the address and the value together; a name whose value no
            // longer fits must not stay in the request.
            BTagWriterSavepoint sp;
            BTagWriterCreateSavepoint(&w, &sp);
            V3Symbol* rec = plan[j].pRecord;
            RTS_RESULT wr;
            // A block kept by ConfirmWrite from an earlier write replaces the name. Its first four
            // bytes are the length in this host's byte order, the rest is sent back unchanged.
            if (recall && rec != nullptr && rec->pAddress != nullptr) {
                RTS_UI32 blockLen;
                std::memcpy(&blockLen, rec->pAddress, 4);
                wr = BTagWriteSingleTag(&w, 38, BTAG_ALIGN_0, 1, static_cast<RTS_UI8*>(rec->pAddress) + 4, blockLen);
            } else {
                const char* name = ppszNames[j] != nullptr ? ppszNames[j] : "";
                wr = BTagWriteSingleTag(&w, 33, BTAG_ALIGN_0, 1, name, (RTS_UI32)std::strlen(name) + 1);
            }
            int put = 0;
            if (wr == ERR_OK)
                put = AppendValue(&w, SwapFlag(), ppValues[j], plan[j].ulSize, plan[j].ulData, j == i, offset, &chunk);
            if (put == 0) {
                BTagWriterRestoreSavepoint(&w, &sp);
                break;
            }
            if (put == 2) {
                splitSent = true;
                break;
            }
            ++j;
        }
        if (j == i && !splitSent) {
            result = PLCCOM_FAILED;
            break;
        }
        BTagReader rd;
        bool ok = false;
        if (ExchangeService(&w, kGroup, kWrite, &rd, &ok) != PLCCOM_OK || !ok) {
            Log(LOG_ERROR, 0, "CPLCComBase3: <-WriteVars() failed: iResult=%ld", (long)1);
            result = PLCCOM_FAILED;
            break;
        }
        // Starting at i makes the counter an index into the caller's variables, so it can be
        // compared with j below.
        RTS_UI32 accepted = chunk, confirmed = i;
        const RTS_UI32 code = ConfirmWrite("WriteVars", &rd, &accepted, &confirmed, records + i, i, j - i + 1);
        if (code != 0) {
            Log(LOG_ERROR, 0, "CPLCComBase3: <-WriteVars() failed: iResult=%ld", (long)code);
            result = code == kTooLarge ? PLCCOM_SIZE_MISMATCH : PLCCOM_FAILED;
            break;
        }
        if (splitSent) {
            const RTS_UI32 took = accepted < chunk ? accepted : chunk;
            if (took == 0) {
                result = PLCCOM_FAILED;
                break;
            }
            offset += took;
            // Chunks are judged by the bytes taken and leave through the continue below, without
            // the check for confirmations.
            if (offset >= plan[i].ulSize) {
                offset = 0;
                ++i;
            }
            continue;
        }
        // every variable of the request must be confirmed by its tag 32
        if (confirmed < j) {
            // A request with the variables 10 to 24 has j = 25 and needs 15 confirmations to bring
            // the counter there. With fewer, some variable was passed over without a code, and the
            // write is reported as failed.
            Log(LOG_ERROR, 0, "CPLCComBase3: <-WriteVars() failed: iResult=%ld", (long)PLCCOM_FAILED);
            result = PLCCOM_FAILED;
            break;
        }
        i = j;
        offset = 0;
    }
    // Errors inside the loop leave it by break instead of return, so both arrays are released here
    // on success and on failure. The symbol records that the second array points to belong to the
    // symbol table and are not freed.
    PlcMemFree(plan);
    PlcMemFree(records);
    if (result == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-WriteVars() successful");
    return result;
}
