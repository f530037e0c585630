// Wide text, Windows-1252 and the UTF-8 / UTF-16 conversions.
#include "runtime/CM/CMUtils.h"

namespace {

// Length of a wide text within the first nMax units.
RTS_SIZE WLenBounded(const RTS_WCHAR* p, RTS_SIZE nMax)
{
    RTS_SIZE n = 0;
    // The bound is tested before the read, so a result equal to nMax means that no terminator was
    // found within it.
    while (n < nMax && p[n] != 0)
        ++n;
    return n;
}

// Copies at most min(nMax, size - 1) units and terminates; returns the units copied.
RTS_SIZE WCopy(RTS_WCHAR* pDest, RTS_SIZE nDestSize, const RTS_WCHAR* pSrc, RTS_SIZE nMax)
{
    RTS_SIZE n = 0;
    // The terminator is written unconditionally, so nDestSize must be at least 1. With size 4,
    // "abcdef" gives "abc" and returns 3. nMax is tested before pSrc[n] is read, so a source of
    // exactly nMax units needs no terminator.
    while (n < nMax && n + 1 < nDestSize && pSrc[n] != 0) {
        pDest[n] = pSrc[n];
        ++n;
    }
    pDest[n] = 0;
    return n;
}

// Units are compared as unsigned 16-bit values and subtracted in 32 bits, so 0xFFFF against 0x0001
// gives 65534 and cannot wrap.
RTS_I32 WCompare(const RTS_WCHAR* a, const RTS_WCHAR* b, RTS_SIZE n)
{
    if (a == nullptr || b == nullptr)
        return 0;
    for (RTS_SIZE i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return (RTS_I32)(RTS_UI16)a[i] - (RTS_I32)(RTS_UI16)b[i];
        // Both units are equal here, so a zero means both texts ended together. Callers that pass
        // the largest size as n rely on this stop.
        if (a[i] == 0)
            break;
    }
    return 0;
}

// The public appenders differ only in the code they pass as tooLong.
RTS_RESULT WCat(RTS_WCHAR* pDest, RTS_SIZE nDestSize, const RTS_WCHAR* pSrc, RTS_RESULT tooLong)
{
    if (pDest == nullptr || nDestSize == 0 || pSrc == nullptr)
        return ERR_PARAMETER;
    RTS_SIZE have = WLenBounded(pDest, nDestSize);
    RTS_SIZE add = CMUtlcwstrlen(pSrc);
    // The first test catches a destination without a terminator and keeps the subtraction from
    // wrapping. With size 8 and 5 units present, 2 more fit with the terminator; 3 are refused
    // before anything is written.
    if (have >= nDestSize || add >= nDestSize - have)
        return tooLong;
    WCopy(pDest + have, nDestSize - have, pSrc, add);
    return ERR_OK;
}

// Shifts the 26 letters starting at from, in place; accented letters stay as they are. From u'a'
// to u'A', 0x62 becomes 0x62 - 0x61 + 0x41 = 0x42. Null is handed back as null.
RTS_WCHAR* WCase(RTS_WCHAR* p, RTS_WCHAR from, RTS_WCHAR to)
{
    for (RTS_WCHAR* q = p; q != nullptr && *q != 0; ++q) {
        if (*q >= from && *q <= (RTS_WCHAR)(from + 25))
            *q = (RTS_WCHAR)(*q - from + to);
    }
    return p;
}

} // namespace

RTS_SIZE CMUtlcwstrlen(const RTS_WCHAR* pwsz) { return pwsz == nullptr ? 0 : WLenBounded(pwsz, (RTS_SIZE)-1); }

RTS_SIZE CMUtlwstrlen(const RTS_WCHAR* pwsz) { return CMUtlcwstrlen(pwsz); }

RTS_RESULT CMUtlcwstrcpy(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc)
{
    if (pwszDest == nullptr || nDestSize == 0 || pwszSrc == nullptr)
        return ERR_PARAMETER;
    WCopy(pwszDest, nDestSize, pwszSrc, (RTS_SIZE)-1);
    return ERR_OK;
}

RTS_RESULT CMUtlwstrcpy(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc)
{
    if (pwszDest == nullptr || nDestSize == 0 || pwszSrc == nullptr)
        return ERR_PARAMETER;
    RTS_SIZE n = WCopy(pwszDest, nDestSize, pwszSrc, (RTS_SIZE)-1);
    // n never passes the end of the source, so this read is valid; a unit other than zero there
    // means the size stopped the copy.
    return pwszSrc[n] != 0 ? ERR_BUFFER_TOO_SMALL : ERR_OK;
}

