#include "plccom/PlcConfig/CfgFile.h"

#include <cstdio>
#include <cstring>

#include "os/SysFile/SysFileItf.h"
#include "plccom/PlcConfig/PlcConfigText.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CM/CMUtils.h"

namespace {

thread_local RTS_UI64 t_lineBytes = 0;

void CfgFileCountLineBytes(RTS_SIZE n) { t_lineBytes += n; }

// Cuts the loaded text into lines exactly as the byte-wise reader of the older
// code did, so every quirk of which line a key or section lands on is kept.
class LineReader {
public:
    explicit LineReader(const CfgFile* pFile)
        : data_(pFile != nullptr ? pFile->pData : nullptr), size_(pFile != nullptr ? pFile->nSize : 0)
    {
    }
    bool AtEnd() const { return end_; }
    // Fills the line buffer with the next line or piece of a line and its
    // terminator; what lies past the terminator is left from earlier lines
    // (every test of a line stops at its terminator), so a line costs its own
    // length, not the buffer's.
    void Next(char (&line)[CFGFILE_LINE_SIZE])
    {
        RTS_SIZE i = 0;
        for (;;) {
            if (pos_ >= size_) {
                end_ = true; // the last line is still examined
                break;
            }
            char c = data_[pos_++];
            if (c == '\r' || c == '\n') {
                if (pos_ < size_ && data_[pos_] == '\n')
                    ++pos_;
                break;
            }
            line[i++] = c;
            if (i == CFGFILE_LINE_SIZE - 1)
                break; // longer lines come in pieces
        }
        line[i] = '\0';
        CfgFileCountLineBytes(i + 1);
    }

private:
    const char* data_;
    RTS_SIZE size_;
    RTS_SIZE pos_ = 0;
    bool end_ = false;
};

// Points *ppszValue into line at the value of the key; false when the section
// or the key is not there.
bool FindValue(const CfgFile* pFile, const char* pszSection, const char* pszKey, char (&line)[CFGFILE_LINE_SIZE],
               const char** ppszValue)
{
    char pattern[CFGFILE_LINE_SIZE + 2];
    RTS_SIZE sectionLen = std::strlen(pszSection);
    if (sectionLen + 2 >= CFGFILE_LINE_SIZE)
        return false; // could never stand in one line
    pattern[0] = '[';
    std::memcpy(pattern + 1, pszSection, sectionLen);
    pattern[sectionLen + 1] = ']';
    pattern[sectionLen + 2] = '\0';

    LineReader reader(pFile);
    bool inSection = false;
    while (!reader.AtEnd() && !inSection) {
        reader.Next(line);
        inSection = std::strstr(line, pattern) != nullptr;
    }
    if (!inSection)
        return false;
    RTS_SIZE keyLen = std::strlen(pszKey);
    while (!reader.AtEnd()) {
        reader.Next(line);
        if (std::strchr(line, '[') != nullptr && std::strchr(line, ']') != nullptr)
            return false;
        if (line[0] == ';')
            continue;
        // strncmp first: it stops at the line's end, so line[keyLen] is inside the line.
        if (keyLen < CFGFILE_LINE_SIZE - 1 && std::strncmp(line, pszKey, keyLen) == 0 && line[keyLen] == '=') {
            *ppszValue = std::strchr(line, '=') + 1;
            return true;
        }
    }
    return false;
}

// Bytes of UTF-16, low byte first. At most 2 x (size - 1) bytes are written,
// so the terminator always fits; an odd count gets its high byte zeroed first.
void DecodeWide(const char* pszValue, RTS_WCHAR* pwszBuffer, RTS_UI32 ulSize)
{
    RTS_SIZE maxBytes = 2 * (RTS_SIZE)(ulSize - 1);
    RTS_SIZE n = 0;
    auto put = [pwszBuffer, &n](unsigned b) {
        if ((n & 1) == 0)
            pwszBuffer[n / 2] = (RTS_WCHAR)b;
        else
            pwszBuffer[n / 2] = (RTS_WCHAR)(pwszBuffer[n / 2] | (b << 8));
        ++n;
    };
    for (const char* p = pszValue; *p != '\0' && n < maxBytes;) {
        if (*p == '"') {
            ++p;
            continue;
        }
        int hi = *p == '\\' ? PlcHexDigit(p[1]) : -1;
        int lo = hi >= 0 ? PlcHexDigit(p[2]) : -1;
        if (lo >= 0) {
            put((unsigned)(hi * 16 + lo));
            p += 3;
            continue;
        }
        put((unsigned char)*p++);
    }
    if ((n & 1) != 0)
        ++n; // the high byte is already zero
    pwszBuffer[n / 2] = 0;
}

} // namespace

RTS_UI64 CfgFileLineBytesWritten() { return t_lineBytes; }

