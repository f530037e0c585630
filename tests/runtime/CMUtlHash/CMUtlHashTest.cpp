/*
 * Drives the hash table and the binary search over fixed-size records through their public calls,
 * and looks straight into buckets, flags and entries to pin down layout and ownership. The
 * HashTable tests share a fixture that creates a 17-bucket table before the body and deletes it
 * afterwards; the other tests create and delete their own. Creation and binary search run from
 * case tables, one row per test. The locking tests switch locks on before creating a table and off
 * again at the end.
 */
#include "runtime/CM/CMUtlHash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CM/CMLock.h"

namespace {

const char kTag[] = "HashTest";

// Gives a test a fresh table. The bucket numbers expected in the tests are remainders modulo 17,
// so another size means working them out again.
class HashTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CMUtlHashCreate(&t, 17, kTag), ERR_OK); }
    void TearDown() override { CMUtlHashDelete(&t); }

    // Counts by walking the table with a callback that bumps n through the user pointer. The comma
    // expression makes the callback return 0, because a nonzero result would end the walk early.
    size_t CountEntries()
    {
        size_t n = 0;
        CMUtlHashIterate(
            &t, [](CMUtlHashEntry*, void* u) { return ++*static_cast<size_t*>(u), 0; }, &n);
        return n;
    }

    CMUtlHashTable t{};
};