RTS_RESULT CMUtlcwstrncpy(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc, RTS_SIZE n)
{
    if (pwszDest == nullptr || nDestSize == 0 || pwszSrc == nullptr)
        return n > 0 ? ERR_FAILED : ERR_OK;
    // A source shorter than n also counts as failed, although all of it was copied: "ab" with n =
    // 3 gives ERR_FAILED. "abcd" with n = 3 needs a size of at least 4 to give ERR_OK.
    return WCopy(pwszDest, nDestSize, pwszSrc, n) == n ? ERR_OK : ERR_FAILED;
}

RTS_RESULT CMUtlwstrncpy(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc, RTS_SIZE n)
{
    return CMUtlcwstrncpy(pwszDest, nDestSize, pwszSrc, n);
}

RTS_RESULT CMUtlcwstrcat(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc)
{
    return WCat(pwszDest, nDestSize, pwszSrc, ERR_PARAMETER);
}

RTS_RESULT CMUtlwstrcat(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc)
{
    return WCat(pwszDest, nDestSize, pwszSrc, ERR_BUFFER_TOO_SMALL);
}

RTS_I32 CMUtlcwstrcmp(const RTS_WCHAR* pwszA, const RTS_WCHAR* pwszB) { return WCompare(pwszA, pwszB, (RTS_SIZE)-1); }

RTS_I32 CMUtlwstrcmp(const RTS_WCHAR* pwszA, const RTS_WCHAR* pwszB) { return WCompare(pwszA, pwszB, (RTS_SIZE)-1); }

RTS_I32 CMUtlwstrncmp(const RTS_WCHAR* pwszA, const RTS_WCHAR* pwszB, RTS_SIZE n) { return WCompare(pwszA, pwszB, n); }

RTS_WCHAR* CMUtlcwstrchr(const RTS_WCHAR* pwsz, RTS_WCHAR w)
{
    // Searching for 0 finds nothing, unlike the standard wcschr, which returns the terminator.
    if (pwsz == nullptr || w == 0)
        return nullptr;
    for (; *pwsz != 0; ++pwsz) {
        if (*pwsz == w)
            return const_cast<RTS_WCHAR*>(pwsz);
    }
    return nullptr;
}

RTS_WCHAR* CMUtlwstrchr(const RTS_WCHAR* pwsz, RTS_WCHAR w) { return CMUtlcwstrchr(pwsz, w); }

RTS_WCHAR* CMUtlcwtolower(RTS_WCHAR* pwsz) { return WCase(pwsz, u'A', u'a'); }

RTS_WCHAR* CMUtlwtolower(RTS_WCHAR* pwsz) { return WCase(pwsz, u'A', u'a'); }

RTS_WCHAR* CMUtlcwtoupper(RTS_WCHAR* pwsz) { return WCase(pwsz, u'a', u'A'); }

RTS_WCHAR* CMUtlwtoupper(RTS_WCHAR* pwsz) { return WCase(pwsz, u'a', u'A'); }

// ---- Windows-1252 --------------------------------------------------------------

namespace {

// Bytes 0x80..0x9F; the five unassigned bytes map to themselves.
constexpr RTS_WCHAR s_cp1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// One unit in, one unit out through map; ERR_FAILED when not all of the text fitted.
template <typename In, typename Out, typename Map>
RTS_RESULT MapUnits(const In* pIn, Out* pOut, RTS_SIZE nOutSize, Map map)
{
    if (pIn == nullptr || pOut == nullptr || nOutSize == 0)
        return ERR_PARAMETER;
    RTS_SIZE n = 0;
    // One unit is kept for the terminator, so "abc" into size 3 gives "ab" and ERR_FAILED, since
    // 'c' is still unread.
    for (; pIn[n] != 0 && n + 1 < nOutSize; ++n)
        pOut[n] = (Out)map(pIn[n]);
    pOut[n] = 0;
    return pIn[n] != 0 ? ERR_FAILED : ERR_OK;
}

RTS_WCHAR Cp1252ToWide(char ch)
{
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and miss
    // the table range.
    unsigned char c = (unsigned char)ch;
    return (c >= 0x80 && c <= 0x9F) ? s_cp1252[c - 0x80] : (RTS_WCHAR)c;
}

unsigned char WideToCp1252(RTS_WCHAR w)
{
    if (w < 0x80)
        return (unsigned char)w;
    // The table goes first because its units mostly lie above 0xFF: 0x20AC matches entry 0 and
    // gives 0x80, where the low byte alone would give 0xAC.
    for (int i = 0; i < 32; ++i) {
        if (s_cp1252[i] == w)
            return (unsigned char)(0x80 + i);
    }
    // 0xA0 to 0xFF have the same value in both sets; any other unit left here keeps only its low
    // byte.
    return (unsigned char)(w & 0xFF);
}

} // namespace

