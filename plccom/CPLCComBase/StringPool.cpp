/*
 * Stores texts in chunks of growing size and keeps lists of owned texts with a kind and a number.
 * With deduplication, an add first looks for an equal text, through a hash index or, once the
 * index is lost, by scanning the chunks, and takes new bytes only when none is found. The index
 * points into the chunks, so a chunk stays in place until the whole pool is freed. A list grows by
 * replacing its pointer array while its entries stay where they are. Both containers must be
 * initialised before their first use.
 */
#include "plccom/CPLCComBase/StringPool.h"

#include <cstring>

#include "plccom/PlcConfig/PlcMem.h"

namespace {

char* ChunkBytes(StringPoolChunk* pChunk) { return reinterpret_cast<char*>(pChunk + 1); }

// Rounds up to a multiple of 4: 4 stays 4, 5 becomes 8.
RTS_UI32 Round4(RTS_UI32 n) { return (n + 3u) & ~3u; }

// Dedup entries: a 32-bit length (terminator included), then the text,
// padded to a multiple of 4.
const char* FindStored(const StringPool* pPool, const char* psz, RTS_UI32 ulLen)
{
    // The walk takes a chunk as an unbroken run of entries, so a deduplicating pool must be filled
    // through StringPoolAdd; bytes taken directly with StringPoolAlloc would be read as a length.
    RTS_UI32 need = 4 + Round4(ulLen);
    for (StringPoolChunk* c = pPool->pFirst; c != nullptr; c = c->pNext) {
        const char* p = ChunkBytes(c);
        const char* end = c->pLast + 1;
        while ((RTS_SIZE)(end - p) >= need) {
            RTS_UI32 stored;
            std::memcpy(&stored, p, sizeof(stored));
            // A stored length counts the terminator and is at least 1, so 0 marks the end of the
            // entries in this chunk.
            if (stored == 0)
                break;
            RTS_UI32 entry = 4 + Round4(stored);
            if ((RTS_SIZE)(end - p) < entry)
                break;
            if (stored == ulLen && std::memcmp(p + 4, psz, ulLen) == 0)
                return p + 4;
            p += entry;
        }
    }
    return nullptr;
}

// XORs each byte in before multiplying, modulo 2^32. The cast to an unsigned byte keeps characters
// above 127 from being sign-extended.
RTS_UI32 Hash(const char* psz, RTS_UI32 ulLen)
{
    RTS_UI32 h = 2166136261u;
    for (RTS_UI32 i = 0; i < ulLen; ++i)
        h = (h ^ (RTS_UI8)psz[i]) * 16777619u;
    return h;
}

// Valid only for texts stored by the deduplicating path, which puts the length in the 4 bytes
// before the text.
RTS_UI32 StoredLength(const char* pStored)
{
    RTS_UI32 len;
    std::memcpy(&len, pStored - 4, sizeof(len));
    return len;
}

void FreeIndex(StringPool* pPool)
{
    if (pPool->pIndex != nullptr) {
        PlcMemFree(pPool->pIndex->ppSlots);
        PlcMemFree(pPool->pIndex);
        pPool->pIndex = nullptr;
    }
}

// The slot of an equal text, or the free slot where it goes.
const char** IndexSlot(StringPoolIndex* pIndex, const char* psz, RTS_UI32 ulLen)
{
    // Works as a modulo only because the capacity is a power of two: with 64 slots the mask is 63,
    // and a probe at slot 63 goes on at slot 0. The loop has no other end than a match or a free
    // slot, so the table must never be full.
    RTS_UI32 mask = pIndex->ulCapacity - 1;
    for (RTS_UI32 i = Hash(psz, ulLen) & mask;; i = (i + 1) & mask) {
        const char** slot = &pIndex->ppSlots[i];
        if (*slot == nullptr || (StoredLength(*slot) == ulLen && std::memcmp(*slot, psz, ulLen) == 0))
            return slot;
    }
}

// Makes room for one more entry (the table stays at most half full); false without memory.
bool IndexReserve(StringPool* pPool)
{
    StringPoolIndex* x = pPool->pIndex;
    if (x == nullptr) {
        x = static_cast<StringPoolIndex*>(PlcMemAlloc(sizeof(StringPoolIndex)));
        if (x == nullptr)
            return false;
        x->ulCapacity = 0;
        x->ulCount = 0;
        x->ppSlots = nullptr;
        pPool->pIndex = x;
    }
    // With 64 slots, the 32nd text still fits (32 x 2 = 64); the 33rd needs 66 and doubles the
    // table to 128.
    if ((RTS_UI64)(x->ulCount + 1) * 2 <= x->ulCapacity)
        return true;
    RTS_UI32 cap = x->ulCapacity == 0 ? 64 : x->ulCapacity * 2;
    if (cap == 0 || cap > 0x40000000u)
        return false;
    auto** slots = static_cast<const char**>(PlcMemAlloc(sizeof(const char*) * cap));
    if (slots == nullptr)
        return false;
    std::memset(slots, 0, sizeof(const char*) * cap);
    // Each text is hashed again because its slot depends on the mask. The old table is released
    // only after all pointers have moved, so a failed allocation above leaves it intact.
    StringPoolIndex grown{cap, 0, slots};
    for (RTS_UI32 i = 0; i < x->ulCapacity; ++i)
        if (x->ppSlots[i] != nullptr) {
            *IndexSlot(&grown, x->ppSlots[i], StoredLength(x->ppSlots[i])) = x->ppSlots[i];
            grown.ulCount++;
        }
    PlcMemFree(x->ppSlots);
    *x = grown;
    return true;
}

} // namespace

