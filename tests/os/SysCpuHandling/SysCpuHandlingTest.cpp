/*
 * Checks the processor-level calls against results worked out by hand: bit operations, atomic
 * access, stack walking and the component's entry tables. Most tests run rows or single calls on
 * local variables, and two tests let four threads work on the same variable to show that the calls
 * hold under contention. The stack tests build frames in plain arrays and use a page without
 * access rights as the bad address. The last test goes through the tables filled by the
 * component's entry, where a call gets one pointer to a block with its arguments and its result.
 * The tests share no variables and can run in any order.
 */
#include "os/SysCpuHandling/SysCpuHandlingItf.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "support/SysEntryProbe.h"

namespace {

// One call of SysCpuTestAndSetBit with the memory before and after it. The width is in bytes, and
// the second word is there to catch a write that lands beyond the first.
struct BitRow {
    const char* what;
    RTS_I32 width;
    RTS_I32 bit;
    RTS_I32 set;
    RTS_UI32 before[2];
    RTS_RESULT result;
    RTS_UI32 after[2];
};

// A bit is valid from 0 up to 8 times the width minus 1, so width 2 ends at bit 15. ERR_OK means
// that the bit changed; ERR_FAILED means that it already had the wanted value, and the memory
// stays as it was.
TEST(SysCpuBits, TestAndSetBitTable)
{
    const BitRow rows[] = {
        {"set clear bit", 4, 3, 1, {0, 0}, ERR_OK, {0x8, 0}},
        {"set set bit", 4, 3, 1, {0x8, 0}, ERR_FAILED, {0x8, 0}},
        {"reset set bit", 4, 3, 0, {0xF, 0}, ERR_OK, {0x7, 0}},
        {"reset clear bit", 4, 3, 0, {0x7, 0}, ERR_FAILED, {0x7, 0}},
        {"bit 31", 4, 31, 1, {0, 0}, ERR_OK, {0x80000000u, 0}},
        {"bit 32 beyond width 4", 4, 32, 1, {0, 0}, ERR_PARAMETER, {0, 0}},
        {"bit 32 of width 8 is in the next word", 8, 32, 1, {0, 0}, ERR_OK, {0, 1}},
        {"bit 63 of width 8", 8, 63, 1, {0, 0}, ERR_OK, {0, 0x80000000u}},
        {"width 1, bit 7", 1, 7, 1, {0, 0}, ERR_OK, {0x80, 0}},
        {"width 1, bit 8", 1, 8, 1, {0, 0}, ERR_PARAMETER, {0, 0}},
        {"width 2, bit 15", 2, 15, 1, {0, 0}, ERR_OK, {0x8000, 0}},
        {"negative bit", 4, -1, 1, {0, 0}, ERR_PARAMETER, {0, 0}},
        {"width 0", 0, 0, 1, {0, 0}, ERR_PARAMETER, {0, 0}},
    };
    for (const BitRow& row : rows) {
        // The call works on a copy, since the rows are constant.
        RTS_UI32 words[2] = {row.before[0], row.before[1]};
        EXPECT_EQ(SysCpuTestAndSetBit(words, row.width, row.bit, row.set), row.result) << row.what;
        EXPECT_EQ(words[0], row.after[0]) << row.what;
        EXPECT_EQ(words[1], row.after[1]) << row.what;
    }
    EXPECT_EQ(SysCpuTestAndSetBit(nullptr, 4, 0, 1), ERR_PARAMETER);

    // The short forms follow the same rule: the second identical call fails because there is
    // nothing left to change. That is what lets a single bit serve as a lock.
    RTS_UI32 w = 0;
    EXPECT_EQ(SysCpuTestAndSet(&w, 5), ERR_OK);
    EXPECT_EQ(SysCpuTestAndSet(&w, 5), ERR_FAILED);
    EXPECT_EQ(SysCpuTestAndReset(&w, 5), ERR_OK);
    EXPECT_EQ(SysCpuTestAndReset(&w, 5), ERR_FAILED);
    EXPECT_EQ(w, 0u);
}

TEST(SysCpuBits, TestAndSetBit2CountsFromTheAlignedWordBelow)
{
    // The offsets in the rows count from an aligned address, so the array's own alignment has to
    // be fixed for the expected words to hold.
    alignas(8) RTS_UI32 words[4] = {};
    auto* base = reinterpret_cast<unsigned char*>(words);
    const struct {
        int offset;
        RTS_I32 bit;
        int word;
        RTS_UI32 mask;
        RTS_RESULT result;
    } rows[] = {
        {3, 9, 1, 1u << 1, ERR_OK},   // 24 + 9 = 33: bit 1 of the next word
        {1, 3, 0, 1u << 11, ERR_OK},  // 8 + 3
        {4, 31, 1, 1u << 31, ERR_OK}, // aligned already
        {0, 32, 1, 1u << 0, ERR_OK},  // moves to the next word once
        {2, 70, 0, 0, ERR_PARAMETER}, // still beyond the word after one move
    };
    // The bit position is 8 times the offset within the word, plus the bit. A position of 32 or
    // more moves on by one word and loses 32, but only once: offset 2 with bit 70 gives 86, then
    // 54, which is still too large and is refused.
    for (const auto& row : rows) {
        std::memset(words, 0, sizeof(words));
        EXPECT_EQ(SysCpuTestAndSetBit2(base + row.offset, 0, row.bit, 1), row.result)
            << "offset " << row.offset << " bit " << row.bit;
        // All four words are compared, so a stray write is caught too. The refused row has mask 0
        // and therefore expects nothing but zeros.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(words[i], i == row.word ? row.mask : 0u) << "offset " << row.offset << " word " << i;
    }
    words[1] = 0x2;
    // The same place as the first row, 24 + 9 = 33, now being cleared: bit 1 of the second word,
    // which holds 0x2. The second argument is 4 here and 0 in the table, and both are accepted.
    EXPECT_EQ(SysCpuTestAndSetBit2(base + 3, 4, 9, 0), ERR_OK);
    EXPECT_EQ(words[1], 0u);
}

TEST(SysCpuBits, SpinBitGivesExclusiveOwnership)
{
    RTS_UI32 bit = 0;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                // ERR_FAILED means that another thread has the bit, so this one yields and tries
                // again until it makes the change itself.
                while (SysCpuTestAndSet(&bit, 0) != ERR_OK)
                    std::this_thread::yield();
                // Load and store are separate on purpose: two threads inside at once would lose an
                // increment. Both are relaxed, which avoids a data race but adds no ordering, so
                // the ordering has to come from the bit.
                long v = __atomic_load_n(&counter, __ATOMIC_RELAXED);
                __atomic_store_n(&counter, v + 1, __ATOMIC_RELAXED);
                SysCpuTestAndReset(&bit, 0);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // 4 threads with 5000 rounds each.
    EXPECT_EQ(counter, 20000);
}

// Only sizes 4 and 8 are supported; any other size in the table leaves the memory alone.
TEST(SysCpuAtomics, CompareAndSwapTable)
{
    const struct {
        RTS_SIZE size;
        RTS_UI64 memory;
        RTS_UI64 expected;
        RTS_RESULT result;
        RTS_UI64 memoryAfter;
    } rows[] = {
        {4, 7, 7, ERR_OK, 0x11111111u},
        {4, 7, 8, ERR_FAILED, 7},
        {8, 0x100000007ull, 0x100000007ull, ERR_OK, 0x1111111111111111ull},
        {8, 0x100000007ull, 7, ERR_FAILED, 0x100000007ull}, // differs only in the high word
        {2, 7, 7, ERR_PARAMETER, 7},
        {1, 7, 7, ERR_PARAMETER, 7},
        {16, 7, 7, ERR_PARAMETER, 7},
    };
    for (const auto& row : rows) {
        RTS_UI64 memory = row.memory, expected = row.expected;
        // All eight bytes are filled, so the four-byte row ending in 0x11111111 also proves that
        // the upper half was not written.
        const RTS_UI64 desired = 0x1111111111111111ull;
        EXPECT_EQ(SysCpuAtomicCompareAndSwap(&memory, &desired, &expected, row.size), row.result) << row.size;
        EXPECT_EQ(memory, row.memoryAfter) << row.size;
        // This differs from compare_exchange in the standard library, which stores the value it
        // found in the expected one. A retry loop here has to read the memory again by itself.
        EXPECT_EQ(expected, row.expected) << "the expected value is never written";
    }
    RTS_UI64 v = 0;
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(nullptr, &v, &v, 4), ERR_PARAMETER);
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&v, nullptr, &v, 4), ERR_PARAMETER);
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&v, &v, nullptr, 4), ERR_PARAMETER);
}

