// The chunked string pool (with and without deduplication, chunk growth, the
// largest request) and the list of kinded strings.
#include "plccom/CPLCComBase/StringPool.h"

#include "plccom/PlcConfig/PlcMem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the string pool and the list of kinded strings through their plain functions, and
// reads the pool's own fields to see how it laid out memory. Each test sets up its own pool or
// list, and frees it before reusing it or leaving. ChunkSizes walks the chunk list from the first
// chunk on, so growth can be compared with exact byte counts. Pointers returned by the pool are
// compared as addresses: equal addresses mean shared storage, different ones a separate copy.
std::vector<RTS_UI32> ChunkSizes(const StringPool& pool)
{
    std::vector<RTS_UI32> sizes;
    // The bytes of a chunk start right behind its header, at c + 1, and pLast points at the last
    // of them, not past it; hence the + 1 in the size.
    for (StringPoolChunk* c = pool.pFirst; c != nullptr; c = c->pNext)
        sizes.push_back((RTS_UI32)(c->pLast - reinterpret_cast<char*>(c + 1) + 1));
    return sizes;
}

TEST(StringPool, WithoutDeduplicationEveryTextGetsItsOwnCopy)
{
    StringPool pool;
    // Deduplication is off, the first chunk has 64 bytes and later ones may reach 256. Both copies
    // fit into the first chunk, which the adjacency check relies on.
    StringPoolInit(&pool, 0, 64, 256);
    const char* a = StringPoolAdd(&pool, "name");
    const char* b = StringPoolAdd(&pool, "name");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    EXPECT_STREQ("name", a);
    // Without deduplication an entry is just the text and its terminator: 4 + 1 bytes.
    EXPECT_EQ(a + 5, b) << "texts follow one another";
    EXPECT_EQ(2u, pool.ulNumAllocs);
    EXPECT_EQ(nullptr, StringPoolAdd(&pool, nullptr));
    StringPoolFree(&pool);
    EXPECT_EQ(nullptr, pool.pFirst);
    EXPECT_EQ(0u, pool.ulNumAllocs);
    // No new init is needed: the settings outlive the free, only the chunks and the count go.
    EXPECT_STREQ("again", StringPoolAdd(&pool, "again")) << "a freed pool can be used again";
    StringPoolFree(&pool);
}

TEST(StringPool, DeduplicationReturnsTheStoredCopy)
{
    StringPool pool;
    // First size and maximum are both 32, so chunks cannot grow and a few short texts are enough
    // to spread over several.
    StringPoolInit(&pool, 1, 32, 32);
    const char* a = StringPoolAdd(&pool, "Motor.Speed");
    const char* b = StringPoolAdd(&pool, "Motor.Speed");
    const char* c = StringPoolAdd(&pool, "motor.speed");
    const char* e = StringPoolAdd(&pool, "");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c) << "texts that differ in case are different";
    EXPECT_STREQ("motor.speed", c);
    EXPECT_STREQ("", e);
    EXPECT_EQ(e, StringPoolAdd(&pool, ""));
    // Texts in earlier chunks are found too.
    std::vector<const char*> first;
    for (int i = 0; i < 10; ++i)
        first.push_back(StringPoolAdd(&pool, ("t" + std::to_string(i)).c_str()));
    EXPECT_GT(ChunkSizes(pool).size(), 2u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(first[(size_t)i], StringPoolAdd(&pool, ("t" + std::to_string(i)).c_str())) << i;
    EXPECT_EQ(a, StringPoolAdd(&pool, "Motor.Speed"));
    // A text whose entry (length word, text, padding) exceeds a chunk is refused.
    EXPECT_EQ(nullptr, StringPoolAdd(&pool, std::string(28, 'x').c_str()));
    // 27 characters and the terminator take 28 bytes, and the length word brings the entry to 32,
    // the whole chunk. One more character makes 33.
    EXPECT_NE(nullptr, StringPoolAdd(&pool, std::string(27, 'x').c_str()));
    StringPoolFree(&pool);
}

TEST(StringPool, TheIndexFindsManyTextsAndTheScanTakesOverWhenItsMemoryRunsOut)
{
    StringPool pool;
    StringPoolInit(&pool, 1, 1 << 16, 1 << 20);
    std::vector<const char*> stored;
    auto text = [](int i) { return "ARRAY [0.." + std::to_string(i) + "] OF INT"; };
    for (int i = 0; i < 32; ++i) // the index's first table holds 32
        stored.push_back(StringPoolAdd(&pool, text(i).c_str()));
    ASSERT_NE(nullptr, pool.pIndex);
    // The 33rd text forces the full index to grow, and that allocation fails. The add must still
    // succeed, because its bytes come from the current chunk.
    PlcMemFailAfter(0); // the index cannot grow; the chunk still has room
    stored.push_back(StringPoolAdd(&pool, text(32).c_str()));
    // Must come before the loop below: 3000 texts need more than the first 65536 bytes, so the
    // pool has to allocate another chunk.
    PlcMemFailReset();
    ASSERT_NE(nullptr, stored.back());
    // An index that lacked one text would miss duplicates, so it is dropped whole and lookups scan
    // the chunks instead.
    EXPECT_EQ(nullptr, pool.pIndex);
    for (int i = 33; i < 3000; ++i)
        stored.push_back(StringPoolAdd(&pool, text(i).c_str()));
    // Steps of 7 reach texts stored before the index was dropped (0 to 28) and after it (35
    // onwards).
    for (int i = 0; i < 3000; i += 7)
        EXPECT_EQ(stored[(size_t)i], StringPoolAdd(&pool, text(i).c_str())) << i;
    StringPoolFree(&pool);

    // with the index all the way: equal texts share storage across chunks
    StringPoolInit(&pool, 1, 256, 4096);
    stored.clear();
    for (int i = 0; i < 3000; ++i)
        stored.push_back(StringPoolAdd(&pool, text(i).c_str()));
    EXPECT_GT(ChunkSizes(pool).size(), 10u);
    EXPECT_EQ(3000u, pool.pIndex->ulCount);
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(stored[(size_t)i], StringPoolAdd(&pool, text(i).c_str())) << i;
    // Looking up stored texts adds no index entries.
    EXPECT_EQ(3000u, pool.pIndex->ulCount);
    StringPoolFree(&pool);
    EXPECT_EQ(nullptr, pool.pIndex);
}

