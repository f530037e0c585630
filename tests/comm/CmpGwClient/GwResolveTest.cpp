/*
 * Follows resolve requests from the Begin call through the bytes sent to the gateway to the
 * records handed to the callback. The three callbacks store what they receive in a common form, so
 * that one table can compare gateway versions and callback forms. Further tests check refused
 * arguments, adjusted time-outs and the order of interim and final replies. The last part calls
 * the record walker directly, without a gateway, on payloads that are damaged on purpose.
 */
#include "GwTestFixture.h"

#include "comm/CmpGwClient/GwRecords.h"

#include <cstring>
#include <string>

namespace rts::test {
namespace {

using rts::gw::NodeRecord;
using rts::gw::RecordLayout;

// Holds copies, so the checks can run after the callback has returned. Fields that a callback form
// does not deliver keep their defaults, and form tells which callback was called.
struct Seen {
    std::u16string node, device, vendor;
    std::string serial;
    std::vector<uint16_t> address;
    GwNodeInfo info{};
    Bytes extra;
    int form = 0;
};

// nCount counts words, not bytes. Each word is put together high byte first, so the bytes C0 A8
// give 0xC0A8 on any host.
std::vector<uint16_t> Words(const GwNodeAddress* a)
{
    std::vector<uint16_t> w;
    const auto* b = reinterpret_cast<const uint8_t*>(a->pAddress);
    for (int i = 0; i < a->nCount; ++i)
        w.push_back((uint16_t)((b[2 * i] << 8) | b[2 * i + 1]));
    return w;
}

// The oldest form has no vendor, device type or version, so these stay empty or 0 in Seen.
RTS_RESULT Cb1(void* u, const GwNodeAddress* n, const GwNodeAddress*, RTS_UI32 ch, RTS_UI32 id, const RTS_WCHAR* nn,
               const RTS_WCHAR* dn)
{
    Seen s;
    s.form = 1;
    s.node = nn;
    s.device = dn;
    s.address = Words(n);
    s.info.dwNumChannels = ch;
    s.info.dwDeviceId = id;
    static_cast<std::vector<Seen>*>(u)->push_back(s);
    return 0;
}

RTS_RESULT Cb2(void* u, const GwNodeAddress* n, const GwNodeAddress*, RTS_UI32 ch, RTS_UI32 type, RTS_UI32 id,
               RTS_UI32 ver, const RTS_WCHAR* nn, const RTS_WCHAR* dn, const RTS_WCHAR* vn)
{
    Seen s;
    s.form = 2;
    s.node = nn;
    s.device = dn;
    s.vendor = vn;
    s.address = Words(n);
    s.info.dwNumChannels = ch;
    s.info.dwDeviceType = type;
    s.info.dwDeviceId = id;
    s.info.dwDeviceVersion = ver;
    static_cast<std::vector<Seen>*>(u)->push_back(s);
    return 0;
}

// The fullest form. The extra bytes may come as a null pointer, in which case Seen's list stays
// empty.
RTS_RESULT Cb3(void* u, const GwNodeAddress* n, const GwNodeAddress*, const GwNodeInfo* info, const RTS_WCHAR* nn,
               const RTS_WCHAR* dn, const RTS_WCHAR* vn, const char* sn, const RTS_UI8* extra, RTS_UI32 ne)
{
    Seen s;
    s.form = 3;
    s.node = nn;
    s.device = dn;
    s.vendor = vn;
    s.serial = sn;
    s.address = Words(n);
    s.info = *info;
    if (extra != nullptr)
        s.extra.assign(extra, extra + ne);
    static_cast<std::vector<Seen>*>(u)->push_back(s);
    return 0;
}

SimNode NodeA()
{
    SimNode n;
    n.address = {0x0101, 0x0202};
    n.nodeName = u"plc1";
    n.deviceName = u"dev";
    n.vendorName = u"ven";
    n.serial = "S42";
    n.extra = {1, 2, 3};
    // The 2.0 cases expect 1 in byFlags for this 7, so the other bits must not reach the callback.
    n.flags = 7;
    return n;
}

TEST_F(GwTest, ResolveFormsReadTheLayoutOfTheirVersion)
{
    struct Case {
        const char* name;
        uint16_t major, minor;
        int which; // 0 all, 1 name, 2 address, 3 block-driver address
        // The callback form is chosen apart from the record layout: form 3 can be fed from an old
        // layout, and what that layout lacks then arrives as empty text or 0.
        int form;
        std::u16string vendor;
        uint32_t deviceType;
        // 0xFF is what form 3 reports for gateways before 2.0. The rows with forms 1 and 2 hold 0
        // here, which is not compared.
        uint8_t flags;
        // The major version sits in the upper 16 bits: 0x20000 is 2.0 and 5 is 0.5. The name
        // lookup on a 1.0 gateway expects 5, the version of the layout it reads and not that of
        // the gateway.
        uint32_t version;
    } cases[] = {
        {"all 0.5", 0, 5, 0, 1, u"", 0, 0, 0},
        {"all 1.0", 1, 0, 0, 2, u"ven", 0x1234, 0, 0},
        {"all 2.0", 2, 0, 0, 3, u"ven", 0x1234, 1, 0x20000},
        {"name 1.0 uses the oldest layout", 1, 0, 1, 3, u"", 0, 0xFF, 5},
        {"name 2.0", 2, 0, 1, 3, u"ven", 0x1234, 1, 0x20000},
        {"address 0.5 uses layout 1.0", 0, 5, 2, 3, u"ven", 0x1234, 0xFF, 5},
        {"address 2.0", 2, 0, 2, 2, u"ven", 0x1234, 0, 0},
        {"block-driver 1.0", 1, 0, 3, 3, u"ven", 0x1234, 0xFF, 0x10000},
    };
    for (const Case& c : cases) {
        // Set before Connect, since it prepares the gateway that the next connection will reach.
        drv.Next().nodes = {NodeA()};
        RTS_HANDLE h = Connect(c.major, c.minor);
        std::vector<Seen> seen;
        GwAsyncResult rec{};
        RTS_RESULT r = ERR_FAILED;
        const RTS_UI16 words[1] = {0x0101};
        const RTS_UI8 blk[2] = {0xC0, 0xA8};
        if (c.which == 0)
            r = c.form == 1   ? BeginIncrementalResolveAllNodes(h, &seen, Cb1, &rec)
                : c.form == 2 ? BeginIncrementalResolveAllNodes2(h, &seen, Cb2, &rec)
                              : BeginIncrementalResolveAllNodes3(h, 0, &seen, Cb3, &rec);
        else if (c.which == 1)
            r = BeginIncrementalResolveName3(u"plc1", h, 0, 0, &seen, Cb3, &rec);
        else if (c.which == 2)
            r = c.form == 2 ? BeginResolveAddress(1, words, h, &seen, Cb2, &rec)
                            : BeginResolveAddress3(1, words, h, 0, &seen, Cb3, &rec);
        else
            r = BeginResolveBlockDriverAddress3(2, 0, 16, blk, h, 0, &seen, Cb3, &rec);
        ASSERT_EQ(r, ERR_REQUEST_PENDING) << c.name;
        Cycle(5);
        // Each kind of resolve has an End of its own, which has to match the Begin chosen above.
        RTS_RESULT end = c.which == 0   ? EndIncrementalResolveAllNodes(&rec)
                         : c.which == 1 ? EndIncrementalResolveName(&rec)
                         : c.which == 2 ? EndResolveAddress(&rec)
                                        : EndResolveBlockDriverAddress(&rec);
        EXPECT_EQ(end, ERR_OK) << c.name;
        // An assert, because seen[0] is read next.
        ASSERT_EQ(seen.size(), 1u) << c.name;
        const Seen& s = seen[0];
        EXPECT_EQ(s.form, c.form) << c.name;
        EXPECT_EQ(s.node, u"plc1") << c.name;
        EXPECT_EQ(s.device, u"dev") << c.name;
        EXPECT_EQ(s.address, (std::vector<uint16_t>{0x0101, 0x0202})) << c.name;
        EXPECT_EQ(s.info.dwDeviceId, 0x77u) << c.name;
        if (c.form >= 2) {
            EXPECT_EQ(s.vendor, c.vendor) << c.name;
            EXPECT_EQ(s.info.dwDeviceType, c.deviceType) << c.name;
        }
        if (c.form == 3) {
            EXPECT_EQ(s.info.byFlags, c.flags) << c.name;
            EXPECT_EQ(s.info.dwGatewayVersion, c.version) << c.name;
            // Serial, extra bytes, block-driver type and further id come with the 2.0 layout
            // alone; older ones must yield empty values.
            const bool v2 = c.major == 2;
            EXPECT_EQ(s.serial, v2 ? "S42" : "") << c.name;
            EXPECT_EQ(s.extra, v2 ? (Bytes{1, 2, 3}) : Bytes()) << c.name;
            EXPECT_EQ(s.info.wBlkDrvType, v2 ? 2 : 0) << c.name;
            EXPECT_EQ(s.info.dwFurtherId, v2 ? 9u : 0u) << c.name;
        }
        EXPECT_EQ(DisconnectFromGateway(h), ERR_OK);
    }
}

TEST_F(GwTest, NameServicePayloadsFollowTheGatewayVersion)
{
    RTS_HANDLE old = Connect(1, 0);
    SimGateway& g1 = drv.Gateway();
    RTS_HANDLE v2 = Connect(2, 0);
    SimGateway& g2 = drv.Gateway();
    std::vector<Seen> seen;
    GwAsyncResult a{}, b{}, c{}, d{};
    ASSERT_EQ(BeginIncrementalResolveName(u"ab", old, &seen, Cb1, &a), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginIncrementalResolveName3(u"ab", v2, 500, 3, &seen, Cb3, &b), ERR_REQUEST_PENDING);
    const RTS_UI8 blk[2] = {0xC0, 0xA8};
    ASSERT_EQ(BeginResolveBlockDriverAddress(2, 1, 12, blk, old, &seen, Cb2, &c), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginResolveBlockDriverAddress3(2, 1, 12, blk, v2, 700, &seen, Cb3, &d), ERR_REQUEST_PENDING);
    Cycle(8);
    // Keeps the requests of service 0x0101 in the order they were sent, so index 0 is the name
    // lookup and index 1 the block-driver lookup.
    auto nameReqs = [](SimGateway& g) {
        std::vector<Bytes> out;
        for (const SimRequest& r : g.Requests())
            if (r.service == 0x0101)
                out.push_back(r.payload);
        return out;
    };
    std::vector<Bytes> p1 = nameReqs(g1), p2 = nameReqs(g2);
    ASSERT_EQ(p1.size(), 2u);
    ASSERT_EQ(p2.size(), 2u);
    // Two zero bytes, then the name in 16-bit units, low byte first, with its terminator. A 1.0
    // gateway gets neither flags nor time-out.
    EXPECT_EQ(p1[0], (Bytes{0, 0, 'a', 0, 'b', 0, 0, 0}));
    // The flags 3 stand in the second byte, and the time-out of 500 ms (0x1F4) goes in front of
    // the name as F4 01 00 00.
    EXPECT_EQ(p2[0], (Bytes{0, 3, 0, 0, 0xF4, 1, 0, 0, 'a', 0, 'b', 0, 0, 0}));
    // The two leading arguments, a zero, the bit count, and then the address filled up with zeros
    // to 8 bytes. For 12 bits both bytes are sent whole; the unused low bits of A8 are not
    // cleared.
    EXPECT_EQ(p1[1], (Bytes{2, 1, 0, 12, 0xC0, 0xA8, 0, 0, 0, 0, 0, 0}));
    // The same 12 bytes with the time-out of 700 ms (0x2BC) behind them, where the name request
    // has it in front.
    EXPECT_EQ(p2[1], (Bytes{2, 1, 0, 12, 0xC0, 0xA8, 0, 0, 0, 0, 0, 0, 0xBC, 2, 0, 0}));
    EXPECT_EQ(EndIncrementalResolveName(&a), ERR_OK);
    EXPECT_EQ(EndIncrementalResolveName(&b), ERR_OK);
    EXPECT_EQ(EndResolveBlockDriverAddress(&c), ERR_OK);
    EXPECT_EQ(EndResolveBlockDriverAddress(&d), ERR_OK);
}

TEST_F(GwTest, ResolveArgumentChecks)
{
    RTS_HANDLE old = Connect(1, 0);
    std::vector<Seen> seen;
    GwAsyncResult rec{};
    std::u16string longName(256, u'x');
    // The arrays are as long as the counts claimed below: 16 words, and 9 bytes for 65 bits. The
    // calls therefore have to be refused for the count itself.
    const RTS_UI16 words[16] = {};
    const RTS_UI8 blk[9] = {};
    struct Case {
        const char* name;
        // The calls are made while the array is being initialised, in the order listed, so all of
        // them have run before the loop compares the first result.
        RTS_RESULT got;
        RTS_RESULT expected;
    } cases[] = {
        {"no callback", BeginIncrementalResolveAllNodes(old, &seen, nullptr, &rec), ERR_PARAMETER},
        {"null record", BeginIncrementalResolveAllNodes(old, &seen, Cb1, nullptr), ERR_PARAMETER},
        {"name of 256 characters", BeginIncrementalResolveName(longName.c_str(), old, &seen, Cb1, &rec), ERR_PARAMETER},
        {"16 address words", BeginResolveAddress(16, words, old, &seen, Cb2, &rec), ERR_PARAMETER},
        {"65 address bits", BeginResolveBlockDriverAddress(1, 0, 65, blk, old, &seen, Cb2, &rec), ERR_PARAMETER},
        {"unknown gateway", BeginIncrementalResolveAllNodes(Gw(3), &seen, Cb1, &rec), ERR_GATEWAY_INVALID_HANDLE},
        {"time-out on 1.0", BeginIncrementalResolveName3(u"a", old, 5000, 0, &seen, Cb3, &rec),
         ERR_GATEWAY_OPTION_UNSUPPORTED},
        {"flags on 1.0", BeginIncrementalResolveName3(u"a", old, 0, 1, &seen, Cb3, &rec),
         ERR_GATEWAY_OPTION_UNSUPPORTED},
        {"time-out on 1.0 scan", BeginIncrementalResolveAllNodes3(old, 10, &seen, Cb3, &rec),
         ERR_GATEWAY_OPTION_UNSUPPORTED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name;
    EXPECT_TRUE(rts::gw::ClientState().requests.empty()) << "nothing was queued";
    // The extended call is not refused on 1.0 as such: with time-out and flags both 0 there is
    // nothing the old gateway could not carry.
    ASSERT_EQ(BeginIncrementalResolveName3(u"a", old, 0, 0, &seen, Cb3, &rec), ERR_REQUEST_PENDING);
    Cycle(3);
    EXPECT_EQ(EndIncrementalResolveName(&rec), ERR_OK);
}

TEST_F(GwTest, AdjustNeedsAPendingResolveOfAVersionTwoGateway)
{
    RTS_HANDLE old = Connect(1, 0);
    // Keeps the old gateway's resolve pending, so that the refusal below comes from the version
    // and not from a finished request.
    drv.Gateway().hold = true;
    RTS_HANDLE v2 = Connect(2, 0);
    SimGateway& g2 = drv.Gateway();
    g2.hold = true;
    std::vector<Seen> seen;
    GwAsyncResult oldRec{}, rec{};
    ASSERT_EQ(BeginIncrementalResolveAllNodes2(old, &seen, Cb2, &oldRec), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginIncrementalResolveAllNodes3(v2, 1000, &seen, Cb3, &rec), ERR_REQUEST_PENDING);
    EXPECT_EQ(AdjustIncrementalResolveAllNodesTimeout(10, &oldRec), ERR_GATEWAY_VERSION_TOO_OLD);
    EXPECT_EQ(AdjustIncrementalResolveNameTimeout(10, &rec), ERR_GATEWAY_NO_REQUEST) << "another type";
    EXPECT_EQ(AdjustResolveAddressTimeout(10, nullptr), ERR_PARAMETER);
    const GwAsyncResult before = rec;
    ASSERT_EQ(AdjustIncrementalResolveAllNodesTimeout(9000, &rec), ERR_OK);
    EXPECT_EQ(0, std::memcmp(&before, &rec, sizeof rec)) << "the caller's record is untouched";
    Cycle(3);
    // The adjustment travels as a request of its own with its own id. Its payload names the
    // resolve it is meant for, followed by the new time-out, 4 bytes each.
    SimRequest adj = g2.Last(0x0101, 6);
    Bytes expected(8);
    std::memcpy(expected.data(), &rec.ulRequestId, 4);
    RTS_UI32 t = 9000;
    std::memcpy(expected.data() + 4, &t, 4);
    EXPECT_EQ(adj.payload, expected);
    // No caller holds a record for the adjustment, so there is no End to collect it and the client
    // has to remove it at the reply.
    g2.Reply(adj.id, 1, 0, {});
    Cycle();
    EXPECT_EQ(rts::gw::FindRequest(adj.id), nullptr) << "the adjust's final reply deletes it";
    // The final reply with a count of 0 finishes the resolve. It remains until End collects it,
    // but can no longer be adjusted.
    g2.Reply(rec.ulRequestId, 1, 0, {0, 0, 0, 0});
    Cycle();
    EXPECT_EQ(AdjustIncrementalResolveAllNodesTimeout(9000, &rec), ERR_GATEWAY_NO_REQUEST) << "done";
    EXPECT_EQ(EndIncrementalResolveAllNodes(&rec), ERR_OK);
    EXPECT_EQ(DisconnectFromGateway(old), ERR_OK);
    // The disconnect ended this request while it was pending, and End reports that instead of
    // waiting.
    EXPECT_EQ(EndIncrementalResolveAllNodes(&oldRec), ERR_GATEWAY_INVALID_HANDLE);
}

TEST_F(GwTest, ResolveRepliesInterimFinalAndFailed)
{
    RTS_HANDLE h = Connect(2, 0);
    SimGateway& g = drv.Gateway();
    g.hold = true;
    std::vector<Seen> seen;
    Completion done;
    GwAsyncResult rec = done.Record();
    ASSERT_EQ(BeginIncrementalResolveAllNodes3(h, 0, &seen, Cb3, &rec), ERR_REQUEST_PENDING);
    Cycle();
    const Bytes one = EncodeSimRecords(1, {EncodeSimRecord(SimLayout::V20, NodeA())});
    g.Reply(rec.ulRequestId, 2, 0, one);
    g.Reply(rec.ulRequestId, 2, 0x55, one); // a failed interim reply is dropped
    g.Reply(rec.ulRequestId, 0x0101, 0, one); // discarded unread
    // A good interim reply after the two discarded ones shows that the request is still open and
    // that the messages were skipped at the right length.
    g.Reply(rec.ulRequestId, 2, 0, one);
    Cycle();
    // Two of the four replies carry a record to the callback: the first and the last.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(done.calls, 0);
    // An interim reply with an error is ignored, but a final one with an error ends the request.
    // The 0x66 is turned into ERR_FAILED.
    g.Reply(rec.ulRequestId, 1, 0x66, {});
    Cycle();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(EndIncrementalResolveAllNodes(&rec), ERR_FAILED) << "the gateway's result is not passed on";
}

// ---- the record walker -------------------------------------------------------

void Count(void* ctx, const NodeRecord& r)
{
    // Copies the text, because the names are compared after Walk's buffer is gone.
    static_cast<std::vector<std::u16string>*>(ctx)->push_back(r.pwszNodeName);
}

std::vector<std::u16string> Walk(const Bytes& payload, RecordLayout layout)
{
    // An aligned copy, as the client's payload buffers are.
    std::vector<uint16_t> aligned((payload.size() + 1) / 2);
    // An empty vector may return a null pointer, which memcpy must not be given even for a length
    // of 0.
    if (!payload.empty())
        std::memcpy(aligned.data(), payload.data(), payload.size());
    std::vector<std::u16string> names;
    // Passes the true byte count, not the one rounded up to whole words, so that a record short by
    // one byte is seen as short.
    rts::gw::WalkNodeRecords(reinterpret_cast<const uint8_t*>(aligned.data()), payload.size(), layout, 0x20000, Count,
                             &names);
    return names;
}

SimNode Named(const char16_t* name)
{
    SimNode n;
    n.nodeName = name;
    return n;
}

// Overwrites the size field in the record's first 4 bytes and nothing else, so the claimed size
// can differ from the real one.
void SetSize(Bytes& rec, uint32_t size) { std::memcpy(rec.data(), &size, 4); }

TEST(GwRecordWalker, SizeRulesAndMalformedRecords)
{
    const SimNode a = Named(u"a"), b = Named(u"bb"), c = Named(u"ccc");
    struct Case {
        const char* name;
        RecordLayout layout;
        Bytes payload;
        std::vector<std::u16string> expected;
    };
    // Encodes the same three names in the layout asked for. Their lengths differ, so a wrong step
    // from one record to the next does not go unnoticed.
    auto recs = [&](SimLayout l) {
        return std::vector<Bytes>{EncodeSimRecord(l, a), EncodeSimRecord(l, b), EncodeSimRecord(l, c)};
    };
    std::vector<Case> cases;
    for (auto [sl, rl, nm] : {std::tuple{SimLayout::V05, RecordLayout::V05, "0.5"},
                              std::tuple{SimLayout::V10, RecordLayout::V10, "1.0"},
                              std::tuple{SimLayout::V20, RecordLayout::V20, "2.0"}}) {
        (void)nm;
        auto r = recs(sl);
        cases.push_back({"three good records", rl, EncodeSimRecords(3, r), {u"a", u"bb", u"ccc"}});
        cases.push_back({"count stops the walk", rl, EncodeSimRecords(2, r), {u"a", u"bb"}});
        // The count is an upper limit: 9 are announced, but the walk ends with the third record,
        // where the payload ends.
        cases.push_back({"count beyond the records", rl, EncodeSimRecords(9, r), {u"a", u"bb", u"ccc"}});
        auto bad = r;
        // Byte 8 holds the number of words in the node address. The record before it has been
        // reported already and stays so; the good one after it is not reached.
        bad[1][8] = 16; // node address of 16 words
        cases.push_back({"malformed record in the middle", rl, EncodeSimRecords(3, bad), {u"a"}});
        auto noZero = r;
        // The texts begin after a fixed part of 84, 96 or 116 bytes, depending on the layout. The
        // name "a" takes 2 bytes, so its terminator is at + 2, and the x makes that unit non-zero.
        noZero[0][rl == RecordLayout::V05 ? 84 + 2 : rl == RecordLayout::V10 ? 96 + 2 : 116 + 2] = 'x';
        cases.push_back({"text without its terminator", rl, EncodeSimRecords(3, noZero), {}});
        Bytes cut = EncodeSimRecords(1, {r[2]});
        cut.pop_back();
        cases.push_back({"record cut short", rl, cut, {}});
        auto big = r;
        // So close to the top of 32 bits that adding it to an offset of 16 or more in 32-bit
        // arithmetic would wrap round to a small value.
        SetSize(big[0], 0xFFFFFFF0u);
        // 0.5 takes any larger size, and the walk then stops past the end.
        cases.push_back({"huge size", rl, EncodeSimRecords(3, big),
                         rl == RecordLayout::V05 ? std::vector<std::u16string>{u"a"} : std::vector<std::u16string>{}});
    }
    // Layout 0.5 takes a larger size and advances by it; 1.0 and 2.0 need it exact.
    {
        Bytes r0 = EncodeSimRecord(SimLayout::V05, a);
        // Four spare bytes are claimed and also present, so the second record is found only if the
        // walk advances by the size field and not by the texts it has read.
        const uint32_t size = (uint32_t)r0.size() + 4;
        SetSize(r0, size);
        r0.resize(size, 0);
        cases.push_back({"0.5 larger size", RecordLayout::V05,
                         EncodeSimRecords(2, {r0, EncodeSimRecord(SimLayout::V05, b)}), {u"a", u"bb"}});
        Bytes last = EncodeSimRecord(SimLayout::V05, a);
        // 0x7000 is 28672 bytes, far past the end. The one record is whole and is reported; the
        // next step leaves the payload, although the count promises two more.
        SetSize(last, 0x7000);
        cases.push_back({"0.5 size past the end stops after the record", RecordLayout::V05,
                         EncodeSimRecords(3, {last}), {u"a"}});
        Bytes r1 = EncodeSimRecord(SimLayout::V10, a);
        // Here too the added bytes are really there, so the refusal is due to the inexact size and
        // not to a short payload.
        SetSize(r1, (uint32_t)r1.size() + 2);
        r1.resize(r1.size() + 2, 0);
        cases.push_back({"1.0 larger size refused", RecordLayout::V10, EncodeSimRecords(1, {r1}), {}});
        Bytes r2 = EncodeSimRecord(SimLayout::V20, a);
        SetSize(r2, (uint32_t)r2.size() - 1);
        cases.push_back({"2.0 smaller size refused", RecordLayout::V20, EncodeSimRecords(1, {r2}), {}});
        Bytes rev = EncodeSimRecord(SimLayout::V10, a);
        const uint32_t s = (uint32_t)rev.size();
        // Layout 1.0 accepts the size in either byte order, but even when reversed it has to match
        // the record exactly.
        SetSize(rev, __builtin_bswap32(s));
        cases.push_back({"1.0 byte-reversed size", RecordLayout::V10, EncodeSimRecords(1, {rev}), {u"a"}});
        Bytes rev2 = EncodeSimRecord(SimLayout::V20, a);
        SetSize(rev2, __builtin_bswap32((uint32_t)rev2.size()));
        cases.push_back({"2.0 has no reversed size", RecordLayout::V20, EncodeSimRecords(1, {rev2}), {}});
        Bytes serial = EncodeSimRecord(SimLayout::V20, a);
        serial[serial.size() - 1] = 'x'; // the serial's 0 byte (no extras)
        cases.push_back({"2.0 serial without its 0", RecordLayout::V20, EncodeSimRecords(1, {serial}), {}});
        cases.push_back({"empty payload", RecordLayout::V20, {}, {}});
        // A count of 5 with no byte behind it: the walker must look at the remaining length before
        // it reads a size.
        cases.push_back({"count only", RecordLayout::V20, {5, 0, 0, 0}, {}});
    }
    for (const Case& c : cases)
        EXPECT_EQ(Walk(c.payload, c.layout), c.expected) << c.name;
}

TEST(GwRecordWalker, Layout10SizeField0x60000000IsReversedBeforeTheTest)
{
    // A 1.0 record with empty texts is exactly 102 (0x66) bytes; written the
    // other way round its size field reads 0x66000000.
    SimNode n;
    // The texts are cleared one by one so that no default text adds to the length: 96 fixed bytes
    // and three terminators of 2 bytes make 102.
    n.nodeName = u"";
    n.deviceName = u"";
    n.vendorName = u"";
    Bytes r = EncodeSimRecord(SimLayout::V10, n);
    ASSERT_EQ(r.size(), 0x66u);
    SetSize(r, 0x66000000u);
    // Taken as written, 0x66000000 would be far larger than the payload. The number of names is
    // compared because the one name found is empty.
    EXPECT_EQ(Walk(EncodeSimRecords(1, {r}), RecordLayout::V10).size(), 1u);
}

} // namespace
} // namespace rts::test