TEST(SysCpuAtomics, AddsAreAtomicAndReturnTheNewValue)
{
    RTS_I32 v32 = 0;
    // This start lies 16 below 2 to the power of 32, so the additions soon carry into the upper
    // half. An add done in two separate halves could go wrong there.
    RTS_I64 v64 = 0xFFFFFFF0ll;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // The result pointer may be null.
                SysCpuAtomicAdd(&v32, 1, nullptr);
                SysCpuAtomicAdd64(&v64, 1, nullptr);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(v32, 40000);
    EXPECT_EQ(v64, 0xFFFFFFF0ll + 40000);
    RTS_RESULT r = 99;
    // 40000 - 40001 is -1: the call returns the value after the addition, not the one before it.
    EXPECT_EQ(SysCpuAtomicAdd(&v32, -40001, &r), -1);
    EXPECT_EQ(r, ERR_OK);
    // Zero is also a possible sum, so only the result code tells a refused call from a real one.
    EXPECT_EQ(SysCpuAtomicAdd(nullptr, 1, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysCpuAtomicAdd64(nullptr, 1, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST(SysCpuAtomics, SixtyFourBitAndSizedAccess)
{
    RTS_I64 i = 0;
    RTS_RESULT r = 99;
    // The number needs more than 32 bits and is negative, so losing the upper half or the sign
    // would show in the value read back.
    EXPECT_EQ(SysCpuWriteInt64(&i, -0x123456789ll), ERR_OK);
    EXPECT_EQ(SysCpuReadInt64(&i, &r), -0x123456789ll);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(SysCpuReadInt64(nullptr, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysCpuWriteInt64(nullptr, 1), ERR_PARAMETER);

    RTS_REAL64 f = 0;
    EXPECT_EQ(SysCpuWriteReal64(&f, 2.5), ERR_OK);
    EXPECT_EQ(SysCpuReadReal64(&f, &r), 2.5);
    EXPECT_EQ(SysCpuReadReal64(nullptr, &r), 0.0);
    EXPECT_EQ(r, ERR_PARAMETER);

    for (RTS_SIZE size : {1, 2, 4, 8, 3, 16}) {
        alignas(8) unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        alignas(8) unsigned char dst[8] = {};
        const bool ok = size == 1 || size == 2 || size == 4 || size == 8;
        EXPECT_EQ(SysCpuReadValueAtomic(src, dst, size), ok ? ERR_OK : ERR_PARAMETER) << size;
        // For a refused size the length is 0 and nothing is compared; only the result code counts
        // then.
        EXPECT_EQ(std::memcmp(src, dst, ok ? size : 0), 0);
        // Size 8 is left out because dst has no byte after it.
        if (ok && size < 8) {
            EXPECT_EQ(dst[size], 0) << "nothing beyond the size is written";
        }
        unsigned char back[8] = {};
        EXPECT_EQ(SysCpuWriteValueAtomic(back, src, size), ok ? ERR_OK : ERR_PARAMETER) << size;
    }
    unsigned char b = 0;
    EXPECT_EQ(SysCpuReadValueAtomic(nullptr, &b, 1), ERR_PARAMETER);
    EXPECT_EQ(SysCpuWriteValueAtomic(nullptr, &b, 1), ERR_PARAMETER);
}

// Only the address matters: it stands in as a return address in hand-built frames and as a
// function pointer argument.
void Marker() {}

TEST(SysCpuStack, CallstackStepOnHandBuiltFrames)
{
    // frame: previous frame pointer, return address
    RTS_UINTPTR outer[2] = {0, reinterpret_cast<RTS_UINTPTR>(&Marker)};
    // The added 1 makes the two return addresses differ, so the test can tell which frame a step
    // has read.
    RTS_UINTPTR inner[2] = {reinterpret_cast<RTS_UINTPTR>(outer), reinterpret_cast<RTS_UINTPTR>(&Marker) + 1};
    RTS_UINTPTR frame = reinterpret_cast<RTS_UINTPTR>(inner), ret = 0;
    // One step reads both slots of the frame: the return address goes to ret, and the saved
    // pointer replaces frame. Repeating the call therefore walks outwards, from inner to outer and
    // then to null.
    EXPECT_EQ(SysCpuGetCallstackEntry(&frame, &ret), ERR_OK);
    EXPECT_EQ(ret, reinterpret_cast<RTS_UINTPTR>(&Marker) + 1);
    EXPECT_EQ(frame, reinterpret_cast<RTS_UINTPTR>(outer));
    EXPECT_EQ(SysCpuGetCallstackEntry2(1, &frame, &ret), ERR_OK);
    EXPECT_EQ(ret, reinterpret_cast<RTS_UINTPTR>(&Marker));
    EXPECT_EQ(frame, 0u);
    EXPECT_EQ(SysCpuGetCallstackEntry(&frame, &ret), ERR_PARAMETER); // null frame ends the walk
    EXPECT_EQ(ret, 0u);

    long page = sysconf(_SC_PAGESIZE);
    // The page is mapped without any access rights, so its address is neither null nor misaligned,
    // yet reading it directly would crash the process.
    void* guard = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    frame = reinterpret_cast<RTS_UINTPTR>(guard);
    // An unreadable frame gives an error instead of a crash, and the frame is set to zero so that
    // a walk cannot go on from it.
    EXPECT_EQ(SysCpuGetCallstackEntry(&frame, &ret), ERR_NO_MEMORY);
    EXPECT_EQ(frame, 0u);
    // This frame can be read, but its return address points into the guard page. The step checks
    // that address too.
    RTS_UINTPTR badReturn[2] = {0, reinterpret_cast<RTS_UINTPTR>(guard)};
    frame = reinterpret_cast<RTS_UINTPTR>(badReturn);
    EXPECT_EQ(SysCpuGetCallstackEntry(&frame, &ret), ERR_NO_MEMORY);

    SysCpuContext ctx{0, reinterpret_cast<RTS_UINTPTR>(inner), 0};
    // This form takes the base pointer from the context and stores the next one there. As with the
    // second form, a first argument of 0 is answered with ERR_NOT_IMPLEMENTED.
    EXPECT_EQ(SysCpuGetCallstackEntry3(1, &ctx, &ret), ERR_OK);
    EXPECT_EQ(ctx.BasePointer, reinterpret_cast<RTS_UINTPTR>(outer));
    EXPECT_EQ(SysCpuGetCallstackEntry3(0, &ctx, &ret), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysCpuGetCallstackEntry3(1, nullptr, &ret), ERR_PARAMETER);
    EXPECT_EQ(SysCpuGetCallstackEntry2(0, &frame, &ret), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysCpuGetCallstackEntry(nullptr, &ret), ERR_PARAMETER);

    // Instance pointer: the slot 16 bytes into the record.
    RTS_UINTPTR record[3] = {1, 2, 0xABCD};
    // The call gets the address of a variable that holds the record's address. The guard page case
    // below therefore fails on the second read, not on the argument itself.
    RTS_UINTPTR pRecord = reinterpret_cast<RTS_UINTPTR>(record);
    RTS_RESULT r = 99;
    EXPECT_EQ(SysCpuGetInstancePointer(&pRecord, &r), 0xABCDu);
    EXPECT_EQ(r, ERR_OK);
    pRecord = reinterpret_cast<RTS_UINTPTR>(guard);
    EXPECT_EQ(SysCpuGetInstancePointer(&pRecord, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    munmap(guard, page);
}

// The context is the caller's: its locals lie between the stack and base
// pointer, and a walk from the base pointer starts at the caller's return.
__attribute__((noinline)) void ContextOfThisFrame(SysCpuContext* pCtx, RTS_UINTPTR* pLocal, RTS_UINTPTR* pFrame)
{
    // volatile keeps the variable in memory, so its address is a real place in this frame.
    volatile RTS_UINTPTR local = 1;
    ASSERT_EQ(SysCpuGetContext(pCtx), ERR_OK);
    *pLocal = reinterpret_cast<RTS_UINTPTR>(&local);
    *pFrame = reinterpret_cast<RTS_UINTPTR>(__builtin_frame_address(0));
}

TEST(SysCpuStack, ContextIsTheCallersFrame)
{
    SysCpuContext ctx{1, 0, 0};
    RTS_UINTPTR local = 0, frame = 0;
    ContextOfThisFrame(&ctx, &local, &frame);
    EXPECT_EQ(ctx.InstructionPointer, 0u);
    EXPECT_EQ(ctx.BasePointer, frame);
    // The stack grows downwards: the stack pointer is lowest, the local lies at or above it, and
    // the base pointer is above both.
    EXPECT_LE(ctx.StackPointer, local);
    EXPECT_LT(local, ctx.BasePointer);
    // The walk goes on from there through this test's own frames.
    RTS_UINTPTR walk = ctx.BasePointer, ret = 0;
    int steps = 0;
    // A step counts only if it succeeds and gives a return address. Three are enough to show that
    // the chain continues into the callers, and the limit keeps the walk away from the outermost
    // frames.
    while (steps < 3 && SysCpuGetCallstackEntry(&walk, &ret) == ERR_OK && ret != 0)
        ++steps;
    EXPECT_EQ(steps, 3);
}

TEST(SysCpuStack, ContextAndFixedAnswers)
{
    SysCpuContext ctx{1, 0, 0};
    EXPECT_EQ(SysCpuGetContext(&ctx), ERR_OK);
    EXPECT_EQ(ctx.InstructionPointer, 0u);
    int onStack = 0;
    const RTS_UINTPTR here = reinterpret_cast<RTS_UINTPTR>(&onStack);
    // The values are unsigned, so the smaller is subtracted from the larger. 64 KiB leaves room
    // for whatever lies between the two places.
    EXPECT_LT(ctx.StackPointer > here ? ctx.StackPointer - here : here - ctx.StackPointer, 1u << 16) << "the stack pointer is on our stack";
    EXPECT_EQ(SysCpuGetContext(nullptr), ERR_PARAMETER);

    RTS_UI16 code = 0;
    RTS_UI32 size = 0;
    // The first two arguments may be null; the code and its length in bytes come back through the
    // last two.
    EXPECT_EQ(SysCpuGetBreakpointCode(nullptr, nullptr, &code, &size), ERR_OK);
    EXPECT_EQ(code, 0x0B0F);
    EXPECT_EQ(size, 2u);

    RTS_UINTPTR regs[4] = {};
    EXPECT_EQ(SysCpuSetRegisterValue(regs, 2, 77), ERR_OK);
    EXPECT_EQ(regs[2], 77u);
    EXPECT_EQ(SysCpuSetRegisterValue(nullptr, 0, 1), ERR_PARAMETER);

    char block[16];
    auto fn = reinterpret_cast<RTS_VOID_FCTPTR>(&Marker);
    // Arguments are checked before the fixed answer is given: a null function, a size of 0 and a
    // null block are ERR_PARAMETER, and only a complete call gets ERR_NOT_IMPLEMENTED.
    EXPECT_EQ(SysCpuCallIecFuncWithParams(nullptr, block, 16), ERR_PARAMETER);
    EXPECT_EQ(SysCpuCallIecFuncWithParams(fn, block, 0), ERR_PARAMETER);
    EXPECT_EQ(SysCpuCallIecFuncWithParams(fn, nullptr, 16), ERR_PARAMETER);
    EXPECT_EQ(SysCpuCallIecFuncWithParams(fn, block, 16), ERR_NOT_IMPLEMENTED);
    RTS_RESULT r = 0;
    EXPECT_EQ(SysCpuSearchOnStack_(&onStack, 0xCDE1F2CDCDE1F2CDull, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysCpuFlushInstructionCache(block, sizeof(block)), ERR_OK);
    EXPECT_EQ(SysCpuGetMonitoringBase(), 0u);
}

TEST(SysCpuEntry, TablesAndLowerCaseCalls)
{
    // The probe runs the component's entry and keeps what it registers in two tables. Their sizes
    // are checked exactly, so adding or removing a registered call means changing the counts
    // below.
    auto probe = rts::test::ProbeSysEntry(SysCpuHandling__Entry);
    ASSERT_EQ(probe.entryResult, ERR_OK);
    EXPECT_EQ(probe.info.ulComponentId, 0x101u);
    EXPECT_EQ(probe.info.pfGetVersion(), 0x0305121Eu);
    EXPECT_EQ(probe.lower.size(), 8u);
    EXPECT_EQ(probe.c.size(), 24u);

    using Lc = void (*)(void*);
    RTS_UI32 word = 0;
    // The block holds the arguments in the order of the C call, followed by the result. The 99
    // must be overwritten, and setting bit 4 of an empty word gives 0x10.
    struct {
        void* p;
        RTS_I32 len;
        RTS_I32 bit;
        RTS_I32 set;
        RTS_RESULT result;
    } bit{&word, 4, 4, 1, 99};
    probe.Lower<Lc>("syscputestandsetbit")(&bit);
    EXPECT_EQ(bit.result, ERR_OK);
    EXPECT_EQ(word, 0x10u);

    RTS_I32 v = 5;
    // Here the block has a pointer for the result code, which may be null, as well as a field for
    // the returned sum: 5 + 3 = 8.
    struct {
        RTS_I32* p;
        RTS_I32 add;
        RTS_RESULT* pResult;
        RTS_I32 result;
    } add{&v, 3, nullptr, 0};
    probe.Lower<Lc>("syscpuatomicadd")(&add);
    EXPECT_EQ(add.result, 8);

    char block[16];
    RTS_VOID_FCTPTR fn = reinterpret_cast<RTS_VOID_FCTPTR>(&Marker);
    // The function is passed through a pointer to the variable that holds it, unlike in the C
    // call, which takes the function pointer directly.
    struct {
        RTS_VOID_FCTPTR* ppfn;
        void* params;
        RTS_I32 size;
        RTS_RESULT result;
    } call{&fn, block, 16, 99};
    probe.Lower<Lc>("syscpucalliecfuncwithparams")(&call);
    EXPECT_EQ(call.result, ERR_NOT_IMPLEMENTED);
    // Takes null and gives nothing back to compare, so the check is that the name is registered
    // and the call returns.
    probe.Lower<Lc>("syscpudebughandler")(nullptr);
}

} // namespace
