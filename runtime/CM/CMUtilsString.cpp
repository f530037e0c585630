// The argument tokenizer and the growable CMString.
#include <cstring>

#include "os/SysMem/SysMemItf.h"
#include "runtime/CM/CMUtils.h"

// Works on psz itself: the trailing cut and the split both write zeros into it, and the stored
// tokens point into it, so it must be writable and outlive the array. With ',' and capacity 2,
// "a,,b,c" gives slot 0 "a" and slot 1 "b,c", count 2.
RTS_RESULT CMUtlArgumentTokenizer(char* psz, char** ppszTokens, RTS_UI32* pulCount, const char* pszSeparator)
{
    if (psz == nullptr || pulCount == nullptr || (ppszTokens == nullptr && *pulCount != CMUTL_TOKEN_COUNT_ONLY))
        return ERR_PARAMETER;
    if (pszSeparator != nullptr && (pszSeparator[0] == 0 || pszSeparator[1] != 0))
        return ERR_PARAMETER;
    const char sep = pszSeparator != nullptr ? pszSeparator[0] : ' ';
    const RTS_UI32 capacity = *pulCount;
    // Returns before anything is written, so an empty text or a zero capacity leaves the text and
    // the array as they were.
    if (*psz == 0 || capacity == 0) {
        *pulCount = 0;
        return ERR_OK;
    }

    char* p = psz;
    while (*p == ' ')
        ++p;

    // Trailing spaces, then trailing separators, are cut (also when only counting).
    RTS_SIZE len = strlen(p);
    // An empty rest has no last character; p + len - 1 would lie before the text.
    if (len > 0) {
        char* q = p + len - 1;
        while (q > p && *q == ' ')
            --q;
        // q > p keeps at least one character, so a text of separators only is not emptied here;
        // the loop below skips what remains and counts 0.
        while (q > p && *q == sep)
            --q;
        q[1] = 0;
    }

    RTS_UI32 found = 0;
    for (RTS_UI32 j = 0; j < capacity; ++j) {
        while (*p == sep)
            ++p;
        char* next = strchr(p, sep);
        const bool last = j + 1 == capacity;
        // The last slot takes the whole rest, separators included.
        char* limit = (next != nullptr && !last) ? next : p + strlen(p);
        // Leading blanks are skipped within the token only, never past its separator.
        char* start = p;
        while (start < limit && (*start == ' ' || *start == '\t'))
            ++start;
        if (ppszTokens != nullptr)
            ppszTokens[j] = start;
        if (start < limit)
            ++found;
        if (next == nullptr || last)
            break;
        // When only counting, the separators stay in place, so a second call with an array can
        // split the same text.
        if (ppszTokens != nullptr)
            *next = 0;
        p = next + 1;
    }
    *pulCount = found;
    return ERR_OK;
}

// ---- CMString ---------------------------------------------------------------------

namespace {

void SetHeapPointer(CMString* s, char* p) { memcpy(s->buffer, &p, sizeof(p)); }

} // namespace

// Overwrites the whole struct without looking at it, so a string that still owns a heap buffer
// must go through CMStringDelete first. A text of 31 characters needs 32 bytes and stays inline;
// one more goes to the heap.
RTS_RESULT CMStringCreate3(CMString* pString, const char* pszMemTag, RTS_SIZE nSize, RTS_UI32 bHeap)
{
    if (pString == nullptr)
        return ERR_PARAMETER;
    memset(pString, 0, sizeof(*pString));
    pString->pszMemTag = pszMemTag;
    if (nSize > CMSTRING_INLINE_SIZE || bHeap != 0) {
        // A heap string holds at least its terminator.
        RTS_SIZE n = nSize > 0 ? nSize : 1;
        RTS_RESULT r = ERR_OK;
        char* p = static_cast<char*>(SysMemAllocData(pszMemTag, n, &r));
        // The struct is left without flags here, so CMStringDelete on it frees nothing.
        if (p == nullptr)
            return ERR_NO_MEMORY;
        SetHeapPointer(pString, p);
        pString->ulCapacity = n;
        pString->ulFlags = CMSTRING_FLAG_HEAP;
    } else {
        pString->ulCapacity = CMSTRING_INLINE_SIZE;
        pString->ulFlags = CMSTRING_FLAG_INLINE;
    }
    pString->ulFlags |= CMSTRING_FLAG_INITIALIZED;
    return ERR_OK;
}

