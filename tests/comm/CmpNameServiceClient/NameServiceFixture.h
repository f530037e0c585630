// The router with a fake TCP-type driver and the real name-service client on a
// fake clock. Requests are read off the fake driver; replies are built field
// by field and fed to NSClientHandleData as the router would deliver them.
#pragma once

#include <string>

#include "../CmpRouter/RouterFixture.h"
#include "comm/CmpNameServiceClient/CmpNameServiceClientItf.h"

namespace rts::test {

// One callback call, whatever its version.
struct NsCall {
    int version; // callback version 1, 2 or 3
    RTS_RESULT result;
    Bytes addr;  // answering node's words as bytes
    Bytes info;  // the node information record (empty when null)
    RTS_UI16 replyVersion;
    // Stays 0 for callback versions 1 and 2, whose signatures carry no type.
    RTS_UI8 type;
    RTS_UINTPTR user;
    RTS_UI32 last;
};
// Shared by all tests in the process, so SetUp clears it.
inline std::vector<NsCall> g_nsCalls;
// Lets a test act from inside a callback. SetUp and TearDown reset it, because a lambda left here
// could refer to locals of a finished test.
inline std::function<void()> g_inNsCallback;

// Size of a node-information record from its head's length fields.
inline size_t InfoSize(int version, const RTS_UI8* p)
{
    // Name lengths leave out the terminator and count 16-bit units, hence the + 1 and the factor
    // 2. With no parent address, "ctl1" and "ZN-200" add 10 and 14 bytes to the head.
    if (version == 1) {
        auto* h = reinterpret_cast<const NodeInfo1*>(p);
        return sizeof(NodeInfo1) + 2 * h->wParentAddrSize + 2 * (h->wNodeNameLength + 1) +
               2 * (h->wDeviceNameLength + 1);
    }
    auto* h = reinterpret_cast<const NodeInfo2*>(p);
    size_t n = sizeof(NodeInfo2) + 2 * h->wParentAddrSize + 2 * (h->wNodeNameLength + 1) +
               2 * (h->wDeviceNameLength + 1) + 2 * (h->wVendorNameLength + 1);
    if (version == 3) {
        // The fixed part grows to the full NodeInfo. Serial number and extra data are counted in
        // bytes, and only the serial has a terminator: "SN42" with two extra bytes adds 4 + 1 + 2
        // = 7.
        auto* h3 = reinterpret_cast<const NodeInfo*>(p);
        n += sizeof(NodeInfo) - sizeof(NodeInfo2) + h3->bySerialNumberLength + 1 + h3->byExtraLength;
    }
    return n;
}

inline void Record(int v, RTS_RESULT res, const NodeAddress* a, const void* info, RTS_UI16 ver, RTS_UI8 type,
                   RTS_UINTPTR user, RTS_UI32 last)
{
    const auto* p = static_cast<const RTS_UI8*>(info);
    // Address and record are copied out, so the entry stays usable whatever happens to the
    // callback's pointers afterwards.
    g_nsCalls.push_back({v, res, a != nullptr ? NodeBytes(*a) : Bytes{}, p ? Bytes(p, p + InfoSize(v, p)) : Bytes{},
                         ver, type, user, last});
    // Runs after the entry is stored, so the hook already finds its own call at the back of
    // g_nsCalls.
    if (g_inNsCallback)
        g_inNsCallback();
}
inline void Cb1(RTS_RESULT r, const NodeAddress* a, const NodeInfo1* i, RTS_UI16 v, RTS_UINTPTR u, RTS_UI32 l)
{
    Record(1, r, a, i, v, 0, u, l);
}
inline void Cb2(RTS_RESULT r, const NodeAddress* a, const NodeInfo2* i, RTS_UI16 v, RTS_UINTPTR u, RTS_UI32 l)
{
    Record(2, r, a, i, v, 0, u, l);
}
inline void Cb3(RTS_RESULT r, const NodeAddress* a, const NodeInfo* i, RTS_UI16 v, RTS_UI8 t, RTS_UINTPTR u,
                RTS_UI32 l)
{
    Record(3, r, a, i, v, t, u, l);
}

// Low byte first, bits above 16 dropped: 0x0400 becomes 00 04.
inline void Le16(Bytes& b, RTS_UI32 v)
{
    b.push_back((RTS_UI8)v);
    b.push_back((RTS_UI8)(v >> 8));
}
inline void Le32(Bytes& b, RTS_UI32 v)
{
    Le16(b, v & 0xFFFF);
    Le16(b, v >> 16);
}
inline void Wide(Bytes& b, const std::string& s)
{
    // The cast to an unsigned byte keeps characters above 0x7F from being sign-extended into the
    // high byte.
    for (char c : s)
        Le16(b, (RTS_UI8)c);
    Le16(b, 0);
}

// The fields of one reply; Build lays them out in the given version.
struct ReplySpec {
    RTS_UI16 version = 0x0400;
    RTS_UI32 id = 0;
    RTS_UI16 channels = 4;
    RTS_UI8 flags = 0x11;
    RTS_UI8 ownPart = 0;
    Bytes parent;   // words as bytes
    std::string node = "ctl1", device = "ZN-200", vendor = "Maker";
    RTS_UI32 type = 0x1006, devId = 0xABCD1234, devVersion = 0x03050A00, further = 0x77;
    std::string serial = "SN42";
    Bytes extra = {0xE1, 0xE2};
    RTS_UI8 blkType = 1;

