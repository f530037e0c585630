// The shared-memory block driver between processes: node numbers (also after a
// node is killed), the send results, slot checks, exactly-once delivery, and
// blocks exchanged with a slot peer of the test's own through the router.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SimRouter.h"
#include "comm/CmpBlkDrvShm/CmpBlkDrvShmInternal.h"
#include "comm/CmpRouter/RouterFixture.h"
#include "os/SysShm/SysShmItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "support/LogCapture.h"
#include "support/RouterRegistrations.h"
#include "support/SelfChild.h"
#include "support/ShmSlotPeer.h"
#include "support/SysTaskTestKit.h"

namespace {

using rts::test::Bytes;
using rts::test::ChildArg;

std::string UniqueBase()
{
    static int n = 0;
    return "t" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

class BlkDrvShm : public rts::test::RouterTest {
  protected:
    void SetUp() override
    {
        RouterTest::SetUp();
        Start();
        m_base = UniqueBase();
        SettgSetStringValue("CmpBlkDrvShm", "BaseName", m_base.c_str(), -1);
        CmpEntryInfo info{};
        ASSERT_EQ(CmpBlkDrvShm__Entry(&info), ERR_OK);
        m_drv = info.pfHookFunction;
        BlkDrvShmTestNoTask(true);
        m_drv(CH_INIT, 0, 0);
    }
    void TearDown() override
    {
        // Ended cleanly, so no named object is left behind on the machine.
        for (auto& c : m_children) {
            if (c.pid > 0) {
                EXPECT_EQ(Stop(c), 0) << "a child failed";
            }
        }
        m_drv(CH_EXIT_COMM, 0, 0);
        m_drv(CH_EXIT3, 0, 0);
        BlkDrvShmTestNoTask(false);
        RouterTest::TearDown();
    }
    // Start-up and CH_INIT_COMM, without the task: the test runs the steps.
    RTS_RESULT StartDriver()
    {
        RTS_RESULT r = m_drv(CH_INIT3, 0, 0);
        m_drv(CH_INIT_COMM, 0, 0);
        return r;
    }
    // A child node; its ready byte is its number + 1 (0 when start-up failed), or a role's code.
    rts::test::SelfChild& Child(const char* role, const std::string& arg = "")
    {
        m_children.push_back(rts::test::SpawnChild(role, arg.empty() ? m_base : arg));
        EXPECT_GT(m_children.back().pid, 0);
        return m_children.back();
    }
    int NumberOf(rts::test::SelfChild& c) { return (int)(unsigned char)rts::test::WaitReady(c) - 1; }
    // Ends a child node cleanly (it leaves its number as a node does at exit).
    int Stop(rts::test::SelfChild& c)
    {
        kill(c.pid, SIGTERM);
        return rts::test::Reap(c);
    }
    RTS_RESULT SendTo(int number, const Bytes& data, RTS_UINTPTR instance = 0, RTS_UI32 addrLen = 1)
    {
        BlkDrvAddress a{};
        a.nLength = addrLen;
        a.address[0] = (RTS_UI8)number;
        Bytes d = data;
        return BlkDrvShmSend(instance, a, DataUnit{d.data(), (RTS_UI32)d.size()});
    }
    Bytes NodeWords(int number)
    {
        BlkDrvAddress blk{};
        blk.nLength = 1;
        blk.address[0] = (RTS_UI8)number;
        NodeAddress node{};
        EXPECT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_SHM, 8, &blk, &node), ERR_OK);
        return rts::test::NodeBytes(node);
    }

    std::string m_base;
    PF_CmpHookFunction m_drv = nullptr;
    std::vector<rts::test::SelfChild> m_children;
};

// Signals that end a child: SIGTERM ends a node cleanly.
void BlockTerm(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, set, nullptr);
}

