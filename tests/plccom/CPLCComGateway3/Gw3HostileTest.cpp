// The gateway transport's exchange against a hostile gateway: one that closes
// the connection while a request is pending, one that announces more bytes
// than it sends, one that floods the connection with replies to requests
// that do not exist, and one that answers another request's id first. Each
// ends with a clear result within the exchange bound, and the transport
// either goes on or is opened again by the next Open.
#include "Gw3Fixture.h"
#include "support/FakeClock.h"

namespace rts::test {
namespace {

const Bytes kGood{'G', 'O', 'O', 'D'};

TEST_F(Gw3Test, AHostileGatewayEndsTheExchangeWithAClearResultWithinTheBound)
{
    struct Row {
        const char* what;
        std::function<void(TcpGatewayPeer&, SimGateway&, uint32_t id)> act;
        bool needsBound;     // only the exchange bound ends it
        RTS_I32 result;
        // The transport still holds its gateway handle: after a lost
        // connection it is the caller's Close (which reports the failed
        // disconnect) or the next Open that lets it go.
        bool stillConnected;
    };
    const Row rows[] = {
        {"closes mid-exchange", [](TcpGatewayPeer& p, SimGateway&, uint32_t) { p.CloseLatest(); }, false,
         PLCCOM_FAILED, true},
        // A length beyond what any reply may hold: the waiting caller finds it
        // as it reads, and the gateway connection fails at once.
        {"lies about a length",
         [](TcpGatewayPeer&, SimGateway& g, uint32_t id) {
             Bytes b = GatewayReplyHeader(id, 0x00FFFFF0);
             b.insert(b.end(), kGood.begin(), kGood.end());
             g.Raw(b);
         },
         false, PLCCOM_FAILED, true},
        {"floods with replies to no request",
         [](TcpGatewayPeer&, SimGateway& g, uint32_t id) {
             for (uint32_t i = 1; i <= 5000; ++i)
                 g.Reply(id + i, 1, 0, Bytes(64, 0xEE));
             g.Reply(id, 1, 0, kGood);
         },
         false, PLCCOM_OK, true},
        {"answers another request's id first",
         [](TcpGatewayPeer&, SimGateway& g, uint32_t id) {
             g.Reply(id + 1, 1, 0, {'B', 'A', 'D'});
             g.Reply(id, 1, 0, kGood);
         },
         false, PLCCOM_OK, true},
        {"answers another request's id alone",
         [](TcpGatewayPeer&, SimGateway& g, uint32_t id) { g.Reply(id + 1, 1, 0, {'B', 'A', 'D'}); }, true,
         PLCCOM_FAILED, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A 1.0 gateway: the client's inactivity rule (2.0 and later) does not
        // end the session while the fake clock runs ahead.
        std::atomic<bool> hold{true};
        TcpGatewayPeer gw(Serving([&](SimGateway& g) {
            g.major = 1;
            g.holdSends = hold.load();
        }));
        auto t = ByIpThrough(gw.Port(), 1000, 1);
        ASSERT_EQ(t->Open(), 0);
        FakeClock clock(SysTimeGetMs());
        std::atomic<RTS_I32> result{99};
        Bytes reply(4096, 0);
        std::thread caller([&] {
            Bytes req = Request(1, 2);
            DataUnit rq{req.data(), (RTS_UI32)req.size()};
            DataUnit rp{reply.data(), (RTS_UI32)reply.size()};
            const RTS_I32 r = t->SendService3(&rq, &rp, 1);
            reply.resize(r == 0 ? rp.ulCount : 0);
            result = r;
        });
        SimGateway* engine = gw.Latest();
        ASSERT_TRUE(Eventually([&] { return engine->CountOf(3, 3) == 1; }, 5000));
        row.act(gw, *engine, engine->Last(3, 3).id);
        if (row.needsBound)
            clock.Advance(2 * 1000 + 100);
        const bool ended = Eventually([&] { return result.load() != 99; }, 10000);
        if (!ended)
            clock.Advance(10 * 1000); // never leave the caller behind
        caller.join();
        clock.Restore();
        ASSERT_TRUE(ended);
        EXPECT_EQ(result.load(), row.result);
        if (row.result == PLCCOM_OK) {
            EXPECT_EQ(reply, kGood);
        }
        EXPECT_EQ(t->Connected(), row.stillConnected);
        // Whatever happened, the transport reaches the controller again.
        hold = false;
        engine->HoldSends(false);
        if (row.result != PLCCOM_OK) {
            ASSERT_EQ(t->Open(), 0);
        }
        EXPECT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
        EXPECT_EQ(t->Close(), 0);
    }
}

} // namespace
} // namespace rts::test
