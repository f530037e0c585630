/*
 * Converts between text and numbers or node addresses, and cuts file paths into their pieces.
 * PlcHexDigit is the shared digit reader: the prefixed numbers and the address parser both rest on
 * it, each adding its own limit on what it accepts. The number parsers clamp large values, while
 * the address parser rejects malformed input with an error code. Results go into caller-owned
 * buffers; nothing is allocated here.
 */
#include "plccom/PlcConfig/PlcConfigText.h"

#include <cstring>

#include "runtime/CM/CMUtils.h"

namespace {

RTS_UI32 ParseUnsigned(const char* p, int radix)
{
    RTS_UI64 v = 0;
    // One digit reader serves all radixes, and the comparison with radix ends the number. "8#19"
    // gives 1, because 9 is not an octal digit.
    for (int d; (d = PlcHexDigit(*p)) >= 0 && d < radix; ++p) {
        v = v * (RTS_UI64)radix + (RTS_UI64)d;
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot overflow however long the text is.
        if (v > 0xFFFFFFFFull)
            return 0xFFFFFFFFu;
    }
    return (RTS_UI32)v;
}

RTS_I32 ParseSigned(const char* p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    bool negative = false;
    // At most one sign is taken: "+-5" stops at the second sign and gives 0.
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    RTS_I64 v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // The clamp is 2147483648, one above the largest positive value, because the negative
        // range reaches that far. "-2147483648" therefore comes out exactly, while "2147483648" is
        // lowered to 2147483647 at the end.
        if (v > 0x80000000ll)
            v = 0x80000000ll;
    }
    if (negative)
        return (RTS_I32)(-v);
    return v > 0x7FFFFFFFll ? 0x7FFFFFFF : (RTS_I32)v;
}

} // namespace

RTS_I32 PlcHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

RTS_I32 PlcParseNumber(const char* psz)
{
    if (psz == nullptr)
        return 0;
    // Prefixes count only at the very start. " 16#10" with a leading blank is read as decimal and
    // gives 16, stopping at the '#'. The unsigned result is reinterpreted as signed, so
    // "16#FFFFFFFF" gives -1.
    if (std::strncmp(psz, "16#", 3) == 0)
        return (RTS_I32)ParseUnsigned(psz + 3, 16);
    if (std::strncmp(psz, "8#", 2) == 0)
        return (RTS_I32)ParseUnsigned(psz + 2, 8);
    if (std::strncmp(psz, "2#", 2) == 0)
        return (RTS_I32)ParseUnsigned(psz + 2, 2);
    return ParseSigned(psz);
}

RTS_I32 NodeAddressToString(const RTS_UI8* pbyAddress, RTS_UI32 ulParts, char* pszBuffer, RTS_UI32 ulSize)
{
    if (pbyAddress == nullptr || pszBuffer == nullptr)
        return 0;
    // The last dot becomes the terminator, so 5 bytes per part are enough.
    RTS_UI64 need = ulParts == 0 ? 1 : 5ull * ulParts;
    // The size is checked before anything is written, so a buffer that is too small stays
    // untouched. Two parts need 10 bytes: "12AB.0001" and its terminator.
    if (ulSize < need)
        return 0;
    static const char kHex[] = "0123456789ABCDEF";
    char* p = pszBuffer;
    for (RTS_UI32 i = 0; i < ulParts; ++i) {
        // Joins the two bytes, high byte first: 0x12 and 0xAB become 0x12AB and are written as
        // "12AB.".
        unsigned w = ((unsigned)pbyAddress[2 * i] << 8) | pbyAddress[2 * i + 1];
        *p++ = kHex[(w >> 12) & 0xF];
        *p++ = kHex[(w >> 8) & 0xF];
        *p++ = kHex[(w >> 4) & 0xF];
        *p++ = kHex[w & 0xF];
        *p++ = '.';
    }
    if (ulParts > 0)
        --p;
    *p = '\0';
    return 1;
}