// A node in a child process, numbered by its argument "<base>" or "<base>
// <forced number>": a settings file of its own, the pools, the router and the
// driver without its task; it never reads its area and ends cleanly on
// SIGTERM. Its ready byte is its number + 1, 'F' when the forced number was
// owned and the log says so, 0 on any other failure.
RTS_CHILD_BODY("node")
{
    sigset_t term;
    BlockTerm(&term);
    std::string base = ChildArg();
    int forced = -1;
    if (auto sp = base.find(' '); sp != std::string::npos) {
        forced = std::stoi(base.substr(sp + 1));
        base.resize(sp);
    }
    const std::string ini = std::string(std::getenv("TMPDIR")) + "/Rondel.ini";
    if (std::FILE* f = std::fopen(ini.c_str(), "w"))
        std::fclose(f);
    if (SettgSetDatabaseName(ini.c_str()) != ERR_OK)
        return 1;
    SettgSetStringValue("CmpBlkDrvShm", "BaseName", base.c_str(), -1);
    if (forced >= 0)
        SettgSetIntValue("CmpBlkDrvShm", "ForcedAddress", forced, 10);
    CmpEntryInfo mp{}, rt{}, dr{};
    if (CmpMemPool__Entry(&mp) != ERR_OK || CmpRouter__Entry(&rt) != ERR_OK || CmpBlkDrvShm__Entry(&dr) != ERR_OK)
        return 2;
    mp.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
    rt.pfHookFunction(CH_INIT, 0, 0);
    RouterTestSetServices(&rts::test::RecordDelivery, &rts::test::RecordDelivery);
    rt.pfHookFunction(CH_INIT2, 0, 0);
    PF_CmpHookFunction drv = dr.pfHookFunction;
    BlkDrvShmTestNoTask(true);
    drv(CH_INIT, 0, 0);
    RTS_RESULT r = drv(CH_INIT3, 0, 0);
    drv(CH_INIT_COMM, 0, 0);
    int own = BlkDrvShmOwnNumber();
    bool forcedLogs = rts::test::LogContains("Allocating the receive channel failed") &&
                      rts::test::LogContains("Local address was forced to <address>");
    rts::test::ChildReady(r == ERR_OK && own >= 0 ? (char)(own + 1) : forcedLogs ? 'F' : 0);
    int sig = 0;
    sigwait(&term, &sig);
    drv(CH_EXIT_COMM, 0, 0);
    drv(CH_EXIT3, 0, 0);
    return 0;
}

// The slot peer as number 1: echoes each router packet to its sender with the
// data reversed, after (bFlood) writing 200 blocks of garbage to number 0.
int SlotPeerChild(bool bFlood)
{
    sigset_t term;
    BlockTerm(&term);
    rts::test::ShmSlotPeer peer;
    if (!peer.Claim(ChildArg(), 1))
        return 1;
    rts::test::ChildReady('p');
    for (int i = 0; bFlood && i < 200;) {
        RTS_RESULT r = peer.Send(0, Bytes(17, (RTS_UI8)i));
        if (r == ERR_OK)
            ++i;
        else if (r == ERR_OVERFLOW)
            std::this_thread::yield();
        else
            return 2;
    }
    const timespec now{0, 0};
    while (sigtimedwait(&term, nullptr, &now) != SIGTERM) {
        for (auto& b : peer.Receive(50)) {
            simctl::RouterHeader h;
            if (!simctl::ParseRouterHeader(b.bytes.data(), b.bytes.size(), h))
                continue;
            Bytes data(b.bytes.begin() + (long)h.headerLength, b.bytes.end());
            Bytes reply = simctl::BuildRouterReply(h.sender, h.receiver, h.service, Bytes(data.rbegin(), data.rend()),
                                                   simctl::Faults{});
            peer.Send(b.sender, reply);
        }
    }
    return 0;
}

RTS_CHILD_BODY("echo") { return SlotPeerChild(false); }
RTS_CHILD_BODY("flood") { return SlotPeerChild(true); }

