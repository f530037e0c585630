/*
 * Exercises the memory component through its C interface: heap blocks, byte swapping, data and
 * code areas, a readability probe and the exported function tables. The cases keep no state
 * between them; the swap tables share only a constant source array, copied into a fresh buffer for
 * each row. Boundary values do most of the work, such as a size of zero, the last byte of a block
 * or a pointer already freed. The final case calls through the lower-case table, where a single
 * pointer to an argument block carries both the inputs and the result.
 */
#include "os/SysMem/SysMemItf.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/SysEntryProbe.h"

namespace {

TEST(SysMemHeap, AllocDataIsZeroFilledAndRejectsSizeZero)
{
    RTS_RESULT r = 99;
    EXPECT_EQ(SysMemAllocData("T", 0, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);

    // Dirty the heap first, so that a block handed out again would show old bytes.
    const size_t n = 1 << 20;
    void* dirty = SysMemAllocData("T", n, nullptr);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, n);
    SysMemFreeData("T", dirty);
    for (size_t size : {size_t{1}, size_t{24}, n}) {
        auto* p = static_cast<unsigned char*>(SysMemAllocData("T", size, &r));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(r, ERR_OK);
        for (size_t i = 0; i < size; ++i)
            ASSERT_EQ(p[i], 0) << "byte " << i << " of " << size;
        EXPECT_EQ(SysMemFreeData("Other", p), ERR_OK); // any tag frees
    }
    EXPECT_EQ(SysMemFreeData("T", nullptr), ERR_PARAMETER);
}

TEST(SysMemHeap, ReallocKeepsContentAndLeavesResultForNullBlock)
{
    RTS_RESULT r = 99;
    EXPECT_EQ(SysMemReallocData("T", nullptr, 10, &r), nullptr);
    // The preset 99 survives: reallocating a null block through this call fails without writing a
    // result, so the returned null is the only sign. SysMemRealloc below differs and allocates.
    EXPECT_EQ(r, 99u);

    auto* p = static_cast<char*>(SysMemAllocData("T", 8, nullptr));
    std::memcpy(p, "abcdefg", 8);
    p = static_cast<char*>(SysMemReallocData("T", p, 4096, &r));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_STREQ(p, "abcdefg");
    SysMemFreeData("T", p);

    // The parser's trio: realloc of null allocates.
    void* q = SysMemRealloc(nullptr, 16);
    ASSERT_NE(q, nullptr);
    // Only the pointer returned by the second call is freed, since a realloc may move the block
    // and q must not be used after it.
    SysMemFree(SysMemRealloc(q, 32));
    RTS_RESULT hr = 0;
    EXPECT_EQ(SysMemGetCurrentHeapSize(&hr), 0u);
    EXPECT_EQ(hr, ERR_NOT_SUPPORTED);
}

// Each row describes one run over eight bytes. The expected value is the number of bytes swapped,
// size times count, so {2, 4} gives 8 and {4, 1} gives 4. A count of zero or less gives 0, and the
// tested sizes other than 2, 4 and 8 give -1.
struct SwapRow {
    size_t size;
    int count;
    int expected;
    std::array<unsigned char, 8> after;
};

const unsigned char kBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(SysMemSwap, ForceSwapTable)
{
    const SwapRow rows[] = {
        {2, 4, 8, {2, 1, 4, 3, 6, 5, 8, 7}},
        {4, 2, 8, {4, 3, 2, 1, 8, 7, 6, 5}},
        {8, 1, 8, {8, 7, 6, 5, 4, 3, 2, 1}},
        {4, 1, 4, {4, 3, 2, 1, 5, 6, 7, 8}}, // only the elements counted
        {4, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {4, -3, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        // rejected sizes leave the buffer alone
        {0, 1, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
        {1, 8, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
        {3, 2, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
        {6, 1, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
        {7, 1, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
        {16, 1, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const SwapRow& row : rows) {
        std::array<unsigned char, 8> buf;
        std::memcpy(buf.data(), kBytes, 8);
        EXPECT_EQ(SysMemForceSwap(buf.data(), row.size, row.count), row.expected) << "size " << row.size;
        EXPECT_EQ(buf, row.after) << "size " << row.size << " count " << row.count;
        // The buffer still holds the forced result here. SysMemSwap must return 0 and change
        // nothing, even for the sizes SysMemForceSwap rejects with -1.
        EXPECT_EQ(SysMemSwap(buf.data(), row.size, row.count), 0);
        EXPECT_EQ(buf, row.after);
    }
    // Unaligned elements are swapped too.
    unsigned char odd[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(SysMemForceSwap(odd + 1, 4, 2), 8);
    const unsigned char oddAfter[9] = {0, 4, 3, 2, 1, 8, 7, 6, 5};
    EXPECT_EQ(std::memcmp(odd, oddAfter, 9), 0);
}

TEST(SysMemSwap, SwapElementTable)
{
    // For a single element the return is 1 on success rather than a byte count. Bytes after the
    // element must stay: size 2 turns 1 2 into 2 1 and leaves 3 to 8.
    const struct {
        size_t size;
        int expected;
        std::array<unsigned char, 8> after;
    } rows[] = {
        {2, 1, {2, 1, 3, 4, 5, 6, 7, 8}},  {4, 1, {4, 3, 2, 1, 5, 6, 7, 8}},  {8, 1, {8, 7, 6, 5, 4, 3, 2, 1}},
        {1, -1, {1, 2, 3, 4, 5, 6, 7, 8}}, {3, -1, {1, 2, 3, 4, 5, 6, 7, 8}}, {0, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& row : rows) {
        std::array<unsigned char, 8> buf;
        std::memcpy(buf.data(), kBytes, 8);
        EXPECT_EQ(SysMemSwapElement(buf.data(), row.size), row.expected) << "size " << row.size;
        EXPECT_EQ(buf, row.after) << "size " << row.size;
    }
    EXPECT_EQ(SysMemSwapElement(nullptr, 4), -1);
}

TEST(SysMemArea, DataAreaIsUsableAndFreedOnce)
{
    RTS_RESULT r = 99;
    auto* a = static_cast<char*>(SysMemAllocArea("T", SYSMEM_AREA_DATA, 10000, &r));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(r, ERR_OK);
    a[0] = 1;
    a[9999] = 2;
    EXPECT_EQ(SysMemIsValidPointer(a, 10000, 1), ERR_OK);
    EXPECT_EQ(SysMemFreeArea("T", a), ERR_OK);
    // The second free must be answered with ERR_FAILED, as must the address of a local and null:
    // the list holds none of them, so nothing may be released.
    EXPECT_EQ(SysMemFreeArea("T", a), ERR_FAILED);

    int local = 0;
    EXPECT_EQ(SysMemFreeArea("T", &local), ERR_FAILED);
    EXPECT_EQ(SysMemFreeArea("T", nullptr), ERR_FAILED);
}

TEST(SysMemArea, MarkerAndUnknownTypesAreRefused)
{
    const struct {
        RTS_UI16 type;
        size_t size;
    } rows[] = {{SYSMEM_AREA_MARKER, 64}, {0x02, 100}, {0, 100}, {SYSMEM_AREA_DATA, 0}, {SYSMEM_AREA_CODE, 0}};
    for (const auto& row : rows) {
        RTS_RESULT r = 99;
        EXPECT_EQ(SysMemAllocArea("T", row.type, row.size, &r), nullptr) << "type " << row.type;
        // Areas report each refusal here as ERR_NO_MEMORY, a zero size included, whereas
        // SysMemAllocData and SysMemAllocCode answer a zero size with ERR_PARAMETER.
        EXPECT_EQ(r, ERR_NO_MEMORY) << "type " << row.type;
    }
}

TEST(SysMemArea, CodeAreasReserveHalfAgainTheRoundedSize)
{
    RTS_RESULT r = 99;
    auto* code = static_cast<unsigned char*>(SysMemAllocCode("T", 100, &r));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(r, ERR_OK);
    // 100 rounds up to the next multiple of 16, 112, and half of that again makes 168; the 17
    // bytes below become 32 and then 48.
    EXPECT_EQ(SysMemCodeRegionSize(code), 168u);
    code[167] = 0xC3;
    // Code memory is not in the area list.
    EXPECT_EQ(SysMemFreeArea("T", code), ERR_FAILED);
    EXPECT_EQ(SysMemFreeCode("T", code), ERR_OK);
    EXPECT_EQ(SysMemCodeRegionSize(code), 0u);

    auto* area = static_cast<unsigned char*>(SysMemAllocArea("T", SYSMEM_AREA_CODE | SYSMEM_AREA_DATA, 17, &r));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(SysMemCodeRegionSize(area), 48u);
    area[47] = 1;
    EXPECT_EQ(SysMemFreeArea("T", area), ERR_OK);

    EXPECT_EQ(SysMemAllocCode("T", 0, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysMemFreeCode("T", nullptr), ERR_OK);
}

TEST(SysMemArea, ListSurvivesConcurrentUse)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                void* a = SysMemAllocArea("T", SYSMEM_AREA_DATA, 4096, nullptr);
                void* b = SysMemAllocArea("T", SYSMEM_AREA_DATA, 4096, nullptr);
                // The conditions short-circuit, so a round adds at most one failure. The older
                // area is freed first, which removes an entry that is not the newest while other
                // threads add and remove theirs.
                if (a == nullptr || b == nullptr || SysMemFreeArea("T", a) != ERR_OK ||
                    SysMemFreeArea("T", b) != ERR_OK)
                    failures.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(SysMemProbe, IsValidPointerSeesUnreadableMemory)
{
    long page = sysconf(_SC_PAGESIZE);
    auto* two = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    // The second page loses all access, giving a boundary at a known address: 8 bytes starting at
    // page - 8 end just before it, and a ninth byte is the first that cannot be read.
    ASSERT_EQ(mprotect(two + page, page, PROT_NONE), 0);
    EXPECT_EQ(SysMemIsValidPointer(two, page, 0), ERR_OK);
    EXPECT_EQ(SysMemIsValidPointer(two + page - 8, 8, 0), ERR_OK);
    EXPECT_EQ(SysMemIsValidPointer(two + page - 8, 9, 0), ERR_FAILED); // runs into the guard page
    EXPECT_EQ(SysMemIsValidPointer(two + page, 1, 0), ERR_FAILED);
    EXPECT_EQ(SysMemIsValidPointer(nullptr, 1, 0), ERR_FAILED);
    munmap(two, 2 * page);
}

TEST(SysMemEntry, TablesAndLowerCaseCalls)
{
    auto probe = rts::test::ProbeSysEntry(SysMem__Entry);
    ASSERT_EQ(probe.entryResult, ERR_OK);
    EXPECT_EQ(probe.info.ulComponentId, 0x108u);
    EXPECT_EQ(probe.info.pfGetVersion(), 0x03051200u);
    EXPECT_EQ(probe.exportResult, ERR_OK);
    EXPECT_EQ(probe.c.size(), 14u);
    EXPECT_EQ(probe.lower.size(), 15u);
    EXPECT_EQ(probe.info.pfCreateInstance(0, nullptr), nullptr);
    EXPECT_EQ(probe.info.pfDeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);

    using Lc = void (*)(void*);
    unsigned char buf[4] = {1, 2, 3, 4};
    // The argument block lists the inputs in call order and then the result. Its layout must match
    // what the called function reads, as only an untyped pointer is passed.
    struct {
        void* p;
        RTS_SIZE size;
        RTS_I32 count;
        RTS_I32 result;
    } swap{buf, 2, 2, 0};
    probe.Lower<Lc>("sysmemforceswap")(&swap);
    EXPECT_EQ(swap.result, 4);
    const unsigned char swapped[4] = {2, 1, 4, 3};
    EXPECT_EQ(std::memcmp(buf, swapped, 4), 0);

    struct {
        void* p;
        RTS_SIZE size;
        RTS_I32 count;
        RTS_I32 result;
    } noswap{buf, 2, 2, 77};
    probe.Lower<Lc>("sysmemswap")(&noswap);
    EXPECT_EQ(noswap.result, 0);

    char dst[8] = {};
    struct {
        void* d;
        const void* s;
        RTS_SIZE n;
        void* result;
    } cpy{dst, "abcdef", 7, nullptr};
    probe.Lower<Lc>("sysmemcpy")(&cpy);
    EXPECT_STREQ(dst, "abcdef");
    EXPECT_EQ(cpy.result, dst);

    struct {
        void* d;
        const void* s;
        RTS_SIZE n;
        void* result;
    } mov{dst + 1, dst, 5, nullptr};
    // Source and destination overlap by four bytes. A plain copy from the front would repeat the
    // first letter; a correct move shifts abcde by one and leaves the terminator at index 6.
    probe.Lower<Lc>("sysmemmove")(&mov);
    EXPECT_STREQ(dst, "aabcde");

    struct {
        void* d;
        RTS_I32 v;
        RTS_SIZE n;
        void* result;
    } set{dst, 'z', 2, nullptr};
    probe.Lower<Lc>("sysmemset")(&set);
    EXPECT_STREQ(dst, "zzbcde");

    struct {
        const void* a;
        const void* b;
        RTS_SIZE n;
        RTS_I32 result;
    } cmp{"abc", "abd", 3, 0};
    probe.Lower<Lc>("sysmemcmp")(&cmp);
    EXPECT_LT(cmp.result, 0);
    cmp.n = 2;
    probe.Lower<Lc>("sysmemcmp")(&cmp);
    EXPECT_EQ(cmp.result, 0);
}

} // namespace
