// 8-bit text, numbers, versions, byte arrays and GUIDs.
#include "runtime/CM/CMUtils.h"

#include <cstdio>
#include <cstring>

namespace {

// Only the ASCII letters change, whatever the locale; bytes from 128 up pass through, so UTF-8
// sequences stay intact.
inline unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c; }
inline unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? (unsigned char)(c - ('a' - 'A')) : c; }

// Value of a hex digit of either case, or -1.
inline int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// ---- copy, append, format, memory -------------------------------------------

RTS_RESULT CMUtlSafeStrCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc)
{
    if (pszDest == nullptr || nDestSize == 0 || pszSrc == nullptr)
        return ERR_PARAMETER;
    // Measured before anything is written, as the buffers may overlap and the copy could overwrite
    // the source's terminator.
    RTS_SIZE len = strlen(pszSrc);
    RTS_RESULT r = ERR_OK;
    // A text that does not fit is cut, not refused: "hello" into 4 bytes gives "hel" and
    // ERR_BUFFER_TOO_SMALL. The result is terminated either way.
    if (len + 1 > nDestSize) {
        len = nDestSize - 1;
        r = ERR_BUFFER_TOO_SMALL;
    }
    memmove(pszDest, pszSrc, len);
    pszDest[len] = 0;
    return r;
}

RTS_RESULT CMUtlSafeStrCpy2(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc, RTS_UI32 ulMode)
{
    return CMUtlSafeStrCpy(pszDest, nDestSize, pszSrc);
}

// Copies at most n characters and always terminates. A destination smaller than n is reported even
// if the text fits: "ab" with n = 10 into 4 bytes is copied whole, yet gives ERR_BUFFER_TOO_SMALL.
RTS_RESULT CMUtlSafeStrNCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc, RTS_SIZE n)
{
    if (pszDest == nullptr || nDestSize == 0 || pszSrc == nullptr)
        return ERR_PARAMETER;
    // Looks at no more than n characters, so the source needs no terminator within them.
    RTS_SIZE want = strnlen(pszSrc, n);
    RTS_SIZE len = want < nDestSize - 1 ? want : nDestSize - 1;
    memmove(pszDest, pszSrc, len);
    pszDest[len] = 0;
    // A copy cut short of what was asked is reported too, not only size < n.
    return (nDestSize < n || len < want) ? ERR_BUFFER_TOO_SMALL : ERR_OK;
}

RTS_RESULT CMUtlSafeStrCat(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc)
{
    if (pszDest == nullptr || nDestSize == 0 || pszSrc == nullptr)
        return ERR_PARAMETER;
    RTS_SIZE have = strnlen(pszDest, nDestSize);
    // No terminator inside the buffer: the last byte becomes one and nothing is appended.
    if (have == nDestSize) {
        pszDest[nDestSize - 1] = 0;
        return ERR_BUFFER_TOO_SMALL;
    }
    RTS_SIZE add = strlen(pszSrc);
    RTS_RESULT r = ERR_OK;
    // Appends what still fits: "abc" plus "defg" in 6 bytes leaves 6 - 1 - 3 = 2 characters,
    // giving "abcde" and ERR_BUFFER_TOO_SMALL.
    if (have + add + 1 > nDestSize) {
        add = nDestSize - 1 - have;
        r = ERR_BUFFER_TOO_SMALL;
    }
    memmove(pszDest + have, pszSrc, add);
    pszDest[have + add] = 0;
    return r;
}

RTS_RESULT CMUtlvsnprintf(char* pszDest, RTS_SIZE nDestSize, const char* pszFormat, va_list args)
{
    if (pszDest == nullptr || nDestSize == 0 || pszFormat == nullptr)
        return ERR_PARAMETER;
    // Returns the length the full text would have, without the terminator. "1234" into 4 bytes
    // gives 4, and 4 + 1 > 4 reports the cut, with "123" in the buffer.
    int n = vsnprintf(pszDest, nDestSize, pszFormat, args);
    // On a formatting error the buffer's content can't be relied on, so the caller gets an empty
    // string.
    if (n < 0) {
        pszDest[0] = 0;
        return ERR_BUFFER_TOO_SMALL;
    }
    return ((RTS_SIZE)n + 1 > nDestSize) ? ERR_BUFFER_TOO_SMALL : ERR_OK;
}

