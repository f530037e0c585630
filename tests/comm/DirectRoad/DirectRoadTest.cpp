// The direct road end to end on 127.0.0.1: the library's runtime (static
// table, idle task driving the cycle) with the TCP block driver loaded by
// name from the settings file, against the simulated controller process:
// identify through the name service, open a channel, a 100 KB echo, close.
// With the default driver order (UDP loaded first) the TCP peer sits behind
// the second router instance; that case runs in a private network namespace,
// as the UDP driver binds fixed ports and broadcasts.
#include <gtest/gtest.h>

#include "comm/CmpBlkDrvTcp/CmpBlkDrvTcpItf.h"
#include "support/PrivateNetns.h"
#include "support/RoadClient.h"
#include "support/SimControllerProcess.h"

namespace rts::test {
namespace {

std::vector<RTS_UI8> Pattern(size_t n)
{
    std::vector<RTS_UI8> b(n);
    RTS_UI32 x = 7;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = (RTS_UI8)(x >> 16);
    }
    return b;
}

std::string Words(const NodeAddress& a)
{
    std::string s;
    char t[8];
    const auto* p = reinterpret_cast<const RTS_UI8*>(a.address);
    for (RTS_UI32 i = 0; i < a.nCount; ++i) {
        std::snprintf(t, sizeof t, "%02X%02X.", p[2 * i], p[2 * i + 1]);
        s += t;
    }
    return s;
}

// The whole road once; one finding per line, so the same text can come back
// from a child in its own namespace.
// How a walk reaches the controller: the drivers loaded, and the controller's
// block-driver address on the road taken (null: its TCP address).
struct Road {
    std::string ini;
    RTS_UI8 type = BLKDRV_TYPE_TCP;
    RTS_UI8 bits = 48;
    std::vector<RTS_UI8> blk;
    bool receiveHere = false; // the exchanges receive for the TCP driver on the waiting thread
};

std::string WalkTheRoad(const Road& road, size_t echoSize)
{
    std::string out;
    SimControllerProcess sim;
    std::string error;
    if (!sim.Start(SIMCONTROLLER_PROGRAM, {"--echo=1", road.type == BLKDRV_TYPE_UDP ? "--udpPortIndex=0" : "--echo=1"},
                   &error))
        return "sim: " + error + "\n";
    RoadRuntime runtime;
    const RTS_I32 state = runtime.Start(road.ini);
    out += "runtime " + std::to_string(state) + "\n";
    if (state != 0)
        return out;
    {
        RoadClient client;
        RoadNode node;
        RTS_RESULT sent = ERR_OK;
        BlkDrvAddress blk = TcpLoopback(sim.Port());
        if (!road.blk.empty()) {
            blk.nLength = (RTS_UI32)road.blk.size();
            std::copy(road.blk.begin(), road.blk.end(), blk.address);
        }
        const bool found = client.Identify(road.type, road.bits, blk, 5000, &node, &sent);
        out += "identify " + std::to_string(found) + " sent " + std::to_string(sent) + "\n";
        if (!found)
            return out;
        NodeAddress expected{};
        RouterCalculateNodeAddr(road.type, road.bits, &blk, &expected);
        out += "node " + node.nodeName + " / " + node.deviceName + " / " + node.vendorName + "\n";
        out += std::string("address ") + (AddrEquals(node.address, expected) ? "as computed" : Words(node.address)) +
               " words " + std::to_string(node.address.nCount) + "\n";
        out += "type " + std::to_string(node.blkDrvType) + " version " + std::to_string(node.replyVersion) + "\n";
        if (road.type == BLKDRV_TYPE_UDP) {
            // By name: the broadcast fans out to the four ports and the
            // controller answers from its own one.
            RoadNode byName;
            const bool named = client.IdentifyByName(u"SimNode", 5000, &byName);
            out += "by name " + std::to_string(named) + " same node " +
                   std::to_string(named && AddrEquals(byName.address, node.address)) + "\n";
        }
        RTS_UI32 granted = 0;
        const RTS_RESULT opened = client.Open(node.address, 512000, &granted);
        out += "open " + std::to_string(opened) + " granted " + std::to_string(granted) + "\n";
        if (opened != ERR_OK)
            return out;
        client.SetReceiveHere(road.receiveHere);
        const std::vector<RTS_UI8> msg = Pattern(echoSize);
        std::vector<RTS_UI8> reply;
        const bool echoed = client.Exchange(msg, &reply);
        out += "echo " + std::to_string(echoed) + " same " + std::to_string(reply == msg) + " errors " +
               std::to_string(client.Errors().size()) + "\n";
        // A second message on the same channel: block numbers go on across messages.
        const std::vector<RTS_UI8> small = Pattern(10);
        out += "again " + std::to_string(client.Exchange(small, &reply) && reply == small) + "\n";
        out += "close " + std::to_string(client.Close()) + "\n";
        out += "connections " + std::to_string(rts::blkdrvtcp::ConnectionCount()) + "\n";
    }
    runtime.Stop();
    return out;
}

// What a whole walk finds, for a controller address of that many words.
std::string WalkedWith(int words, int type = BLKDRV_TYPE_TCP, int tcpConnections = 1)
{
    return "runtime 0\n"
           "identify 1 sent 0\n"
           "node SimNode / SimDevice / SimVendor\n"
           "address as computed words " +
           std::to_string(words) +
           "\n"
           "type " +
           std::to_string(type) +
           " version 1024\n"
           "open 0 granted 512000\n"
           "echo 1 same 1 errors 0\n"
           "again 1\n"
           "close 0\n"
           "connections " +
           std::to_string(tcpConnections) + "\n";
}

const Road kTcpOnly{"[ComponentManager]\nComponent.0=CmpBlkDrvTcp\n", BLKDRV_TYPE_TCP, 48, {}};

TEST(DirectRoad, IdentifyOpenEchoCloseOverTcp)
{
    // The controller's address is its TCP address alone: three words.
    EXPECT_EQ(WalkTheRoad(kTcpOnly, 100 * 1024), WalkedWith(3));
}

// The waiting thread receives in the driver task's place while the task
// runs beside it: a whole window of blocks each way, the acknowledgements,
// the second message, the close.
TEST(DirectRoad, IdentifyOpenEchoCloseOverTcpReceivingOnTheWaitingThread)
{
    Road road = kTcpOnly;
    road.receiveHere = true;
    EXPECT_EQ(WalkTheRoad(road, 100 * 1024), WalkedWith(3));
}

TEST(DirectRoad, DefaultDriverOrderTakesTheParallelRoute)
{
    // UDP first: its loopback stand-in is router 0, TCP router 1, and the
    // controller's address carries router 0's address and a parallel word.
    std::string out;
    if (!RunInPrivateNetns(
            [] {
                if (std::system("ip link set lo up") != 0)
                    return std::string("no ip tool\n");
                return WalkTheRoad({"[ComponentManager]\nComponent.0=CmpBlkDrvUdp\nComponent.1=CmpBlkDrvTcp\n", BLKDRV_TYPE_TCP, 48, {}},
                                   100 * 1024);
            },
            &out))
        GTEST_SKIP() << "needs a private network namespace (root)";
    // Router 0's one word, the parallel word, then the three TCP words.
    EXPECT_EQ(out, WalkedWith(5));
}

TEST(DirectRoad, IdentifyOpenEchoCloseOverUdp)
{
    // The controller on 127.0.0.1:1740 is port index 0, host 1 of the
    // driver's loopback network (8 host bits): one word.
    std::string out;
    if (!RunInPrivateNetns(
            [] {
                if (std::system("ip link set lo up") != 0)
                    return std::string("no ip tool\n");
                return WalkTheRoad({"[ComponentManager]\nComponent.0=CmpBlkDrvUdp\n", BLKDRV_TYPE_UDP, 10, {0x00, 0x01}},
                                   100 * 1024);
            },
            &out))
        GTEST_SKIP() << "needs a private network namespace (root)";
    std::string expected = WalkedWith(1, BLKDRV_TYPE_UDP, 0);
    expected.insert(expected.find("open "), "by name 1 same node 1\n");
    EXPECT_EQ(out, expected);
}

} // namespace
} // namespace rts::test
