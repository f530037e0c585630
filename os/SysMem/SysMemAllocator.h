// An allocator for standard containers over the system heap: a large array
// lives on pages of its own, which go back to the system when it is freed.
//   std::vector<Record, rts::SysMemAllocator<Record>> records;
// Thread rules: as the container's.
#pragma once

#include <cstddef>
#include <new>

#include "os/SysMem/SysMemItf.h"

namespace rts {

template <class T>
struct SysMemAllocator {
    using value_type = T;

    SysMemAllocator() noexcept = default;
    template <class U>
    SysMemAllocator(const SysMemAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_array_new_length();
        void* p = SysMemAllocData("SysMem", n == 0 ? 1 : n * sizeof(T), nullptr);
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { SysMemFreeData("SysMem", p); }

    template <class U>
    bool operator==(const SysMemAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const SysMemAllocator<U>&) const noexcept
    {
        return false;
    }
};

} // namespace rts
