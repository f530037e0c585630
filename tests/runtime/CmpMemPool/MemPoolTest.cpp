/*
 * Checks the block pool from the caller's side: how blocks are laid out in a buffer, how they move
 * between the free list and the used list, and how locks, references and hashed handles guard or
 * find them. A block is taken, may be put on the used list, and has to leave that list before it
 * can be put back. Tests built on MemPoolEnabled run with the component initialized, when new
 * pools get a lock; most others run without it. CountFree and UsedList observe the two lists
 * through the pool's own calls. The release records in g_released are shared by two tests, so each
 * clears them first.
 */
#include "runtime/CmpMemPool/CmpMemPoolItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/SysSem/SysSemItf.h"
#include "runtime/CmpMemPool/CmpMemPoolInternal.h"
#include "support/PoolPeek.h"
#include "support/LogCapture.h"

namespace {

// Brings the component up (enabled, own record pool) and down again.
class MemPoolEnabled : public ::testing::Test {
  protected:
    void SetUp() override
    {
        CmpEntryInfo info{};
        ASSERT_EQ(CmpMemPool__Entry(&info), ERR_OK);
        m_hook = info.pfHookFunction;
        ASSERT_EQ(m_hook(CH_INIT_SYSTEM, 0, 0), ERR_OK);
    }
    void TearDown() override
    {
        // The exit hooks must run even after a short test, because LockingFollowsTheEnabledFlag
        // expects to find the component down when it starts.
        m_hook(CH_EXIT, 0, 0);
        m_hook(CH_EXIT_SYSTEM, 0, 0);
    }
    PF_CmpHookFunction m_hook = nullptr;
};

// Empties the pool to count its free blocks, then returns them all. This works because
// MemPoolGetBlock does not grow a pool: it gives nullptr once the free list is empty. No other
// thread may use the pool meanwhile, or the count is off.
RTS_SIZE CountFree(RTS_HANDLE hPool, std::vector<void*>* pBlocks = nullptr)
{
    std::vector<void*> got;
    while (void* p = MemPoolGetBlock(hPool, nullptr))
        got.push_back(p);
    for (void* p : got)
        MemPoolPutBlock(p);
    // The blocks are free again by now, so the caller gets addresses for comparing, not memory to
    // use.
    if (pBlocks != nullptr)
        *pBlocks = got;
    return got.size();
}

// Ends on the null pointer and not on the result, since the walk past the last block reports
// ERR_OK. No lock is taken here, so call it when no other thread changes the list.
std::vector<void*> UsedList(RTS_HANDLE hPool)
{
    std::vector<void*> v;
    RTS_RESULT r = ERR_OK;
    for (void* p = MemPoolGetFirstBlock(hPool, &r); p != nullptr; p = MemPoolGetNextBlock(hPool, p, &r))
        v.push_back(p);
    return v;
}

// In the table below, a stride is the block size rounded up to 8 plus 24 bytes: 13 becomes 16 + 24
// = 40, and 96 becomes 120.
struct LayoutCase {
    RTS_SIZE blockSize;
    RTS_SIZE bufferSize;
    RTS_SIZE blocks;
    RTS_SIZE stride;
};

class MemPoolLayout : public ::testing::TestWithParam<LayoutCase> {};

} // namespace

// Block counts and strides of static pools in 8-aligned buffers.
TEST_P(MemPoolLayout, StaticPoolHoldsExpectedBlocks)
{
    const LayoutCase c = GetParam();
    alignas(8) static unsigned char buffer[8192];
    ASSERT_LE(c.bufferSize, sizeof(buffer));
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = MemPoolCreateStatic(c.blockSize, c.bufferSize, buffer, &r);
    ASSERT_EQ(r, ERR_OK);
    // The pool's own header sits at the start of the buffer, so the handle is the buffer address
    // and the buffer must live as long as the pool.
    ASSERT_EQ(h, (RTS_HANDLE)buffer);
    EXPECT_EQ(MEMPOOL_STRIDE(c.blockSize), c.stride);

    std::vector<void*> blocks;
    EXPECT_EQ(CountFree(h, &blocks), c.blocks);
    // Free list in address order: first block right behind the 64-byte header.
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ((unsigned char*)blocks[0], buffer + MEMPOOL_HEADER_SIZE + MEMPOOL_BLOCK_HEADER_SIZE);
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_EQ((unsigned char*)blocks[i] - (unsigned char*)blocks[i - 1], (ptrdiff_t)c.stride);
    // A block pointer points behind the block header, so the header size is taken off before the
    // stride is added. For 96 in 5480 the last block starts at 64 + 44 * 120 = 5344 and ends at
    // 5464, inside the buffer.
    EXPECT_LE((unsigned char*)blocks.back() + c.stride - MEMPOOL_BLOCK_HEADER_SIZE, buffer + c.bufferSize);
}