    Bytes Build() const
    {
        Bytes b;
        Le16(b, NS_REPLY_MAGIC);
        Le16(b, version);
        Le32(b, id);
        // 0x0201 and 0x0301 share the layouts of 0x0102 and 0x0103; the version field written
        // above keeps the value the test gave.
        RTS_UI16 v = version == 0x0201 ? 0x0102 : version == 0x0301 ? 0x0103 : version;
        // This layout puts the device id first and has no vendor, type or device version.
        if (v == 0x0101) {
            Le32(b, devId);
            Le16(b, channels);
            b.push_back(flags);
            b.push_back(ownPart);
            Le16(b, (RTS_UI32)parent.size() / 2);
            Le16(b, (RTS_UI32)node.size());
            Le16(b, (RTS_UI32)device.size());
        } else {
            Le16(b, channels);
            b.push_back(flags);
            b.push_back(ownPart);
            Le16(b, (RTS_UI32)parent.size() / 2);
            Le16(b, (RTS_UI32)node.size());
            Le16(b, (RTS_UI32)device.size());
            Le16(b, (RTS_UI32)vendor.size());
            Le32(b, type);
            Le32(b, devId);
            Le32(b, devVersion);
            if (v == 0x0400) {
                Le32(b, further);
                b.push_back((RTS_UI8)serial.size());
                b.push_back((RTS_UI8)extra.size());
                b.push_back(blkType);
                b.push_back(0);
                Le32(b, 0);
                Le32(b, 0);
            }
        }
        // The variable part follows in the order of the length fields. With the defaults, a
        // 48-byte head is followed by 10 + 14 + 12 bytes of names, 5 of serial and 2 of extra
        // data, 91 in all.
        b.insert(b.end(), parent.begin(), parent.end());
        Wide(b, node);
        Wide(b, device);
        if (v != 0x0101)
            Wide(b, vendor);
        if (v == 0x0400) {
            b.insert(b.end(), serial.begin(), serial.end());
            // Terminator of the serial, not counted in its length byte.
            b.push_back(0);
            b.insert(b.end(), extra.begin(), extra.end());
        }
        return b;
    }
};

class NameServiceTest : public RouterTest {
  public:
    void SetUp() override
    {
        RouterTest::SetUp();
        Start();
        RouterTestSetServices(&RecordDelivery, &NSClientHandleData);
        g_nsCalls.clear();
        g_inNsCallback = nullptr;
        m_tcp = &Driver("BlkDrvTcp", BLKDRV_TYPE_TCP, 48, {0, 0, 127, 0, 0, 1});
        CmpEntryInfo info{};
        ASSERT_EQ(CmpNameServiceClient__Entry(&info), ERR_OK);
        m_nsHook = info.pfHookFunction;
    }
    void TearDown() override
    {
        // Set only once CH_INIT2 has succeeded, so a client that never started gets no exit hooks.
        // They run before the router is torn down.
        if (m_started) {
            m_nsHook(CH_EXIT3, 0, 0);
            m_nsHook(CH_EXIT2, 0, 0);
        }
        g_inNsCallback = nullptr;
        RouterTest::TearDown();
    }
    void StartNs()
    {
        ASSERT_EQ(m_nsHook(CH_INIT2, 0, 0), ERR_OK);
        m_started = true;
    }

    // The data of the last request the driver was handed.
    Bytes LastRequest()
    {
        EXPECT_FALSE(m_tcp->sent.empty());
        // The expectation above does not stop the test, and back() on an empty list would be
        // undefined.
        if (m_tcp->sent.empty())
            return {};
        const Bytes& p = m_tcp->sent.back().packet;
        PeerAddress r{}, s{};
        RTS_UI32 hl = 0;
        Bytes copy = p;
        EXPECT_EQ(RouterGetBlkAddresses(DataUnit{copy.data(), (RTS_UI32)copy.size()}, &r, &s, &hl), ERR_OK);
        return Bytes(p.begin() + hl, p.end());
    }
    RTS_UI32 LastId()
    {
        Bytes d = LastRequest();
        // The id sits at bytes 4 to 7, low byte first, as in Build. The top byte is widened before
        // the shift, since 0x80 or more would not fit a signed int. A request under 8 bytes gives
        // 0.
        return d.size() >= 8 ? (RTS_UI32)(d[4] | d[5] << 8 | d[6] << 16 | (RTS_UI32)d[7] << 24) : 0;
    }

    // The controller at 127.0.0.5:11740 as this node reaches it.
    static NodeAddress Controller(const Bytes& blk = {0x2D, 0xDC, 127, 0, 0, 5})
    {
        // The port comes high byte first, unlike the reply fields: 0x2D, 0xDC is 0x2DDC = 11740.
        BlkDrvAddress b = MakeBlkAddr(blk);
        NodeAddress n{};
        EXPECT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_TCP, 48, &b, &n), ERR_OK);
        return n;
    }

    RTS_RESULT Deliver(const Bytes& reply, const NodeAddress& from, RTS_UI8 service = ROUTER_SERVICE_NAME_REPLY)
    {
        // DataUnit needs a writable pointer, so the handler works on a copy and the test can
        // deliver the same reply again unchanged.
        Bytes r = reply;
        PeerAddress sender{0, 0, from.nCount, from.address};
        PeerAddress receiver{0, 0, 0, nullptr};
        return NSClientHandleData(Router(), m_tcp->handle, service, 0, sender, receiver,
                                  DataUnit{r.data(), (RTS_UI32)r.size()}, 0);
    }

    PF_CmpHookFunction m_nsHook = nullptr;
    bool m_started = false;
    FakeBlockDriver* m_tcp = nullptr;
};

} // namespace rts::test