RTS_I32 CfgFileLoad(const char* pszFile, CfgFile* pFile)
{
    if (pFile == nullptr)
        return 0;
    pFile->pData = nullptr;
    pFile->nSize = 0;
    if (pszFile == nullptr)
        return 0;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysFileOpen(pszFile, AM_READ, &r);
    if (h == RTS_INVALID_HANDLE)
        return 0;
    RTS_SIZE size = SysFileGetSizeByHandle(h, &r);
    if (r != ERR_OK || size > CFGFILE_MAX_SIZE) {
        SysFileClose(h);
        return 0;
    }
    auto* data = static_cast<char*>(PlcMemAlloc(size + 1));
    if (data == nullptr) {
        SysFileClose(h);
        return 0;
    }
    RTS_SIZE got = 0;
    while (got < size) {
        RTS_SIZE n = SysFileRead(h, reinterpret_cast<unsigned char*>(data + got), size - got, &r);
        if (n == 0)
            break; // shrank meanwhile: what was read is the file
        got += n;
    }
    SysFileClose(h);
    pFile->pData = data;
    pFile->nSize = got;
    return 1;
}

void CfgFileUnload(CfgFile* pFile)
{
    if (pFile == nullptr)
        return;
    if (pFile->pData != nullptr) {
        PlcMemWipe(pFile->pData, pFile->nSize); // may hold passwords
        PlcMemFree(pFile->pData);
    }
    pFile->pData = nullptr;
    pFile->nSize = 0;
}

RTS_I32 CfgFileFindString(const CfgFile* pFile, const char* pszSection, const char* pszKey, const char* pszDefault,
                          char* pszBuffer, RTS_UI32 ulSize)
{
    if (pszSection == nullptr || pszKey == nullptr || pszDefault == nullptr || pszBuffer == nullptr || ulSize == 0)
        return 0;
    char line[CFGFILE_LINE_SIZE];
    const char* value = nullptr;
    RTS_I32 found = FindValue(pFile, pszSection, pszKey, line, &value) ? 1 : 0;
    CMUtlSafeStrCpy(pszBuffer, ulSize, found ? value : pszDefault);
    PlcMemWipe(line, sizeof(line));
    return found;
}

RTS_I32 CfgFileFindInt(const CfgFile* pFile, const char* pszSection, const char* pszKey, RTS_I32 iDefault)
{
    char def[16];
    std::snprintf(def, sizeof(def), "%d", (int)iDefault);
    char value[260];
    std::memcpy(value, def, sizeof(def)); // also the answer for a null section or key
    CfgFileFindString(pFile, pszSection, pszKey, def, value, sizeof(value));
    return PlcParseNumber(value);
}

RTS_I32 CfgFileFindWString(const CfgFile* pFile, const char* pszSection, const char* pszKey,
                           const RTS_WCHAR* pwszDefault, RTS_WCHAR* pwszBuffer, RTS_UI32 ulSize)
{
    if (pwszDefault == nullptr || pwszBuffer == nullptr || ulSize == 0)
        return 0;
    char value[CFGFILE_LINE_SIZE];
    RTS_I32 found = CfgFileFindString(pFile, pszSection, pszKey, "", value, sizeof(value));
    if (found)
        DecodeWide(value, pwszBuffer, ulSize);
    else
        CMUtlwstrcpy(pwszBuffer, ulSize, pwszDefault);
    PlcMemWipe(value, sizeof(value));
    return found;
}

RTS_I32 CfgFileGetString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszBuffer,
                         RTS_UI32 ulSize, const char* pszFile)
{
    if (pszSection == nullptr || pszKey == nullptr || pszDefault == nullptr || pszBuffer == nullptr || ulSize == 0 ||
        pszFile == nullptr)
        return 0;
    CfgFile file;
    CfgFileLoad(pszFile, &file); // unreadable: like a missing key
    RTS_I32 found = CfgFileFindString(&file, pszSection, pszKey, pszDefault, pszBuffer, ulSize);
    CfgFileUnload(&file);
    return found;
}

RTS_I32 CfgFileGetInt(const char* pszSection, const char* pszKey, RTS_I32 iDefault, const char* pszFile)
{
    CfgFile file;
    CfgFileLoad(pszFile, &file);
    RTS_I32 v = CfgFileFindInt(&file, pszSection, pszKey, iDefault);
    CfgFileUnload(&file);
    return v;
}

RTS_I32 CfgFileGetWString(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszDefault,
                          RTS_WCHAR* pwszBuffer, RTS_UI32 ulSize, const char* pszFile)
{
    if (pszFile == nullptr)
        return 0;
    CfgFile file;
    CfgFileLoad(pszFile, &file);
    RTS_I32 found = CfgFileFindWString(&file, pszSection, pszKey, pwszDefault, pwszBuffer, ulSize);
    CfgFileUnload(&file);
    return found;
}
