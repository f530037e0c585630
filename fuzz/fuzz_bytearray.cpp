// CMUtlStringToByteArray on arbitrary text and capacity: writes only within the
// capacity, and accepted text prints back as its lower-case self.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/CM/CMUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t capacity = data[0] % 64;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Exactly `capacity` bytes on the heap, so a write past them is caught.
    std::vector<RTS_UI8> bytes(capacity > 0 ? capacity : 1);
    RTS_SIZE n = capacity;
    RTS_RESULT r = CMUtlStringToByteArray(text.c_str(), bytes.data(), &n);
    if (r != ERR_OK) {
        if (r != ERR_PARAMETER && r != ERR_FAILED)
            abort();
        return 0;
    }
    const size_t len = strlen(text.c_str());
    if (n != len / 2 || n > capacity)
        abort();
    std::vector<char> back(2 * n + 1);
    RTS_SIZE bs = back.size();
    if (CMUtlByteArrayToString(bytes.data(), n, back.data(), &bs) != ERR_OK || bs != 2 * n + 1)
        abort();
    for (size_t i = 0; i < len; ++i) {
        if (back[i] != (char)tolower((unsigned char)text[i]))
            abort();
    }
    return 0;
}
