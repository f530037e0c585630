#include "os/SysSocket/SysSockWait.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "support/LoopbackPeer.h"
#include "support/ThreadInPoll.h"

using namespace socktest;

namespace {

constexpr RTS_UI32 kWait = 10000;

struct UdpSocket {
    RTS_SOCKET_HANDLE h = RTS_INVALID_HANDLE;
    SysSockAddress addr{};
    UdpSocket()
    {
        h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, nullptr);
        addr = Loopback(0);
        EXPECT_EQ(SysSockBind(h, &addr, (RTS_I32)sizeof(addr)), ERR_OK);
        RTS_I32 size = (RTS_I32)sizeof(addr);
        EXPECT_EQ(SysSockGetSockName(h, &addr, &size), ERR_OK);
    }
    ~UdpSocket() { SysSockClose(h); }
    void SendTo(const UdpSocket& to)
    {
        RTS_RESULT r = ERR_FAILED;
        SysSockAddress a = to.addr;
        SysSockSendTo(h, "x", 1, 0, &a, (RTS_I32)sizeof(a), &r);
        ASSERT_EQ(r, ERR_OK);
    }
};

TEST(SysSockWait, WatchesMoreSocketsThanASetHeldAndReportsEachEntry)
{
    // Beyond the 64 of a socket set, and the ready ones far apart.
    std::vector<std::unique_ptr<UdpSocket>> socks;
    for (int i = 0; i < 130; ++i)
        socks.push_back(std::make_unique<UdpSocket>());
    UdpSocket sender;
    rts::SysSockWait w;
    ASSERT_TRUE(w.Valid());
    for (auto& s : socks)
        w.Add(s->h, SYSSOCK_WAIT_READ);
    EXPECT_EQ(w.Count(), 130u);
    sender.SendTo(*socks[3]);
    sender.SendTo(*socks[127]);
    // Both datagrams are in once a wait sees both.
    RTS_UI32 start = SysTimeGetMs();
    while (!(w.Wait(kWait) == ERR_OK && w.Ready(3) != 0 && w.Ready(127) != 0))
        ASSERT_LT(SysTimeGetMs() - start, kWait);
    for (RTS_UI32 i = 0; i < 130; ++i)
        EXPECT_EQ(w.Ready(i), (i == 3 || i == 127) ? SYSSOCK_WAIT_READ : 0u) << i;
    EXPECT_FALSE(w.Woken());
    EXPECT_EQ(w.Ready(130), 0u); // past the list
}

TEST(SysSockWait, AWakeUpEndsTheWaitAndOneBeforeTheWaitIsNotLost)
{
    rts::SysSockWait w;
    UdpSocket s;
    w.Add(s.h, SYSSOCK_WAIT_READ);
    // Before the wait: the next wait ends at once, and only that one.
    w.Wake();
    w.Wake();
    RTS_UI32 start = SysTimeGetMs();
    EXPECT_EQ(w.Wait(kWait), ERR_OK);
    EXPECT_TRUE(w.Woken());
    EXPECT_EQ(w.Ready(0), 0u);
    EXPECT_LT(SysTimeGetMs() - start, kWait / 2);
    EXPECT_EQ(w.Wait(0), ERR_SOCK_TIMED_OUT);
    EXPECT_FALSE(w.Woken());
    // From another thread, while the wait runs.
    const pid_t waiter = rts::test::ThisThreadId();
    std::thread t([&] {
        EXPECT_TRUE(rts::test::WaitInPoll(waiter));
        w.Wake();
    });
    start = SysTimeGetMs();
    EXPECT_EQ(w.Wait(kWait), ERR_OK);
    EXPECT_TRUE(w.Woken());
    EXPECT_LT(SysTimeGetMs() - start, kWait / 2);
    t.join();
}

TEST(SysSockWait, TimesOutEmptyAndReportsWritableAndBrokenEntries)
{
    rts::SysSockWait w;
    RTS_UI32 start = SysTimeGetMs();
    EXPECT_EQ(w.Wait(30), ERR_SOCK_TIMED_OUT); // no socket: a sleep that a wake-up could end
    EXPECT_GE(SysTimeGetMs() - start, 25u);
    UdpSocket s;
    RTS_SOCKET_HANDLE closed = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, nullptr);
    SysSockClose(closed);
    w.Clear();
    EXPECT_EQ(w.Add(RTS_INVALID_HANDLE, SYSSOCK_WAIT_READ), 0u);
    EXPECT_EQ(w.Add(s.h, SYSSOCK_WAIT_READ | SYSSOCK_WAIT_WRITE), 1u);
    EXPECT_EQ(w.Add(closed, SYSSOCK_WAIT_READ), 2u);
    EXPECT_EQ(w.Wait(kWait), ERR_OK);
    EXPECT_EQ(w.Ready(0), 0u);                 // no socket: never ready
    EXPECT_EQ(w.Ready(1), SYSSOCK_WAIT_WRITE); // nothing to read, room to send
    EXPECT_NE(w.Ready(2) & SYSSOCK_WAIT_ERROR, 0u);
    // Clear keeps nothing of the old list.
    w.Clear();
    EXPECT_EQ(w.Count(), 0u);
    EXPECT_EQ(w.Wait(0), ERR_SOCK_TIMED_OUT);
    EXPECT_EQ(w.Ready(1), 0u);
}

} // namespace