// Overwrites the fields without freeing anything, so a pool that holds chunks must go through
// StringPoolFree instead.
void StringPoolInit(StringPool* pPool, RTS_I32 bDeduplicate, RTS_UI32 ulInitialChunkSize, RTS_UI32 ulMaxChunkSize)
{
    if (pPool == nullptr)
        return;
    std::memset(pPool, 0, sizeof(*pPool));
    pPool->bDeduplicate = bDeduplicate;
    pPool->ulInitialChunkSize = ulInitialChunkSize;
    pPool->ulNextChunkSize = ulInitialChunkSize;
    pPool->ulMaxChunkSize = ulMaxChunkSize < ulInitialChunkSize ? ulInitialChunkSize : ulMaxChunkSize;
}

void* StringPoolAlloc(StringPool* pPool, RTS_I32 iSize)
{
    if (pPool == nullptr || iSize <= 0 || (RTS_UI32)iSize > pPool->ulInitialChunkSize)
        return nullptr;
    RTS_UI32 size = (RTS_UI32)iSize;
    // A request that fits exactly is served from the current chunk; only
    // fewer bytes than asked take a new one (which always fits the request).
    if (pPool->pCurrent == nullptr || pPool->ulBytesLeft < size) {
        // Bytes left in the previous chunk stay unused. With an initial size of 100 and a maximum
        // of 300, the chunks get 100, 200, 300 and again 300 bytes.
        RTS_UI32 chunkSize = pPool->ulNextChunkSize;
        auto* chunk = static_cast<StringPoolChunk*>(PlcMemAlloc(sizeof(StringPoolChunk) + chunkSize));
        if (chunk == nullptr)
            return nullptr;
        chunk->pNext = nullptr;
        chunk->pLast = ChunkBytes(chunk) + chunkSize - 1;
        if (pPool->pCurrent != nullptr)
            pPool->pCurrent->pNext = chunk;
        else
            pPool->pFirst = chunk;
        pPool->pCurrent = chunk;
        pPool->pWrite = ChunkBytes(chunk);
        pPool->ulBytesLeft = chunkSize;
        // Doubled in 64 bits so that a large size cannot wrap before it is compared with the
        // maximum.
        RTS_UI64 next = (RTS_UI64)pPool->ulNextChunkSize * 2;
        pPool->ulNextChunkSize = next > pPool->ulMaxChunkSize ? pPool->ulMaxChunkSize : (RTS_UI32)next;
    }
    char* p = pPool->pWrite;
    pPool->pWrite += size;
    pPool->ulBytesLeft -= size;
    pPool->ulNumAllocs++;
    return p;
}

const char* StringPoolAdd(StringPool* pPool, const char* psz)
{
    if (pPool == nullptr || psz == nullptr)
        return nullptr;
    RTS_SIZE n = std::strlen(psz) + 1;
    // Compared at full width before the length is narrowed to 32 bits.
    if (n > pPool->ulInitialChunkSize)
        return nullptr;
    auto len = (RTS_UI32)n;
    if (!pPool->bDeduplicate) {
        auto* p = static_cast<char*>(StringPoolAlloc(pPool, (RTS_I32)len));
        if (p != nullptr)
            std::memcpy(p, psz, len);
        return p;
    }
    // Room is reserved before the lookup because growing the table would invalidate the slot
    // pointer that is filled in further down.
    bool indexed = !pPool->bIndexLost && IndexReserve(pPool);
    if (!indexed && !pPool->bIndexLost) {
        // no memory for the index: the scan finds every text, the index only some
        FreeIndex(pPool);
        // Stays set until StringPoolFree; a new index would not know the texts stored in the
        // meantime and would let duplicates in.
        pPool->bIndexLost = 1;
    }
    const char** slot = indexed ? IndexSlot(pPool->pIndex, psz, len) : nullptr;
    const char* stored = indexed ? *slot : FindStored(pPool, psz, len);
    if (stored != nullptr)
        return stored;
    // The length field and padding count against the limit too: with chunks of 16 bytes, a text of
    // 12 characters needs 4 + 16 = 20 and is refused, though its 13 bytes alone would fit.
    RTS_UI32 entry = 4 + Round4(len);
    if (entry > pPool->ulInitialChunkSize)
        return nullptr;
    auto* p = static_cast<char*>(StringPoolAlloc(pPool, (RTS_I32)entry));
    if (p == nullptr)
        return nullptr;
    std::memcpy(p, &len, sizeof(len));
    std::memcpy(p + 4, psz, len);
    // The slot is filled only after the text is stored, so a failed allocation leaves the index
    // unchanged.
    if (indexed) {
        *slot = p + 4;
        pPool->pIndex->ulCount++;
    }
    return p + 4;
}

