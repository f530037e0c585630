// The exception barrier of what the host calls: the library's exported driver
// entries and the operations of the objects it hands to the host. No C++
// exception reaches the host; since the host's status codes have none for a
// lack of memory, every exception is ZN_E_FAILED there, a pointer the host
// asked for is null, and an operation without a result just returns.
// Thread rules: any thread.
#pragma once

#include <type_traits>

#include "connector/HostInterfaces/HostInterfaces.h"
#include "runtime/CmpStd/CmpNoThrow.h"

namespace rts::host {

// f() returning a host status, behind the barrier.
template <typename F>
uint32_t NoThrow(F&& f) noexcept
{
    return rts::NoThrowAs<ZN_E_FAILED, ZN_E_FAILED>(static_cast<F&&>(f));
}

// f() returning a pointer (a driver or client object), null on a throw.
template <typename F>
auto NoThrowPtr(F&& f) noexcept -> decltype(f())
{
    static_assert(std::is_pointer_v<decltype(f())>, "the host gets a pointer or a status");
    decltype(f()) p = nullptr;
    (void)rts::host::NoThrow([&] {
        p = f();
        return (uint32_t)ZN_S_OK;
    });
    return p;
}

// f() returning nothing (DestroyDriver, a destructor the host calls).
template <typename F>
void NoThrowVoid(F&& f) noexcept
{
    (void)rts::host::NoThrow([&] {
        f();
        return (uint32_t)ZN_S_OK;
    });
}

} // namespace rts::host