// The last case has 64 + 3 * 40 + 39 = 223 bytes, one short of a fourth block, and so proves that
// the count rounds down. The other four leave 16 bytes over, for example 280 - (64 + 5 * 40).
INSTANTIATE_TEST_SUITE_P(Table, MemPoolLayout,
                         ::testing::Values(LayoutCase{96, 5480, 45, 120}, LayoutCase{16, 280, 5, 40},
                                           LayoutCase{24, 320, 5, 48}, LayoutCase{72, 272, 2, 96},
                                           LayoutCase{13, 64 + 3 * 40 + 39, 3, 40}),
                         [](const ::testing::TestParamInfo<LayoutCase>& i) {
                             // Test name suffixes must be unique and free of punctuation; the
                             // first case becomes Block96In5480.
                             return "Block" + std::to_string(i.param.blockSize) + "In" +
                                    std::to_string(i.param.bufferSize);
                         });

TEST(MemPool, CreationErrors)
{
    alignas(8) unsigned char buffer[128];
    RTS_RESULT r = ERR_OK;
    // One byte less than the 64-byte pool header. A buffer that is too small is reported as
    // ERR_NO_MEMORY, a null buffer as ERR_PARAMETER.
    EXPECT_EQ(MemPoolCreateStatic(8, 63, buffer, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_MEMORY);
    EXPECT_EQ(MemPoolCreateStatic(8, sizeof(buffer), nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(MemPoolCreate(nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_MEMORY);
    // With no flag set, the record asks for neither a static nor a dynamic pool, and creation
    // fails just as it does for a null record.
    MemPoolCreateInfo neither{};
    EXPECT_EQ(MemPoolCreate(&neither, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_MEMORY);
    EXPECT_EQ(MemPoolExtendDynamic(RTS_INVALID_HANDLE, "T", 1), (RTS_RESULT)ERR_INVALID_HANDLE);
    EXPECT_EQ(MemPoolDelete(RTS_INVALID_HANDLE, "T"), (RTS_RESULT)ERR_INVALID_HANDLE);
}

TEST(MemPool, NewBlocksAreZeroAndFreedBlocksAreFilled)
{
    alignas(8) unsigned char buffer[MEMPOOL_STATIC_SIZE(2, 13)];
    // The buffer is dirtied first, so zeros found in a block can only have been written by the
    // pool.
    std::memset(buffer, 0x5C, sizeof(buffer));
    RTS_HANDLE h = MemPoolCreateStatic(13, sizeof(buffer), buffer, nullptr);
    auto* p = static_cast<unsigned char*>(MemPoolGetBlock(h, nullptr));
    ASSERT_NE(p, nullptr);
    // The 13-byte block is padded to 16, and the padding has to be zeroed as well.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(p[i], 0) << i;
    std::memset(p, 0x11, 13);
    ASSERT_EQ(MemPoolPutBlock(p), ERR_OK);
    // In the AddressSanitizer build a plain read of a returned block is reported, so the fill
    // bytes are read through PeekReleased.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(rts::test::PeekReleased(p, i), 0xAA) << i;
    // Taken again: zero once more.
    auto* q = static_cast<unsigned char*>(MemPoolGetBlock(h, nullptr));
    EXPECT_EQ(q, p);
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(MemPoolDelete(h, "Test"), ERR_OK); // the stack buffer is the caller's again
}

TEST(MemPool, ExhaustionAndExtension)
{
    alignas(8) unsigned char buffer[MEMPOOL_STATIC_SIZE(1, 32)];
    // Room for 16 bytes of chunk overhead and two blocks with a stride of 32 + 24 = 56.
    alignas(8) unsigned char ext1[16 + 2 * 56];
    alignas(8) unsigned char ext2[16 + 2 * 56];
    RTS_HANDLE h = MemPoolCreateStatic(32, sizeof(buffer), buffer, nullptr);
    ASSERT_NE(MemPoolGetBlock(h, nullptr), nullptr);
    RTS_RESULT r = ERR_OK;
    // MemPoolGetBlock reports an empty pool as ERR_INVALID_HANDLE, whereas MemPoolGetBlock2
    // reports ERR_NO_MEMORY when it may not grow.
    EXPECT_EQ(MemPoolGetBlock(h, &r), nullptr);
    EXPECT_EQ(r, (RTS_RESULT)ERR_INVALID_HANDLE);

    // Dynamic growth by one block through MemPoolGetBlock2.
    void* grown = MemPoolGetBlock2(h, 1, "Test", &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_NE(grown, nullptr);
    // The block just grown is in the caller's hands, so the pool is empty again, and a growth
    // count of 0 forbids adding another.
    EXPECT_EQ(MemPoolGetBlock2(h, 0, "Test", &r), nullptr);
    EXPECT_EQ(r, ERR_NO_MEMORY);

    // Neither refusal uses up the one static chunk a pool may take, as the successful call further
    // down shows.
    EXPECT_EQ(MemPoolExtendStatic(h, 8, ext2), ERR_NO_MEMORY);
    EXPECT_EQ(MemPoolExtendStatic(h, sizeof(ext2), nullptr), ERR_NO_MEMORY);
    // A static chunk is accepted, a second one is not, and nothing grows after it.
    EXPECT_EQ(MemPoolExtendStatic(h, sizeof(ext1), ext1), ERR_OK);
    // Only the two blocks of ext1 are free; the first block and the grown one are still taken.
    EXPECT_EQ(CountFree(h), 2u);
    EXPECT_EQ(MemPoolExtendStatic(h, sizeof(ext2), ext2), (RTS_RESULT)ERR_INVALID_HANDLE);
    EXPECT_EQ(MemPoolExtendDynamic(h, "Test", 4), (RTS_RESULT)ERR_INVALID_HANDLE);
    // A count of 0 is refused as a bad parameter even in this state, where a count of 4 gives
    // ERR_INVALID_HANDLE.
    EXPECT_EQ(MemPoolExtendDynamic(h, "Test", 0), ERR_PARAMETER);
    EXPECT_EQ(MemPoolDelete(h, "Test"), ERR_OK);
}

TEST(MemPool, DynamicPoolAndCreateRecord)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = MemPoolCreateDynamic("Test", 7, 20, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(CountFree(h), 7u);
    EXPECT_EQ(MemPoolExtendDynamic(h, "Test", 3), ERR_OK);
    // The earlier count put its seven blocks back, so 7 + 3 are free now.
    EXPECT_EQ(CountFree(h), 10u);
    EXPECT_EQ(MemPoolDelete(h, "Test"), ERR_OK);

    alignas(8) static unsigned char buffer[MEMPOOL_STATIC_SIZE(4, 8)];
    MemPoolCreateInfo st{};
    st.ulFlags = MEMPOOL_FLAG_STATIC;
    st.u.Static = {8, sizeof(buffer), buffer};
    h = MemPoolCreate(&st, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(CountFree(h), 4u);

    MemPoolCreateInfo dyn{};
    dyn.ulFlags = MEMPOOL_FLAG_DYNAMIC;
    // The order differs from the static record: tag, block count, block size here, but block size,
    // buffer size, buffer there.
    dyn.u.Dynamic = {"Test", 3, 40};
    h = MemPoolCreate(&dyn, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(CountFree(h), 3u);
    EXPECT_EQ(MemPoolDelete(h, "Test"), ERR_OK);
}

TEST(MemPool, UsedListOrderAndWalk)
{
    alignas(8) unsigned char buffer[MEMPOOL_STATIC_SIZE(5, 8)];
    RTS_HANDLE h = MemPoolCreateStatic(8, sizeof(buffer), buffer, nullptr);
    void* b[5];
    for (auto& p : b)
        p = MemPoolGetBlock(h, nullptr);
    RTS_RESULT r = ERR_OK;
    // Taking a block does not list it: all five are out, yet the used list is empty. An empty list
    // gives ERR_NOT_FOUND.
    EXPECT_EQ(MemPoolGetFirstBlock(h, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_FOUND);

    EXPECT_EQ(MemPoolAddUsedBlock(b[1]), ERR_OK);          // 1
    EXPECT_EQ(MemPoolAddUsedBlock(b[0]), ERR_OK);          // 0 1
    EXPECT_EQ(MemPoolAppendUsedBlock(b[3]), ERR_OK);       // 0 1 3
    EXPECT_EQ(MemPoolInsertUsedBlock(b[1], b[2]), ERR_OK); // 0 1 2 3
    EXPECT_EQ(MemPoolInsertUsedBlock(b[3], b[4]), ERR_OK); // 0 1 2 3 4 (new tail)
    EXPECT_EQ(UsedList(h), (std::vector<void*>{b[0], b[1], b[2], b[3], b[4]}));

    EXPECT_EQ(MemPoolRemoveUsedBlock(b[4]), ERR_OK); // the tail goes: append must follow b[3]
    EXPECT_EQ(MemPoolRemoveUsedBlock(b[0]), ERR_OK);
    EXPECT_EQ(MemPoolRemoveUsedBlock(b[0]), ERR_PARAMETER);
    EXPECT_EQ(MemPoolAppendUsedBlock(b[0]), ERR_OK);
    EXPECT_EQ(UsedList(h), (std::vector<void*>{b[1], b[2], b[3], b[0]}));
    // Reaching the end of a list is not an error: the pointer is null and the result ERR_OK.
    EXPECT_EQ(MemPoolGetNextBlock(h, b[0], &r), nullptr);
    EXPECT_EQ(r, ERR_OK);

    char key[8] = {};
    std::memcpy(b[3], "\x01\x02\x03", 3);
    std::memcpy(key, "\x02\x03", 2);
    // The arguments are an offset and a length within the block. b[3] holds 01 02 03, so its two
    // bytes from offset 1 match the key 02 03; from offset 0 they are 01 02, and no block matches.
    EXPECT_EQ(MemPoolFindBlock(h, 1, 2, key, &r), b[3]);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(MemPoolFindBlock(h, 0, 2, key, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(MemPoolDelete(h, "Test"), ERR_OK);
}

// One link field serves both lists, so a block on the used list must not be
// put back or added twice, and a search must stay inside the block data.
TEST(MemPool, RefusesListSlipsThatWouldCorruptBothLists)
{
    alignas(8) unsigned char buffer[MEMPOOL_STATIC_SIZE(3, 8)];
    RTS_HANDLE h = MemPoolCreateStatic(8, sizeof(buffer), buffer, nullptr);
    void* a = MemPoolGetBlock(h, nullptr);
    void* b = MemPoolGetBlock(h, nullptr);
    ASSERT_EQ(MemPoolAppendUsedBlock(a), ERR_OK);
    ASSERT_EQ(MemPoolAppendUsedBlock(b), ERR_OK);

    EXPECT_EQ(MemPoolPutBlock(a), ERR_PARAMETER);
    EXPECT_EQ(MemPoolAddUsedBlock(a), ERR_PARAMETER);
    EXPECT_EQ(MemPoolAppendUsedBlock(b), ERR_PARAMETER);
    EXPECT_EQ(MemPoolInsertUsedBlock(a, b), ERR_PARAMETER);
    // All four refusals must leave both lists as they were: a and b still in order, and the third
    // block still free.
    EXPECT_EQ(UsedList(h), (std::vector<void*>{a, b}));
    EXPECT_EQ(CountFree(h), 1u);

    char k[16] = {};
    RTS_RESULT r = ERR_OK;
    // 4 + 8 = 12 runs past the 8-byte block. Offset 9 is outside even with length 0, while 0 + 8
    // just fits.
    EXPECT_EQ(MemPoolFindBlock(h, 4, 8, k, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(MemPoolFindBlock(h, 9, 0, k, &r), nullptr);
    // Both listed blocks are still all zero and match the key, so the first in list order is
    // returned.
    EXPECT_EQ(MemPoolFindBlock(h, 0, 8, k, &r), a);

    // This order is required: while the block is on the used list, MemPoolPutBlock refuses it.
    EXPECT_EQ(MemPoolRemoveUsedBlock(a), ERR_OK);
    EXPECT_EQ(MemPoolPutBlock(a), ERR_OK);
    EXPECT_EQ(MemPoolPutBlock(nullptr), ERR_PARAMETER);
    EXPECT_EQ(MemPoolDelete(h, "Test"), ERR_OK);
}

TEST(MemPool, DeleteReportsEachLeakedBlock)
{
    alignas(8) unsigned char buffer[MEMPOOL_STATIC_SIZE(3, 40)];
    RTS_HANDLE h = MemPoolCreateStatic(40, sizeof(buffer), buffer, nullptr);
    for (int i = 0; i < 2; ++i)
        MemPoolAppendUsedBlock(MemPoolGetBlock(h, nullptr));
    MemPoolGetBlock(h, nullptr); // taken but never listed: not a leak line
    EXPECT_EQ(MemPoolDelete(h, "LeakTag"), ERR_OK);
    // The tag is part of the searched text, so leak lines written under another tag do not count.
    EXPECT_EQ(rts::test::LogCount("**** Pool leak: Cmp=LeakTag"), 2);
    EXPECT_TRUE(rts::test::LogContains("Size=40", CMPID_CmpMemPool, LOG_DEBUG));
}

TEST(MemPool, LockingFollowsTheEnabledFlag)
{
    alignas(8) unsigned char buffer[MEMPOOL_STATIC_SIZE(1, 8)];
    RTS_HANDLE h = MemPoolCreateStatic(8, sizeof(buffer), buffer, nullptr);
    // Without the component, both calls fail as not initialized, whatever the state of the pool.
    EXPECT_EQ(MemPoolLock(h), ERR_NOT_INITIALIZED);
    EXPECT_EQ(MemPoolCreateSyncObject(h), ERR_NOT_INITIALIZED);

    CmpEntryInfo info{};
    CmpMemPool__Entry(&info);
    info.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
    // Created before the component was enabled: no lock until asked for.
    EXPECT_EQ(MemPoolLock(h), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(MemPoolCreateSyncObject(h), ERR_OK);
    EXPECT_EQ(MemPoolLock(h), ERR_OK);
    EXPECT_EQ(MemPoolUnlock(h), ERR_OK);
    EXPECT_EQ(MemPoolLock(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(MemPoolDeleteSyncObject(h), ERR_OK);
    EXPECT_EQ(MemPoolLock(h), ERR_NOT_IMPLEMENTED);

    MemPoolCreateInfo noLock{};
    noLock.ulFlags = MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_NO_LOCK;
    noLock.u.Static = {8, sizeof(buffer), buffer};
    h = MemPoolCreate(&noLock, nullptr);
    // ERR_OK does not mean that a lock exists: a pool created with MEMPOOL_FLAG_NO_LOCK accepts
    // the call and still has nothing to lock.
    EXPECT_EQ(MemPoolCreateSyncObject(h), ERR_OK);
    EXPECT_EQ(MemPoolLock(h), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(MemPoolDelete(h, "Test"), ERR_OK);
    info.pfHookFunction(CH_EXIT, 0, 0);
    info.pfHookFunction(CH_EXIT_SYSTEM, 0, 0);
}

TEST_F(MemPoolEnabled, IsValidBlockKeepsThePoolLockedAgainstOtherThreads)
{
    alignas(8) unsigned char buffer[MEMPOOL_STATIC_SIZE(2, 8)];
    RTS_HANDLE h = MemPoolCreateStatic(8, sizeof(buffer), buffer, nullptr);
    void* used = MemPoolGetBlock(h, nullptr);
    void* unlisted = MemPoolGetBlock(h, nullptr);
    MemPoolAddUsedBlock(used);
    RTS_HANDLE hLock = rts::mempool::Pool(h)->hLock.load();
    ASSERT_NE(hLock, RTS_INVALID_HANDLE);
    // Tells whether another thread could enter the pool lock now. The try has to come from a
    // second thread, since one from the thread holding the lock would not show that others are
    // kept out. A lock obtained is left at once on that same thread, so the probe changes nothing.
    auto otherThreadGets = [&] {
        RTS_RESULT r = ERR_FAILED;
        std::thread t([&] {
            r = SysSemTry(hLock);
            if (r == ERR_OK)
                SysSemLeave(hLock);
        });
        t.join();
        return r == ERR_OK;
    };

    // On success the pool stays locked, so that the block cannot be unlisted while the caller uses
    // it; the caller owes a MemPoolUnlock. Each failing call below leaves the pool unlocked.
    ASSERT_EQ(MemPoolIsValidBlock(h, used), ERR_OK);
    EXPECT_FALSE(otherThreadGets());
    EXPECT_EQ(MemPoolUnlock(h), ERR_OK);
    EXPECT_TRUE(otherThreadGets());

    EXPECT_EQ(MemPoolIsValidBlock(h, unlisted), ERR_FAILED);
    EXPECT_TRUE(otherThreadGets());
    // A stale or foreign address is compared, never read.
    EXPECT_EQ(MemPoolIsValidBlock(h, (void*)0x10), ERR_FAILED);
    EXPECT_EQ(MemPoolIsValidBlock(h, nullptr), ERR_PARAMETER);
    EXPECT_TRUE(otherThreadGets());
    MemPoolRemoveUsedBlock(used);
    EXPECT_EQ(MemPoolDelete(h, "Test"), ERR_OK);
}

namespace {
struct Released {
    std::vector<std::pair<void*, void*>> calls;
};
// The release callback is a plain function and cannot capture anything, so its calls are recorded
// in a global.
Released g_released;
void OnRelease(void* pBlock, void* pUser) { g_released.calls.emplace_back(pBlock, pUser); }
} // namespace

TEST_F(MemPoolEnabled, DeferredRemovalWhileAReferenceIsHeld)
{
    g_released.calls.clear();
    alignas(8) static unsigned char buffer[MEMPOOL_STATIC_SIZE(3, 16)];
    MemPoolCreateInfo ci{};
    ci.ulFlags = MEMPOOL_FLAG_STATIC;
    ci.pfRelease = OnRelease;
    ci.u.Static = {16, sizeof(buffer), buffer};
    RTS_HANDLE h = MemPoolCreate(&ci, nullptr);
    void* a = MemPoolGetBlock(h, nullptr);
    void* b = MemPoolGetBlock(h, nullptr);
    MemPoolAppendUsedBlock(a);
    MemPoolAppendUsedBlock(b);

    RTS_I32 n = 0;
    // This check takes a reference where MemPoolIsValidBlock takes the lock, so the next
    // MemPoolAddRef_LF reports 2.
    ASSERT_EQ(MemPoolIsValidBlock_LF(h, a), ERR_OK); // one reference
    EXPECT_EQ(MemPoolAddRef_LF(h, &n), ERR_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(MemPoolLock_LF(h), ERR_IN_USE);
    EXPECT_EQ(MemPoolUnlock_LF(h), ERR_OK);

    // With two references out, the block is only marked. It stays linked so a walker can still
    // step over it, but new checks refuse it and MemPoolReleaseBlocks has to wait, without calling
    // OnRelease.
    EXPECT_EQ(MemPoolRemoveUsedBlock_LF(a), ERR_REQUEST_PENDING);
    EXPECT_EQ(UsedList(h), (std::vector<void*>{a, b})); // still listed, marked
    EXPECT_EQ(MemPoolIsValidBlock_LF(h, a), ERR_PARAMETER);
    EXPECT_EQ(MemPoolReleaseBlocks(h, 1, &n), ERR_REQUEST_PENDING);
    EXPECT_TRUE(g_released.calls.empty());

    // Two releases balance the successful check and the explicit MemPoolAddRef_LF. The refused
    // check on the marked block took no reference, or the count would not reach 0.
    EXPECT_EQ(MemPoolReleaseRef_LF(h, &n), ERR_OK);
    EXPECT_EQ(MemPoolReleaseRef_LF(h, &n), ERR_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(MemPoolLock_LF(h), ERR_OK);
    MemPoolUnlock_LF(h);
    EXPECT_EQ(MemPoolReleaseBlocks(h, 1, &n), ERR_OK);
    ASSERT_EQ(g_released.calls.size(), 1u);
    // The last argument of MemPoolReleaseBlocks reaches the callback as its user pointer, here the
    // address of n.
    EXPECT_EQ(g_released.calls[0], std::make_pair(a, (void*)&n));
    EXPECT_EQ(UsedList(h), (std::vector<void*>{b}));
    EXPECT_EQ(rts::test::PeekReleased(a, 0), 0xAA); // back on the free list

    // Without references a removal is immediate.
    EXPECT_EQ(MemPoolRemoveUsedBlock_LF(b), ERR_OK);
    EXPECT_EQ(MemPoolReleaseBlocks(h, 0, nullptr), ERR_REQUEST_PENDING); // empty list
    EXPECT_EQ(MemPoolDelete(h, "Test"), ERR_OK);
}

// Before the component is enabled there are no locks, but a removal from
// inside a walk must still wait for the walker.
TEST(MemPool, ReferencesCountBeforeTheComponentIsEnabled)
{
    g_released.calls.clear();
    alignas(8) static unsigned char buffer[MEMPOOL_STATIC_SIZE(2, 16)];
    MemPoolCreateInfo ci{};
    ci.ulFlags = MEMPOOL_FLAG_STATIC;
    ci.pfRelease = OnRelease;
    ci.u.Static = {16, sizeof(buffer), buffer};
    RTS_HANDLE h = MemPoolCreate(&ci, nullptr);
    void* a = MemPoolGetBlock(h, nullptr);
    MemPoolAppendUsedBlock(a);
    RTS_I32 n = 0;
    EXPECT_EQ(MemPoolAddRef_LF(h, &n), ERR_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(MemPoolRemoveUsedBlock_LF(a), ERR_REQUEST_PENDING);
    // The marked block is still returned by a walk; only MemPoolReleaseBlocks unlinks it, once the
    // reference is gone.
    EXPECT_EQ(MemPoolGetFirstBlock(h, nullptr), a) << "still linked for the walker";
    EXPECT_EQ(MemPoolReleaseRef_LF(h, &n), ERR_OK);
    EXPECT_EQ(MemPoolReleaseBlocks(h, 1, nullptr), ERR_OK);
    EXPECT_EQ(g_released.calls.size(), 1u);
    EXPECT_EQ(MemPoolGetFirstBlock(h, nullptr), nullptr);
}

TEST_F(MemPoolEnabled, HashedHandles)
{
    alignas(8) static unsigned char buffer[MEMPOOL_STATIC_SIZE(1, 64)];
    RTS_HANDLE h = MemPoolCreateStatic(64, sizeof(buffer), buffer, nullptr);
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE t = MemPoolCreateHashTable(h, 7, "Test", &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(MemPoolCreateHashTable(h, 0, "Test", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);

    RTS_UI32 h1 = MemPoolGetBlockHashed(t, 0, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(h1, 1u);
    // The failed request still uses up a handle number: 1 was given out, 2 is lost here, and the
    // next success returns 3. That is why the lookup of 2 below finds nothing.
    EXPECT_EQ(MemPoolGetBlockHashed(t, 0, &r), (RTS_UI32)-1); // exhausted, no growth
    EXPECT_EQ(r, ERR_NO_MEMORY);
    RTS_UI32 h3 = MemPoolGetBlockHashed2(t, 2, 8, &r); // grows; entry inside the block
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(h3, 3u);

    void* b1 = MemPoolGetBlockByHash(t, h1, &r);
    EXPECT_EQ(r, ERR_OK);
    void* b3 = MemPoolGetBlockByHash(t, h3, &r);
    EXPECT_NE(b3, nullptr);
    EXPECT_NE(b1, b3);
    // Hashed blocks go onto the used list by themselves, here in the order they were handed out.
    EXPECT_EQ(UsedList(h), (std::vector<void*>{b1, b3}));
    EXPECT_EQ(MemPoolGetBlockByHash(t, 2, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    // This value is what a failed request returns, so a lookup refuses it as a bad parameter
    // instead of reporting ERR_NOT_FOUND.
    EXPECT_EQ(MemPoolGetBlockByHash(t, (RTS_UI32)-1, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);

    // This also takes the block off the used list, or MemPoolPutBlock would refuse it. The block
    // pointer must be fetched beforehand, because the handle finds nothing afterwards.
    EXPECT_EQ(MemPoolRemoveBlockHashed(t, h1), ERR_OK);
    EXPECT_EQ(MemPoolGetBlockByHash(t, h1, &r), nullptr);
    EXPECT_EQ(MemPoolPutBlock(b1), ERR_OK);
    EXPECT_EQ(MemPoolRemoveBlockHashed(t, h3), ERR_OK);
    EXPECT_EQ(MemPoolPutBlock(b3), ERR_OK);
    EXPECT_EQ(MemPoolDeleteHashTable(t), ERR_OK);
    EXPECT_EQ(MemPoolDeleteHashTable(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(MemPoolDelete(h, "Test"), ERR_OK);
}

// Threads take, list, unlist and return blocks of one growing pool while a
// walker holds references and removes blocks deferred.
TEST_F(MemPoolEnabled, StressManyThreads)
{
    // Four blocks for six threads that hold one each, so the pool can run dry and has to grow
    // during the run.
    RTS_HANDLE h = MemPoolCreateDynamic("Test", 4, 32, nullptr);
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it; everything else is
        // shared by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto* p = static_cast<int*>(MemPoolGetBlock2(h, 1, "Test", nullptr));
                // A new block must read as zero. Another thread's number would mean that two
                // threads got the same block, and the fill pattern that it was not cleared.
                if (p == nullptr || *p != 0) {
                    ++failures;
                    continue;
                }
                *p = t + 1;
                // Odd rounds append at the tail and even rounds add at the head, so both ends of
                // the list are contended.
                if (i % 2 ? MemPoolAppendUsedBlock(p) : MemPoolAddUsedBlock(p))
                    ++failures;
                // Success leaves the pool locked, so the value is compared under the lock and the
                // lock given back only on this branch.
                if (MemPoolIsValidBlock(h, p) == ERR_OK) {
                    if (*p != t + 1)
                        ++failures;
                    MemPoolUnlock(h);
                } else {
                    ++failures;
                }
                // The plain removal has to succeed at once even while the walker holds a
                // reference; the walk is protected by the pool lock it takes.
                if (MemPoolRemoveUsedBlock(p) != ERR_OK || MemPoolPutBlock(p) != ERR_OK)
                    ++failures;
            }
        });
    }
    std::thread walker([&] {
        for (int i = 0; i < kRounds; ++i) {
            MemPoolAddRef_LF(h, nullptr);
            MemPoolLock(h);
            int n = 0;
            for (void* p = MemPoolGetFirstBlock(h, nullptr); p != nullptr; p = MemPoolGetNextBlock(h, p, nullptr))
                ++n;
            MemPoolUnlock(h);
            MemPoolReleaseRef_LF(h, nullptr);
            (void)n;
        }
    });
    for (auto& t : threads)
        t.join();
    walker.join();
    EXPECT_EQ(failures.load(), 0);
    // Reading the list without a lock is fine here only because all threads have been joined.
    EXPECT_TRUE(UsedList(h).empty());
    EXPECT_EQ(MemPoolDelete(h, "Test"), ERR_OK);
    EXPECT_EQ(rts::test::LogCount("**** Pool leak"), 0);
}