RTS_RESULT CMUtlStrToW(const char* psz, RTS_WCHAR* pwszDest, RTS_SIZE nDestSize)
{
    return MapUnits(psz, pwszDest, nDestSize, Cp1252ToWide);
}

RTS_RESULT CMUtlStrToCW(const char* psz, RTS_WCHAR* pwszDest, RTS_SIZE nDestSize)
{
    return CMUtlStrToW(psz, pwszDest, nDestSize);
}

RTS_RESULT CMUtlWToStr(const RTS_WCHAR* pwsz, char* pszDest, RTS_SIZE nDestSize)
{
    return MapUnits(pwsz, pszDest, nDestSize, WideToCp1252);
}

RTS_RESULT CMUtlCWToStr(const RTS_WCHAR* pwsz, char* pszDest, RTS_SIZE nDestSize)
{
    return MapUnits(pwsz, pszDest, nDestSize, [](RTS_WCHAR w) { return (unsigned char)(w & 0xFF); });
}

// ---- UTF-8 / UTF-16 ---------------------------------------------------------------

namespace {

constexpr RTS_UI32 kReplacement = 0xFFFD;

// Surrogate means a well-formed sequence whose value is a surrogate, so its length is known and it
// is consumed whole. Error leaves the decoder's outputs unset, and the caller must choose how far
// to move on.
enum class Decoded { Char, Surrogate, Error };

bool IsCont(RTS_UI8 b) { return (b & 0xC0) == 0x80; }

// One UTF-8 character from p[0, nRemain). Overlong forms, values above
// U+10FFFF and leads F5-FF are errors: controllers send names and texts, and
// letting them through would smuggle "/" as C0 AF or break surrogate pairs.
Decoded DecodeUtf8(const RTS_UI8* p, RTS_SIZE nRemain, RTS_UI32* pChar, RTS_SIZE* pLen)
{
    // Reads the first byte unchecked, so nRemain must be at least 1.
    RTS_UI8 b = p[0];
    RTS_SIZE len;
    RTS_UI32 v;
    RTS_UI32 min;
    if (b < 0x80) {
        *pChar = b;
        *pLen = 1;
        return Decoded::Char;
    } else if ((b & 0xE0) == 0xC0) {
        // min is the smallest value that really needs this length. C0 AF decodes to 0x2F, which is
        // below 0x80 and so is refused further down.
        len = 2, v = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, v = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, v = b & 0x07, min = 0x10000;
    } else {
        // Reached by a continuation byte in lead position and by F8 to FF. F5 to F7 pass as
        // four-byte leads and fail the upper limit instead: F5 80 80 80 gives 0x140000.
        return Decoded::Error;
    }
    // A sequence cut off by the end of the input is an error, and the loop below never reads past
    // nRemain.
    if (nRemain < len)
        return Decoded::Error;
    for (RTS_SIZE i = 1; i < len; ++i) {
        if (!IsCont(p[i]))
            return Decoded::Error;
        // Each continuation byte adds 6 bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        v = (v << 6) | (p[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF)
        return Decoded::Error;
    *pChar = v;
    *pLen = len;
    // The length is already stored, so ED A0 80, which is 0xD800, becomes one replacement for its
    // three bytes.
    return (v >= 0xD800 && v <= 0xDFFF) ? Decoded::Surrogate : Decoded::Char;
}

Decoded DecodeUtf16(const RTS_WCHAR* p, RTS_SIZE nRemain, RTS_UI32* pChar, RTS_SIZE* pLen)
{
    RTS_UI32 u = p[0];
    if (u < 0xD800 || u > 0xDFFF) {
        *pChar = u;
        *pLen = 1;
        return Decoded::Char;
    }
    // nRemain is tested before p[1] is read. D83D DE00 gives (0x3D << 10 | 0x200) + 0x10000 =
    // 0x1F600.
    if (u <= 0xDBFF && nRemain >= 2 && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        *pChar = (((u & 0x3FF) << 10) | (p[1] & 0x3FFu)) + 0x10000;
        *pLen = 2;
        return Decoded::Char;
    }
    // An unpaired surrogate is reported as Error, not Surrogate; the caller then skips one unit
    // and decodes the next one on its own.
    return Decoded::Error;
}

RTS_SIZE EncodeUtf16(RTS_UI32 c, RTS_WCHAR out[2])
{
    // U+FFFF is an ordinary unit here; it does not end the conversion.
    if (c < 0x10000) {
        out[0] = (RTS_WCHAR)c;
        return 1;
    }
    // Leaves 20 bits, 10 for each half: 0x1F600 becomes 0xF600 and then D83D DE00. This holds only
    // up to 0x10FFFF, which both decoders guarantee.
    c -= 0x10000;
    out[0] = (RTS_WCHAR)(0xD800 | (c >> 10));
    out[1] = (RTS_WCHAR)(0xDC00 | (c & 0x3FF));
    return 2;
}

// Picks the shortest form, the mirror of the min check in DecodeUtf8: 0xE9 gives C3 A9 and 0x20AC
// gives E2 82 AC.
RTS_SIZE EncodeUtf8(RTS_UI32 c, char out[4])
{
    if (c < 0x80) {
        out[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (char)(0xC0 | (c >> 6));
        out[1] = (char)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (char)(0xE0 | (c >> 12));
        out[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        out[2] = (char)(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (c >> 18));
    out[1] = (char)(0x80 | ((c >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((c >> 6) & 0x3F));
    out[3] = (char)(0x80 | (c & 0x3F));
    return 4;
}

// The walk shared by both directions: decode, replace, encode, and the
// terminator rule (none when the whole given length was consumed;
// ERR_BUFFER_TOO_SMALL as soon as the next character would take the unit kept for the terminator).
template <typename In, typename Out, typename Decode, typename Encode>
RTS_RESULT Convert(const In* pIn, RTS_SIZE nLength, Out* pOut, RTS_SIZE nOutSize, Decode decode, Encode encode)
{
    // Refusing an output size of 0 also keeps nOutSize - 1 in the loop from wrapping.
    if (pIn == nullptr || nLength == 0 || pOut == nullptr || nOutSize == 0)
        return ERR_PARAMETER;
    RTS_SIZE in = 0;
    RTS_SIZE out = 0;
    bool replaced = false;
    bool full = false;
    while (in < nLength && pIn[in] != 0) {
        RTS_UI32 c = 0;
        RTS_SIZE used = 1;
        switch (decode(pIn + in, nLength - in, &c, &used)) {
        case Decoded::Char:
            break;
        case Decoded::Surrogate:
            c = kReplacement;
            replaced = true;
            break;
        case Decoded::Error:
            c = kReplacement;
            // Moving on by a single unit lets decoding pick up again at the next valid character
            // instead of swallowing it.
            used = 1;
            replaced = true;
            break;
        }
        // Room for the longest result, four UTF-8 bytes; UTF-16 uses at most two units.
        Out enc[4];
        RTS_SIZE n = encode(c, enc);
        // The last unit is kept for the terminator, so a character that does
        // not fit is dropped whole instead of being cut in half by it.
        if (n > nOutSize - 1 - out) {
            // Into 4 bytes, U+0061 U+20AC stops here: after one byte only 2 are left beside the
            // terminator and 3 are needed, so the output is "a".
            full = true;
            break;
        }
        for (RTS_SIZE i = 0; i < n; ++i)
            pOut[out++] = enc[i];
        in += used;
    }
    // out is at most nOutSize - 1, so the write stays inside the buffer. "abc" with length 3 gets
    // no terminator; with length 4 the loop stops at the zero, in is 3, and one is written.
    if (full || in < nLength)
        pOut[out] = 0;
    if (full)
        return ERR_BUFFER_TOO_SMALL;
    return replaced ? ERR_CHARACTERS_REPLACED : ERR_OK;
}

} // namespace

// No input byte yields more than one unit, so nLength + 1 units hold any result and its
// terminator.
RTS_RESULT CMUtlUtf8ToW(const char* pUtf8, RTS_SIZE nLength, RTS_WCHAR* pwszDest, RTS_SIZE nDestSize)
{
    return Convert(reinterpret_cast<const RTS_UI8*>(pUtf8), nLength, pwszDest, nDestSize, DecodeUtf8, EncodeUtf16);
}

// A single unit yields at most 3 bytes, also when replaced, and a pair yields 4, so 3 * nLength +
// 1 bytes are enough.
RTS_RESULT CMUtlWToUtf8(const RTS_WCHAR* pwsz, RTS_SIZE nLength, char* pDest, RTS_SIZE nDestSize)
{
    return Convert(pwsz, nLength, pDest, nDestSize, DecodeUtf16, EncodeUtf8);
}

RTS_RESULT CMUtlCheckUtf8Encoding(const char* pUtf8, RTS_SIZE nLength)
{
    if (pUtf8 == nullptr || nLength == 0)
        return ERR_PARAMETER;
    const auto* p = reinterpret_cast<const RTS_UI8*>(pUtf8);
    RTS_SIZE in = 0;
    while (in < nLength && p[in] != 0) {
        RTS_UI32 c;
        RTS_SIZE used;
        // Surrogate fails here as well as Error; used is read only after Char, when the decoder
        // has set it.
        if (DecodeUtf8(p + in, nLength - in, &c, &used) != Decoded::Char)
            return ERR_INVALID_ENCODING;
        in += used;
    }
    return ERR_OK;
}
