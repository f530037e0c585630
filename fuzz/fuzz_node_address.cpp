// The node-address parser and the number parser on arbitrary text: a parsed
// address prints and parses back to the same parts, and nothing is written
// past the parts allowed.
//
// Input: "<max parts byte><text>".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plccom/PlcConfig/PlcConfigText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    RTS_UI32 maxParts = data[0] % 17;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    PlcParseNumber(text.c_str());

    std::vector<RTS_UI8> parts(2 * maxParts + 1, 0xA5); // one guard byte
    RTS_I32 result = 99;
    RTS_UI32 n = NodeAddressFromString(text.c_str(), maxParts, parts.data(), &result);
    if (parts.back() != 0xA5)
        std::abort();
    if (n == 0) {
        if (result == 0)
            std::abort();
        return 0;
    }
    if (result != 0 || n > maxParts)
        std::abort();
    RTS_I32 again = 99;
    if (NodeAddressFromString(text.c_str(), maxParts, nullptr, &again) != n || again != 0)
        std::abort();

    std::vector<char> printed(5 * n);
    if (NodeAddressToString(parts.data(), n, printed.data(), (RTS_UI32)printed.size()) != 1)
        std::abort();
    std::vector<RTS_UI8> back(2 * n);
    if (NodeAddressFromString(printed.data(), n, back.data(), &again) != n || again != 0)
        std::abort();
    if (std::memcmp(back.data(), parts.data(), 2 * n) != 0)
        std::abort();
    return 0;
}