RTS_RESULT CMUtlsnprintf(char* pszDest, RTS_SIZE nDestSize, const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    RTS_RESULT r = CMUtlvsnprintf(pszDest, nDestSize, pszFormat, args);
    va_end(args);
    return r;
}

// Checks nothing; the two areas must not overlap.
void* CMUtlMemCpy(void* pDest, const void* pSrc, RTS_SIZE nCount) { return memcpy(pDest, pSrc, nCount); }

RTS_RESULT CMUtlSafeMemCpy(void* pDest, RTS_SIZE nDestSize, const void* pSrc, RTS_SIZE nCount)
{
    // Unlike the string copies, a count that is too large is refused and nothing is written.
    if (pDest == nullptr || pSrc == nullptr || nCount > nDestSize)
        return ERR_PARAMETER;
    memcpy(pDest, pSrc, nCount);
    return ERR_OK;
}

RTS_RESULT CMUtlSafeMemMove(void* pDest, RTS_SIZE nDestSize, const void* pSrc, RTS_SIZE nCount)
{
    if (pDest == nullptr || pSrc == nullptr || nCount > nDestSize)
        return ERR_PARAMETER;
    // The one difference from CMUtlSafeMemCpy: the areas may overlap.
    memmove(pDest, pSrc, nCount);
    return ERR_OK;
}

// ---- length, comparison, search, case ---------------------------------------

RTS_SIZE CMUtlStrLen(const char* psz) { return psz == nullptr ? 0 : strlen(psz); }

RTS_SIZE CMUtlStrNLen(const char* psz, RTS_SIZE nMax) { return psz == nullptr ? 0 : strnlen(psz, nMax); }

RTS_I32 CMUtlStrICmp(const char* pszA, const char* pszB)
{
    // Two null pointers also compare as -1, not as equal.
    if (pszA == nullptr || pszB == nullptr)
        return -1;
    const auto* a = reinterpret_cast<const unsigned char*>(pszA);
    const auto* b = reinterpret_cast<const unsigned char*>(pszB);
    for (;; ++a, ++b) {
        // Where one text ends first the result is 1 or -1: "abc" against "ab" gives 1. Otherwise
        // it is the difference of the lower-case bytes: "a" against "C" gives 97 - 99 = -2.
        // Callers should rely on the sign only.
        if (*a == 0 || *b == 0) {
            if (*a == *b)
                return 0;
            return *a != 0 ? 1 : -1;
        }
        int d = (int)Lower(*a) - (int)Lower(*b);
        if (d != 0)
            return d;
    }
}

RTS_I32 CMUtlStrNICmp(const char* pszA, const char* pszB, RTS_SIZE n)
{
    if (pszA == nullptr || pszB == nullptr)
        return -1;
    const auto* a = reinterpret_cast<const unsigned char*>(pszA);
    const auto* b = reinterpret_cast<const unsigned char*>(pszB);
    for (RTS_SIZE i = 0; i < n; ++i) {
        // Stops at the end of either text, so n may exceed both lengths. The result here is the
        // raw byte difference, 0 if both end together. With n = 0 the loop never runs and the
        // texts count as equal.
        if (a[i] == 0 || b[i] == 0)
            return (int)a[i] - (int)b[i];
        int d = (int)Lower(a[i]) - (int)Lower(b[i]);
        if (d != 0)
            return d;
    }
    return 0;
}

char* CMUtlStrIStr(const char* psz, const char* pszPart)
{
    if (psz == nullptr || pszPart == nullptr)
        return nullptr;
    RTS_SIZE n = strlen(pszPart);
    for (const char* p = psz;; ++p) {
        // Tried before the end test, so an empty part matches at once, even in an empty text. Near
        // the end the comparison stops at the terminator of psz and reads nothing behind it.
        if (CMUtlStrNICmp(p, pszPart, n) == 0)
            return const_cast<char*>(p);
        if (*p == 0)
            return nullptr;
    }
}

// Searches backwards from pszPos, which is itself tested, down to pszStart. Both must point into
// the same string.
char* CMUtlStrRChr(const char* pszStart, const char* pszPos, char c)
{
    if (pszStart == nullptr || pszPos == nullptr || pszPos < pszStart)
        return nullptr;
    for (const char* p = pszPos;; --p) {
        if (*p == c)
            return const_cast<char*>(p);
        // Tested before the step back, so p never moves in front of the string.
        if (p == pszStart)
            return nullptr;
    }
}

