// The controller's loop with one TCP connection waits in one blocking receive
// on it instead of watching every socket: what arrives meanwhile elsewhere
// (a new connection), what falls due in the controller (a delayed reply) and
// what the peer does to the stream (split frames, frames together, a close)
// must be taken as with the full wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SimCarrier.h"
#include "SimController.h"
#include "SimTestClient.h"

using namespace simctl;
using namespace simtest;

namespace {

class SimBlockingWait : public ::testing::Test {
protected:
    void Run(const Config& cfg = {})
    {
        sim = std::make_unique<SimController>(cfg);
        std::string err;
        ASSERT_TRUE(sim->Start(&err)) << err;
        addr = sim->Address();
    }
    // One identify request and its reply's request id (0 when none came).
    uint32_t Ask(TestClient& c, uint32_t reqId, int timeoutMs = 2000)
    {
        c.SendPacket(L3(addr, kClientAddr, 3, NsIdentify(reqId)));
        auto p = c.RecvPacket(timeoutMs);
        if (!p)
            return 0;
        auto v = ParseL3(*p);
        return v && v->data.size() >= 8 ? GetU32(v->data.data() + 4) : 0;
    }

    std::unique_ptr<SimController> sim;
    Bytes addr;
};

TEST_F(SimBlockingWait, ASecondConnectionIsServedWhileTheFirstKeepsTheLoopBusy)
{
    Run();
    TestClient first;
    ASSERT_TRUE(first.Connect(sim->Port()));
    ASSERT_EQ(Ask(first, 1), 1u);

    // the first connection asks back to back, so every wait has input at once
    std::atomic<bool> done{false};
    std::atomic<uint32_t> answered{0};
    std::thread busy([&] {
        for (uint32_t id = 2; !done; ++id)
            if (Ask(first, id) == id)
                ++answered;
    });
    auto second = std::make_unique<TestClient>();
    ASSERT_TRUE(second->Connect(sim->Port()));
    EXPECT_EQ(Ask(*second, 77, 3000), 77u) << "the listener is still watched while one connection is busy";
    EXPECT_TRUE(sim->WaitFor([](const Stats& s) { return s.connectionsAccepted == 2; }, 2000));
    const uint32_t before = answered;
    EXPECT_TRUE(sim->WaitFor([&](const Stats&) { return answered > before; }, 2000))
        << "the first connection is still served beside the second";
    done = true;
    busy.join();
    EXPECT_GT(answered.load(), 0u);

    // back to one connection: it is still served, and the other can come back
    second.reset();
    ASSERT_TRUE(sim->WaitFor([](const Stats& s) { return s.connectionsClosed == 1; }, 2000));
    EXPECT_EQ(Ask(first, 500), 500u);
    TestClient third;
    ASSERT_TRUE(third.Connect(sim->Port()));
    EXPECT_EQ(Ask(third, 600, 3000), 600u);
}

TEST_F(SimBlockingWait, ADelayedReplyLeavesWhileThePeerSaysNothing)
{
    // the reply falls due between receives that time out with nothing
    for (uint32_t delay : {35u, 120u}) {
        SCOPED_TRACE(delay);
        Config cfg;
        cfg.faults.replyDelayMs = delay;
        Run(cfg);
        TestClient client;
        ASSERT_TRUE(client.Connect(sim->Port()));
        TestChannel ch(client, addr);
        auto r = ch.Open();
        ASSERT_TRUE(r);
        ASSERT_EQ(GetU16(r->data() + 12), 0) << "opened";
        auto reply = ch.Exchange(ServiceMsg(1, 1, 0, {}));
        ASSERT_TRUE(reply);
        EXPECT_EQ(GetU16(reply->data() + 4), 0x81);
        EXPECT_TRUE(sim->WaitFor([](const Stats& s) { return s.repliesDone == 1; }, 2000));
        sim.reset();
    }
}

TEST_F(SimBlockingWait, FramesSplitOrJoinedAcrossReceives)
{
    Run();
    TestClient client;
    ASSERT_TRUE(client.Connect(sim->Port()));
    ASSERT_EQ(Ask(client, 1), 1u);

    // one frame in two writes, the second after the receive has timed out
    const Bytes frame = BuildFrame(L3(addr, kClientAddr, 3, NsIdentify(2)), Faults{});
    client.SendRaw(Bytes(frame.begin(), frame.begin() + 11));
    EXPECT_FALSE(client.RecvPacket(40)) << "half a frame is not answered";
    client.SendRaw(Bytes(frame.begin() + 11, frame.end()));
    auto p = client.RecvPacket(2000);
    ASSERT_TRUE(p);
    EXPECT_EQ(GetU32(ParseL3(*p)->data.data() + 4), 2u);

    // three frames in one write: three replies, in order
    Bytes three;
    for (uint32_t id : {3u, 4u, 5u}) {
        const Bytes f = BuildFrame(L3(addr, kClientAddr, 3, NsIdentify(id)), Faults{});
        three.insert(three.end(), f.begin(), f.end());
    }
    client.SendRaw(three);
    for (uint32_t id : {3u, 4u, 5u}) {
        auto q = client.RecvPacket(2000);
        ASSERT_TRUE(q);
        EXPECT_EQ(GetU32(ParseL3(*q)->data.data() + 4), id);
    }
}

TEST_F(SimBlockingWait, APeerThatClosesOrABadFrameEndsTheConnection)
{
    Run();
    {
        TestClient gone;
        ASSERT_TRUE(gone.Connect(sim->Port()));
        ASSERT_EQ(Ask(gone, 1), 1u);
    } // closed while the loop waits in its receive
    ASSERT_TRUE(sim->WaitFor([](const Stats& s) { return s.connectionsClosed == 1; }, 2000));
    EXPECT_EQ(sim->Connections(), 0u);

    TestClient bad;
    ASSERT_TRUE(bad.Connect(sim->Port()));
    ASSERT_EQ(Ask(bad, 2), 2u);
    Bytes wrong = BuildFrame(L3(addr, kClientAddr, 3, NsIdentify(3)), Faults{});
    simctl::SetU32(wrong.data(), kFrameTag + 1);
    bad.SendRaw(wrong);
    EXPECT_TRUE(bad.WaitClosed(2000));
    EXPECT_TRUE(sim->WaitFor([](const Stats& s) { return s.badFramesIn == 1 && s.connectionsClosed == 2; }, 2000));

    // dropped from another thread while the loop waits in the receive: the
    // peer sees the close at once, and the next connection is served
    TestClient dropped;
    ASSERT_TRUE(dropped.Connect(sim->Port()));
    ASSERT_EQ(Ask(dropped, 4), 4u);
    sim->DropConnections();
    EXPECT_TRUE(dropped.WaitClosed(2000));
    TestClient next;
    ASSERT_TRUE(next.Connect(sim->Port()));
    EXPECT_EQ(Ask(next, 5, 3000), 5u);
}

} // namespace
