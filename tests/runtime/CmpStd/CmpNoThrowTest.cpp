/*
 * Calls functions through rts::NoThrowCall and checks what a caller gets in place of an exception.
 * Small probes, one for each shape of signature, answer or throw on demand; the RTS_ON_THROW lines
 * declare how some of them answer, and static asserts pin down the kind chosen for others from the
 * signature alone. WithOut, Plain, Void and Variadic bring the calls to one common form, Seen, so
 * that a single table can hold the expected outcome of every shape.
 */
#include "runtime/CmpStd/CmpNoThrow.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <stdexcept>
#include <string>

namespace {

// What the probes below do when called: answer normally, or throw.
enum Act : RTS_UI32 { kAnswer = 0, kBadAlloc = 1, kOther = 2, kNonStd = 3 };

int g_handleTarget = 0;
int g_pointerTarget = 0;

// This function hides the enum of the same name, so Act(what) in the probes is a call and not a
// conversion. For kAnswer it simply returns.
void Act(RTS_UI32 what)
{
    if (what == kBadAlloc)
        throw std::bad_alloc();
    if (what == kOther)
        throw std::runtime_error("probe");
    if (what == kNonStd)
        throw 42;
}

// The output is written before the possible throw, so the test can see that the barrier leaves a
// value already written alone.
RTS_RESULT ShapeResult(RTS_UI32 what, RTS_UI32* pulOut)
{
    *pulOut = 1;
    Act(what);
    return ERR_CALL_AGAIN;
}
// Unlike ShapeResult, this writes its result only after the possible throw, so a code found there
// after a throw comes from the barrier.
RTS_HANDLE ShapeHandle(RTS_UI32 what, RTS_RESULT* pResult)
{
    Act(what);
    *pResult = ERR_OK;
    return &g_handleTarget;
}
void* ShapePointer(RTS_UI32 what, RTS_RESULT* pResult)
{
    Act(what);
    *pResult = ERR_OK;
    return &g_pointerTarget;
}
RTS_UI32 ShapeNumber(RTS_UI32 what, RTS_RESULT* pResult)
{
    Act(what);
    *pResult = ERR_OK;
    return 1234;
}
// The trailing pointer takes an ordinary output, not a result code, though the signature looks
// like that of ShapeResult. The Zero declaration below tells them apart.
RTS_UI32 ShapeSize(RTS_UI32 what, RTS_UI32* pulSlots)
{
    Act(what);
    *pulSlots = 8;
    return 4096;
}
RTS_I64 ShapeSigned(RTS_UI32 what)
{
    Act(what);
    return -5;
}
const char* ShapeText(RTS_UI32 what)
{
    Act(what);
    return "text";
}
// Counts calls before the possible throw, since a void function leaves no other trace.
int g_voidCalls = 0;
void ShapeVoid(RTS_UI32 what)
{
    ++g_voidCalls;
    Act(what);
}

// Prints the arguments and reads the text back as a number, so their order shows in the result: 7
// and 9 give 79, swapped they would give 97.
RTS_RESULT ShapeFormatV(RTS_UI32 what, const char* pszFormat, va_list args)
{
    Act(what);
    char buf[64];
    vsnprintf(buf, sizeof(buf), pszFormat, args);
    return (RTS_RESULT)std::stoul(buf);
}
RTS_RESULT ShapeFormat(RTS_UI32 what, const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    RTS_RESULT r = ShapeFormatV(what, pszFormat, args);
    va_end(args);
    return r;
}

} // namespace

// With Handle a throw answers RTS_INVALID_HANDLE, with Value it answers zero, and both put the
// code into the trailing result pointer. Zero answers zero and writes no code. The variadic form
// also names the twin that takes a va_list, because C++ cannot pass "..." on to another function.
RTS_ON_THROW(ShapeHandle, Handle)
RTS_ON_THROW(ShapePointer, Value)
RTS_ON_THROW(ShapeNumber, Value)
RTS_ON_THROW(ShapeSize, Zero)
RTS_ON_THROW_VA(ShapeFormat, ShapeFormatV)

