// The settings text engine (see IniText.h).
#include "runtime/CmpStd/CmpNoCase.h"
#include "runtime/CmpSettings/IniText.h"

#include <cctype>

namespace rts::ini {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool LineEnd(char c) { return c == '\r' || c == '\n'; }

using rts::EqualNoCase;

// The nearest character before `pos`, blanks skipped, is ';'.
bool CommentedOut(std::string_view t, size_t pos)
{
    while (pos > 0 && Blank(t[pos - 1]))
        --pos;
    return pos > 0 && t[pos - 1] == ';';
}

// Position behind the line end at `p` (CR LF, LF or a lone CR).
size_t SkipLineEnd(std::string_view t, size_t p)
{
    if (p < t.size() && t[p] == '\r')
        ++p;
    if (p < t.size() && t[p] == '\n')
        ++p;
    return p;
}

// Length of the line end at `p`, 0 when there is none.
size_t LineEndLen(std::string_view t, size_t p) { return SkipLineEnd(t, p) - p; }

} // namespace

bool NameOk(std::string_view s, size_t maxLen)
{
    if (s.empty() || s.size() > maxLen || Blank(s.front()) || Blank(s.back()))
        return false;
    for (unsigned char c : s)
        if (c < 32 || c == 127 || c == '[' || c == ']' || c == '=' || c == ';' || c == '"')
            return false;
    return true;
}

bool ValueOk(std::string_view v)
{
    for (unsigned char c : v)
        if (c < 32 || c == 127 || c == '[' || c == ']' || c == ';' || c == '"')
            return false;
    return v.empty() || (!Blank(v.front()) && !Blank(v.back()));
}

size_t FindSection(std::string_view t, std::string_view sec, size_t from)
{
    // A header closes at its first ']', so a name holding one is never a header.
    if (sec.empty() || sec.find(']') != std::string_view::npos)
        return npos;
    for (size_t p = t.find('[', from); p != npos; p = t.find('[', p + 1)) {
        if (p + 1 + sec.size() >= t.size())
            return npos;
        if (t[p + 1 + sec.size()] != ']' || !EqualNoCase(t.substr(p + 1, sec.size()), sec))
            continue;
        if (CommentedOut(t, p))
            continue;
        return p;
    }
    return npos;
}

void Body(std::string_view t, size_t hdr, size_t* pBegin, size_t* pEnd)
{
    size_t close = t.find(']', hdr);
    size_t b = close == npos ? t.size() : close + 1;
    size_t e = t.size();
    // The body ends at a '[' that starts a line; one behind a ';' on its line does not count.
    for (size_t p = b; p < t.size(); ++p) {
        if (t[p] != '\n' && t[p] != '\r')
            continue;
        size_t q = p + 1;
        while (q < t.size() && Blank(t[q]))
            ++q;
        if (q < t.size() && t[q] == '[') {
            e = q;
            break;
        }
    }
    *pBegin = b;
    *pEnd = e;
}

bool FindKey(std::string_view t, size_t b, size_t e, std::string_view key, KeyPos* pKey)
{
    if (key.empty())
        return false;
    // Key lines start behind a line end; the rest of the header's own line is not one.
    for (size_t p = b; p < e; ++p) {
        if (t[p] != '\n' && t[p] != '\r')
            continue;
        size_t line = p + 1;
        size_t q = line;
        while (q < e && Blank(t[q]))
            ++q;
        if (q + key.size() > e || !EqualNoCase(t.substr(q, key.size()), key))
            continue;
        size_t r = q + key.size();
        while (r < e && Blank(t[r]))
            ++r;
        if (r >= e || t[r] != '=')
            continue;
        pKey->line = line;
        pKey->eq = r;
        pKey->lfOnly = t[p] == '\n' && (p == 0 || t[p - 1] != '\r');
        return true;
    }
    return false;
}

std::string_view ValueAt(std::string_view t, size_t eq)
{
    size_t b = eq + 1;
    while (b < t.size() && (Blank(t[b]) || t[b] == '"'))
        ++b;
    size_t e = b;
    while (e < t.size() && !LineEnd(t[e]) && t[e] != '"' && t[e] != ';')
        ++e;
    while (e > b && Blank(t[e - 1]))
        --e;
    return t.substr(b, e - b);
}

