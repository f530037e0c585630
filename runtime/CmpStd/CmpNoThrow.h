// The exception barrier of exported functions and hooks: no C++ exception
// reaches a caller of the kit; allocation failure is ERR_NO_MEMORY there, any
// other exception ERR_EXCEPTION.
// Thread rules: any thread.
#pragma once

#include <cstdarg>
#include <new>
#include <tuple>
#include <type_traits>

#include "runtime/CmpStd/CmpErrors.h"
#include "runtime/CmpStd/CmpStd.h"

namespace rts {

// f() behind a barrier that answers NoMemory for an allocation failure and
// Other for any other exception.
template <RTS_UI32 NoMemory, RTS_UI32 Other, typename F>
RTS_UI32 NoThrowAs(F&& f) noexcept
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return NoMemory;
    } catch (...) {
        return Other;
    }
}

template <typename F>
RTS_RESULT NoThrow(F&& f) noexcept
{
    return NoThrowAs<ERR_NO_MEMORY, ERR_EXCEPTION>(static_cast<F&&>(f));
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

// ---- the barrier of a whole function ---------------------------------------------
// How a function answers a throw; its shape decides:
//   Result  it returns an RTS_RESULT: the code is the return value, and no
//           argument is written;
//   Value   it returns a number or a typed pointer: 0 / null, and a trailing
//           RTS_RESULT* pResult gets the code;
//   Handle  it returns an RTS_HANDLE: RTS_INVALID_HANDLE, and a trailing
//           pResult gets the code;
//   Zero    0 / null, no argument written (a trailing RTS_UI32* that is an
//           output of its own, not a result);
//   Void    it returns nothing: it just returns.
// RTS_RESULT, RTS_HANDLE and pResult are spelled like other types (RTS_UI32,
// void*, RTS_UI32*). A void* return leaves open whether the failure is
// RTS_INVALID_HANDLE or null, so such an export does not compile until its
// answer is declared with RTS_ON_THROW next to its export list. An RTS_UI32
// return answers a code unless declared otherwise: a number that comes with a
// trailing pResult is declared Value (scripts/check_export_answers.sh finds
// one that is not, by its spelling). A variadic export names its va_list twin
// with RTS_ON_THROW_VA. Anything else (a structure by value) does not compile
// as an export.
enum class OnThrow { Deduce, Result, Value, Handle, Zero, Void, Unsupported };

// Declared answers; see RTS_ON_THROW.
template <auto Fn>
inline constexpr OnThrow kOnThrow = OnThrow::Deduce;

namespace nothrow_detail {

template <typename... A>
constexpr bool LastIsResultPtr()
{
    if constexpr (sizeof...(A) == 0)
        return false;
    else
        return std::is_same_v<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>, RTS_RESULT*>;
}

// The answer the type gives, or Deduce where it leaves it open.
template <typename R, typename... A>
constexpr OnThrow FromType()
{
    if constexpr (std::is_void_v<R>)
        return OnThrow::Void;
    else if constexpr (std::is_same_v<R, void*>)
        return OnThrow::Deduce;
    else if constexpr (std::is_same_v<R, RTS_RESULT>)
        return OnThrow::Result;
    else if constexpr (std::is_pointer_v<R> || std::is_arithmetic_v<R> || std::is_enum_v<R>)
        return OnThrow::Value;
    else
        return OnThrow::Unsupported;
}

template <OnThrow How, typename R, typename... A>
R Answer(RTS_RESULT code, A... a) noexcept
{
    if constexpr (How == OnThrow::Void) {
        (void)code;
        return;
    } else if constexpr (How == OnThrow::Result) {
        return code;
    } else if constexpr (How == OnThrow::Zero) {
        (void)code;
        return R{};
    } else {
        if constexpr (LastIsResultPtr<A...>()) {
            RTS_RESULT* pResult = std::get<sizeof...(A) - 1>(std::tie(a...));
            if (pResult != nullptr)
                *pResult = code;
        }
        if constexpr (How == OnThrow::Handle)
            return RTS_INVALID_HANDLE;
        else
            return R{};
    }
}

} // namespace nothrow_detail

// NoThrowCall<&Fn>::Call has the function's own signature, so a table row can
// point at it. The declared answer is part of the instance, so two files that
// see different declarations make two functions, never one of two bodies.
template <auto Fn, typename T = decltype(Fn), OnThrow How = kOnThrow<Fn>>
struct NoThrowCall {
    static_assert(std::is_pointer_v<T>, "an export is a plain function");
};

template <auto Fn, typename R, typename... A, OnThrow How>
struct NoThrowCall<Fn, R (*)(A...), How> {
    static constexpr OnThrow kFromType = nothrow_detail::FromType<R, A...>();
    static constexpr OnThrow kHow = How != OnThrow::Deduce ? How : kFromType;
    static_assert(kFromType != OnThrow::Unsupported, "an export returns nothing, a number, a pointer or a handle");
    static_assert(kHow != OnThrow::Deduce,
                  "the type does not tell how this export answers a throw: declare it with RTS_ON_THROW");
    static_assert(kHow != OnThrow::Handle || std::is_same_v<R, void*>, "only an RTS_HANDLE return answers a handle");
    static_assert(kHow != OnThrow::Result || std::is_same_v<R, RTS_RESULT>, "only an RTS_RESULT return answers a code");

    static R Call(A... a) noexcept
    {
        try {
            return Fn(a...);
        } catch (const std::bad_alloc&) {
            return nothrow_detail::Answer<kHow, R, A...>(ERR_NO_MEMORY, a...);
        } catch (...) {
            return nothrow_detail::Answer<kHow, R, A...>(ERR_EXCEPTION, a...);
        }
    }
};

// The function itself is already noexcept: nothing can leave it.
template <auto Fn, typename R, typename... A, OnThrow How>
struct NoThrowCall<Fn, R (*)(A...) noexcept, How> {
    static R Call(A... a) noexcept { return Fn(a...); }
};

// Declared va_list twins of variadic exports; see RTS_ON_THROW_VA.
template <auto Fn>
inline constexpr auto kVaTwin = nullptr;

namespace nothrow_detail {

template <auto Fn, typename R, typename... A>
R CallVa(A... a, va_list args) noexcept
{
    static_assert(!std::is_same_v<std::remove_cv_t<decltype(kVaTwin<Fn>)>, std::nullptr_t>,
                  "a variadic export names its va_list twin with RTS_ON_THROW_VA");
    static_assert(std::is_same_v<R, RTS_RESULT>, "a variadic export returns an RTS_RESULT");
    try {
        return kVaTwin<Fn>(a..., args);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    } catch (...) {
        return ERR_EXCEPTION;
    }
}

} // namespace nothrow_detail

// Variadic exports, by the number of named arguments (va_start needs the last
// one by name).
#define RTS_NOTHROW_VA(LAST)                                                              \
    template <auto Fn, typename R, RTS_NOTHROW_VA_TYPENAMES_##LAST, OnThrow How>        \
    struct NoThrowCall<Fn, R (*)(RTS_NOTHROW_VA_TYPES_##LAST, ...), How> {                                                            \
        static R Call(RTS_NOTHROW_VA_NAMED_##LAST, ...) noexcept                          \
        {                                                                                 \
            va_list args;                                                                 \
            va_start(args, LAST);                                                         \
            R r = nothrow_detail::CallVa<Fn, R, RTS_NOTHROW_VA_TYPES_##LAST>(RTS_NOTHROW_VA_ARGS_##LAST, args); \
            va_end(args);                                                                 \
            return r;                                                                     \
        }                                                                                 \
    };
#define RTS_NOTHROW_VA_TYPENAMES_a1 typename A1
#define RTS_NOTHROW_VA_TYPENAMES_a2 RTS_NOTHROW_VA_TYPENAMES_a1, typename A2
#define RTS_NOTHROW_VA_TYPENAMES_a3 RTS_NOTHROW_VA_TYPENAMES_a2, typename A3
#define RTS_NOTHROW_VA_TYPENAMES_a4 RTS_NOTHROW_VA_TYPENAMES_a3, typename A4
#define RTS_NOTHROW_VA_TYPENAMES_a5 RTS_NOTHROW_VA_TYPENAMES_a4, typename A5
#define RTS_NOTHROW_VA_TYPENAMES_a6 RTS_NOTHROW_VA_TYPENAMES_a5, typename A6
#define RTS_NOTHROW_VA_TYPES_a1 A1
#define RTS_NOTHROW_VA_TYPES_a2 A1, A2
#define RTS_NOTHROW_VA_TYPES_a3 A1, A2, A3
#define RTS_NOTHROW_VA_TYPES_a4 A1, A2, A3, A4
#define RTS_NOTHROW_VA_TYPES_a5 A1, A2, A3, A4, A5
#define RTS_NOTHROW_VA_TYPES_a6 A1, A2, A3, A4, A5, A6
#define RTS_NOTHROW_VA_NAMED_a1 A1 a1
#define RTS_NOTHROW_VA_NAMED_a2 RTS_NOTHROW_VA_NAMED_a1, A2 a2
#define RTS_NOTHROW_VA_NAMED_a3 RTS_NOTHROW_VA_NAMED_a2, A3 a3
#define RTS_NOTHROW_VA_NAMED_a4 RTS_NOTHROW_VA_NAMED_a3, A4 a4
#define RTS_NOTHROW_VA_NAMED_a5 RTS_NOTHROW_VA_NAMED_a4, A5 a5
#define RTS_NOTHROW_VA_NAMED_a6 RTS_NOTHROW_VA_NAMED_a5, A6 a6
#define RTS_NOTHROW_VA_ARGS_a1 a1
#define RTS_NOTHROW_VA_ARGS_a2 a1, a2
#define RTS_NOTHROW_VA_ARGS_a3 a1, a2, a3
#define RTS_NOTHROW_VA_ARGS_a4 a1, a2, a3, a4
#define RTS_NOTHROW_VA_ARGS_a5 a1, a2, a3, a4, a5
#define RTS_NOTHROW_VA_ARGS_a6 a1, a2, a3, a4, a5, a6
RTS_NOTHROW_VA(a1)
RTS_NOTHROW_VA(a2)
RTS_NOTHROW_VA(a3)
RTS_NOTHROW_VA(a4)
RTS_NOTHROW_VA(a5)
RTS_NOTHROW_VA(a6)

} // namespace rts

// The barrier of a function, for an interface table filled by hand; its
// answer is declared with RTS_ON_THROW before the table where the type
// leaves it open.
#define RTS_NOTHROW_FN(fn) (&::rts::NoThrowCall<&fn>::Call)

// Declares how an export answers a throw where its type leaves it open
// (Result, Value or Handle); at namespace scope, before its export list.
#define RTS_ON_THROW(fn, how) \
    template <>               \
    inline constexpr ::rts::OnThrow rts::kOnThrow<&fn> = ::rts::OnThrow::how;
// Names the va_list twin a variadic export forwards to behind its barrier.
// The twins carry format attributes, which a template argument drops; the
// barrier needs none, so the rest of the file is spared that warning.
#define RTS_ON_THROW_VA(fn, twin)                                      \
    _Pragma("GCC diagnostic ignored \"-Wignored-attributes\"") \
    template <>                                                        \
    inline constexpr auto rts::kVaTwin<&fn> = &twin;
