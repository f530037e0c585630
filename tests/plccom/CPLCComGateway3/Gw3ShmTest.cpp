// The gateway transport over the shared-memory comm driver: "NamedSharedMemory"
// without an address takes the driver's default service area, and the
// controller is the gateway's local node.
#include "Gw3Fixture.h"
#include "SimGatewayShm.h"
#include "comm/CmpGwClientCommDrvShm/CmpGwClientCommDrvShmItf.h"

namespace rts::test {
namespace {

TEST_F(Gw3Test, NamedSharedMemoryWithoutAnAddressReachesTheLocalNode)
{
    SimShmGateway::Config c;
    c.base = GWSHM_DEFAULT_BASE;
    c.make = [this] {
        auto g = std::make_unique<SimGateway>();
        g->grantedBuffer = 256 * 1024;
        g->nodes = {TheNode()};
        g->serviceReply = [this](const Bytes& b) { return controller.Handle(b); };
        return g;
    };
    // The default name is one for the whole machine: another test run may
    // hold it for a moment, and nothing here tells when it lets go, so the
    // area is tried again every 25 ms for at most 10 s.
    std::unique_ptr<SimShmGateway> gw;
    std::string err;
    for (int i = 0; i < 400 && !gw; ++i) {
        gw = std::make_unique<SimShmGateway>(c);
        if (!gw->Create(&err)) {
            gw.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ASSERT_TRUE(gw) << err;
    std::atomic<bool> stop{false};
    std::thread stepper([&] {
        while (!stop) {
            gw->Step();
            // Shared memory signals nothing: the gateway polls its slots
            // every millisecond, as the program's front end does.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    {
        Params d;
        d.Str("Address", "");
        auto t = Through(0, d, "NamedSharedMemory", 2000, 1, true, "");
        ASSERT_EQ(t->GetPlcComStatus(), PLCCOMSTATUS_OK);
        EXPECT_TRUE(CMGetComponentByName("CmpGwClientCommDrvShm", nullptr) != RTS_INVALID_HANDLE);
        ASSERT_EQ(t->Open(), 0);
        EXPECT_EQ(t->Peer(), kNodeText);
        EXPECT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
        EXPECT_EQ(t->Close(), 0);
    }
    stop = true;
    stepper.join();
}

} // namespace
} // namespace rts::test