bool Lookup(std::string_view t, std::string_view sec, std::string_view key, std::string_view* pValue,
            KeyPos* pKey)
{
    Stats().lookups.fetch_add(1, std::memory_order_relaxed);
    Stats().passes.fetch_add(1, std::memory_order_relaxed);
    size_t hdr = FindSection(t, sec);
    if (hdr == npos)
        return false;
    size_t b, e;
    Body(t, hdr, &b, &e);
    KeyPos k;
    if (!FindKey(t, b, e, key, &k))
        return false;
    if (pValue != nullptr)
        *pValue = ValueAt(t, k.eq);
    if (pKey != nullptr)
        *pKey = k;
    return true;
}

bool LookupAnyHeader(std::string_view t, std::string_view sec, std::string_view key, std::string_view* pValue,
                     KeyPos* pKey)
{
    Stats().lookups.fetch_add(1, std::memory_order_relaxed);
    Stats().passes.fetch_add(1, std::memory_order_relaxed);
    for (size_t hdr = FindSection(t, sec); hdr != npos; hdr = FindSection(t, sec, hdr + 1)) {
        size_t b, e;
        Body(t, hdr, &b, &e);
        KeyPos k;
        if (FindKey(t, b, e, key, &k)) {
            if (pValue != nullptr)
                *pValue = ValueAt(t, k.eq);
            if (pKey != nullptr)
                *pKey = k;
            return true;
        }
    }
    return false;
}

Counters& Stats()
{
    static Counters c;
    return c;
}

namespace {

constexpr size_t kMaxIndexed = 254; // longest section or key name the index holds

std::string LowerName(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        c = (char)std::tolower((unsigned char)c);
    return out;
}

} // namespace

Index::Index(std::string_view t)
{
    Stats().passes.fetch_add(1, std::memory_order_relaxed);
    // Every '[' is a header candidate, as in FindSection; its name runs to the
    // first ']' behind it, which only moves forward, so the pass is linear.
    size_t close = 0;
    for (size_t p = t.find('['); p != npos; p = t.find('[', p + 1)) {
        if (close != npos && close <= p)
            close = t.find(']', p + 1);
        if (close == npos)
            break;
        size_t len = close - p - 1;
        if (len == 0 || len > kMaxIndexed || CommentedOut(t, p))
            continue;
        Section& sec = sections_[LowerName(t.substr(p + 1, len))];
        if (sec.hdr == npos)
            sec.hdr = p;
    }
}

bool Index::Lookup(std::string_view t, std::string_view sec, std::string_view key, std::string_view* pValue,
                   KeyPos* pKey)
{
    bool indexable = !sec.empty() && sec.size() <= kMaxIndexed && sec.find(']') == std::string_view::npos &&
                     !key.empty() && key.size() <= kMaxIndexed && key.find_first_of("=\r\n") == std::string_view::npos &&
                     !Blank(key.back());
    if (!indexable)
        return rts::ini::Lookup(t, sec, key, pValue, pKey);
    Stats().lookups.fetch_add(1, std::memory_order_relaxed);
    auto it = sections_.find(LowerName(sec));
    if (it == sections_.end())
        return false;
    Section& s = it->second;
    if (!s.keysBuilt) {
        Stats().passes.fetch_add(1, std::memory_order_relaxed);
        size_t b, e;
        Body(t, s.hdr, &b, &e);
        // Key lines start behind every line end, as in FindKey; the key is the
        // text up to the line's first '=', trailing blanks dropped.
        for (size_t p = b; p < e; ++p) {
            if (!LineEnd(t[p]))
                continue;
            size_t q = p + 1;
            while (q < e && Blank(t[q]))
                ++q;
            size_t r = q;
            while (r < e && t[r] != '=' && !LineEnd(t[r]))
                ++r;
            if (r >= e || t[r] != '=')
                continue;
            size_t k = r;
            while (k > q && Blank(t[k - 1]))
                --k;
            if (k == q || k - q > kMaxIndexed)
                continue;
            KeyPos pos;
            pos.line = p + 1;
            pos.eq = r;
            pos.lfOnly = t[p] == '\n' && (p == 0 || t[p - 1] != '\r');
            s.keys.try_emplace(LowerName(t.substr(q, k - q)), pos);
        }
        s.keysBuilt = true;
    }
    auto k = s.keys.find(LowerName(key));
    if (k == s.keys.end())
        return false;
    if (pValue != nullptr)
        *pValue = ValueAt(t, k->second.eq);
    if (pKey != nullptr)
        *pKey = k->second;
    return true;
}