namespace {

// The shapes the rules give, as the compiler sees them.
static_assert(rts::NoThrowCall<&ShapeResult>::kHow == rts::OnThrow::Result,
              "an RTS_UI32 return with a trailing RTS_UI32* is a code unless declared");
// These shapes have no declaration, so their kind follows from the signature.
static_assert(rts::NoThrowCall<&ShapeSigned>::kHow == rts::OnThrow::Value);
static_assert(rts::NoThrowCall<&ShapeText>::kHow == rts::OnThrow::Value);
static_assert(rts::NoThrowCall<&ShapeVoid>::kHow == rts::OnThrow::Void);
static_assert(rts::NoThrowCall<&ShapeHandle>::kHow == rts::OnThrow::Handle);
// The barrier has the function's own type, so a row can point at it.
static_assert(std::is_same_v<decltype(&rts::NoThrowCall<&ShapeHandle>::Call), RTS_HANDLE (*)(RTS_UI32, RTS_RESULT*) noexcept>);

// Preset in the output argument; finding it after the call means that nobody wrote there.
constexpr RTS_UI32 kUntouched = 0xEEEE;

// The outcome of one call, with the return value widened to an integer so that handles, pointers
// and numbers fit the same table.
struct Seen {
    RTS_UINTPTR ret;
    RTS_UI32 out; // the result or output argument after the call
};

// One shape and its three expected outcomes. An out-of-memory throw has its own code; other
// exceptions share one, whatever their type.
struct ShapeCase {
    const char* label;
    Seen (*call)(RTS_UI32 what);
    Seen answered;   // kAnswer
    Seen noMemory;   // kBadAlloc
    Seen exception;  // kOther and kNonStd
};

// Fn is a template argument, so each instance is a plain function of the type that ShapeCase::call
// holds.
template <auto Fn>
Seen WithOut(RTS_UI32 what)
{
    RTS_UI32 out = kUntouched;
    auto r = rts::NoThrowCall<Fn>::Call(what, &out);
    return {(RTS_UINTPTR)r, out};
}
template <auto Fn>
Seen Plain(RTS_UI32 what)
{
    auto r = rts::NoThrowCall<Fn>::Call(what);
    return {(RTS_UINTPTR)r, kUntouched};
}
// There is no return value to record, so 0 stands in the table for every outcome.
Seen Void(RTS_UI32 what)
{
    rts::NoThrowCall<&ShapeVoid>::Call(what);
    return {0, kUntouched};
}
Seen Variadic(RTS_UI32 what)
{
    // Two variable arguments reach the twin in order.
    return {rts::NoThrowCall<&ShapeFormat>::Call(what, "%d%d", 7, 9), kUntouched};
}

const RTS_UINTPTR kInvalid = (RTS_UINTPTR)RTS_INVALID_HANDLE;

const ShapeCase kShapes[] = {
    // A code: the return is the code, the output argument keeps what the function wrote.
    {"result", WithOut<&ShapeResult>, {ERR_CALL_AGAIN, 1}, {ERR_NO_MEMORY, 1}, {ERR_EXCEPTION, 1}},
    {"handle", WithOut<&ShapeHandle>, {(RTS_UINTPTR)&g_handleTarget, ERR_OK}, {kInvalid, ERR_NO_MEMORY}, {kInvalid, ERR_EXCEPTION}},
    {"pointer", WithOut<&ShapePointer>, {(RTS_UINTPTR)&g_pointerTarget, ERR_OK}, {0, ERR_NO_MEMORY}, {0, ERR_EXCEPTION}},
    {"number", WithOut<&ShapeNumber>, {1234, ERR_OK}, {0, ERR_NO_MEMORY}, {0, ERR_EXCEPTION}},
    // An output of its own is never taken for a result.
    {"zero", WithOut<&ShapeSize>, {4096, 8}, {0, kUntouched}, {0, kUntouched}},
    {"signed", Plain<&ShapeSigned>, {(RTS_UINTPTR)(RTS_I64)-5, kUntouched}, {0, kUntouched}, {0, kUntouched}},
    {"typed pointer", Plain<&ShapeText>, {0, kUntouched}, {0, kUntouched}, {0, kUntouched}},
    {"void", Void, {0, kUntouched}, {0, kUntouched}, {0, kUntouched}},
    {"variadic", Variadic, {79, kUntouched}, {ERR_NO_MEMORY, kUntouched}, {ERR_EXCEPTION, kUntouched}},
};

TEST(NoThrowCall, EachShapeAnswersAThrowItsOwnWay)
{
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.label);
        Seen a = c.call(kAnswer);
        // The table cannot name the address of the literal that ShapeText returns, so its answered
        // entry is not used and the text itself is compared.
        if (std::string(c.label) == "typed pointer")
            EXPECT_STREQ(reinterpret_cast<const char*>(a.ret), "text");
        else
            EXPECT_EQ(a.ret, c.answered.ret);
        EXPECT_EQ(a.out, c.answered.out);
        Seen m = c.call(kBadAlloc);
        EXPECT_EQ(m.ret, c.noMemory.ret);
        EXPECT_EQ(m.out, c.noMemory.out);
        for (RTS_UI32 what : {(RTS_UI32)kOther, (RTS_UI32)kNonStd}) {
            Seen e = c.call(what);
            EXPECT_EQ(e.ret, c.exception.ret) << what;
            EXPECT_EQ(e.out, c.exception.out) << what;
        }
    }
    // Four calls: one that answers, one out of memory and two with other exceptions.
    EXPECT_EQ(g_voidCalls, 4) << "the void function ran every time";
}

TEST(NoThrowCall, NullResultPointerIsNotWritten)
{
    // With no place for the code, the replaced return value is all the caller gets, and the
    // barrier must not write through the null pointer.
    EXPECT_EQ(rts::NoThrowCall<&ShapeHandle>::Call(kBadAlloc, nullptr), RTS_INVALID_HANDLE);
    EXPECT_EQ(rts::NoThrowCall<&ShapeNumber>::Call(kOther, nullptr), 0u);
}

} // namespace
