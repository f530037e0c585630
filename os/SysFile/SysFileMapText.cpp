// Text helpers of the file-name mapping: name conversion, path shapes,
// patterns and table entry texts.
#include <cctype>
#include <cstring>

#include "runtime/CmpStd/CmpNoCase.h"
#include "os/SysFile/SysFileMapInternal.h"

namespace rts::sysfile {

// Pure string helpers that hold no state and take no lock. Names and table texts first get their
// backslashes turned into '/', in Convert and ParseEntryText, because the path tests look for '/'
// alone. The shape tests then classify a name, PatternMatches compares it with an entry's pattern,
// and CopyOut hands a result to a caller's buffer.
std::string Lower(std::string s)
{
    for (auto& c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

using rts::EqualNoCase;

// name must not be null. A name over kMaxName is cut without any report to the caller.
std::string Convert(const char* name)
{
    std::string s = name;
    for (auto& c : s)
        if (c == '\\')
            c = '/';
    if (s.size() > kMaxName)
        s.resize(kMaxName);
    return s;
}

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

bool IsAbsolute(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && std::isspace((unsigned char)s[i]))
        ++i;
    return (i < s.size() && s[i] == '/') || s.find(':') != std::string::npos;
}

// True for "", ".", "./a" and "a/b"; false for a bare "a", for "/a/b" and for "C:/a".
bool IsRelWithDir(const std::string& s)
{
    if (s.empty() || s == "." || StartsWith(s, "./"))
        return true;
    return s.find('/') != std::string::npos && s.find(':') == std::string::npos && s[0] != '/';
}

bool PlaceholderComponent(const std::string& s, size_t* pBegin, size_t* pEnd)
{
    size_t b = (!s.empty() && s[0] == '/') ? 1 : 0;
    size_t e = s.find('/', b);
    if (e == std::string::npos)
        e = s.size();
    // At least one character must stand between the signs, so "$$" fails. "/$visu$/a" gives begin
    // 1 and end 7, end being one past the last '$'.
    if (e - b < 3 || s[b] != '$' || s[e - 1] != '$')
        return false;
    *pBegin = b;
    *pEnd = e;
    return true;
}

bool PrefixNoCase(const std::string& s, const char* p, size_t maxCompare)
{
    // Only the shorter length is compared, so "visu" matches "visu/" and an empty s matches
    // everything.
    size_t n = std::min(std::min(s.size(), std::strlen(p)), maxCompare);
    return EqualNoCase(std::string_view(s).substr(0, n), std::string_view(p).substr(0, n));
}

bool IsVisu(const std::string& s)
{
    // Without this, "" or "v" would pass the shortened prefix compare below.
    if (s.size() <= 3)
        return false;
    // Accepts files directly in the directory: "visu/a" passes, "visu/a/b" does not.
    if (PrefixNoCase(s, "visu/", 5) && (s.size() <= 5 || s.find('/', 5) == std::string::npos))
        return true;
    return PrefixNoCase(s, "./visu/", 7) && (s.size() <= 7 || s.find('/', 7) == std::string::npos);
}

std::string BaseName(const std::string& s)
{
    size_t p = s.find_last_of('/');
    return p == std::string::npos ? s : s.substr(p + 1);
}

std::string Extension(const std::string& s)
{
    // Working on the base name keeps a dot in a directory from counting: "a.b/c" has no extension.
    // The result includes the dot.
    std::string b = BaseName(s);
    size_t p = b.find_last_of('.');
    return p == std::string::npos ? std::string() : b.substr(p);
}

bool ClimbsUp(const std::string& s)
{
    size_t b = 0;
    while (b <= s.size()) {
        size_t e = s.find('/', b);
        if (e == std::string::npos)
            e = s.size();
        // Compares whole components, so "a/.." matches but "a..b" does not.
        if (s.compare(b, e - b, "..") == 0)
            return true;
        b = e + 1;
    }
    return false;
}

bool PatternMatches(const std::string& pattern, const std::string& name)
{
    if (pattern.find('*') != std::string::npos) {
        std::string ext = Extension(name);
        if (ext.empty())
            return false;
        size_t p = pattern.find(ext);
        // The extension must follow a '*' and end at a separator: for "x.txt" in "*.cfg,*.txt",
        // ".txt" is found at 7, after the '*' at 6.
        if (p == std::string::npos || p == 0 || pattern[p - 1] != '*')
            return false;
        size_t q = p + ext.size();
        return q == pattern.size() || pattern[q] == ' ' || pattern[q] == '\t' || pattern[q] == ',';
    }
    return pattern == name;
}

void ParseEntryText(const std::string& text, Entry* e)
{
    std::string s = text;
    for (auto& c : s)
        if (c == '\\')
            c = '/';
    size_t comma = s.find(',');
    if (comma != std::string::npos) {
        size_t b = comma + 1;
        while (b < s.size() && std::isspace((unsigned char)s[b]))
            ++b;
        // Only the first comma splits, so the pattern may hold further commas. Nothing after the
        // comma leaves it empty, which makes a default entry.
        e->pattern = s.substr(b, 99);
        e->path = s.substr(0, comma);
    } else {
        e->path = s;
    }
    if (e->path.size() > kMaxName)
        e->path.resize(kMaxName);
    // Added after the cut, so a shortened path still ends in '/'. An empty path stays empty rather
    // than becoming the root.
    if (!e->path.empty() && e->path.back() != '/')
        e->path.push_back('/');
}

// Returns the first entry without a pattern, or null. The pointer is into t and lives only as long
// as that entry.
const Entry* DefaultEntry(const std::list<Entry>& t)
{
    for (const auto& e : t)
        if (e.pattern.empty())
            return &e;
    return nullptr;
}

RTS_RESULT CopyOut(const std::string& s, char* buf, size_t size)
{
    // size must be at least 1, as 0 would wrap. With size 4, "abcd" is stored as "abc" and
    // reported as too small.
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
    return n == s.size() ? ERR_OK : ERR_BUFFER_TOO_SMALL;
}

} // namespace rts::sysfile
