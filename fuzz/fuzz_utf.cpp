// Differential fuzzing of the UTF-8 / UTF-16 conversions and the UTF-8 check
// against a small strict reference written here from the well-formed byte
// sequence table (not from the library's decoder).
//
// Input: byte 0 picks the output size, the rest is the text (UTF-8 bytes, and
// read again as UTF-16 units).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/CM/CMUtils.h"

#define FUZZ_CHECK(cond)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                            \
        }                                                                       \
    } while (0)

namespace {

struct RefDecoded {
    std::vector<uint32_t> chars;
    bool replaced = false;
    bool stoppedAtZero = false;
};

// Well-formed UTF-8 by lead byte: length and the range of the second byte.
// ED A0..BF (encoded surrogates) decode as one unit that is then replaced.
RefDecoded RefDecodeUtf8(const uint8_t* p, size_t len)
{
    RefDecoded d;
    size_t i = 0;
    while (i < len) {
        uint8_t b = p[i];
        if (b == 0) {
            d.stoppedAtZero = true;
            break;
        }
        size_t n = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b <= 0x7F) n = 1;
        else if (b >= 0xC2 && b <= 0xDF) n = 2;
        else if (b == 0xE0) n = 3, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEF) n = 3;
        else if (b == 0xF0) n = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) n = 4;
        else if (b == 0xF4) n = 4, hi = 0x8F;
        bool ok = n != 0 && i + n <= len;
        if (ok && n > 1)
            ok = p[i + 1] >= lo && p[i + 1] <= hi;
        for (size_t k = 2; ok && k < n; ++k)
            ok = p[i + k] >= 0x80 && p[i + k] <= 0xBF;
        if (!ok) {
            d.chars.push_back(0xFFFD);
            d.replaced = true;
            i += 1;
            continue;
        }
        if (b == 0xED && p[i + 1] >= 0xA0) {
            d.chars.push_back(0xFFFD);
            d.replaced = true;
            i += 3;
            continue;
        }
        uint32_t v = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (size_t k = 1; k < n; ++k)
            v = (v << 6) | (p[i + k] & 0x3Fu);
        d.chars.push_back(v);
        i += n;
    }
    return d;
}

RefDecoded RefDecodeUtf16(const char16_t* p, size_t len)
{
    RefDecoded d;
    size_t i = 0;
    while (i < len) {
        uint32_t u = p[i];
        if (u == 0) {
            d.stoppedAtZero = true;
            break;
        }
        bool high = u >= 0xD800 && u <= 0xDBFF;
        bool low = u >= 0xDC00 && u <= 0xDFFF;
        if (!high && !low) {
            d.chars.push_back(u);
            i += 1;
        } else if (high && i + 1 < len && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            d.chars.push_back(0x10000 + ((u - 0xD800) << 10) + (p[i + 1] - 0xDC00u));
            i += 2;
        } else {
            d.chars.push_back(0xFFFD);
            d.replaced = true;
            i += 1;
        }
    }
    return d;
}

std::vector<char16_t> RefEncodeUtf16(uint32_t c)
{
    if (c <= 0xFFFF)
        return {(char16_t)c};
    return {(char16_t)(0xD800 + ((c - 0x10000) >> 10)), (char16_t)(0xDC00 + ((c - 0x10000) & 0x3FF))};
}

std::vector<char> RefEncodeUtf8(uint32_t c)
{
    std::vector<char> o;
    int n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    static const uint8_t lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    o.resize(n);
    for (int k = n - 1; k > 0; --k, c >>= 6)
        o[k] = (char)(0x80 | (c & 0x3F));
    o[0] = (char)(n == 1 ? c : (lead[n] | c));
    return o;
}

// Runs one conversion into a buffer of `size` units (with guard units after it)
// and checks it against the reference decode: the longest prefix of whole
// characters that leaves one unit for the terminator, the terminator rule and
// the result code.
template <typename Out, typename Fn, typename Enc>
void CheckConversion(const RefDecoded& ref, size_t size, Fn convert, Enc encode)
{
    const Out guard = (Out)0x5A;
    std::vector<Out> buf(size + 4, guard);
    RTS_RESULT r = convert(buf.data(), size);

    std::vector<Out> want;
    bool cut = false;
    for (uint32_t c : ref.chars) {
        auto e = encode(c);
        if (want.size() + e.size() > size - 1) {
            cut = true;
            break;
        }
        want.insert(want.end(), e.begin(), e.end());
    }
    for (size_t k = 0; k < want.size(); ++k)
        FUZZ_CHECK(buf[k] == want[k]);
    for (size_t k = size; k < buf.size(); ++k)
        FUZZ_CHECK(buf[k] == guard);
    if (cut) {
        FUZZ_CHECK(r == ERR_BUFFER_TOO_SMALL);
        FUZZ_CHECK(buf[want.size()] == 0);
    } else {
        FUZZ_CHECK(r == (ref.replaced ? ERR_CHARACTERS_REPLACED : ERR_OK));
        // Terminated only when the walk stopped at a zero before the given length.
        if (ref.stoppedAtZero)
            FUZZ_CHECK(buf[want.size()] == 0);
        else
            FUZZ_CHECK(buf[want.size()] == guard);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t outSmall = 1 + data[0] % 16;
    const uint8_t* text = data + 1;
    const size_t len = size - 1;

    // UTF-8 -> UTF-16, with room for everything and with a small buffer.
    RefDecoded ref8 = RefDecodeUtf8(text, len);
    const char* p8 = reinterpret_cast<const char*>(text);
    for (size_t out : {len + 1, outSmall}) {
        CheckConversion<RTS_WCHAR>(
            ref8, out, [&](RTS_WCHAR* b, size_t n) { return CMUtlUtf8ToW(p8, len, b, n); }, RefEncodeUtf16);
    }

    // The check agrees with the reference about validity.
    FUZZ_CHECK(CMUtlCheckUtf8Encoding(p8, len) == (ref8.replaced ? ERR_INVALID_ENCODING : ERR_OK));

    // Round trip: the well-formed UTF-16 of the decoded characters encodes back
    // to the reference UTF-8 without replacements.
    std::vector<RTS_WCHAR> wide;
    std::vector<char> utf8;
    for (uint32_t c : ref8.chars) {
        auto w = RefEncodeUtf16(c);
        wide.insert(wide.end(), w.begin(), w.end());
        auto u = RefEncodeUtf8(c);
        utf8.insert(utf8.end(), u.begin(), u.end());
    }
    if (!wide.empty()) {
        std::vector<char> back(utf8.size() + 1, 0x5A);
        FUZZ_CHECK(CMUtlWToUtf8(wide.data(), wide.size(), back.data(), back.size()) == ERR_OK);
        FUZZ_CHECK(memcmp(back.data(), utf8.data(), utf8.size()) == 0);
    }

    // The same bytes as UTF-16 units -> UTF-8.
    const size_t units = len / 2;
    if (units > 0) {
        std::vector<char16_t> in16(units);
        memcpy(in16.data(), text, units * 2);
        RefDecoded ref16 = RefDecodeUtf16(in16.data(), units);
        for (size_t out : {units * 3 + 1, outSmall}) {
            CheckConversion<char>(
                ref16, out, [&](char* b, size_t n) { return CMUtlWToUtf8(in16.data(), units, b, n); },
                RefEncodeUtf8);
        }
    }
    return 0;
}