char* CMUtlSkipWhiteSpace(const char* psz)
{
    if (psz == nullptr)
        return nullptr;
    // Line breaks are not skipped; the scan stops at them and at the terminator.
    while (*psz == ' ' || *psz == '\t')
        ++psz;
    return const_cast<char*>(psz);
}

char* CMUtlStrToLower(char* psz)
{
    // Works in place; a null pointer skips the loop and is returned as it came.
    for (char* p = psz; p != nullptr && *p != 0; ++p)
        *p = (char)Lower((unsigned char)*p);
    return psz;
}

char* CMUtlStrToUpper(char* psz)
{
    for (char* p = psz; p != nullptr && *p != 0; ++p)
        *p = (char)Upper((unsigned char)*p);
    return psz;
}

char* CMUtlStrlwr(char* psz) { return CMUtlStrToLower(psz); }

char* CMUtlStrupr(char* psz) { return CMUtlStrToUpper(psz); }

char* CMUtlStrrev(char* psz)
{
    if (psz == nullptr)
        return nullptr;
    RTS_SIZE n = strlen(psz);
    // Swaps from both ends towards the middle; with an odd length the middle character stays. It
    // reverses bytes, so multi-byte characters do not survive.
    for (RTS_SIZE i = 0; i < n / 2; ++i) {
        char t = psz[i];
        psz[i] = psz[n - 1 - i];
        psz[n - 1 - i] = t;
    }
    return psz;
}

// ---- numbers -----------------------------------------------------------------

namespace {

char* NumberToText(RTS_UI32 ulMagnitude, bool bNegative, char* pszBuffer, RTS_SIZE nSize, RTS_I32 iRadix,
                   RTS_RESULT* pResult)
{
    if (pszBuffer == nullptr || nSize == 0) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // An unusable radix still leaves a valid string, "0" or, in a one byte buffer, an empty one,
    // along with ERR_PARAMETER.
    if (iRadix < 2 || iRadix > 36) {
        if (nSize >= 2) {
            pszBuffer[0] = '0';
            pszBuffer[1] = 0;
        } else {
            pszBuffer[0] = 0;
        }
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return pszBuffer;
    }
    // Enough for the longest case, a 32-bit value in radix 2; no terminator is kept here.
    char digits[32];
    RTS_SIZE nDigits = 0;
    // Runs at least once, so 0 yields one digit. The lowest digit comes first, and the copy below
    // turns the order round: 26 in radix 16 gives 'A', then '1', and ends as "0x1A".
    do {
        RTS_UI32 d = ulMagnitude % (RTS_UI32)iRadix;
        digits[nDigits++] = (char)(d < 10 ? '0' + d : 'A' + (d - 10));
        ulMagnitude /= (RTS_UI32)iRadix;
    } while (ulMagnitude != 0);
    const char* prefix = bNegative ? "-" : (iRadix == 16 ? "0x" : "");
    RTS_SIZE nPrefix = strlen(prefix);
    // A number is never cut, as its leading digits alone would be a wrong value. "0x1A" needs
    // nSize of at least 5; with less the text is empty and the result ERR_PARAMETER.
    if (nPrefix + nDigits > nSize - 1) {
        pszBuffer[0] = 0;
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return pszBuffer;
    }
    memcpy(pszBuffer, prefix, nPrefix);
    for (RTS_SIZE i = 0; i < nDigits; ++i)
        pszBuffer[nPrefix + i] = digits[nDigits - 1 - i];
    pszBuffer[nPrefix + nDigits] = 0;
    RTS_SETRESULT(pResult, ERR_OK);
    return pszBuffer;
}

} // namespace

char* CMUtlLtoa(RTS_I32 iValue, char* pszBuffer, RTS_SIZE nSize, RTS_I32 iRadix, RTS_RESULT* pResult)
{
    // Only radix 10 shows a sign. Other radixes show the bit pattern, so -1 in radix 16 gives
    // "0xFFFFFFFF".
    bool bNegative = iRadix == 10 && iValue < 0;
    // Negated as unsigned, because -2147483648 has no positive counterpart in a signed 32-bit
    // value; here it becomes 2147483648.
    RTS_UI32 mag = bNegative ? (RTS_UI32)0 - (RTS_UI32)iValue : (RTS_UI32)iValue;
    return NumberToText(mag, bNegative, pszBuffer, nSize, iRadix, pResult);
}

