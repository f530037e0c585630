// Two small containers of texts shared by the transports, the symbol lists
// and the handler's variable lists.
//
// StringPool: texts stored one after another in chunks that live until the
// pool is freed, optionally deduplicated. A chunk is at least the initial
// size; each new chunk doubles the next size up to the maximum. A single
// request may be as large as the initial chunk size.
// StringPairList: owned texts, each with a kind in the low byte of a word and
// an extra number in the bits above (directory listings: kind non-zero is a
// directory).
// Thread rules: one owner; no lock.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

typedef struct StringPoolChunk_ {
    struct StringPoolChunk_* pNext;
    char* pLast; // the last byte of this chunk
    // the chunk's bytes follow
} StringPoolChunk;

// With deduplication: an open-addressing table of the stored texts, so that
// a text is found in one probe sequence instead of a scan of every chunk.
typedef struct {
    RTS_UI32 ulCapacity; // a power of two
    RTS_UI32 ulCount;
    const char** ppSlots; // stored texts, null for free slots
} StringPoolIndex;

typedef struct {
    StringPoolChunk* pFirst;
    StringPoolChunk* pCurrent; // the last chunk, written at pWrite
    RTS_I32 bDeduplicate;
    RTS_UI32 ulInitialChunkSize;
    RTS_UI32 ulNextChunkSize;
    RTS_UI32 ulMaxChunkSize;
    char* pWrite;
    RTS_UI32 ulBytesLeft;
    RTS_UI32 ulNumAllocs;
    StringPoolIndex* pIndex; // null until the first deduplicated text, or when it could not be had
    RTS_I32 bIndexLost;      // the index ran out of memory once: the pool scans from then on
} StringPool;

// A maximum below the initial size is taken as the initial size.
void StringPoolInit(StringPool* pPool, RTS_I32 bDeduplicate, RTS_UI32 ulInitialChunkSize, RTS_UI32 ulMaxChunkSize);
// size zeroed bytes, or null for a size of 0 or above the initial chunk size,
// or when memory runs out.
void* StringPoolAlloc(StringPool* pPool, RTS_I32 iSize);
// The pool's copy of a text (with deduplication the stored copy of an equal
// text, compared byte for byte); null for a null text, a text longer than a
// chunk can take, or when memory runs out.
const char* StringPoolAdd(StringPool* pPool, const char* psz);
// Frees every chunk and the index; the pool is empty and can be used again.
void StringPoolFree(StringPool* pPool);

typedef struct {
    RTS_UI32 ulWord; // low byte: kind; the bits above: extra number
    char* pszText;
} StringPairEntry;

typedef struct {
    RTS_UI32 ulCount;
    StringPairEntry** ppEntries;
} StringPairList;

void StringPairListInit(StringPairList* pList);
// 1, or 0 when memory ran out (the list is unchanged).
RTS_I32 StringPairListAdd(StringPairList* pList, const char* psz, RTS_UI8 kind);
// ORs number x 256 into the last entry's word; 0 when the list is empty, else 1.
RTS_I32 StringPairListSetExtra(StringPairList* pList, RTS_UI32 ulNumber);
// 1 with the entry's text (owned by the list) and kind; 0 for an index not below the count.
RTS_I32 StringPairListGet(const StringPairList* pList, const char** ppsz, RTS_UI8* pKind, RTS_UI32 ulIndex);
RTS_I32 StringPairListGetExtra(const StringPairList* pList, RTS_UI32* pulNumber, RTS_UI32 ulIndex);
RTS_UI32 StringPairListGetCount(const StringPairList* pList);
void StringPairListFree(StringPairList* pList);