// Every pointer handed out by the pool is invalid afterwards. The settings survive because they
// are passed by value before StringPoolInit clears the structure.
void StringPoolFree(StringPool* pPool)
{
    if (pPool == nullptr)
        return;
    for (StringPoolChunk* c = pPool->pFirst; c != nullptr;) {
        StringPoolChunk* next = c->pNext;
        PlcMemFree(c);
        c = next;
    }
    FreeIndex(pPool);
    StringPoolInit(pPool, pPool->bDeduplicate, pPool->ulInitialChunkSize, pPool->ulMaxChunkSize);
}

// ---- StringPairList ----------------------------------------------------------------

void StringPairListInit(StringPairList* pList)
{
    if (pList != nullptr)
        std::memset(pList, 0, sizeof(*pList));
}

RTS_I32 StringPairListAdd(StringPairList* pList, const char* psz, RTS_UI8 kind)
{
    if (pList == nullptr)
        return 0;
    // All three allocations are made before the list is touched, so a failure only has to give
    // them back. A null text is allowed and is stored as null.
    auto* entry = static_cast<StringPairEntry*>(PlcMemAlloc(sizeof(StringPairEntry)));
    auto** grown = static_cast<StringPairEntry**>(PlcMemAlloc(sizeof(StringPairEntry*) * (pList->ulCount + 1)));
    char* text = psz != nullptr ? PlcStrDup(psz) : nullptr;
    if (entry == nullptr || grown == nullptr || (psz != nullptr && text == nullptr)) {
        PlcMemFree(entry);
        PlcMemFree(grown);
        PlcMemFree(text);
        return 0;
    }
    entry->ulWord = kind;
    entry->pszText = text;
    if (pList->ulCount > 0)
        std::memcpy(grown, pList->ppEntries, sizeof(StringPairEntry*) * pList->ulCount);
    grown[pList->ulCount] = entry;
    PlcMemFree(pList->ppEntries);
    pList->ppEntries = grown;
    pList->ulCount++;
    return 1;
}

// Works on the entry added last, so it belongs right after its StringPairListAdd. Kind 1 with
// number 5 gives the word 0x501. Only the low 24 bits of the number fit, and a second call merges
// its bits with the first.
RTS_I32 StringPairListSetExtra(StringPairList* pList, RTS_UI32 ulNumber)
{
    if (pList == nullptr || pList->ulCount == 0)
        return 0;
    pList->ppEntries[pList->ulCount - 1]->ulWord |= ulNumber << 8;
    return 1;
}

RTS_I32 StringPairListGet(const StringPairList* pList, const char** ppsz, RTS_UI8* pKind, RTS_UI32 ulIndex)
{
    if (pList == nullptr || ulIndex >= pList->ulCount)
        return 0;
    const StringPairEntry* e = pList->ppEntries[ulIndex];
    if (ppsz != nullptr)
        *ppsz = e->pszText;
    if (pKind != nullptr)
        *pKind = (RTS_UI8)(e->ulWord & 0xFF);
    return 1;
}

RTS_I32 StringPairListGetExtra(const StringPairList* pList, RTS_UI32* pulNumber, RTS_UI32 ulIndex)
{
    if (pList == nullptr || ulIndex >= pList->ulCount)
        return 0;
    if (pulNumber != nullptr)
        *pulNumber = pList->ppEntries[ulIndex]->ulWord >> 8;
    return 1;
}

RTS_UI32 StringPairListGetCount(const StringPairList* pList) { return pList != nullptr ? pList->ulCount : 0; }

// Frees texts, entries and array, so texts obtained from StringPairListGet become invalid; the
// emptied list can be filled again.
void StringPairListFree(StringPairList* pList)
{
    if (pList == nullptr)
        return;
    for (RTS_UI32 i = 0; i < pList->ulCount; ++i) {
        PlcMemFree(pList->ppEntries[i]->pszText);
        PlcMemFree(pList->ppEntries[i]);
    }
    PlcMemFree(pList->ppEntries);
    pList->ppEntries = nullptr;
    pList->ulCount = 0;
}
