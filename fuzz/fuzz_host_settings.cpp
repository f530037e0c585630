// The stand-in host's key=value text: never crashes, and what it accepts reads
// back key by key as the lines gave it (the last line of a key wins).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "tools/OrvaneService/OrvaneService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    HostSettings settings;
    const uint32_t r = settings.LoadText(text);
    if (r != ZN_S_OK) {
        if (r == ZN_E_BAD_ARGUMENT || (r == ZN_E_OUT_OF_RANGE && size > HostSettings::kMaxFileBytes))
            return 0;
        abort();
    }
    if (text.find('\0') != std::string_view::npos)
        abort();  // accepted a zero byte
    std::map<std::string, std::string> expected;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0)
            abort();  // accepted a malformed line
        expected[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    for (const auto& [key, value] : expected) {
        const char* got = settings.GetValue(key.c_str());
        if (!got || value != got)
            abort();
    }
    return 0;
}
