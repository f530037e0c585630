// The settings text engine on arbitrary text: after a write the key reads back
// as written, and every other key line keeps its value; removals touch only
// their own lines.
//
// Input: the text up to the first zero byte, then operations, each
// "<op byte><section>\x01<key>\x01<value>\x02".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCommon.h"
#include "runtime/CmpSettings/IniText.h"

namespace ini = rts::ini;

namespace {

using Probe = rts::fuzz::IniName;

std::vector<Probe> Probes(const std::string& t) { return rts::fuzz::IniNames(t, 8, 16, std::string::npos); }

struct Seen {
    Probe p;
    size_t eq;
    std::string value;
};

std::vector<Seen> Snapshot(const std::string& t, const std::vector<Probe>& probes)
{
    std::vector<Seen> out;
    for (const auto& p : probes) {
        std::string_view v;
        ini::KeyPos k;
        if (ini::NameOk(p.sec, 254) && ini::NameOk(p.key, 254) && ini::Lookup(t, p.sec, p.key, &v, &k))
            out.push_back({p, k.eq, std::string(v)});
    }
    return out;
}

// Values of other key lines are the same (their '=' may have moved). A
// header that sat inside the touched line itself (headers are found anywhere,
// also inside a hand-written value) may go with that line.
void CheckOthers(const std::string& t, const std::string& old, const std::vector<Seen>& before, size_t touchedEq)
{
    size_t lineBegin = 0, lineEnd = 0;
    if (touchedEq != std::string::npos) {
        size_t p = old.find_last_of("\r\n", touchedEq);
        lineBegin = p == std::string::npos ? 0 : p + 1;
        lineEnd = old.find_first_of("\r\n", touchedEq);
        if (lineEnd == std::string::npos)
            lineEnd = old.size();
    }
    for (const auto& s : before) {
        if (s.eq == touchedEq)
            continue;
        size_t hdr = ini::FindSection(old, s.p.sec);
        if (touchedEq != std::string::npos && hdr >= lineBegin && hdr < lineEnd)
            continue;
        std::string_view v;
        ini::KeyPos k;
        if (!ini::Lookup(t, s.p.sec, s.p.key, &v, &k))
            abort();
        if (v != s.value)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t z = in.find('\0');
    std::string t = in.substr(0, z);
    std::string ops = z == std::string::npos ? std::string() : in.substr(z + 1);
    const std::string eol = (t.find("\r\n") == std::string::npos && t.find('\n') != std::string::npos) ? "\n" : "\r\n";
    size_t pos = 0;
    int count = 0;
    while (pos < ops.size() && count++ < 8) {
        char op = ops[pos++];
        size_t end = ops.find('\x02', pos);
        std::string item = ops.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? ops.size() : end + 1;
        size_t a = item.find('\x01');
        size_t b = a == std::string::npos ? a : item.find('\x01', a + 1);
        std::string sec = item.substr(0, a);
        std::string key = a == std::string::npos ? "k" : item.substr(a + 1, b == std::string::npos ? b : b - a - 1);
        std::string value = b == std::string::npos ? "v" : item.substr(b + 1);
        std::vector<Probe> probes = Probes(t);
        probes.push_back({sec, key});
        std::vector<Seen> before = Snapshot(t, probes);
        const std::string old = t;
        switch (op % 3) {
        case 0: { // write
            if (!ini::NameOk(sec, 254) || !ini::NameOk(key, 254) || !ini::ValueOk(value))
                break;
            ini::KeyPos k;
            size_t touched = ini::Lookup(t, sec, key, nullptr, &k) ? k.eq : std::string::npos;
            if (!ini::WriteKey(t, sec, key, value, eol))
                abort();
            std::string_view v;
            if (!ini::Lookup(t, sec, key, &v) || v != value)
                abort();
            CheckOthers(t, old, before, touched);
            break;
        }
        case 1: { // remove one key
            size_t hdr = ini::FindSection(t, sec);
            if (hdr == ini::npos || !ini::NameOk(key, 254))
                break;
            ini::KeyPos k;
            size_t b0, e0;
            ini::Body(t, hdr, &b0, &e0);
            size_t touched = ini::FindKey(t, b0, e0, key, &k) ? k.eq : std::string::npos;
            bool removed = ini::RemoveKey(t, hdr, key);
            if (removed != (touched != std::string::npos))
                abort();
            CheckOthers(t, old, before, touched);
            break;
        }
        default: { // empty a section
            size_t hdr = ini::FindSection(t, sec);
            if (hdr != ini::npos) {
                ini::RemoveAllKeys(t, hdr);
                if (ini::FindSection(t, sec) != hdr)
                    abort();
            }
            break;
        }
        }
    }
    return 0;
}