TEST_F(BlkDrvShm, NodesTakeTheLowestFreeNumberAndAKilledNodesNumberIsTakenOver)
{
    auto& a = Child("node");
    EXPECT_EQ(NumberOf(a), 0);
    auto& b = Child("node");
    EXPECT_EQ(NumberOf(b), 1);
    EXPECT_EQ(Stop(m_children[0]), 0);
    // The first left: the next node gets 0 again.
    ASSERT_EQ(StartDriver(), ERR_OK);
    EXPECT_EQ(BlkDrvShmOwnNumber(), 0);
    EXPECT_TRUE(rts::test::LogContains("Local address (BlkDrvShm) set to <address>0</address>"));
    // A node killed outright keeps its state bits set (we hold its area open as
    // a sender, so the area stays), but its number is free.
    EXPECT_EQ(SendTo(1, {9}), ERR_OK);
    rts::test::Kill(m_children[1]);
    rts::test::Reap(m_children[1]);
    auto& c = Child("node", m_base + " 1");
    EXPECT_EQ(NumberOf(c), 1);
    // And it is a working node again: it takes blocks.
    EXPECT_EQ(SendTo(1, {1, 2, 3}), ERR_OK);
}

TEST_F(BlkDrvShm, AForcedNumberThatIsOwnedFailsTheStartUp)
{
    ASSERT_EQ(StartDriver(), ERR_OK);
    ASSERT_EQ(BlkDrvShmOwnNumber(), 0);
    auto& c = Child("node", m_base + " 0");
    EXPECT_EQ(rts::test::WaitReady(c), 'F');
    // A forced number nobody owns is taken.
    auto& d = Child("node", m_base + " 5");
    EXPECT_EQ(NumberOf(d), 5);
}

