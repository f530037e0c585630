// Chained hash tables keyed by byte strings, and a binary search over records
// sorted by a u32 key. The table record is the caller's; entries are records
// the caller supplies or 40-byte records the table allocates under its tag.
// A key is present at most once; chains grow at the tail; there is no rehash.
//
// Thread rules: any thread. A table has its own recursive lock (unless created
// with CMUTLHASH_FLAG_NO_LOCK) taken for every access, so an iterate callback
// may call the table again. While the component manager's locks are not yet
// (or no longer) enabled the table works unlocked, as single-threaded start-up
// and shutdown allow. Entries and user values are never locked.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

#define CMUTLHASH_FLAG_BUCKETS_ALLOCATED 0x1
#define CMUTLHASH_FLAG_NO_LOCK 0x4
#define CMUTLHASH_FLAG_FUNCTIONS 0x8

#define CMUTLHASH_KEY_INLINE 0x1
#define CMUTLHASH_KEY_POINTER 0x2
#define CMUTLHASH_KEY_FUNCTIONS 0x4
#define CMUTLHASH_KEY_MODE_MASK 0xFF
#define CMUTLHASH_ENTRY_KEY_ALLOCATED 0x100
#define CMUTLHASH_ENTRY_ALLOCATED 0x200

// Bytes of key kept inside the entry.
#define CMUTLHASH_INLINE_KEY 8

typedef RTS_UI64 (*PF_CMUtlHashFunction)(const void* pKey, RTS_SIZE nKeyLen);
// (stored key, 0, searched key, stored key length) -> nonzero when equal. Only
// called for keys of equal length.
typedef int (*PF_CMUtlHashCompare)(const void* pStoredKey, RTS_SIZE nZero, const void* pSearchedKey,
                                   RTS_SIZE nStoredKeyLen);

typedef struct CMUtlHashEntry_ {
    void* pUserValue;
    RTS_UI64 ulKeyLen;
    union {
        RTS_UI8 abyKey[CMUTLHASH_INLINE_KEY];
        const void* pKey;
    } key;
    struct CMUtlHashEntry_* pNext;
    RTS_UI32 ulFlags;
} CMUtlHashEntry;
static_assert(sizeof(CMUtlHashEntry) == 40, "a hash entry is 40 bytes");

typedef struct {
    RTS_HANDLE hLock;
    CMUtlHashEntry** ppBuckets;
    RTS_UI64 ulBucketCount;
    const char* pszMemTag;
    RTS_UI32 ulFlags;
    PF_CMUtlHashFunction pfHash;
    PF_CMUtlHashCompare pfCompare;
} CMUtlHashTable;
static_assert(sizeof(CMUtlHashTable) == 56, "a hash table is 56 bytes");

typedef int (*PF_CMUtlHashIterateCallback)(CMUtlHashEntry* pEntry, void* pUser);

// ERR_PARAMETER for a null table, a bucket count of 0, or exactly one of the two functions.
// ppBuckets (optional) is the caller's array of nBuckets pointers.
RTS_API RTS_RESULT CMUtlHashCreate4(CMUtlHashTable* pTable, RTS_SIZE nBuckets, CMUtlHashEntry** ppBuckets,
                                    RTS_UI32 ulFlags, PF_CMUtlHashFunction pfHash, PF_CMUtlHashCompare pfCompare,
                                    const char* pszMemTag);
// Flags are not passed on: the table always gets its own lock.
RTS_API RTS_RESULT CMUtlHashCreate3(CMUtlHashTable* pTable, RTS_SIZE nBuckets, CMUtlHashEntry** ppBuckets,
                                    RTS_UI32 ulFlags, const char* pszMemTag);
RTS_API RTS_RESULT CMUtlHashCreate2(CMUtlHashTable* pTable, RTS_SIZE nBuckets, CMUtlHashEntry** ppBuckets,
                                    const char* pszMemTag);
RTS_API RTS_RESULT CMUtlHashCreate(CMUtlHashTable* pTable, RTS_SIZE nBuckets, const char* pszMemTag);

// ERR_DUPLICATE when the key is present. With bCopy a key of up to 8 bytes is kept inline,
// a longer one copied; without it the key is referenced and must stay valid
// and unchanged while in the table (also always under caller functions).
RTS_API RTS_RESULT CMUtlHashInsert2(CMUtlHashTable* pTable, CMUtlHashEntry* pEntry, const void* pKey,
                                    RTS_SIZE nKeyLen, RTS_BOOL bCopy, void* pUserValue);
RTS_API RTS_RESULT CMUtlHashInsert(CMUtlHashTable* pTable, const void* pKey, RTS_SIZE nKeyLen, RTS_BOOL bCopy,
                                   void* pUserValue);
// *pResult ERR_OK found, ERR_NOT_FOUND not found, ERR_PARAMETER bad arguments.
RTS_API CMUtlHashEntry* CMUtlHashSearch(CMUtlHashTable* pTable, const void* pKey, RTS_SIZE nKeyLen,
                                        RTS_RESULT* pResult);
// ERR_NOT_FOUND when the entry is not in the table (nothing freed).
RTS_API RTS_RESULT CMUtlHashRemove(CMUtlHashTable* pTable, CMUtlHashEntry* pEntry);
RTS_API RTS_RESULT CMUtlHashRemove2(CMUtlHashTable* pTable, const void* pKey, RTS_SIZE nKeyLen);
// Buckets in index order, chains from the head; a nonzero callback result ends
// the walk. The callback may remove the entry it was given.
RTS_API RTS_RESULT CMUtlHashIterate(CMUtlHashTable* pTable, PF_CMUtlHashIterateCallback pfCallback, void* pUser);
// Removes every entry, deletes the lock, frees a bucket array the table allocated.
RTS_API RTS_RESULT CMUtlHashDelete(CMUtlHashTable* pTable);

// Index of the record whose u32 at nKeyOffset equals ulKey, searching from
// nFirstIndex to the last record; -1 with *pResult ERR_NOT_FOUND when absent,
// ERR_PARAMETER for bad arguments.
RTS_API RTS_INTPTR CMUtlBinarySearch_UI32(const void* pArray, RTS_SIZE nArraySize, RTS_SIZE nRecordSize,
                                          RTS_SIZE nKeyOffset, RTS_SIZE nFirstIndex, RTS_UI32 ulKey,
                                          RTS_RESULT* pResult);
