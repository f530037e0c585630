// The exchange waits for its reply on the caller's thread: the TCP comm
// driver's task is never woken for the reply and nothing hands it over; and
// with the caller left to the request's event the same exchange still works.
#include "Gw3Fixture.h"
#include "comm/CmpGwClient/GwEngine.h"

namespace rts::test {
namespace {

class Gw3WaitHere : public Gw3Test {
  protected:
    void TearDown() override
    {
        rts::gwtcp::SetReadyHook(nullptr);
        rts::gw::SetCallerReceives(true);
        Gw3Test::TearDown();
    }
    // One exchange of a request of group 1 whose reply the gateway sends once
    // `ready` holds (or after the limit); 0 with a non-empty reply, else the failure.
    RTS_I32 ExchangeWhen(Gw3& t, SimGateway& engine, const std::function<bool()>& ready)
    {
        const size_t before = engine.CountOf(3, 3);
        std::thread gateway([&] {
            Eventually([&] { return engine.CountOf(3, 3) > before; }, 5000);
            Eventually(ready, 5000);
            const SimRequest q = engine.Last(3, 3);
            engine.Reply(q.id, 1, 0, controller.Handle(Bytes(q.payload.begin() + 8, q.payload.end())));
        });
        Bytes req = Request(1, 2), reply(4096);
        DataUnit rq{req.data(), (RTS_UI32)req.size()};
        DataUnit rp{reply.data(), (RTS_UI32)reply.size()};
        const RTS_I32 r = t.SendService3(&rq, &rp, 1);
        gateway.join();
        return r == 0 && rp.ulCount == 0 ? -1 : r;
    }
    static RTS_HANDLE ConnOf(const Gw3& t)
    {
        rts::gw::Locked l;
        rts::gw::Node* n = rts::gw::FindNode((RTS_UI32)(RTS_UINTPTR)t.Gateway());
        return n != nullptr ? n->conn : RTS_INVALID_HANDLE;
    }
};

TEST_F(Gw3WaitHere, TheExchangeTakesItsReplyOnTheCallersThread)
{
    TcpGatewayPeer gw(Serving());
    auto t = ByIpThrough(gw.Port());
    ASSERT_EQ(t->Open(), 0);
    SimGateway* engine = gw.Latest();
    engine->HoldSends(true);
    const RTS_HANDLE conn = ConnOf(*t);
    ASSERT_NE(conn, RTS_INVALID_HANDLE);
    rts::gwtcp::SetReadyHook(&TaskReadReports::Hook);
    TaskReadReports::reads = 0;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Answered once the caller watches its connection and the task has left it.
        EXPECT_EQ(
            ExchangeWhen(*t, *engine, [&] { return rts::gwtcp::HeldCount() == 1 && !rts::gwtcp::TaskWatches(conn); }),
            0);
    }
    EXPECT_EQ(TaskReadReports::reads.load(), 0) << "the comm driver's task was woken for the replies";
    // Left to the request's event, the caller gets its replies through the task.
    rts::gw::SetCallerReceives(false);
    EXPECT_EQ(ExchangeWhen(*t, *engine, [] { return true; }), 0);
    EXPECT_GT(TaskReadReports::reads.load(), 0);
    EXPECT_EQ(t->Close(), 0);
}

} // namespace
} // namespace rts::test