char* CMUtlUltoa(RTS_UI32 ulValue, char* pszBuffer, RTS_SIZE nSize, RTS_I32 iRadix, RTS_RESULT* pResult)
{
    return NumberToText(ulValue, false, pszBuffer, nSize, iRadix, pResult);
}

RTS_RESULT CMUtlVersionToString(RTS_UI32 ulVersion, char* pszBuffer, RTS_SIZE nSize)
{
    return CMUtlsnprintf(pszBuffer, nSize, "%d.%d.%d.%d", (int)((ulVersion >> 24) & 0xFF),
                         (int)((ulVersion >> 16) & 0xFF), (int)((ulVersion >> 8) & 0xFF), (int)(ulVersion & 0xFF));
}

RTS_RESULT CMUtlStringToVersion(const char* psz, RTS_UI32* pulVersion)
{
    if (psz == nullptr || pulVersion == nullptr)
        return ERR_PARAMETER;
    // The four numbers read as "%d.%d.%d.%d" would; only their low 8 bits are
    // kept, so a wrapping accumulator is exact.
    RTS_UI32 v = 0;
    const char* p = psz;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // The dot must follow the digits directly, while white space after it is skipped
            // below: "1. 2.3.4" is read, "1 .2.3.4" fails.
            if (*p != '.')
                return ERR_FAILED;
            ++p;
        }
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            ++p;
        bool neg = false;
        if (*p == '+' || *p == '-')
            neg = *p++ == '-';
        if (*p < '0' || *p > '9')
            return ERR_FAILED;
        RTS_UI32 n = 0;
        while (*p >= '0' && *p <= '9')
            n = n * 10u + (RTS_UI32)(*p++ - '0');
        if (neg)
            n = 0u - n;
        v = (v << 8) | (n & 0xFF);
    }
    *pulVersion = v;
    return ERR_OK;
}

// ---- byte arrays and GUIDs ---------------------------------------------------------

RTS_RESULT CMUtlByteArrayToString(const RTS_UI8* pBytes, RTS_SIZE nCount, char* pszBuffer, RTS_SIZE* pnSize)
{
    // *pnSize holds the buffer size on entry and the bytes written, terminator included, on
    // success. The limit on nCount comes before the size test so that 2 * nCount + 1 cannot
    // overflow. The bytes 0A FF need 5 and give "0aff".
    if (pBytes == nullptr || pszBuffer == nullptr || pnSize == nullptr || nCount == 0 ||
        nCount > (((RTS_SIZE)-1) - 1) / 2 || *pnSize < 2 * nCount + 1)
        return ERR_PARAMETER;
    static const char hex[] = "0123456789abcdef";
    for (RTS_SIZE i = 0; i < nCount; ++i) {
        pszBuffer[2 * i] = hex[pBytes[i] >> 4];
        pszBuffer[2 * i + 1] = hex[pBytes[i] & 0xF];
    }
    pszBuffer[2 * nCount] = 0;
    *pnSize = 2 * nCount + 1;
    return ERR_OK;
}

RTS_RESULT CMUtlStringToByteArray(const char* psz, RTS_UI8* pBytes, RTS_SIZE* pnSize)
{
    if (psz == nullptr || pBytes == nullptr || pnSize == nullptr)
        return ERR_PARAMETER;
    RTS_SIZE len = strlen(psz);
    // Two digits make a byte, so an odd or empty text is refused. Here *pnSize counts bytes, not
    // characters: "0aff" needs 2.
    if (len == 0 || (len & 1) != 0 || *pnSize < len / 2)
        return ERR_PARAMETER;
    for (RTS_SIZE i = 0; i < len / 2; ++i) {
        int hi = HexValue(psz[2 * i]);
        int lo = HexValue(psz[2 * i + 1]);
        // Bytes before the bad pair are already written, but *pnSize keeps its old value, so the
        // content counts only with ERR_OK.
        if (hi < 0 || lo < 0)
            return ERR_FAILED;
        pBytes[i] = (RTS_UI8)((hi << 4) | lo);
    }
    *pnSize = len / 2;
    return ERR_OK;
}

RTS_RESULT CMUtlGUIDToString(const RTS_GUID* pGuid, char* pszBuffer, RTS_SIZE nSize)
{
    // 32 digits, 4 dashes and the terminator make 37; a smaller buffer is left untouched.
    if (pGuid == nullptr || pszBuffer == nullptr || nSize < 37)
        return ERR_PARAMETER;
    const RTS_UI8* d4 = pGuid->Data4;
    // The first three fields are printed as numbers, Data4 byte by byte with a dash after its
    // second byte.
    snprintf(pszBuffer, nSize, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", (unsigned)pGuid->Data1,
             (unsigned)pGuid->Data2, (unsigned)pGuid->Data3, d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]);
    return ERR_OK;
}