TEST(StringPool, ChunksGrowToTheMaximumAndServeExactFits)
{
    StringPool pool;
    StringPoolInit(&pool, 0, 16, 64);
    EXPECT_EQ(nullptr, StringPoolAlloc(&pool, 0));
    EXPECT_EQ(nullptr, StringPoolAlloc(&pool, -1));
    // The limit is the first chunk's size, although later chunks may hold up to 64 bytes.
    EXPECT_EQ(nullptr, StringPoolAlloc(&pool, 17)) << "larger than the initial chunk";
    // A request as large as the initial chunk is served.
    void* whole = StringPoolAlloc(&pool, 16);
    ASSERT_NE(nullptr, whole);
    EXPECT_EQ((std::vector<RTS_UI32>{16}), ChunkSizes(pool));
    // Exactly the bytes left are enough: no new chunk for them.
    ASSERT_NE(nullptr, StringPoolAlloc(&pool, 10));
    // The second chunk has 32 bytes, and 10 + 16 + 6 uses them up exactly.
    ASSERT_NE(nullptr, StringPoolAlloc(&pool, 16));
    ASSERT_NE(nullptr, StringPoolAlloc(&pool, 6));
    EXPECT_EQ((std::vector<RTS_UI32>{16, 32}), ChunkSizes(pool));
    // This byte opens a 64-byte chunk. Its other 63 bytes take three of the ten requests below,
    // the next chunk four and the last one three.
    ASSERT_NE(nullptr, StringPoolAlloc(&pool, 1));
    for (int i = 0; i < 10; ++i)
        ASSERT_NE(nullptr, StringPoolAlloc(&pool, 16));
    EXPECT_EQ((std::vector<RTS_UI32>{16, 32, 64, 64, 64}), ChunkSizes(pool));
    // 1 + 3 + 1 + 10 served requests; the three refused ones are not counted.
    EXPECT_EQ(15u, pool.ulNumAllocs);
    auto* bytes = static_cast<unsigned char*>(StringPoolAlloc(&pool, 8));
    ASSERT_NE(nullptr, bytes);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(0, bytes[i]) << "zeroed";
    StringPoolFree(&pool);

    StringPool small;
    StringPoolInit(&small, 0, 32, 8); // a maximum below the first size
    ASSERT_NE(nullptr, StringPoolAlloc(&small, 32));
    ASSERT_NE(nullptr, StringPoolAlloc(&small, 32));
    EXPECT_EQ((std::vector<RTS_UI32>{32, 32}), ChunkSizes(small));
    StringPoolFree(&small);
}

TEST(StringPairList, KindsExtrasAndIndices)
{
    StringPairList list;
    StringPairListInit(&list);
    // The extra value goes to the entry added last, so an empty list has to refuse it.
    EXPECT_EQ(0, StringPairListSetExtra(&list, 1)) << "no entry to take it";
    EXPECT_EQ(1, StringPairListAdd(&list, "dir", 2));
    EXPECT_EQ(1, StringPairListSetExtra(&list, 0x123456));
    std::string name = "file";
    EXPECT_EQ(1, StringPairListAdd(&list, name.c_str(), 0));
    name[0] = 'X'; // the list keeps its own copy
    EXPECT_EQ(2u, StringPairListGetCount(&list));

    const char* text = nullptr;
    RTS_UI8 kind = 9;
    RTS_UI32 extra = 9;
    ASSERT_EQ(1, StringPairListGet(&list, &text, &kind, 0));
    EXPECT_STREQ("dir", text);
    EXPECT_EQ(2, kind);
    ASSERT_EQ(1, StringPairListGetExtra(&list, &extra, 0));
    EXPECT_EQ(0x123456u, extra);
    ASSERT_EQ(1, StringPairListGet(&list, &text, &kind, 1));
    EXPECT_STREQ("file", text);
    EXPECT_EQ(0, kind);
    ASSERT_EQ(1, StringPairListGetExtra(&list, &extra, 1));
    // An entry that was given no extra reads 0; the value set earlier stayed with "dir".
    EXPECT_EQ(0u, extra);
    EXPECT_EQ(0, StringPairListGet(&list, &text, &kind, 2));
    EXPECT_EQ(0, StringPairListGetExtra(&list, &extra, 2));

    StringPairListFree(&list);
    EXPECT_EQ(0u, StringPairListGetCount(&list));
    EXPECT_EQ(nullptr, list.ppEntries);
    StringPairListFree(&list);
}

} // namespace
