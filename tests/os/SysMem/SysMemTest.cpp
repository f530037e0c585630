#include "os/SysMem/SysMemItf.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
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
    SysMemFree(SysMemRealloc(q, 32));
    RTS_RESULT hr = 0;
    EXPECT_EQ(SysMemGetCurrentHeapSize(&hr), 0u);
    EXPECT_EQ(hr, ERR_NOT_SUPPORTED);
}

// Blocks at and above the size that gets pages of its own, and the moves
// between the heap and such pages that a realloc makes.
struct ResizeRow {
    const char* name;
    size_t from, to;
};

TEST(SysMemHeap, ReallocAcrossThePageBlockSizeKeepsTheContent)
{
    const size_t big = 128 * 1024, small = 200;
    const ResizeRow rows[] = {
        {"heapToPages", small, big + 1},     {"pagesToLargerPages", big, 3 * big + 17},
        {"pagesToSmallerPages", 4 * big, big}, {"pagesToHeap", 2 * big, small},
        {"heapToHeap", small, 4000},
    };
    for (const ResizeRow& row : rows) {
        auto* p = static_cast<unsigned char*>(SysMemAllocData("T", row.from, nullptr));
        ASSERT_NE(p, nullptr) << row.name;
        for (size_t i = 0; i < row.from; ++i)
            p[i] = (unsigned char)(i * 7 + 3);
        RTS_RESULT r = 99;
        auto* q = static_cast<unsigned char*>(SysMemReallocData("T", p, row.to, &r));
        ASSERT_NE(q, nullptr) << row.name;
        EXPECT_EQ(r, ERR_OK) << row.name;
        const size_t kept = row.from < row.to ? row.from : row.to;
        for (size_t i = 0; i < kept; ++i)
            ASSERT_EQ(q[i], (unsigned char)(i * 7 + 3)) << row.name << " byte " << i;
        q[row.to - 1] = 1; // the whole new size is the caller's
        EXPECT_EQ(SysMemFreeData("T", q), ERR_OK) << row.name;
    }
}

// A large block goes back to the system when it is freed, so nothing of it
// stays resident; a heap block whose address looks like one is still freed
// as a heap block.
TEST(SysMemHeap, LargeBlocksGoBackToTheSystemWhenFreed)
{
    // A large block the C heap gave back raises its own bar for doing so:
    // from now on it would keep a block of the size below.
    void* primer = std::malloc(16 << 20);
    ASSERT_NE(primer, nullptr);
    static_cast<volatile char*>(primer)[0] = 1;
    std::free(primer);
    const size_t n = 4 << 20;
    auto* p = static_cast<unsigned char*>(SysMemAllocData("T", n, nullptr));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, n);
    EXPECT_EQ(SysMemIsValidPointer(p, n, 1), ERR_OK);
    ASSERT_EQ(SysMemFreeData("T", p), ERR_OK);
    EXPECT_EQ(SysMemIsValidPointer(p, 4096, 0), ERR_FAILED) << "the pages were unmapped";

    std::vector<void*> held;
    void* alike = nullptr;
    for (int i = 0; i < 20000 && alike == nullptr; ++i) {
        void* b = SysMemAllocData("T", 48, nullptr);
        ASSERT_NE(b, nullptr);
        if ((reinterpret_cast<uintptr_t>(b) & 4095) == 64)
            alike = b;
        else
            held.push_back(b);
    }
    if (alike != nullptr) {
        EXPECT_EQ(SysMemFreeData("T", alike), ERR_OK);
    }
    for (void* b : held)
        SysMemFreeData("T", b);
}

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
        EXPECT_EQ(r, ERR_NO_MEMORY) << "type " << row.type;
    }
}

TEST(SysMemArea, CodeAreasReserveHalfAgainTheRoundedSize)
{
    RTS_RESULT r = 99;
    auto* code = static_cast<unsigned char*>(SysMemAllocCode("T", 100, &r));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(r, ERR_OK);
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
