// In-memory settings store: values set in this process, no file behind them.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

struct Store {
    std::mutex lock;
    std::map<std::string, std::u16string> values; // "section\nkey"
};

Store& S()
{
    static Store s;
    return s;
}

std::string Key(const char* s, const char* k) { return std::string(s) + "\n" + k; }

bool Lookup(const char* s, const char* k, std::u16string& out)
{
    if (s == nullptr || k == nullptr)
        return false;
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().values.find(Key(s, k));
    if (it == S().values.end())
        return false;
    out = it->second;
    return true;
}

std::string Narrow(const std::u16string& w)
{
    std::string s;
    for (char16_t c : w)
        s.push_back((char)c);
    return s;
}

RTS_RESULT Put(const char* s, const char* k, std::u16string v)
{
    if (s == nullptr || k == nullptr)
        return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    S().values[Key(s, k)] = std::move(v);
    return ERR_OK;
}

} // namespace

RTS_RESULT SettgSetDatabaseName(const char* pszName)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().values.clear();
    return ERR_OK;
}

RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_UI32 ulFlags)
{
    std::u16string w;
    if (piValue == nullptr)
        return ERR_PARAMETER;
    if (!Lookup(pszSection, pszKey, w)) {
        *piValue = iDefault;
        return ERR_FAILED;
    }
    std::string s = Narrow(w);
    *piValue = (RTS_I32)std::strtoll(s.c_str(), nullptr, s.rfind("0x", 0) == 0 ? 16 : 10);
    return ERR_OK;
}

RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piSize,
                               const char* pszDefault, RTS_UI32 ulFlags)
{
    if (piSize == nullptr)
        return ERR_PARAMETER;
    std::u16string w;
    bool found = Lookup(pszSection, pszKey, w);
    std::string v = found ? Narrow(w) : (pszDefault != nullptr ? pszDefault : "");
    if (pszValue == nullptr) {
        *piSize = (RTS_I32)v.size() + 1;
        return found ? ERR_OK : ERR_FAILED;
    }
    RTS_RESULT r = found ? ERR_OK : ERR_FAILED;
    size_t n = v.size();
    if (*piSize <= 0)
        return ERR_BUFFER_TOO_SMALL;
    if (n > (size_t)*piSize - 1) {
        n = (size_t)*piSize - 1;
        r = ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pszValue, v.data(), n);
    pszValue[n] = 0;
    *piSize = (RTS_I32)n;
    return r;
}

RTS_RESULT SettgGetWStringValue(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue, RTS_I32* piSize,
                                const RTS_WCHAR* pwszDefault, RTS_UI32 ulFlags)
{
    if (piSize == nullptr)
        return ERR_PARAMETER;
    std::u16string w;
    bool found = Lookup(pszSection, pszKey, w);
    if (!found)
        w = pwszDefault != nullptr ? std::u16string(pwszDefault) : std::u16string();
    if (pwszValue == nullptr) {
        *piSize = (RTS_I32)w.size() + 1;
        return found ? ERR_OK : ERR_FAILED;
    }
    RTS_RESULT r = found ? ERR_OK : ERR_FAILED;
    if (*piSize <= 0)
        return ERR_BUFFER_TOO_SMALL;
    size_t n = w.size();
    if (n > (size_t)*piSize - 1) {
        n = (size_t)*piSize - 1;
        r = ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pwszValue, w.data(), n * sizeof(RTS_WCHAR));
    pwszValue[n] = 0;
    *piSize = (RTS_I32)n;
    return r;
}

RTS_RESULT SettgSetIntValue(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_I32 iRadix)
{
    std::string s = std::to_string(iValue);
    return Put(pszSection, pszKey, std::u16string(s.begin(), s.end()));
}

RTS_RESULT SettgSetStringValue(const char* pszSection, const char* pszKey, const char* pszValue, RTS_I32 iLength)
{
    if (pszValue == nullptr)
        return ERR_PARAMETER;
    std::string s(pszValue, strnlen(pszValue, iLength < 0 ? 0 : (size_t)iLength));
    return Put(pszSection, pszKey, std::u16string(s.begin(), s.end()));
}

RTS_RESULT SettgSetWStringValue(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszValue,
                                RTS_I32 iCount)
{
    if (pwszValue == nullptr)
        return ERR_PARAMETER;
    std::u16string w(pwszValue);
    if (iCount >= 0 && (size_t)iCount < w.size())
        w.resize((size_t)iCount);
    return Put(pszSection, pszKey, w);
}

RTS_RESULT SettgRemoveKey(const char* pszSection, const char* pszKey)
{
    if (pszSection == nullptr || pszKey == nullptr)
        return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    return S().values.erase(Key(pszSection, pszKey)) != 0 ? ERR_OK : ERR_NOT_FOUND;
}
