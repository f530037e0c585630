// The exception barrier of exported functions and hooks: no C++ exception
// reaches a caller of the kit; allocation failure is ERR_NO_MEMORY there.
// Thread rules: any thread.
#pragma once

#include <new>

#include "runtime/CmpStd/CmpErrors.h"

namespace rts {

template <typename F>
RTS_RESULT NoThrow(F&& f) noexcept
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    } catch (...) {
        return ERR_EXCEPTION;
    }
}

// For functions that return a pointer and give their result through pResult.
template <typename T, typename F>
T* NoThrowPtr(RTS_RESULT* pResult, F&& f) noexcept
{
    T* p = nullptr;
    RTS_RESULT r = NoThrow([&] {
        p = f();
        return ERR_OK;
    });
    if (r != ERR_OK) {
        p = nullptr;
        if (pResult != nullptr)
            *pResult = r;
    }
    return p;
}

} // namespace rts