TEST_F(HashTable, KeyFoldsIntoItsBucket)
{
    const RTS_UI8 key[] = {1, 2, 3}; // 0x030201 % 17 == 6
    ASSERT_EQ(CMUtlHashInsert(&t, key, 3, 1, (void*)0x1234), ERR_OK);
    ASSERT_NE(t.ppBuckets[6], nullptr);
    EXPECT_EQ(t.ppBuckets[6]->pUserValue, (void*)0x1234);
    RTS_RESULT r = 99;
    CMUtlHashEntry* e = CMUtlHashSearch(&t, key, 3, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(e, t.ppBuckets[6]);
    // A prefix of the stored key is a different key: 0x0201 is 513, and 513 % 17 gives bucket 3,
    // not 6.
    const RTS_UI8 other[] = {1, 2};
    EXPECT_EQ(CMUtlHashSearch(&t, other, 2, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_FOUND);
}

TEST_F(HashTable, EightByteKeyIsFoldedToItselfAndLongerKeysWrap)
{
    // Eight bytes fill the 64-bit fold exactly, so on a little-endian machine the folded value is
    // the integer itself; its remainder is 2.
    const RTS_UI64 eight = 0x0102030405060708ull;
    ASSERT_EQ(CMUtlHashInsert(&t, &eight, 8, 1, nullptr), ERR_OK);
    EXPECT_NE(t.ppBuckets[eight % 17], nullptr);
    // Byte 8 is XORed back into byte 0.
    const RTS_UI8 nine[9] = {0x10, 0, 0, 0, 0, 0, 0, 0, 0x01};
    ASSERT_EQ(CMUtlHashInsert(&t, nine, 9, 1, nullptr), ERR_OK);
    // 0x10 ^ 0x01 is 0x11, or 17, which lands in bucket 0. Were the ninth byte dropped, 0x10 would
    // select bucket 16.
    EXPECT_NE(t.ppBuckets[0x11 % 17], nullptr);
}

TEST_F(HashTable, DuplicateInsertGives18AndKeepsOneEntry)
{
    const char key[] = "name";
    ASSERT_EQ(CMUtlHashInsert(&t, key, 4, 1, (void*)1), ERR_OK);
    EXPECT_EQ(CMUtlHashInsert(&t, key, 4, 1, (void*)2), ERR_DUPLICATE);
    EXPECT_EQ(CountEntries(), 1u);
    RTS_RESULT r;
    EXPECT_EQ(CMUtlHashSearch(&t, key, 4, &r)->pUserValue, (void*)1);
}

TEST_F(HashTable, CopiedKeysInlineUpToEightBytesElseOwnedCopy)
{
    // Eight and nine characters lie on either side of the inline limit; the lengths passed leave
    // out the terminator.
    char eight[] = "12345678";
    char nine[] = "123456789";
    ASSERT_EQ(CMUtlHashInsert(&t, eight, 8, 1, nullptr), ERR_OK);
    ASSERT_EQ(CMUtlHashInsert(&t, nine, 9, 1, nullptr), ERR_OK);
    RTS_RESULT r;
    CMUtlHashEntry* e8 = CMUtlHashSearch(&t, eight, 8, &r);
    CMUtlHashEntry* e9 = CMUtlHashSearch(&t, nine, 9, &r);
    ASSERT_NE(e8, nullptr);
    ASSERT_NE(e9, nullptr);
    EXPECT_EQ(e8->ulFlags, (RTS_UI32)(CMUTLHASH_KEY_INLINE | CMUTLHASH_ENTRY_ALLOCATED));
    EXPECT_EQ(e9->ulFlags,
              (RTS_UI32)(CMUTLHASH_KEY_POINTER | CMUTLHASH_ENTRY_KEY_ALLOCATED | CMUTLHASH_ENTRY_ALLOCATED));
    EXPECT_NE(e9->key.pKey, (const void*)nine);
    // The copies are independent of the caller's buffers.
    memset(eight, 'x', 8);
    memset(nine, 'x', 9);
    EXPECT_NE(CMUtlHashSearch(&t, "12345678", 8, &r), nullptr);
    EXPECT_NE(CMUtlHashSearch(&t, "123456789", 9, &r), nullptr);
    // Removing frees the key copy (the sanitizer build reports a leak otherwise).
    EXPECT_EQ(CMUtlHashRemove2(&t, "123456789", 9), ERR_OK);
    EXPECT_EQ(CMUtlHashRemove2(&t, "123456789", 9), ERR_NOT_FOUND);
}

TEST_F(HashTable, KeyWithoutCopyIsReferenced)
{
    // Static because the entry keeps this address when the copy argument is 0, and TearDown
    // deletes the table after the body's locals are gone.
    static const char key[] = "ref";
    ASSERT_EQ(CMUtlHashInsert(&t, key, 3, 0, nullptr), ERR_OK);
    RTS_RESULT r;
    CMUtlHashEntry* e = CMUtlHashSearch(&t, "ref", 3, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key.pKey, (const void*)key);
    EXPECT_EQ(e->ulFlags & CMUTLHASH_ENTRY_KEY_ALLOCATED, 0u);
}

TEST_F(HashTable, IterateRemovingEveryEntryLeavesItEmpty)
{
    // Fifty keys in 17 buckets force chains: the values 0 to 49 put three entries into each of
    // buckets 0 to 15 and two into bucket 16.
    for (RTS_UI32 i = 0; i < 50; ++i)
        ASSERT_EQ(CMUtlHashInsert(&t, &i, sizeof(i), 1, nullptr), ERR_OK);
    ASSERT_EQ(CountEntries(), 50u);
    // The callback frees the entry it is handed, so the walk has to know the next entry before the
    // call. The removal's result is also the callback's: ERR_OK goes on, an error stops the walk.
    ASSERT_EQ(CMUtlHashIterate(
                  &t, [](CMUtlHashEntry* e, void* u) { return (int)CMUtlHashRemove((CMUtlHashTable*)u, e); }, &t),
              ERR_OK);
    EXPECT_EQ(CountEntries(), 0u);
    for (RTS_UI64 b = 0; b < t.ulBucketCount; ++b)
        EXPECT_EQ(t.ppBuckets[b], nullptr);
}

TEST_F(HashTable, IterateStopsOnNonzeroAndWalksChainsInInsertOrder)
{
    CMUtlHashTable one{};
    ASSERT_EQ(CMUtlHashCreate(&one, 1, kTag), ERR_OK);
    for (RTS_UI32 i = 0; i < 5; ++i)
        ASSERT_EQ(CMUtlHashInsert(&one, &i, sizeof(i), 1, (void*)(RTS_UINTPTR)i), ERR_OK);
    std::vector<RTS_UINTPTR> seen;
    CMUtlHashIterate(
        &one,
        [](CMUtlHashEntry* e, void* u) {
            auto* v = static_cast<std::vector<RTS_UINTPTR>*>(u);
            v->push_back((RTS_UINTPTR)e->pUserValue);
            // Stops at the third entry, so the values 3 and 4 stay unseen.
            return v->size() == 3 ? 1 : 0;
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<RTS_UINTPTR>{0, 1, 2}));
    EXPECT_EQ(CMUtlHashDelete(&one), ERR_OK);
}

TEST_F(HashTable, RemoveOfForeignEntryGives16AndFreesNothing)
{
    CMUtlHashTable other{};
    ASSERT_EQ(CMUtlHashCreate(&other, 17, kTag), ERR_OK);
    const char key[] = "abc";
    ASSERT_EQ(CMUtlHashInsert(&other, key, 3, 1, nullptr), ERR_OK);
    // The same key goes into both tables, so a removal that matched by key would take t's own
    // entry. The entry's identity has to decide.
    ASSERT_EQ(CMUtlHashInsert(&t, key, 3, 1, nullptr), ERR_OK);
    RTS_RESULT r;
    CMUtlHashEntry* foreign = CMUtlHashSearch(&other, key, 3, &r);
    EXPECT_EQ(CMUtlHashRemove(&t, foreign), ERR_NOT_FOUND);
    // Still alive and still in its own table.
    EXPECT_EQ(CMUtlHashSearch(&other, key, 3, &r), foreign);
    EXPECT_EQ(CMUtlHashRemove(&other, foreign), ERR_OK);
    EXPECT_EQ(CMUtlHashDelete(&other), ERR_OK);
}

TEST_F(HashTable, BadArguments)
{
    RTS_RESULT r = 0;
    EXPECT_EQ(CMUtlHashInsert(nullptr, "a", 1, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashInsert(&t, nullptr, 1, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashInsert(&t, "a", 0, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashSearch(&t, "a", 0, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashRemove(&t, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashRemove2(&t, nullptr, 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashIterate(&t, nullptr, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashDelete(nullptr), ERR_PARAMETER);
}

// ---- creation ---------------------------------------------------------------------

RTS_UI64 HashFirstByte(const void* k, RTS_SIZE) { return *static_cast<const RTS_UI8*>(k); }

// A global because the compare callback gets no user pointer; a test has to clear it before
// relying on its contents.
std::vector<RTS_SIZE> g_compareLengths;
// Returns nonzero for equal keys, the reverse of memcmp. It ignores the stored length and compares
// len bytes, which stays inside the stored key only if the table has matched the two lengths
// first.
int CompareRecording(const void* stored, RTS_SIZE, const void* searched, RTS_SIZE len)
{
    g_compareLengths.push_back(len);
    return memcmp(stored, searched, len) == 0;
}

struct CreateCase {
    const char* name;
    RTS_SIZE buckets;
    bool hash;
    bool compare;
    RTS_RESULT result;
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

// The two functions come as a pair: one without the other is refused even with a valid bucket
// count.
const CreateCase kCreates[] = {
    // A bucket count of 0 would divide by zero on the first insert.
    {"ZeroBucketsRefused", 0, false, false, ERR_PARAMETER},
    {"ZeroBucketsWithFunctionsRefused", 0, true, true, ERR_PARAMETER},
    {"OnlyHashRefused", 8, true, false, ERR_PARAMETER},
    {"OnlyCompareRefused", 8, false, true, ERR_PARAMETER},
    {"Plain", 8, false, false, ERR_OK},
    {"WithFunctions", 8, true, true, ERR_OK},
};

class HashCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(HashCreate, Result)
{
    const CreateCase& c = GetParam();
    CMUtlHashTable t{};
    EXPECT_EQ(CMUtlHashCreate4(&t, c.buckets, nullptr, 0, c.hash ? HashFirstByte : nullptr,
                               c.compare ? CompareRecording : nullptr, kTag),
              c.result);
    if (c.result == ERR_OK) {
        EXPECT_EQ(t.ulFlags & CMUTLHASH_FLAG_BUCKETS_ALLOCATED, (RTS_UI32)CMUTLHASH_FLAG_BUCKETS_ALLOCATED);
        // Testing c.hash is enough, because the successful rows set hash and compare alike.
        EXPECT_EQ((t.ulFlags & CMUTLHASH_FLAG_FUNCTIONS) != 0, c.hash);
        EXPECT_EQ(CMUtlHashInsert(&t, "k", 1, 1, nullptr), ERR_OK);
        EXPECT_EQ(CMUtlHashDelete(&t), ERR_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Hash, HashCreate, ::testing::ValuesIn(kCreates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HashCreate, NullTableRefused) { EXPECT_EQ(CMUtlHashCreate(nullptr, 8, kTag), ERR_PARAMETER); }

TEST(HashCreate, Create3IgnoresItsFlagsAndKeepsTheLock)
{
    CMUtlHashTable t{};
    // Asks for no lock, but Create3 does not take the flag over; Create4 below does.
    ASSERT_EQ(CMUtlHashCreate3(&t, 4, nullptr, CMUTLHASH_FLAG_NO_LOCK, kTag), ERR_OK);
    EXPECT_NE(t.hLock, RTS_INVALID_HANDLE);
    EXPECT_EQ(t.ulFlags & CMUTLHASH_FLAG_NO_LOCK, 0u);
    EXPECT_EQ(CMUtlHashDelete(&t), ERR_OK);
    EXPECT_EQ(t.hLock, RTS_INVALID_HANDLE);

    CMUtlHashTable n{};
    ASSERT_EQ(CMUtlHashCreate4(&n, 4, nullptr, CMUTLHASH_FLAG_NO_LOCK | 0x1000, nullptr, nullptr, kTag), ERR_OK);
    EXPECT_EQ(n.hLock, RTS_INVALID_HANDLE);
    EXPECT_EQ(n.ulFlags & 0x1000u, 0x1000u); // creator's bits are kept
    EXPECT_EQ(CMUtlHashInsert(&n, "k", 1, 1, nullptr), ERR_OK);
    EXPECT_EQ(CMUtlHashDelete(&n), ERR_OK);
}

TEST(HashCreate, CallerBucketsAndEntriesAreNotFreed)
{
    // Starts with junk pointers so that the zeroing is visible. Left in place, they would be
    // followed as chain entries.
    CMUtlHashEntry* buckets[3] = {(CMUtlHashEntry*)1, (CMUtlHashEntry*)2, (CMUtlHashEntry*)3};
    CMUtlHashTable t{};
    ASSERT_EQ(CMUtlHashCreate2(&t, 3, buckets, kTag), ERR_OK);
    EXPECT_EQ(buckets[0], nullptr); // zeroed
    CMUtlHashEntry mine;
    memset(&mine, 0xCC, sizeof(mine));
    ASSERT_EQ(CMUtlHashInsert2(&t, &mine, "key", 3, 1, (void*)7), ERR_OK);
    // No allocated bits: the entry belongs to the caller, and a three-byte key fits inline.
    EXPECT_EQ(mine.ulFlags, (RTS_UI32)CMUTLHASH_KEY_INLINE);
    EXPECT_EQ(mine.pNext, nullptr);
    EXPECT_EQ(CMUtlHashRemove(&t, &mine), ERR_OK); // a free of stack memory would abort here
    // Puts the entry back so that Delete meets a caller's entry still linked in a chain and has to
    // leave its memory alone.
    ASSERT_EQ(CMUtlHashInsert2(&t, &mine, "key", 3, 1, (void*)7), ERR_OK);
    EXPECT_EQ(CMUtlHashDelete(&t), ERR_OK);
    // A deleted table refuses further use.
    EXPECT_EQ(CMUtlHashInsert(&t, "key", 3, 1, nullptr), ERR_PARAMETER);
}

TEST(HashCreate, CallerFunctionsSeeOnlyKeysOfEqualLength)
{
    g_compareLengths.clear();
    CMUtlHashTable t{};
    ASSERT_EQ(CMUtlHashCreate4(&t, 4, nullptr, 0, HashFirstByte, CompareRecording, kTag), ERR_OK);
    static const char longKey[] = "abcdefghijkl";
    // A copy is requested, yet under caller functions the entry keeps longKey's address, so the
    // key has to outlive the entry.
    ASSERT_EQ(CMUtlHashInsert(&t, longKey, 12, 1, nullptr), ERR_OK);
    RTS_RESULT r;
    CMUtlHashEntry* e = CMUtlHashSearch(&t, longKey, 12, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ulFlags & CMUTLHASH_KEY_MODE_MASK, (RTS_UI32)CMUTLHASH_KEY_FUNCTIONS);
    EXPECT_EQ(e->key.pKey, (const void*)longKey); // by pointer under caller functions
    // Same bucket (same first byte), shorter key: never compared over 12 bytes.
    auto shortKey = std::make_unique<char[]>(2);
    // An allocation of exactly two bytes lets a sanitizer build catch a longer read. Both keys
    // start with 'a', 97, so both go to bucket 97 % 4 = 1.
    memcpy(shortKey.get(), "ab", 2);
    EXPECT_EQ(CMUtlHashSearch(&t, shortKey.get(), 2, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    for (RTS_SIZE len : g_compareLengths)
        EXPECT_EQ(len, 12u);
    EXPECT_EQ(CMUtlHashDelete(&t), ERR_OK);
}

// ---- locking ---------------------------------------------------------------------------

TEST(HashLocking, ConcurrentInsertsOfOneKeySucceedOnce)
{
    CMLockSetEnabled(1);
    CMUtlHashTable t{};
    ASSERT_EQ(CMUtlHashCreate(&t, 7, kTag), ERR_OK);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n) {
        // n is captured by value because the loop changes it while threads run. The table and the
        // counter are captured by reference and outlive the threads thanks to the join.
        threads.emplace_back([&, n] {
            for (RTS_UI32 i = 0; i < 200; ++i) {
                RTS_UI32 own = (RTS_UI32)n * 1000 + i;
                EXPECT_EQ(CMUtlHashInsert(&t, &own, sizeof(own), 1, nullptr), ERR_OK);
                // The four threads try the same 200 shared keys, so exactly one insert per key may
                // win. Private keys end at 3199 and cannot clash with them.
                RTS_UI32 shared = 0xFFFF0000u + i;
                if (CMUtlHashInsert(&t, &shared, sizeof(shared), 1, nullptr) == ERR_OK)
                    ++wins;
                if (i % 2 == 0) {
                    EXPECT_EQ(CMUtlHashRemove2(&t, &own, sizeof(own)), ERR_OK);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wins.load(), 200);
    size_t n = 0;
    CMUtlHashIterate(
        &t, [](CMUtlHashEntry*, void* u) { return ++*static_cast<size_t*>(u), 0; }, &n);
    // Each thread removes its private key for even i and keeps 100; with the 200 shared keys that
    // makes 600.
    EXPECT_EQ(n, 4u * 100 + 200);
    EXPECT_EQ(CMUtlHashDelete(&t), ERR_OK);
    CMLockSetEnabled(0);
}

TEST(HashLocking, IterateCallbackMayCallTheTableWhileLocked)
{
    CMLockSetEnabled(1);
    CMUtlHashTable t{};
    ASSERT_EQ(CMUtlHashCreate(&t, 3, kTag), ERR_OK);
    ASSERT_EQ(CMUtlHashInsert(&t, "a", 1, 1, nullptr), ERR_OK);
    int found = 0;
    struct Ctx {
        CMUtlHashTable* t;
        int* found;
    } ctx{&t, &found};
    // The search runs inside the walk on the same thread. If the walk holds the lock during the
    // callback, that lock must let its owner in again, or the test would hang.
    CMUtlHashIterate(
        &t,
        [](CMUtlHashEntry*, void* u) {
            auto* c = static_cast<Ctx*>(u);
            RTS_RESULT r;
            *c->found += CMUtlHashSearch(c->t, "a", 1, &r) != nullptr;
            return 0;
        },
        &ctx);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(CMUtlHashDelete(&t), ERR_OK);
    CMLockSetEnabled(0);
}

// ---- binary search -----------------------------------------------------------------------

struct SearchCase {
    const char* name;
    RTS_SIZE recordSize;
    RTS_SIZE keyOffset;
    // Record index at which the search begins; the returned index still counts from the start of
    // the array.
    RTS_SIZE first;
    RTS_UI32 key;
    RTS_INTPTR index;
    RTS_RESULT result;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// The rows assume the array built in the test: four records of 8 bytes with the keys 10, 20, 30
// and 40 at offset 4. KeyStraddlesRecordEnd is refused because 6 + 4 is 10, beyond the record size
// of 8.
const SearchCase kSearches[] = {
    {"Middle", 8, 4, 0, 30, 2, ERR_OK},
    {"First", 8, 4, 0, 10, 0, ERR_OK},
    {"Last", 8, 4, 0, 40, 3, ERR_OK},
    {"AboveAll", 8, 4, 0, 45, -1, ERR_NOT_FOUND},
    {"BelowAll", 8, 4, 0, 5, -1, ERR_NOT_FOUND},
    {"BetweenKeys", 8, 4, 0, 25, -1, ERR_NOT_FOUND},
    {"FirstIndexSkipsSmallerKeys", 8, 4, 3, 10, -1, ERR_NOT_FOUND},
    {"FirstIndexStillFinds", 8, 4, 1, 20, 1, ERR_OK},
    {"FirstIndexBeyondArray", 8, 4, 4, 40, -1, ERR_NOT_FOUND},
    {"RecordSizeZero", 0, 0, 0, 10, -1, ERR_PARAMETER},
    {"RecordLargerThanArray", 33, 4, 0, 10, -1, ERR_PARAMETER},
    {"OffsetAtRecordSize", 8, 8, 0, 10, -1, ERR_PARAMETER},
    // A u32 key must lie inside the record, else the last key is read past the array.
    {"KeyStraddlesRecordEnd", 8, 6, 0, 10, -1, ERR_PARAMETER},
};

class BinarySearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(BinarySearch, FindsWithinTheArray)
{
    const SearchCase& c = GetParam();
    // Exactly 32 bytes on the heap, so a read past the fourth record is caught.
    auto arr = std::make_unique<RTS_UI32[]>(8);
    const RTS_UI32 keys[] = {10, 20, 30, 40};
    for (int i = 0; i < 4; ++i) {
        // The half in front of the key holds a value no row searches for, so reading at the wrong
        // offset cannot produce a hit.
        arr[2 * i] = 0xDEAD0000u + i;
        arr[2 * i + 1] = keys[i];
    }
    RTS_RESULT r = 99;
    EXPECT_EQ(CMUtlBinarySearch_UI32(arr.get(), 32, c.recordSize, c.keyOffset, c.first, c.key, &r), c.index);
    EXPECT_EQ(r, c.result);
}

INSTANTIATE_TEST_SUITE_P(Hash, BinarySearch, ::testing::ValuesIn(kSearches),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BinarySearch, NullArray)
{
    RTS_RESULT r = 0;
    EXPECT_EQ(CMUtlBinarySearch_UI32(nullptr, 32, 8, 4, 0, 1, &r), -1);
    EXPECT_EQ(r, ERR_PARAMETER);
}

} // namespace