namespace {

// Collects the hex digits of psz[from, from + n) into 16 bytes, skipping every
// other character; true when exactly 32 digits were found.
bool CollectGuidDigits(const char* psz, RTS_SIZE from, RTS_SIZE n, RTS_UI8 bytes[16])
{
    int count = 0;
    for (RTS_SIZE i = from; i < from + n; ++i) {
        int v = HexValue(psz[i]);
        if (v < 0)
            continue;
        if (count == 32)
            return false;
        // The first digit of a pair sets the whole byte, clearing its low half, and the second
        // adds that half; hence `bytes` needs no initial value.
        if ((count & 1) == 0)
            bytes[count / 2] = (RTS_UI8)(v << 4);
        else
            bytes[count / 2] = (RTS_UI8)(bytes[count / 2] | v);
        ++count;
    }
    // Beside the dashes the caller has checked, its range holds exactly 32 places. One other
    // character among them leaves 31 digits and fails the text.
    return count == 32;
}

// The digits in text order as Data1, Data2, Data3 and Data4.
void GuidFromDigitBytes(const RTS_UI8 b[16], RTS_GUID* pGuid)
{
    // Built by shifts, so the value does not depend on the host's byte order: f8 1d 4f ae gives
    // 0xF81D4FAE.
    pGuid->Data1 = ((RTS_UI32)b[0] << 24) | ((RTS_UI32)b[1] << 16) | ((RTS_UI32)b[2] << 8) | b[3];
    pGuid->Data2 = (RTS_UI16)((b[4] << 8) | b[5]);
    pGuid->Data3 = (RTS_UI16)((b[6] << 8) | b[7]);
    memcpy(pGuid->Data4, b + 8, 8);
}

} // namespace

RTS_RESULT CMUtlStringToGUID(const char* psz, RTS_GUID* pGuid)
{
    if (psz == nullptr || pGuid == nullptr)
        return ERR_PARAMETER;
    // Capped at 37, the longest form, so each length test below covers the indexes read after it.
    // Text behind a complete form is ignored.
    RTS_SIZE len = strnlen(psz, 37);
    RTS_UI8 b[16];
    // Braced form with four groups of eight digits. They are taken in text order like the plain
    // form, unlike the same grouping without braces.
    if (len >= 37 && psz[0] == '{' && psz[9] == '-' && psz[18] == '-' && psz[27] == '-' && psz[36] == '}') {
        if (!CollectGuidDigits(psz, 1, 35, b))
            return ERR_INVALID_FORMAT;
        GuidFromDigitBytes(b, pGuid);
        return ERR_OK;
    }
    if (len >= 35 && psz[8] == '-' && psz[17] == '-' && psz[26] == '-') {
        if (!CollectGuidDigits(psz, 0, 35, b))
            return ERR_INVALID_FORMAT;
        // Four 32-bit numbers, each stored in host order as a quarter of the GUID.
        RTS_UI8 raw[16];
        // On a little-endian host the second group 11d07dec is stored as EC 7D D0 11, so Data2
        // reads 0x7DEC and Data3 0x11D0. The order of digits thus differs from the 8-4-4-4-12 form
        // of the same GUID.
        for (int w = 0; w < 4; ++w) {
            RTS_UI32 v = ((RTS_UI32)b[4 * w] << 24) | ((RTS_UI32)b[4 * w + 1] << 16) |
                         ((RTS_UI32)b[4 * w + 2] << 8) | b[4 * w + 3];
            memcpy(raw + 4 * w, &v, 4);
        }
        memcpy(pGuid, raw, 16);
        return ERR_OK;
    }
    // The usual 8-4-4-4-12 form. It can't be taken for the one above, which needs a dash at index
    // 17, where this form has a digit.
    if (len >= 36 && psz[8] == '-' && psz[13] == '-' && psz[18] == '-' && psz[23] == '-') {
        if (!CollectGuidDigits(psz, 0, 36, b))
            return ERR_INVALID_FORMAT;
        GuidFromDigitBytes(b, pGuid);
        return ERR_OK;
    }
    // As in the other failures, *pGuid has not been touched.
    return ERR_INVALID_FORMAT;
}
