// The settings file layer on arbitrary file contents: the file is loaded as
// the settings database, and every key it holds is read back as an integer,
// a text and a UTF-16 text. Properties: no crash; nothing is written behind a
// caller's buffer; an integer reads as the reference decoding of its text (hex
// a 32-bit pattern, decimal within 32 bits, otherwise the default) and an
// integer or UTF-16 value written reads back as written.
//
// Input: the file text up to the first zero byte; behind it, UTF-16 units
// (low byte first) for the UTF-16 round trip. Referenced files are kept out:
// the fuzzer never names a file outside its own folder.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

std::string g_dir;

bool Setup()
{
    g_dir = rts::fuzz::TempFolder("rts_fuzz_settings");
    return true;
}

// No key of the input may name another file.
void KeepReferencesOut(std::string& t)
{
    static const char kWord[] = "filereference";
    for (size_t i = 0; i + sizeof(kWord) - 1 <= t.size(); ++i) {
        size_t k = 0;
        while (k < sizeof(kWord) - 1 && std::tolower((unsigned char)t[i + k]) == kWord[k])
            ++k;
        if (k == sizeof(kWord) - 1)
            t[i] = 'x';
    }
}

// The integer a text stands for; false when it does not fit in 32 bits.
bool Reference(const std::string& s, int32_t* pOut)
{
    size_t x = s.find("0x");
    if (x != std::string::npos) {
        uint64_t v = 0;
        for (size_t i = x + 2; i < s.size() && std::isxdigit((unsigned char)s[i]); ++i) {
            int d = std::isdigit((unsigned char)s[i]) ? s[i] - '0' : std::tolower((unsigned char)s[i]) - 'a' + 10;
            v = v * 16 + (uint64_t)d;
            if (v > 0xFFFFFFFFull)
                return false;
        }
        *pOut = (int32_t)(uint32_t)v;
        return true;
    }
    size_t i = 0;
    while (i < s.size() && std::isspace((unsigned char)s[i]))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && std::isdigit((unsigned char)s[i]); ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > (int64_t)INT32_MAX + 1)
            return false;
    }
    v = neg ? -v : v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    *pOut = (int32_t)v;
    return true;
}

using Key = rts::fuzz::IniName;

constexpr unsigned char kCanary = 0xA5;

void CheckReads(const Key& k)
{
    const char* sec = k.sec.c_str();
    const char* key = k.key.c_str();
    char text[SETTG_MAX_INT_TEXT + 64];
    RTS_I32 size = (RTS_I32)sizeof(text);
    bool found = SettgGetStringValue(sec, key, text, &size, nullptr, 0) == ERR_OK;

    RTS_I32 v = 0;
    RTS_RESULT r = SettgGetIntValue(sec, key, &v, 4711, 0);
    int32_t ref = 0;
    // Texts longer than an integer's text are malformed; a cut read cannot tell.
    bool whole = found && std::strlen(text) <= SETTG_MAX_INT_TEXT;
    if (whole && Reference(text, &ref)) {
        if (r != ERR_OK || v != ref)
            abort();
    } else if (whole && (r != ERR_FAILED || v != 4711)) {
        abort();
    }

    // Buffers of every small size: never a unit behind the given size.
    for (RTS_I32 n : {1, 2, 7, 64}) {
        RTS_WCHAR w[80];
        std::memset(w, kCanary, sizeof(w));
        RTS_I32 got = n;
        SettgGetWStringValue(sec, key, w, &got, nullptr, 0);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(w);
        for (size_t i = (size_t)n * sizeof(RTS_WCHAR); i < sizeof(w); ++i)
            if (bytes[i] != kCanary)
                abort();
        if (got < 0 || got > n)
            abort();
        char c[80];
        std::memset(c, (int)kCanary, sizeof(c));
        got = n;
        SettgGetStringValue(sec, key, c, &got, nullptr, 0);
        for (size_t i = (size_t)n; i < sizeof(c); ++i)
            if ((unsigned char)c[i] != kCanary)
                abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = Setup();
    (void)ready;
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t z = in.find('\0');
    std::string text = in.substr(0, z);
    std::string tail = z == std::string::npos ? std::string() : in.substr(z + 1);
    KeepReferencesOut(text);
    std::string ini = g_dir + "/Rondel.ini";
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
    if (SettgSetDatabaseName(ini.c_str()) != ERR_OK)
        return 0;

    std::vector<Key> keys = rts::fuzz::IniNames(text, 6, 12, 40);
    for (const auto& k : keys)
        CheckReads(k);

    // Round trips through the file: an integer in both radixes, UTF-16 units.
    int32_t n = 0;
    std::memcpy(&n, tail.data(), tail.size() < sizeof(n) ? tail.size() : sizeof(n));
    for (RTS_I32 radix : {10, 16}) {
        if (SettgSetIntValue("Fuzz", "int", n, radix) != ERR_OK)
            continue; // the file may be write-protected by its own setting
        RTS_I32 v = 0;
        RTS_RESULT r = SettgGetIntValue("Fuzz", "int", &v, 0, SETTG_REREAD);
        if (r == ERR_OVERFLOW)
            continue; // the file's own size cap refuses the re-read
        if (r != ERR_OK || v != n)
            abort();
    }
    std::u16string w;
    for (size_t i = 0; i + 1 < tail.size() && w.size() < 80; i += 2)
        w.push_back((char16_t)((unsigned char)tail[i] | ((unsigned char)tail[i + 1] << 8)));
    size_t units = 0;
    while (units < w.size() && w[units] != 0)
        ++units;
    w.resize(units);
    if (SettgSetWStringValue("Fuzz", "wide", w.c_str(), -1) == ERR_OK) {
        RTS_WCHAR back[128];
        RTS_I32 got = (RTS_I32)(sizeof(back) / sizeof(back[0]));
        RTS_RESULT r = SettgGetWStringValue("Fuzz", "wide", back, &got, nullptr, SETTG_REREAD);
        if (r != ERR_OVERFLOW && (r != ERR_OK || std::u16string(back, (size_t)got) != w))
            abort();
    }
    return 0;
}