void ReplaceValue(std::string& t, size_t eq, std::string_view value)
{
    // The old value runs from just behind '=' to the line end or a ';'
    // comment, trailing blanks dropped. Quotes do not end it: text left behind
    // a quote would be read in place of an empty new value.
    size_t b = eq + 1;
    size_t e = b;
    while (e < t.size() && !LineEnd(t[e]) && t[e] != ';')
        ++e;
    while (e > b && Blank(t[e - 1]))
        --e;
    t.replace(b, e - b, value);
}

void AppendSection(std::string& t, std::string_view sec, std::string_view eol)
{
    if (!t.empty()) {
        size_t n = t.size();
        bool endsLine = LineEnd(t[n - 1]);
        // Does the text end with an empty line (two line ends)?
        size_t p = n;
        if (p > 0 && t[p - 1] == '\n')
            --p;
        if (p > 0 && t[p - 1] == '\r')
            --p;
        bool emptyLine = endsLine && p > 0 && LineEnd(t[p - 1]);
        if (!endsLine) {
            t.append(eol);
            t.append(eol);
        } else if (!emptyLine) {
            t.append(eol);
        }
    }
    t.append("[");
    t.append(sec);
    t.append("]");
    t.append(eol);
}

bool AddKey(std::string& t, std::string_view sec, std::string_view key, std::string_view value,
            std::string_view eol)
{
    size_t hdr = FindSection(t, sec);
    if (hdr == npos) {
        AppendSection(t, sec, eol);
        hdr = FindSection(t, sec);
        if (hdr == npos)
            return false;
    }
    size_t b, e;
    Body(t, hdr, &b, &e);
    std::string line;
    line.append(key);
    line.append("=");
    line.append(value);
    line.append(eol);
    // The first empty line of the body, not counting the line end right behind the header.
    size_t first = b < e ? SkipLineEnd(t, b) : b;
    for (size_t p = first; p < e; ++p) {
        size_t n = LineEndLen(t, p);
        if (n == 0)
            continue;
        size_t q = p + n;
        if (q < e && LineEndLen(t, q) > 0) {
            t.insert(q, line);
            return true;
        }
        p = q - 1;
    }
    if (e == b || !LineEnd(t[e - 1]))
        line.insert(0, eol);
    t.insert(e, line);
    return true;
}

bool WriteKey(std::string& t, std::string_view sec, std::string_view key, std::string_view value,
              std::string_view eol, bool* pLfOnly)
{
    KeyPos k;
    if (Lookup(t, sec, key, nullptr, &k)) {
        if (pLfOnly != nullptr)
            *pLfOnly = k.lfOnly;
        ReplaceValue(t, k.eq, value);
        return true;
    }
    return AddKey(t, sec, key, value, eol);
}

bool RemoveKey(std::string& t, size_t hdr, std::string_view key)
{
    size_t b, e;
    Body(t, hdr, &b, &e);
    KeyPos k;
    if (!FindKey(t, b, e, key, &k))
        return false;
    size_t end = k.eq;
    while (end < t.size() && !LineEnd(t[end]))
        ++end;
    end = SkipLineEnd(t, end);
    t.erase(k.line, end - k.line);
    return true;
}

bool RemoveAllKeys(std::string& t, size_t hdr)
{
    size_t close = t.find(']', hdr);
    if (close == npos)
        return false;
    size_t b, e;
    Body(t, hdr, &b, &e);
    size_t keep = e;
    while (keep > b && LineEnd(t[keep - 1]))
        --keep;
    t.erase(b, keep - b);
    return true;
}

} // namespace rts::ini