TEST_F(BlkDrvShm, SendResults)
{
    EXPECT_EQ(SendTo(3, {1}), ERR_NOT_INITIALIZED) << "not running yet";
    ASSERT_EQ(StartDriver(), ERR_OK);
    auto& receiver = Child("node");
    ASSERT_EQ(NumberOf(receiver), 1);
    const struct {
        const char* what;
        RTS_UINTPTR instance;
        RTS_UI32 addrLen;
        int number;
        size_t size;
        RTS_RESULT result;
    } cases[] = {
        {"another instance", 1, 1, 1, 4, ERR_PARAMETER},
        {"a 2-byte address", 0, 2, 1, 4, ERR_PARAMETER},
        {"a block of 513 bytes", 0, 1, 1, 513, ERR_PARAMETER},
        {"number 100", 0, 1, 100, 4, ERR_BAD_RELATIVE_ADDRESS},
        {"a number nobody owns", 0, 1, 7, 4, ERR_NOT_INITIALIZED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SendTo(c.number, Bytes(c.size, 0xAB), c.instance, c.addrLen), c.result) << c.what;
    EXPECT_EQ(BlkDrvShmChannelCount(), 0) << "no channel stays open to a number nobody owns";
    // Five slots: the sixth block to a node that does not read waits in the router.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(SendTo(1, Bytes(512, (RTS_UI8)i)), ERR_OK) << i;
    EXPECT_EQ(SendTo(1, {6}), ERR_OVERFLOW);
    EXPECT_EQ(BlkDrvShmChannelCount(), 1);
    // An idle channel is released.
    Advance(10001);
    BlkDrvShmReleaseIdle(10000);
    EXPECT_EQ(BlkDrvShmChannelCount(), 0);
    EXPECT_TRUE(rts::test::LogContains("has not been used for <timediff>10001</timediff> ms; will be released"));
}

TEST_F(BlkDrvShm, TheRouterHoldsTheSendBehindItsBarrier)
{
    ASSERT_EQ(StartDriver(), ERR_OK);
    EXPECT_THAT(rts::test::RegisteredSendEntries(), ::testing::ElementsAre(RTS_NOTHROW_FN(BlkDrvShmSend)));
}

TEST_F(BlkDrvShm, BroadcastsReachOthersButNotTheSender)
{
    ASSERT_EQ(StartDriver(), ERR_OK);
    BlkDrvAddress all{}; // empty: broadcast
    Bytes d{1, 2, 3};
    EXPECT_EQ(BlkDrvShmSend(0, all, DataUnit{d.data(), 3}), ERR_OK);
    EXPECT_EQ(BlkDrvShmReadBroadcast(), 0) << "the own broadcast is not handed up";
    // A second node in another process sees it: its slot in the shared area carries our number.
    RTS_UI64 size = 0;
    RTS_HANDLE h = SysSharedMemoryOpen(("BCSHM" + m_base + "__0").c_str(), 0, &size, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    auto* p = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(h, nullptr));
    EXPECT_EQ(size, (RTS_UI64)BLKDRVSHM_BC_AREA_SIZE);
    EXPECT_EQ(p[0], 1); // counter
    EXPECT_EQ(p[BLKDRVSHM_BC_OFF_SEQ + 4], 1); // broadcast 1 went into slot 1
    const RTS_UI8* slot = p + BLKDRVSHM_BC_OFF_SLOTS + BLKDRVSHM_SLOT_SIZE;
    EXPECT_EQ(Bytes(slot, slot + 7), (Bytes{3, 0, 0, 0, 1, 2, 3}));
    // Five more within 50 ms overwrite slot 1 again and say so.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(BlkDrvShmSend(0, all, DataUnit{d.data(), 3}), ERR_OK);
    EXPECT_TRUE(rts::test::LogContains("Overwriting broadcast block after less than <timediff>50<timediff> ms"));
    SysSharedMemoryClose(h);
}

TEST_F(BlkDrvShm, SlotsAreCheckedBeforeTheyGoUp)
{
    ASSERT_EQ(StartDriver(), ERR_OK);
    const struct {
        const char* what;
        RTS_UI32 length;
        RTS_UI8 sender, high;
        bool delivered;
    } cases[] = {
        {"a block from node 4", 9, 4, 0, true},
        {"the largest block", 512, 99, 0, true},
        {"length 0", 0, 4, 0, false},
        {"length 600", 600, 4, 0, false},
        {"length 513", 513, 4, 0, false},
        {"sender 100, no node", 9, 100, 0, false},
        {"sender 255, no node", 9, 255, 0, false},
        {"a high byte in the sender", 9, 4, 1, false},
        {"the own number", 9, 0, 0, false},
    };
    for (const auto& c : cases) {
        RTS_UI8 slot[BLKDRVSHM_SLOT_SIZE] = {};
        slot[0] = (RTS_UI8)(c.length & 0xFF);
        slot[1] = (RTS_UI8)(c.length >> 8);
        slot[2] = c.sender;
        slot[3] = c.high;
        EXPECT_EQ(BlkDrvShmDeliverSlot(slot, sizeof(slot)), c.delivered) << c.what;
    }
    EXPECT_TRUE(rts::test::LogContains("Invalid receive block size detected (<size>600</size>); dropped",
                                       CMPID_CmpBlkDrvShm, LOG_ERROR));
}

TEST_F(BlkDrvShm, TheCycleReadsTheOwnAreaEveryPassAndBroadcastsEverySeventh)
{
    ASSERT_EQ(StartDriver(), ERR_OK);
    // Slots another node left, each with a bad length, so that reading one shows in the log.
    auto open = [&](const std::string& name) {
        RTS_UI64 size = 0;
        RTS_HANDLE h = SysSharedMemoryOpen(name.c_str(), 0, &size, nullptr);
        EXPECT_NE(h, RTS_INVALID_HANDLE) << name;
        return std::make_pair(h, static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(h, nullptr)));
    };
    auto [hOwn, own] = open("SHM" + m_base + "_0_0");
    auto [hBc, bc] = open("BCSHM" + m_base + "__0");
    ASSERT_NE(own, nullptr);
    ASSERT_NE(bc, nullptr);
    const std::string line = "Invalid receive block size detected (<size>600</size>); dropped";
    const int before = rts::test::LogCount(line);
    auto put = [](RTS_UI8* slot) {
        slot[0] = 600 & 0xFF;
        slot[1] = 600 >> 8;
        slot[2] = 3;
    };
    put(bc + BLKDRVSHM_BC_OFF_SLOTS + BLKDRVSHM_SLOT_SIZE * 1);
    __atomic_store_n(reinterpret_cast<RTS_UI32*>(bc + BLKDRVSHM_BC_OFF_SEQ + 4), 1u, __ATOMIC_SEQ_CST);
    __atomic_store_n(reinterpret_cast<RTS_UI32*>(bc + BLKDRVSHM_BC_OFF_COUNTER), 1u, __ATOMIC_SEQ_CST);
    put(own + BLKDRVSHM_OFF_SLOTS + BLKDRVSHM_SLOT_SIZE * 2);
    __atomic_store_n(reinterpret_cast<RTS_UI32*>(own + BLKDRVSHM_OFF_CLAIM), 4u, __ATOMIC_SEQ_CST);
    __atomic_store_n(reinterpret_cast<RTS_UI32*>(own + BLKDRVSHM_OFF_FULL), 4u, __ATOMIC_SEQ_CST);
    m_drv(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(rts::test::LogCount(line), before + 1) << "the own area on the first pass";
    EXPECT_EQ(__atomic_load_n(reinterpret_cast<RTS_UI32*>(own + BLKDRVSHM_OFF_CLAIM), __ATOMIC_SEQ_CST), 0u);
    for (int i = 2; i <= 6; ++i)
        m_drv(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(rts::test::LogCount(line), before + 1) << "no broadcast read before the seventh pass";
    m_drv(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(rts::test::LogCount(line), before + 2);
    SysSharedMemoryClose(hOwn);
    SysSharedMemoryClose(hBc);
}

// The broadcast area as another node writes it, opened beside the driver.
class BroadcastWriter {
  public:
    explicit BroadcastWriter(const std::string& base)
    {
        RTS_UI64 size = 0;
        m_h = SysSharedMemoryOpen(("BCSHM" + base + "__0").c_str(), 0, &size, nullptr);
        m_p = m_h != RTS_INVALID_HANDLE ? static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(m_h, nullptr)) : nullptr;
    }
    ~BroadcastWriter()
    {
        if (m_h != RTS_INVALID_HANDLE)
            SysSharedMemoryClose(m_h);
    }
    bool Ok() const { return m_p != nullptr; }
    // A block from node 4 in the slot, with the sequence number given.
    void Put(RTS_UI32 slot, RTS_UI32 seq)
    {
        RTS_UI8* b = m_p + BLKDRVSHM_BC_OFF_SLOTS + BLKDRVSHM_SLOT_SIZE * slot;
        b[0] = 2;
        b[1] = 0;
        b[2] = 4;
        b[3] = 0;
        b[4] = (RTS_UI8)seq;
        b[5] = (RTS_UI8)slot;
        Store(BLKDRVSHM_BC_OFF_SEQ + 4 * slot, seq);
    }
    // Broadcast n as a writer that keeps the rule puts it.
    void Broadcast(RTS_UI32 n)
    {
        Put(n % BLKDRVSHM_SLOTS, n);
        SetCounter(n);
    }
    void SetCounter(RTS_UI32 n) { Store(BLKDRVSHM_BC_OFF_COUNTER, n); }

  private:
    void Store(RTS_UI32 off, RTS_UI32 v)
    {
        __atomic_store_n(reinterpret_cast<RTS_UI32*>(m_p + off), v, __ATOMIC_SEQ_CST);
    }
    RTS_HANDLE m_h = RTS_INVALID_HANDLE;
    RTS_UI8* m_p = nullptr;
};

TEST_F(BlkDrvShm, ABroadcastSequenceNumberOutsideTheAreasWindowHoldsNothingBack)
{
    ASSERT_EQ(StartDriver(), ERR_OK);
    BroadcastWriter w(m_base);
    ASSERT_TRUE(w.Ok());
    // 0x7FFFFFFF lies in slot 2 by the slot rule, but far above the counter.
    w.Put(2, 0x7FFFFFFFu);
    w.Broadcast(1);
    EXPECT_EQ(BlkDrvShmReadBroadcast(), 1) << "only broadcast 1 is in the window";
    w.Broadcast(2);
    EXPECT_EQ(BlkDrvShmReadBroadcast(), 1) << "broadcast 2 after the bad number";
    const struct {
        const char* what;
        RTS_UI32 slot, seq;
    } bad[] = {
        {"in another slot than its number's", 4, 3},
        {"above the counter", 3, 8},
    };
    for (const auto& c : bad) {
        w.SetCounter(3);
        w.Put(c.slot, c.seq);
        EXPECT_EQ(BlkDrvShmReadBroadcast(), 0) << c.what;
    }
    // Counter 10: the area holds 6 to 10; a 5 left in slot 0 is no broadcast of the window.
    for (RTS_UI32 n = 6; n <= 9; ++n)
        w.Broadcast(n);
    w.Put(0, 5);
    w.SetCounter(10);
    EXPECT_EQ(BlkDrvShmReadBroadcast(), 4);
    w.Broadcast(10);
    EXPECT_EQ(BlkDrvShmReadBroadcast(), 1);
    EXPECT_EQ(BlkDrvShmReadBroadcast(), 0) << "nothing comes twice";
    // A counter that went back (the area started afresh) is followed from there.
    w.SetCounter(0);
    EXPECT_EQ(BlkDrvShmReadBroadcast(), 0);
    w.Broadcast(1);
    EXPECT_EQ(BlkDrvShmReadBroadcast(), 1);
    // A counter half the number space ahead, with nothing of it in the area:
    // the broadcast after it still comes.
    w.SetCounter(1u + 0x7FFFFFFFu);
    EXPECT_EQ(BlkDrvShmReadBroadcast(), 0);
    w.Broadcast(2u + 0x7FFFFFFFu);
    EXPECT_EQ(BlkDrvShmReadBroadcast(), 1);
}

TEST_F(BlkDrvShm, SlotsThatSendersClaimedAndNeverFilledComeBackAfterTheTimeOut)
{
    ASSERT_EQ(StartDriver(), ERR_OK);
    ASSERT_EQ(BlkDrvShmOwnNumber(), 0);
    rts::test::ShmSlotPeer peer;
    ASSERT_TRUE(peer.Claim(m_base, 1));
    RTS_UI64 size = 0;
    RTS_HANDLE h = SysSharedMemoryOpen(("SHM" + m_base + "_0_0").c_str(), 0, &size, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    auto* claim = reinterpret_cast<RTS_UI32*>(static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(h, nullptr)) +
                                              BLKDRVSHM_OFF_CLAIM);
    // Five senders died between the claim and the full bit.
    __atomic_store_n(claim, 0x1Fu, __ATOMIC_SEQ_CST);
    EXPECT_EQ(peer.Send(0, {1, 2, 3}), ERR_OVERFLOW);
    m_drv(CH_COMM_CYCLE, 0, 0);
    Advance(5000);
    // Slot 3 was given back and claimed anew meanwhile: its time starts again.
    __atomic_fetch_and(claim, ~0x8u, __ATOMIC_SEQ_CST);
    m_drv(CH_COMM_CYCLE, 0, 0);
    __atomic_fetch_or(claim, 0x8u, __ATOMIC_SEQ_CST);
    m_drv(CH_COMM_CYCLE, 0, 0);
    Advance(4999);
    m_drv(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(__atomic_load_n(claim, __ATOMIC_SEQ_CST), 0x1Fu) << "nothing goes back before the time-out";
    EXPECT_EQ(peer.Send(0, {1, 2, 3}), ERR_OVERFLOW);
    Advance(2);
    m_drv(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(__atomic_load_n(claim, __ATOMIC_SEQ_CST), 0x8u) << "all but the slot claimed later";
    EXPECT_EQ(rts::test::LogCount("was claimed for <timediff>10001</timediff> ms and never filled; released"), 4);
    // Blocks come through again.
    EXPECT_EQ(peer.Send(0, {1, 2, 3}), ERR_OK);
    EXPECT_EQ(BlkDrvShmReadOwn(), 1);
    Advance(5000);
    m_drv(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(__atomic_load_n(claim, __ATOMIC_SEQ_CST), 0u);
    SysSharedMemoryClose(h);
}

TEST_F(BlkDrvShm, TheDriversOwnTaskEmptiesTheAreaAndStopsWhenAsked)
{
    rts::test::TaskComponentsUp tasks;
    BlkDrvShmTestNoTask(false);
    ASSERT_EQ(StartDriver(), ERR_OK);
    ASSERT_EQ(BlkDrvShmOwnNumber(), 0);
    {
        rts::test::ShmSlotPeer peer;
        ASSERT_TRUE(peer.Claim(m_base, 1));
        // Four times as many blocks as the area has slots: only a reader frees them.
        int sent = 0;
        for (int tries = 0; sent < 4 * BLKDRVSHM_SLOTS && tries < 200000; ++tries) {
            RTS_RESULT r = peer.Send(0, Bytes(9, (RTS_UI8)sent));
            if (r == ERR_OK)
                ++sent;
            else
                std::this_thread::yield();
        }
        EXPECT_EQ(sent, 4 * BLKDRVSHM_SLOTS);
    }
    // The exit wakes the task where it waits for its event; it ends within its bound.
    m_drv(CH_EXIT_COMM, 0, 0);
    EXPECT_FALSE(rts::test::LogContains("Task BlkDrvShm did not end within"));
    m_drv(CH_EXIT3, 0, 0);
}

TEST_F(BlkDrvShm, EveryBlockGoesUpOnceWhenTheTaskAndTheCycleBothRead)
{
    ASSERT_EQ(StartDriver(), ERR_OK);
    ASSERT_EQ(BlkDrvShmOwnNumber(), 0);
    auto& peer = Child("flood");
    ASSERT_EQ(rts::test::WaitReady(peer), 'p');
    std::atomic<int> total{0};
    auto reader = [&](bool task) {
        for (int i = 0; i < 200000 && total.load() < 200; ++i)
            total += task ? BlkDrvShmTaskStep(5) : BlkDrvShmReadOwn();
    };
    std::thread t1(reader, true), t2(reader, false);
    t1.join();
    t2.join();
    EXPECT_EQ(total.load(), 200);
    EXPECT_EQ(BlkDrvShmReadOwn(), 0) << "nothing is left over, nothing came twice";
}

TEST_F(BlkDrvShm, BlocksTravelThroughTheRouterToAnotherProcessAndBack)
{
    ASSERT_EQ(StartDriver(), ERR_OK);
    auto& peer = Child("echo");
    ASSERT_EQ(rts::test::WaitReady(peer), 'p');
    const Bytes peerWords = NodeWords(1);
    for (size_t size : {1u, 100u, 480u}) {
        rts::test::g_delivered.clear();
        Bytes data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = (RTS_UI8)(i * 7 + 1);
        ASSERT_EQ(Send(Router(), peerWords, ROUTER_SERVICE_CHANNEL, data), ERR_OK) << size;
        for (int i = 0; i < 400 && rts::test::g_delivered.empty(); ++i)
            BlkDrvShmTaskStep(50);
        ASSERT_EQ(rts::test::g_delivered.size(), 1u) << size;
        const auto& got = rts::test::g_delivered[0];
        EXPECT_EQ(got.service, ROUTER_SERVICE_CHANNEL);
        EXPECT_EQ(got.sender, peerWords);
        EXPECT_EQ(got.data, Bytes(data.rbegin(), data.rend()));
    }
}

} // namespace