// A null psz asks for size 0, which gives an inline string unless bHeap is set.
RTS_RESULT CMStringCreate2(CMString* pString, const char* pszMemTag, const char* psz, RTS_UI32 bHeap)
{
    if (pString == nullptr)
        return ERR_PARAMETER;
    RTS_SIZE size = psz != nullptr ? strlen(psz) + 1 : 0;
    RTS_RESULT r = CMStringCreate3(pString, pszMemTag, size, bHeap);
    if (r != ERR_OK || psz == nullptr)
        return r;
    return CMUtlSafeStrCpy(CMStringText(pString), (RTS_SIZE)pString->ulCapacity, psz);
}

RTS_RESULT CMStringCreate(CMString* pString, const char* pszMemTag, const char* psz)
{
    return CMStringCreate2(pString, pszMemTag, psz, 0);
}

// Only grows, never shrinks. Growing may free the old buffer, so a pointer taken earlier with
// CMStringText must be fetched again.
RTS_RESULT CMStringExtend(CMString* pString, RTS_SIZE nSize)
{
    if (pString == nullptr)
        return ERR_PARAMETER;
    if (pString->ulCapacity >= nSize)
        return ERR_OK;
    RTS_RESULT r = ERR_OK;
    char* p = static_cast<char*>(SysMemAllocData(pString->pszMemTag, nSize, &r));
    // Text, capacity and flags are still untouched, so the caller keeps a usable string after a
    // failure.
    if (p == nullptr)
        return ERR_NO_MEMORY;
    char* old = CMStringText(pString);
    memcpy(p, old, strnlen(old, (RTS_SIZE)pString->ulCapacity));
    if (pString->ulFlags & CMSTRING_FLAG_HEAP)
        SysMemFreeData(pString->pszMemTag, old);
    // Must come after the copy and the free: the pointer is stored over the first bytes of the
    // inline text, or over the old heap pointer.
    SetHeapPointer(pString, p);
    pString->ulCapacity = nSize;
    // Clears only the inline flag, so the initialized flag survives the move to the heap.
    pString->ulFlags = (pString->ulFlags & ~(RTS_UI32)CMSTRING_FLAG_INLINE) | CMSTRING_FLAG_HEAP;
    return ERR_OK;
}

RTS_RESULT CMStringCopy(CMString* pString, const char* psz, RTS_SIZE nLimit)
{
    if (pString == nullptr || psz == nullptr)
        return ERR_PARAMETER;
    RTS_SIZE len = strlen(psz);
    RTS_SIZE want = (len < nLimit ? len : nLimit) + 1;
    if (pString->ulCapacity < want) {
        RTS_RESULT r = CMStringExtend(pString, want);
        if (r != ERR_OK)
            return r;
    }
    return CMUtlSafeStrCpy(CMStringText(pString), (RTS_SIZE)pString->ulCapacity, psz);
}

RTS_RESULT CMStringCopy2(CMString* pString, const char* psz)
{
    if (pString == nullptr || psz == nullptr)
        return ERR_PARAMETER;
    return CMStringCopy(pString, psz, strlen(psz));
}

RTS_RESULT CMStringCat(CMString* pString, const char* psz)
{
    if (pString == nullptr || psz == nullptr)
        return ERR_PARAMETER;
    // Existing text, added text and one terminator: "abc" plus "de" asks for 6 bytes, which an
    // inline string already has.
    RTS_SIZE have = strnlen(CMStringText(pString), (RTS_SIZE)pString->ulCapacity);
    RTS_RESULT r = CMStringExtend(pString, have + strlen(psz) + 1);
    if (r != ERR_OK)
        return r;
    return CMUtlSafeStrCat(CMStringText(pString), (RTS_SIZE)pString->ulCapacity, psz);
}

RTS_RESULT CMStringDelete(CMString* pString)
{
    if (pString == nullptr)
        return ERR_PARAMETER;
    // The heap pointer lives inside the struct, so it has to be freed before the memset. The
    // cleared flags make a second delete harmless.
    if (pString->ulFlags & CMSTRING_FLAG_HEAP)
        SysMemFreeData(pString->pszMemTag, CMStringText(pString));
    memset(pString, 0, sizeof(*pString));
    return ERR_OK;
}
