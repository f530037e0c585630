// Router headers: bytes on the wire assembled by hand from the header table,
// the parse accept/reject table and the size limits.
#include "RouterFixture.h"

#include "runtime/CmpChecksum/CmpChecksumItf.h"

namespace rts::test {
namespace {

const Bytes kOwnTcp{0x00, 0x00, 0x0A, 0x00, 0x00, 0x01};

// Gives router 0 a TCP main network and an 8-bit serial subnet, so a test can see on which side a
// packet leaves. The two pointers are borrowed; the drivers belong to the base fixture.
class RouterPacket : public RouterTest {
  protected:
    void SetUp() override
    {
        // Has to come first, because it creates the settings file that Set writes to. The subnet
        // settings in turn come before Start.
        RouterTest::SetUp();
        Set("0.NumSubnets", 1);
        Set("0.Subnet.0.Interface", "sub0");
        Start();
        m_main = &Driver("tcp", BLKDRV_TYPE_TCP, 48, kOwnTcp);
        m_sub = &Driver("sub0", BLKDRV_TYPE_SERIAL, 8, {0x01});
    }
    FakeBlockDriver* m_main = nullptr;
    FakeBlockDriver* m_sub = nullptr;
};

void ExpectBytes(const Bytes& want, const Bytes& got)
{
    EXPECT_EQ(want, got) << "want " << Hex(want) << "\n got  " << Hex(got);
}

TEST_F(RouterPacket, AbsoluteSendLeavesWithTheHopThisNodeUsedBothAddressesAndPadding)
{
    // Byte 1 of the packet carries the hop count above three bits for the length of the fixed part
    // in words: 14 * 8 + 3 = 0x73.
    ASSERT_EQ(Send(Router(), {0x00, 0x00, 0x0A, 0x00, 0x00, 0x02}, 0x40, {0xAA, 0xBB}), ERR_OK);
    ASSERT_EQ(m_main->sent.size(), 1u);
    // Built with hop count 15, routed here like any packet: it leaves with 14.
    // 6 fixed + 6 receiver + 6 sender = 18, padded to 20.
    ExpectBytes({0xC5, 0x73, 0x40, 0x40, 0x00, 0x33, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x00, 0x00, 0x0A, 0x00,
                 0x00, 0x01, 0x00, 0x00, 0xAA, 0xBB},
                m_main->sent[0].packet);
    ExpectBytes({0x00, 0x00, 0x0A, 0x00, 0x00, 0x02}, m_main->sent[0].to);
}

TEST_F(RouterPacket, PriorityAndMessageIdLandInTheirBits)
{
    Bytes to{0x00, 0x00, 0x0A, 0x00, 0x00, 0x02};
    PeerAddress a{0, 0, 3, reinterpret_cast<const RTS_UI16*>(to.data())};
    // Priority 3 goes into the top two bits of byte 2, 3 << 6 = 0xC0, and the message id fills
    // byte 4. A null data pointer is accepted with a count of 0.
    ASSERT_EQ(RouterSend2(Router(), &a, 0x40, 0x5A, 3, DataUnit{nullptr, 0}, 0), ERR_OK);
    ASSERT_EQ(m_main->sent.size(), 1u);
    EXPECT_EQ(m_main->sent[0].packet[2], 0xC0);
    EXPECT_EQ(m_main->sent[0].packet[4], 0x5A);
}

TEST_F(RouterPacket, RelativeNotificationIntoASubnetUsesTheRelativeBitAndEndsWithTheOffsetUsedUp)
{
    // Subnet 0 (8-bit addresses) has one word: a spare byte for the nibble, then the node.
    ASSERT_EQ(Send(Router(), {0x00, 0x07}, ROUTER_SERVICE_ADDRESS_NOTIFICATION, {0x11}, false, true, 0), ERR_OK);
    ASSERT_EQ(m_sub->sent.size(), 1u);
    // Offset 0 on sending; the router that passes it into the subnet sets it to 1.
    ExpectBytes({0xC5, 0x0B, 0x50, 0x02, 0x00, 0x01, 0x00, 0x07, 0x11}, m_sub->sent[0].packet);
    ExpectBytes({0x07}, m_sub->sent[0].to);
}

TEST_F(RouterPacket, BroadcastHasFourFixedWordsAndALoopIdOverTimeAndOwnAddressWithACounterBelow)
{
    ASSERT_EQ(Send(Router(), {}, ROUTER_SERVICE_NAME_REQUEST, {0x01, 0x02}), ERR_OK);
    ASSERT_EQ(m_main->sent.size(), 1u);
    // Read after sending, yet equal to the time of sending, since the fake clock moves only when
    // told to.
    RTS_UI32 now = Now();
    Bytes crcIn(4);
    std::memcpy(crcIn.data(), &now, 4);
    crcIn.insert(crcIn.end(), kOwnTcp.begin(), kOwnTcp.end());
    // The low five bits count this node's broadcasts: 0 for its first.
    RTS_UI16 id = (RTS_UI16)(CRC16Update(CRC16Init(), crcIn.data(), crcIn.size()) & 0xFFE0);
    // Guards the test itself: an id of 0 could not be told from a field that was left empty.
    ASSERT_NE(id, 0);
    // Hop count 15 less the hop of this node; 8 fixed + 6 sender = 14, padded to 16.
    ExpectBytes({0xC5, 0x74, 0x40, 0x03, 0x00, 0x30, (RTS_UI8)(id >> 8), (RTS_UI8)id, 0x00, 0x00, 0x0A, 0x00, 0x00,
                 0x01, 0x00, 0x00, 0x01, 0x02},
                m_main->sent[0].packet);
    // An empty target address stands for everyone on that network.
    EXPECT_TRUE(m_main->sent[0].to.empty());
    // The subnet gets it too, with the same bytes.
    ASSERT_EQ(m_sub->sent.size(), 1u);
    EXPECT_EQ(m_sub->sent[0].packet, m_main->sent[0].packet);
}

TEST_F(RouterPacket, SendRefusals)
{
    Bytes three{0x00, 0x00, 0x0A, 0x00, 0x00, 0x02};
    EXPECT_EQ(Send(Router(), {}, 0x40, {}), ERR_PARAMETER) << "broadcast of a service other than 3";
    EXPECT_EQ(RouterSend2(Router(), nullptr, 0x40, 0, 1, DataUnit{nullptr, 0}, 0), ERR_PARAMETER);
    EXPECT_EQ(Send(Router(), {0x00, 0x07}, 2, {}, false, true, 2), ERR_BAD_RELATIVE_ADDRESS)
        << "positive offset beyond the words";
    // The own address has three words, so -4 already climbs past its top. INT32_MIN has no
    // positive counterpart in 32 bits, so code that simply negates the offset would go wrong on
    // it.
    for (RTS_I32 offset : {-4, -16, INT32_MIN})
        EXPECT_EQ(Send(Router(), {0x00, 0x07}, 2, {}, false, true, offset), ERR_BAD_RELATIVE_ADDRESS)
            << "offset " << offset << " reaches above the own address";
    EXPECT_EQ(Send(RTS_INVALID_HANDLE, three, 0x40, {}), ERR_PARAMETER);
    // A 3-word receiver from a 3-word router: a 20-byte header leaves 492 bytes.
    EXPECT_EQ(Send(Router(), three, 0x40, Bytes(492, 0x55)), ERR_OK);
    EXPECT_EQ(Send(Router(), three, 0x40, Bytes(493, 0x55)), ERR_MSGSIZE);
    // One packet in all: none of the refused calls, 493 bytes included, put anything on the wire.
    EXPECT_EQ(m_main->sent.size(), 1u);
    EXPECT_EQ(m_main->sent[0].packet.size(), 512u);
    // All address bits 1 is the network's broadcast address: no unicast goes there.
    EXPECT_EQ(Send(Router(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x40, {}), ERR_NO_ROUTE);
}

TEST_F(RouterPacket, SizeQueries)
{
    Bytes three{0x00, 0x00, 0x0A, 0x00, 0x00, 0x02};
    PeerAddress to{0, 0, 3, reinterpret_cast<const RTS_UI16*>(three.data())};
    RTS_UI16 size = 0;
    EXPECT_EQ(RouterGetMaxMessageSize(nullptr, &to, &size), ERR_OK);
    EXPECT_EQ(size, 492);
    // The length is the sum of both addresses in words: 6 + 2 * 6 = 18, padded to 20, leaves 492
    // of 512 bytes.
    EXPECT_EQ(RouterGetMaxMessageSizeByAddressLength(Router(), 6, &size), ERR_OK);
    EXPECT_EQ(size, 492);
    // 6 + 14 bytes need no padding; 6 + 16 are padded to 24.
    EXPECT_EQ(RouterGetMaxMessageSizeByAddressLength(Router(), 7, &size), ERR_OK);
    EXPECT_EQ(size, 492);
    EXPECT_EQ(RouterGetMaxMessageSizeByAddressLength(Router(), 8, &size), ERR_OK);
    EXPECT_EQ(size, 488);
    // 253 words are 506 bytes and make a header of 512, which leaves no room for data; the size is
    // then set to 0.
    EXPECT_EQ(RouterGetMaxMessageSizeByAddressLength(Router(), 253, &size), ERR_MSGSIZE);
    EXPECT_EQ(size, 0);
    RTS_UI8 count = 0;
    EXPECT_EQ(RouterGetMaxAddressSize(nullptr, &to, &count), ERR_OK);
    // Three receiver words and the sender's three.
    EXPECT_EQ(count, 6);
    // A relative receiver: the negated offset is the sender's word count.
    PeerAddress rel{1, -2, 1, reinterpret_cast<const RTS_UI16*>(three.data())};
    EXPECT_EQ(RouterGetMaxMessageSize(nullptr, &rel, &size), ERR_OK);
    // Two sender words and one receiver word: 6 + 6 = 12, and 512 - 12 = 500.
    EXPECT_EQ(size, 500);
    // Sixteen sender words do not fit in a nibble, whose highest value is 15.
    for (RTS_I32 offset : {-16, INT32_MIN}) {
        rel.nRelativeOffset = offset;
        EXPECT_EQ(RouterGetMaxMessageSize(nullptr, &rel, &size), ERR_MSGSIZE) << "offset " << offset;
        EXPECT_EQ(size, 0);
    }
}

// The fields after result are compared only for cases that expect ERR_OK; in the others they are
// fillers.
struct ParseCase {
    const char* name;
    Bytes packet;
    RTS_RESULT result;
    RTS_UI32 headerLength;
    RTS_UI32 receiverWords;
    RTS_UI32 senderWords;
    bool relative;
    RTS_I32 receiverOffset;
};

// A packet of n bytes with three fixed words and one word per address: 6 + 4 = 10, which padding
// brings to the 12 expected in the table. n must be at least 6, as byte 5 is written.
Bytes Filled(size_t n)
{
    Bytes p(n, 0);
    p[0] = 0xC5;
    p[1] = 0x7B;
    p[5] = 0x11;
    return p;
}

// The parse is an operation of the router like any other: it needs set-up.
class RouterHeaderParse : public RouterTest {
  protected:
    void SetUp() override
    {
        RouterTest::SetUp();
        Start();
    }
};

TEST_F(RouterHeaderParse, AcceptAndRejectTable)
{
    // Padding counts towards the header length only if the packet goes on that far, so a 10-byte
    // packet gives 10 and a longer one 12. Counts 0x22 need 6 + 8 = 14 bytes and fail in a packet
    // of 12, while 0x21 needs exactly 12. For relative packets the upper five bits of byte 1 are a
    // signed offset: 0xFB holds 31, read as -1, and 0x13 holds 2.
    const ParseCase cases[] = {
        // A header without padding and data: its length is the packet's, not past it.
        {"bare 6-byte header", {0xC5, 0x03, 0x40, 0x40, 0x00, 0x00}, ERR_OK, 6, 0, 0, false, 0},
        {"addresses end the packet, no padding", {0xC5, 0x7B, 0x40, 0x40, 0x00, 0x11, 0, 1, 0, 2}, ERR_OK, 10, 1, 1,
         false, 0},
        {"5 bytes", {0xC5, 0x03, 0x40, 0x40, 0x00}, ERR_FAILED, 0, 0, 0, false, 0},
        {"512 bytes", Filled(512), ERR_OK, 12, 1, 1, false, 0},
        {"513 bytes", Filled(513), ERR_FAILED, 0, 0, 0, false, 0},
        {"first byte", {0xC4, 0x03, 0x40, 0x40, 0x00, 0x00}, ERR_FAILED, 0, 0, 0, false, 0},
        {"fixed header of 2 words", {0xC5, 0x02, 0x40, 0x40, 0x00, 0x00}, ERR_FAILED, 0, 0, 0, false, 0},
        {"fixed header of 5 words", {0xC5, 0x05, 0x40, 0x40, 0x00, 0x00, 0, 0, 0, 0}, ERR_FAILED, 0, 0, 0, false, 0},
        {"addresses beyond the packet", {0xC5, 0x7B, 0x40, 0x40, 0x00, 0x22, 0, 1, 0, 2, 0, 3}, ERR_FAILED, 0, 0, 0,
         false, 0},
        {"addresses fill the packet", {0xC5, 0x7B, 0x40, 0x40, 0x00, 0x21, 0, 1, 0, 2, 0, 3}, ERR_OK, 12, 1, 2, false,
         0},
        {"broadcast with loop id", {0xC5, 0x7C, 0x40, 0x03, 0x00, 0x10, 0x12, 0x34, 0, 5}, ERR_OK, 10, 0, 1, false,
         0},
        {"relative, offset -1", {0xC5, 0xFB, 0x50, 0x02, 0x00, 0x11, 0, 1, 0, 2}, ERR_OK, 10, 1, 1, true, -1},
        {"relative, offset 2", {0xC5, 0x13, 0x50, 0x02, 0x00, 0x02, 0, 1, 0, 2}, ERR_OK, 10, 2, 0, true, 2},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A writable copy for DataUnit; it has to outlive r and s, which point into it.
        Bytes p = c.packet;
        PeerAddress r{}, s{};
        RTS_UI32 len = 0;
        ASSERT_EQ(RouterGetBlkAddresses(DataUnit{p.data(), (RTS_UI32)p.size()}, &r, &s, &len), c.result);
        if (c.result != ERR_OK)
            continue;
        EXPECT_EQ(len, c.headerLength);
        EXPECT_EQ(r.nCount, c.receiverWords);
        EXPECT_EQ(s.nCount, c.senderWords);
        EXPECT_EQ(r.bRelative != 0, c.relative);
        EXPECT_EQ(r.nRelativeOffset, c.receiverOffset);
        // Sender and receiver are counted from opposite ends of the route, so one offset in the
        // packet serves both with the sign turned round.
        EXPECT_EQ(s.nRelativeOffset, -c.receiverOffset);
        // The parse copies no words: the receiver starts right behind the fixed part, whose length
        // is in the low three bits of byte 1, and the sender follows it.
        const RTS_UI8* fixedEnd = p.data() + 2 * (p[1] & 7);
        EXPECT_EQ(reinterpret_cast<const RTS_UI8*>(r.pAddress), fixedEnd);
        EXPECT_EQ(reinterpret_cast<const RTS_UI8*>(s.pAddress), fixedEnd + 2 * r.nCount);
    }
    PeerAddress r{}, s{};
    Bytes p{0xC5, 0x03, 0x40, 0x40, 0x00, 0x00};
    EXPECT_EQ(RouterGetBlkAddresses(DataUnit{p.data(), 6}, nullptr, &s, nullptr), ERR_PARAMETER);
    EXPECT_EQ(RouterGetBlkAddresses(DataUnit{nullptr, 6}, &r, &s, nullptr), ERR_PARAMETER);
}

// A plain TEST without the fixture: the comparison works on its two arguments and needs no router.
TEST(RouterParse, CompareAddresses)
{
    RTS_UI16 w1[2] = {0x0100, 0x0200};
    RTS_UI16 w2[2] = {0x0100, 0x0300};
    // The last case passes the same pointer and count twice and still expects 0. w1 has just two
    // words, so a count of 16 must be turned down before words are read. Empty addresses are equal
    // even with null pointers.
    struct {
        const char* name;
        PeerAddress a, b;
        RTS_UI32 equal;
    } cases[] = {
        {"same absolute", {0, 0, 2, w1}, {0, 0, 2, w1}, 1},
        {"other words", {0, 0, 2, w1}, {0, 0, 2, w2}, 0},
        {"other counts", {0, 0, 2, w1}, {0, 0, 1, w1}, 0},
        {"absolute and relative", {0, 0, 2, w1}, {1, 0, 2, w1}, 0},
        {"relative, same offset", {1, -1, 2, w1}, {1, -1, 2, w1}, 1},
        {"relative, other offset", {1, -1, 2, w1}, {1, -2, 2, w1}, 0},
        {"both empty", {0, 0, 0, nullptr}, {0, 0, 0, nullptr}, 1},
        {"16 words", {0, 0, 16, w1}, {0, 0, 16, w1}, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(RouterCompareAddresses(&c.a, &c.b), c.equal) << c.name;
    EXPECT_EQ(RouterCompareAddresses(nullptr, &cases[0].b), 0u);
}

// Without the fixture neither the entry function nor CH_INIT runs here, and a test that ran
// earlier in the process has shut the router down in TearDown. Many arguments are null or empty on
// purpose: the check for set-up has to come before the checks of parameters, or some calls would
// answer ERR_PARAMETER.
TEST(RouterParse, EveryOperationAnswersNotInitialisedBeforeSetUp)
{
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    NodeAddress a{};
    RTS_UI16 size = 0;
    PeerAddress p{};
    NetworkInterfaceDesc d{};
    EXPECT_EQ(RouterGetInstanceByName(nullptr, &h), ERR_NOT_INITIALIZED);
    EXPECT_EQ(RouterGetHostAddress(nullptr, &a), ERR_NOT_INITIALIZED);
    EXPECT_EQ(RouterGetMaxMessageSize(nullptr, &p, &size), ERR_NOT_INITIALIZED);
    EXPECT_EQ(RouterSend2(nullptr, &p, 3, 0, 1, DataUnit{nullptr, 0}, 0), ERR_NOT_INITIALIZED);
    EXPECT_EQ(RouterHandleData(nullptr, BlkDrvAddress{}, DataUnit{nullptr, 0}, 0), ERR_NOT_INITIALIZED);
    EXPECT_EQ(RouterRegisterNetworkInterface2(&d, &h), ERR_NOT_INITIALIZED);
    EXPECT_EQ(RouterCalculateNodeAddr(0, 0, nullptr, &a), ERR_NOT_INITIALIZED);
    // The same bytes parse with ERR_OK once the router is up, so the refusal here can come only
    // from the lack of set-up.
    Bytes bare{0xC5, 0x03, 0x40, 0x40, 0x00, 0x00};
    PeerAddress r{}, s{};
    EXPECT_EQ(RouterGetBlkAddresses(DataUnit{bare.data(), 6}, &r, &s, nullptr), ERR_NOT_INITIALIZED);
}

} // namespace
} // namespace rts::test
