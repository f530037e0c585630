// CMUtlArgumentTokenizer on arbitrary text, separator and capacity: tokens lie
// inside the text, never more than the capacity, and counting alone agrees.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/CM/CMUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const RTS_UI32 capacity = data[0] % 12;
    const char sepText[2] = {(char)data[1], 0};
    const char* sep = data[1] == 0 ? nullptr : sepText;
    std::vector<char> text(data + 2, data + size);
    text.push_back(0);
    std::vector<char> copy = text;
    const char* end = text.data() + text.size();

    std::vector<char*> slots(capacity + 1, nullptr);
    RTS_UI32 count = capacity;
    if (CMUtlArgumentTokenizer(text.data(), slots.data(), &count, sep) != ERR_OK)
        abort();
    if (count > capacity || slots[capacity] != nullptr)
        abort();
    RTS_UI32 nonEmpty = 0;
    for (RTS_UI32 j = 0; j < capacity && slots[j] != nullptr; ++j) {
        if (slots[j] < text.data() || slots[j] >= end)
            abort();
        if (memchr(slots[j], 0, (size_t)(end - slots[j])) == nullptr)
            abort();
        nonEmpty += *slots[j] != 0;
    }
    if (nonEmpty != count)
        abort();

    // Counting alone sees at least as many tokens, except that the last slot,
    // which takes the rest with its separators, may count one that a full
    // split would see as separators and blanks only.
    RTS_UI32 all = CMUTL_TOKEN_COUNT_ONLY;
    if (CMUtlArgumentTokenizer(copy.data(), nullptr, &all, sep) != ERR_OK)
        abort();
    if (all + 1 < count)
        abort();
    return 0;
}
