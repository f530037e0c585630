// Calls a lower-case function with its argument record laid out by the kit's
// own record layout (runtime/CM/CmpEntryKit.h), so that no test lays a record
// out by hand:
//
//   RTS_HANDLE h = rts::test::CallLowerCase<RTS_HANDLE>(syssemcreate, (RTS_RESULT*)nullptr);
//   RTS_RESULT r = rts::test::CallLowerCase<RTS_RESULT>(syssementer, h);
//
// The argument types are what the C function takes, in its order: write
// literals with their type (a null pointer as (T*)nullptr) so that the record
// matches. R is the C function's result type (void for none).
#pragma once

#include <cstring>
#include <type_traits>

#include "runtime/CM/CmpEntryKit.h"

namespace rts::test {

using PF_LowerCase = void (*)(void*);

// The result slot of a record: none for void.
template <typename R> struct ResultSlot {
    using T = R;
    static constexpr size_t size = sizeof(R);
};
template <> struct ResultSlot<void> {
    using T = char;
    static constexpr size_t size = 0;
};

template <typename R, typename... A>
R CallLowerCase(PF_LowerCase pfLc, A... args)
{
    using Rec = ::rts::lc::Record<A...>;
    constexpr size_t kResult = Rec::template ResultOffset<typename ResultSlot<R>::T>();
    constexpr size_t kSize = kResult + ResultSlot<R>::size;
    alignas(16) unsigned char record[kSize > 0 ? kSize : 1] = {};
    size_t i = 0;
    ((std::memcpy(record + Rec::offsets[i++], &args, sizeof(A))), ...);
    (void)i;
    pfLc(record);
    if constexpr (!std::is_void_v<R>) {
        R out;
        std::memcpy(&out, record + kResult, sizeof(R));
        return out;
    }
}

} // namespace rts::test
