// The kit's text functions: bounded copy, append and format of 8-bit text,
// case-insensitive compare, numbers, versions, byte arrays and GUIDs as text,
// Windows-1252 / UTF-16 / UTF-8 conversions, the argument tokenizer and the
// growable CMString. They belong to the component manager, which publishes them.
//
// Common rules: ERR_OK success, ERR_PARAMETER bad parameter (a null text,
// buffer or result, or a buffer size of 0; nothing is touched),
// ERR_BUFFER_TOO_SMALL the result did not fit and was cut.
// Sizes include the terminator; wide sizes and lengths count 16-bit units.
// Copying functions write at most size - 1 characters and terminate inside the
// buffer (the UTF conversions name their one exception).
//
// Thread rules: no state and no lock; any thread, at any time, also before the
// component manager is initialised (CMString allocates under its memory tag).
#pragma once

#include <cstdarg>
#include <cstring>

#include "runtime/CM/CmpItf.h"

typedef struct {
    RTS_UI32 Data1;
    RTS_UI16 Data2;
    RTS_UI16 Data3;
    RTS_UI8 Data4[8];
} RTS_GUID;
static_assert(sizeof(RTS_GUID) == 16, "a GUID is 16 bytes");

// ---- 8-bit copy, append, format and memory ---------------------------------
RTS_API RTS_RESULT CMUtlSafeStrCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc);
// ulMode has no effect.
RTS_API RTS_RESULT CMUtlSafeStrCpy2(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc, RTS_UI32 ulMode);
// Copies at most n characters and at most size - 1; ERR_BUFFER_TOO_SMALL when size < n, or when
// the copy was cut short of min(n, text length).
RTS_API RTS_RESULT CMUtlSafeStrNCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc, RTS_SIZE n);
// Appends to the text in the buffer; the existing text is measured within the
// buffer only (an unterminated buffer is terminated at its end, ERR_BUFFER_TOO_SMALL).
RTS_API RTS_RESULT CMUtlSafeStrCat(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc);
RTS_API RTS_RESULT CMUtlsnprintf(char* pszDest, RTS_SIZE nDestSize, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
RTS_API RTS_RESULT CMUtlvsnprintf(char* pszDest, RTS_SIZE nDestSize, const char* pszFormat, va_list args)
    __attribute__((format(printf, 3, 0)));
// Plain copy, no checks; regions must not overlap.
RTS_API void* CMUtlMemCpy(void* pDest, const void* pSrc, RTS_SIZE nCount);
// ERR_PARAMETER when a pointer is null or nCount > nDestSize.
RTS_API RTS_RESULT CMUtlSafeMemCpy(void* pDest, RTS_SIZE nDestSize, const void* pSrc, RTS_SIZE nCount);
RTS_API RTS_RESULT CMUtlSafeMemMove(void* pDest, RTS_SIZE nDestSize, const void* pSrc, RTS_SIZE nCount);

// ---- 8-bit length, comparison, search and case (ASCII letters only) --------
RTS_API RTS_SIZE CMUtlStrLen(const char* psz);
RTS_API RTS_SIZE CMUtlStrNLen(const char* psz, RTS_SIZE nMax);
// 0 equal; else the difference of the lower-cased characters; 1 / -1 when a /
// b is the longer; -1 when either is null.
RTS_API RTS_I32 CMUtlStrICmp(const char* pszA, const char* pszB);
// Over at most n characters; where one text ends, the raw difference.
RTS_API RTS_I32 CMUtlStrNICmp(const char* pszA, const char* pszB, RTS_SIZE n);
RTS_API char* CMUtlStrIStr(const char* psz, const char* pszPart);
// Nearest byte equal to c at or before pszPos and not before pszStart.
RTS_API char* CMUtlStrRChr(const char* pszStart, const char* pszPos, char c);
// First byte that is neither a space nor a tab; null for null.
RTS_API char* CMUtlSkipWhiteSpace(const char* psz);
RTS_API char* CMUtlStrToLower(char* psz);
RTS_API char* CMUtlStrToUpper(char* psz);
RTS_API char* CMUtlStrlwr(char* psz);
RTS_API char* CMUtlStrupr(char* psz);
RTS_API char* CMUtlStrrev(char* psz);

// ---- numbers, versions, bytes and GUIDs ------------------------------------
// Digits 0-9 then A-Z, radix 2..36; radix 10 signs negative values, radix 16
// adds "0x" and, like every other radix, shows the value as unsigned. A text
// that does not fit gives "" and *pResult ERR_PARAMETER; a bad radix gives "0"
// and ERR_PARAMETER.
RTS_API char* CMUtlLtoa(RTS_I32 iValue, char* pszBuffer, RTS_SIZE nSize, RTS_I32 iRadix, RTS_RESULT* pResult);
RTS_API char* CMUtlUltoa(RTS_UI32 ulValue, char* pszBuffer, RTS_SIZE nSize, RTS_I32 iRadix, RTS_RESULT* pResult);
// "%d.%d.%d.%d", highest byte first.
RTS_API RTS_RESULT CMUtlVersionToString(RTS_UI32 ulVersion, char* pszBuffer, RTS_SIZE nSize);
// ERR_FAILED unless all four numbers are present; packs the low 8 bits of each.
RTS_API RTS_RESULT CMUtlStringToVersion(const char* psz, RTS_UI32* pulVersion);
// Two lower-case hex digits per byte; *pnSize in: buffer size, out: 2 * count + 1.
RTS_API RTS_RESULT CMUtlByteArrayToString(const RTS_UI8* pBytes, RTS_SIZE nCount, char* pszBuffer, RTS_SIZE* pnSize);
// *pnSize in: capacity, out: bytes written. ERR_FAILED at the first pair that is not two
// hex digits (the bytes before it are written).
RTS_API RTS_RESULT CMUtlStringToByteArray(const char* psz, RTS_UI8* pBytes, RTS_SIZE* pnSize);
// 8-4-4-4-12 lower case; ERR_PARAMETER when nSize < 37.
RTS_API RTS_RESULT CMUtlGUIDToString(const RTS_GUID* pGuid, char* pszBuffer, RTS_SIZE nSize);
// Accepts "{8-8-8-8}", "8-8-8-8" (four host-order u32 words) and 8-4-4-4-12;
// ERR_INVALID_FORMAT for anything else.
RTS_API RTS_RESULT CMUtlStringToGUID(const char* psz, RTS_GUID* pGuid);

// ---- wide text (names in one pair are the same function) -------------------
RTS_API RTS_SIZE CMUtlcwstrlen(const RTS_WCHAR* pwsz);
RTS_API RTS_SIZE CMUtlwstrlen(const RTS_WCHAR* pwsz);
// Copies at most size - 1 units; ERR_OK also when cut.
RTS_API RTS_RESULT CMUtlcwstrcpy(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc);
// As CMUtlcwstrcpy; ERR_BUFFER_TOO_SMALL when cut.
RTS_API RTS_RESULT CMUtlwstrcpy(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc);
// ERR_OK when exactly n units were copied, ERR_FAILED otherwise; with a null
// pointer nothing is written and the result is ERR_FAILED for n > 0, ERR_OK
// for n = 0.
RTS_API RTS_RESULT CMUtlcwstrncpy(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc, RTS_SIZE n);
RTS_API RTS_RESULT CMUtlwstrncpy(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc, RTS_SIZE n);
// Appends only when all of it fits; else nothing and ERR_PARAMETER (cw) or
// ERR_BUFFER_TOO_SMALL (w).
RTS_API RTS_RESULT CMUtlcwstrcat(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc);
RTS_API RTS_RESULT CMUtlwstrcat(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc);
// Difference of the first differing units, 0 when equal. Careful: also 0 when
// either is null.
RTS_API RTS_I32 CMUtlcwstrcmp(const RTS_WCHAR* pwszA, const RTS_WCHAR* pwszB);
RTS_API RTS_I32 CMUtlwstrcmp(const RTS_WCHAR* pwszA, const RTS_WCHAR* pwszB);
RTS_API RTS_I32 CMUtlwstrncmp(const RTS_WCHAR* pwszA, const RTS_WCHAR* pwszB, RTS_SIZE n);
RTS_API RTS_WCHAR* CMUtlcwstrchr(const RTS_WCHAR* pwsz, RTS_WCHAR w);
RTS_API RTS_WCHAR* CMUtlwstrchr(const RTS_WCHAR* pwsz, RTS_WCHAR w);
RTS_API RTS_WCHAR* CMUtlcwtolower(RTS_WCHAR* pwsz);
RTS_API RTS_WCHAR* CMUtlwtolower(RTS_WCHAR* pwsz);
RTS_API RTS_WCHAR* CMUtlcwtoupper(RTS_WCHAR* pwsz);
RTS_API RTS_WCHAR* CMUtlwtoupper(RTS_WCHAR* pwsz);

// ---- code pages (8-bit text is Windows-1252) -------------------------------
// ERR_FAILED when not all of the text fitted.
RTS_API RTS_RESULT CMUtlStrToW(const char* psz, RTS_WCHAR* pwszDest, RTS_SIZE nDestSize);
RTS_API RTS_RESULT CMUtlStrToCW(const char* psz, RTS_WCHAR* pwszDest, RTS_SIZE nDestSize);
RTS_API RTS_RESULT CMUtlWToStr(const RTS_WCHAR* pwsz, char* pszDest, RTS_SIZE nDestSize);
// Low 8 bits of each unit, no table.
RTS_API RTS_RESULT CMUtlCWToStr(const RTS_WCHAR* pwsz, char* pszDest, RTS_SIZE nDestSize);

// ---- UTF conversions ---------------------------------------------------------
// Decoding stops at a zero character or after nLength input units. Malformed
// input (also overlong forms, values above U+10FFFF, F5-FF leads) and encoded
// surrogates become U+FFFD and the result is ERR_CHARACTERS_REPLACED unless the output was too
// small (ERR_BUFFER_TOO_SMALL; the terminator then takes the last unit). CAUTION: when the whole
// nLength was consumed, NO terminator is written; pass the length without the
// terminator only into a buffer you terminate yourself.
RTS_API RTS_RESULT CMUtlUtf8ToW(const char* pUtf8, RTS_SIZE nLength, RTS_WCHAR* pwszDest, RTS_SIZE nDestSize);
RTS_API RTS_RESULT CMUtlWToUtf8(const RTS_WCHAR* pwsz, RTS_SIZE nLength, char* pDest, RTS_SIZE nDestSize);
// ERR_OK when the text up to its first zero byte or nLength is valid UTF-8
// with no encoded surrogate, ERR_INVALID_ENCODING otherwise.
RTS_API RTS_RESULT CMUtlCheckUtf8Encoding(const char* pUtf8, RTS_SIZE nLength);

// ---- tokenizer --------------------------------------------------------------
#define CMUTL_TOKEN_COUNT_ONLY 0xFFFFFFFFu
// Splits psz in place at the one-character separator (null: a space). *pulCount
// in: capacity of ppszTokens (CMUTL_TOKEN_COUNT_ONLY with a null array counts
// only), out: non-empty tokens. Runs of separators act as one; the last slot
// takes the rest of the text.
RTS_API RTS_RESULT CMUtlArgumentTokenizer(char* psz, char** ppszTokens, RTS_UI32* pulCount, const char* pszSeparator);

// ---- growable string -----------------------------------------------------------
#define CMSTRING_INLINE_SIZE 32
#define CMSTRING_FLAG_INLINE 0x1
#define CMSTRING_FLAG_HEAP 0x2
#define CMSTRING_FLAG_INITIALIZED 0x10000

typedef struct {
    // Inline text, or (heap flag) the pointer to the heap buffer in its first 8 bytes.
    char buffer[CMSTRING_INLINE_SIZE];
    RTS_UI64 ulCapacity;
    const char* pszMemTag;
    RTS_UI32 ulFlags;
} CMString;
static_assert(sizeof(CMString) == 56, "CMString is 56 bytes");

// The text of a string.
inline char* CMStringText(CMString* pString)
{
    if (pString->ulFlags & CMSTRING_FLAG_HEAP) {
        char* p;
        std::memcpy(&p, pString->buffer, sizeof(p));
        return p;
    }
    return pString->buffer;
}

RTS_API RTS_RESULT CMStringCreate3(CMString* pString, const char* pszMemTag, RTS_SIZE nSize, RTS_UI32 bHeap);
RTS_API RTS_RESULT CMStringCreate2(CMString* pString, const char* pszMemTag, const char* psz, RTS_UI32 bHeap);
RTS_API RTS_RESULT CMStringCreate(CMString* pString, const char* pszMemTag, const char* psz);
RTS_API RTS_RESULT CMStringExtend(CMString* pString, RTS_SIZE nSize);
RTS_API RTS_RESULT CMStringCopy(CMString* pString, const char* psz, RTS_SIZE nLimit);
RTS_API RTS_RESULT CMStringCopy2(CMString* pString, const char* psz);
RTS_API RTS_RESULT CMStringCat(CMString* pString, const char* psz);
RTS_API RTS_RESULT CMStringDelete(CMString* pString);

// ---- lower-case forms -----------------------------------------------------------
RTS_API void cmutlcwstrcpy(void* pArgs);
RTS_API void cmutlsafestrcpy(void* pArgs);
RTS_API void cmutlstricmp(void* pArgs);
RTS_API void cmutlutf8tow(void* pArgs);
RTS_API void cmutlwstrcpy(void* pArgs);
RTS_API void cmutlwtoutf8(void* pArgs);

// Rows of the text utilities and hash tables for the component manager's export
// tables, each ended by CMP_TABLE_END.
extern const CmpExportEntry g_CMUtlLowerCaseTable[];
extern const CmpExportEntry g_CMUtlCTable[];