RTS_UI32 NodeAddressFromString(const char* pszText, RTS_UI32 ulMaxParts, RTS_UI8* pbyAddress, RTS_I32* pResult)
{
    // Leaves bytes of parts already stored in pbyAddress, so the output is meaningful only when
    // the call succeeds.
    auto fail = [pResult](RTS_I32 code) -> RTS_UI32 {
        if (pResult != nullptr)
            *pResult = code;
        return 0;
    };
    if (pszText == nullptr)
        return fail(NODEADDR_ERR_CHARACTER);
    RTS_UI32 parts = 0;
    unsigned value = 0;
    int digits = 0;
    for (const char* p = pszText;; ++p) {
        char c = *p;
        // Blanks are dropped even inside a part, so "1 2" is read as the single part 0x12.
        if (c == ' ' || c == '\t')
            continue;
        // The terminator closes the last part through the same checks as a separator. "12:ab"
        // gives two parts, stored as 00 12 00 AB.
        if (c == '.' || c == ':' || c == '\0') {
            // No digits covers an empty text, a doubled separator and a trailing one. The part
            // limit is tested before the store below, which keeps the writes inside the array.
            if (digits == 0 || digits > 4 || parts >= ulMaxParts)
                return fail(NODEADDR_ERR_FORMAT);
            if (pbyAddress != nullptr) {
                pbyAddress[2 * parts] = (RTS_UI8)(value >> 8);
                pbyAddress[2 * parts + 1] = (RTS_UI8)value;
            }
            ++parts;
            value = 0;
            digits = 0;
            if (c == '\0')
                break;
            continue;
        }
        int d = PlcHexDigit(c);
        if (d < 0)
            return fail(NODEADDR_ERR_CHARACTER);
        if (digits < 5) // more than four already fails at the close
            value = (value << 4) | (unsigned)d;
        ++digits;
        // The count stops at 5, which is enough to mark the part as too long and keeps the counter
        // from overflowing on a very long run of digits.
        if (digits > 5)
            digits = 5;
    }
    if (pResult != nullptr)
        *pResult = 0;
    return parts;
}

RTS_I32 CompareNoCaseN(const char* pszA, const char* pszB, RTS_SIZE n) { return CMUtlStrNICmp(pszA, pszB, n); }

void SplitFilePath(const char* pszPath, char* pszDrive, char* pszDir, char* pszName, char* pszExt)
{
    if (pszPath == nullptr || *pszPath == '\0')
        return;
    RTS_SIZE len = std::strlen(pszPath);
    const char* colon = std::strchr(pszPath, ':');
    // The directory begins after the drive. For "C:\a.b\c.txt" the outputs are "C:", "\a.b\",
    // "c.txt" and, from the first dot, ".b\c.txt".
    RTS_SIZE dirStart = colon != nullptr ? (RTS_SIZE)(colon - pszPath) + 1 : 0;
    const char* lastSep = nullptr;
    for (const char* p = pszPath; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/')
            lastSep = p;
    if (pszDrive != nullptr) {
        std::memcpy(pszDrive, pszPath, dirStart);
        pszDrive[dirStart] = '\0';
    }
    if (pszDir != nullptr) {
        RTS_SIZE dirEnd = lastSep != nullptr ? (RTS_SIZE)(lastSep - pszPath) + 1 : 0;
        // Without a separator, or with the last one before the colon, the directory is empty; a
        // plain subtraction would wrap to a huge length.
        RTS_SIZE n = dirEnd > dirStart ? dirEnd - dirStart : 0;
        std::memcpy(pszDir, pszPath + dirStart, n);
        pszDir[n] = '\0';
    }
    if (pszName != nullptr) {
        const char* name = lastSep != nullptr ? lastSep + 1 : pszPath;
        // The extra 1 copies the terminator as well.
        std::memcpy(pszName, name, len - (RTS_SIZE)(name - pszPath) + 1);
    }
    // Taken from the first dot of the whole path, as callers have always seen it.
    const char* dot = std::strchr(pszPath, '.');
    if (pszExt != nullptr && dot != nullptr)
        std::memcpy(pszExt, dot, len - (RTS_SIZE)(dot - pszPath) + 1);
}
