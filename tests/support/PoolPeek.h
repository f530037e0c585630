// Reads a byte of a block that went back to its pool, for tests that check
// what the pool left in it. The AddressSanitizer build poisons free blocks, so
// there the read opens the 8-byte granule for a moment and closes it again.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(RTS_ASAN_BUILD)
#include <sanitizer/asan_interface.h>
#endif

namespace rts::test {

inline unsigned char PeekReleased(const void* pBlock, size_t offset)
{
    const auto* p = static_cast<const volatile unsigned char*>(pBlock) + offset;
#if defined(RTS_ASAN_BUILD)
    auto* granule = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t)7);
    const bool poisoned = __asan_address_is_poisoned(const_cast<const unsigned char*>(p)) != 0;
    if (poisoned)
        __asan_unpoison_memory_region(granule, 8);
    unsigned char v = *p;
    if (poisoned)
        __asan_poison_memory_region(granule, 8);
    return v;
#else
    return *p;
#endif
}

} // namespace rts::test
