// The binary-tag services of the simulated controller: group 1 (identity,
// session, logins, logout) and group 9 (browse, types, variable lists) over
// its variable model, called directly with requests assembled by hand, and
// one scripted session through the whole stack over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "SimController.h"
#include "SimRsa.h"
#include "SimServiceCall.h"
#include "SimServices.h"
#include "SimTestClient.h"

using namespace simctl;
using simtest::NameTag;
using simtest::ServiceMsg;

namespace {

using namespace simtest;
using SimServices = ServicesFixture;

// The tag starts with a u32 byte count that leaves out any terminator, and the UTF-16 units follow
// at offset 4. A count of 6 reads units at offsets 4, 6 and 8, three characters. The tag must hold
// at least the four count bytes.
std::u16string WideOf(const InTag& t)
{
    std::u16string s;
    // The loop also stops at the tag's own length, so a count larger than the tag holds cannot
    // read past it; a count of 0 gives an empty string.
    const uint32_t n = GetU32(t.data);
    for (uint32_t i = 0; i + 1 < n && 4 + i + 1 < t.len; i += 2)
        s.push_back(char16_t(GetU16(t.data + 4 + i)));
    return s;
}

TEST_F(SimServices, DeviceIdentificationCarriesTheIdentity)
{
    cfg.identity.deviceName = "Dev";
    cfg.identity.ipTable = {{0x0101A8C0, 0x00FFFFFF}};
    Reply r = Call(1, 1, {});
    EXPECT_EQ(r.Ids(), (std::vector<uint32_t>{1, 2, 3, 4, 6, 7, 8, 9, 10}));
    const InTag* t1 = r.Get(1);
    ASSERT_TRUE(t1);
    EXPECT_EQ(GetU32(t1->data), cfg.identity.deviceType);
    EXPECT_LT(GetU32(t1->data + 4), 0x10000u);
    EXPECT_EQ(WideOf(*r.Get(2)), u"Dev");
    EXPECT_EQ(WideOf(*r.Get(4)), Widen(cfg.identity.nodeName));
    // One byte per version part, highest first: 0x03 is 3, 0x05 is 5 and 0x10 is 16, so a plain
    // numeric comparison orders versions.
    EXPECT_GE(r.U32Of(6), 0x03051000u) << "3.5.16 or later";
    EXPECT_EQ(r.U16Of(8), cfg.identity.channels);
    const InTag* sn = r.Get(9);
    // The serial is a u16 length followed by its characters, so the string is built from that
    // length and needs no terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sn->data + 2), GetU16(sn->data)), cfg.identity.serial);
    // A u16 count, then 8 bytes per entry: address at offset 2, mask at offset 6.
    const InTag* ip = r.Get(10);
    ASSERT_EQ(GetU16(ip->data), 1);
    EXPECT_EQ(GetU32(ip->data + 2), 0x0101A8C0u);
    EXPECT_EQ(GetU32(ip->data + 6), 0x00FFFFFFu);

    // The service reads cfg on each call, so a fault switched on here shows in the next reply
    // without a new fixture.
    cfg.faults.lieCount = true;
    EXPECT_EQ(GetU16(Call(1, 1, {}).Get(10)->data), 2) << "announces one entry more than it holds";
}

TEST_F(SimServices, SessionAndOldRuntime)
{
    cfg.authType = 2;
    // The request sends 3 in tag 70 and the reply must answer with the configured 2, which tells
    // the setting apart from an echo.
    Reply r = Call(1, 10, U32(70, 3));
    EXPECT_NE(r.U32Of(33), 0u);
    EXPECT_EQ(r.U32Of(70), 2u);
    // The new session id appears twice, in tag 33 and in the reply header, and both must agree.
    EXPECT_EQ(r.h.session, r.U32Of(33));

    cfg.oldRuntime = true;
    Reply old = Call(1, 10, {});
    // The old runtime's reply holds a single tag, without session or authentication type.
    EXPECT_EQ(old.Ids(), (std::vector<uint32_t>{0xFF7F}));
    EXPECT_EQ(old.U16Of(0xFF7F), 0x0302);
}

TEST_F(SimServices, LogoutAndUnknownServicesInBytes)
{
    Reply out = Call(1, 3, U32(1, 5));
    // Tag id 0 with length 4, then four zero bytes. The length is spread over 0x84 0x80 0x00,
    // seven bits per byte with the top bit meaning "more follows", so that the content starts at
    // offset 4.
    EXPECT_EQ(out.content, (Bytes{0x00, 0x84, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}));
    Reply unknown = Call(9, 99, {});
    // The id takes three bytes, low seven bits first: 0x7F + (0x7E << 7) + (0x03 << 14) = 0xFF7F.
    // Length 4 follows, then 0x0302 low byte first and two zero bytes of padding. It is the same
    // tag the old runtime answers with.
    EXPECT_EQ(unknown.content, (Bytes{0xFF, 0xFE, 0x03, 0x04, 0x02, 0x03, 0x00, 0x00}));
}

// The result code sits in tag 32 inside the complex tag 0xFF82. 0xBEEF stands for a missing box or
// code, so a reply without a result cannot pass for 0, which means success.
uint16_t LoginCode(const Reply& r)
{
    const InTag* box = r.Get(0xFF82);
    if (!box)
        return 0xBEEF;
    auto code = FindTag(*box, 32);
    return code ? GetU16(code->data) : 0xBEEF;
}

TEST_F(SimServices, LoginWithoutAuthentication)
{
    // The login runs in the session opened here: its id goes into the request header and must come
    // back in tag 33 inside the login box.
    const uint32_t session = Call(1, 10, {}).U32Of(33);
    Reply r = Call(1, 2, {}, session);
    EXPECT_EQ(LoginCode(r), 0);
    auto s = FindTag(*r.Get(0xFF82), 33);
    ASSERT_TRUE(s);
    EXPECT_EQ(GetU32(s->data), session);
    EXPECT_EQ(stats.logins, 1u);
}

// The type-1 password, scrambled as the client does it.
Bytes Scramble(const std::string& password, uint32_t challenge, const std::string& key)
{
    // At most 63 characters are copied into 64 zeroed bytes, so a terminating zero remains even
    // for a longer password.
    uint8_t work[64] = {};
    std::memcpy(work, password.data(), std::min<size_t>(password.size(), 63));
    const size_t len = std::min<size_t>(password.size(), 63);
    // Room for the terminator, rounded up to a multiple of 4: 31 characters give 32 bytes, 32 give
    // 36 and 63 give 64, which just fits the work buffer.
    const size_t n = len <= 30 ? 32 : (len + 1 + 3) / 4 * 4;
    // Just the low byte of the challenge takes part, and it reaches every fourth output byte; the
    // other three positions add 0.
    const uint8_t c[4] = {uint8_t(challenge), 0, 0, 0};
    Bytes out(n);
    // The sum of challenge and key byte is cut to eight bits. For challenge byte 0x7F, key '0' and
    // password 'p', the first byte is (0x7F + 0x30) ^ 0x70 = 0xDF.
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t((c[i % 4] + uint8_t(key[i % 32])) ^ work[i]);
    return out;
}

TEST_F(SimServices, LoginWithAScrambledPassword)
{
    // The client side keeps its own copy of the key, so clearing cfg.scramblerKey further down
    // changes the controller alone.
    const std::string key = "0123456789abcdefghijklmnopqrstuv";
    cfg.authType = 1;
    cfg.scramblerKey = key;
    cfg.password = std::string(31, 'p'); // past 30 characters the output grows to 32 still
    auto login = [&](const std::string& user, const std::string& password) {
        // The challenge is chosen by the client here and travels in tag 35 beside the scrambled
        // password, so one request is enough.
        const uint32_t challenge = 0x1234567F;
        const Bytes creds = Complex(129, Cat({TextTag(16, user), BlobTag(17, Scramble(password, challenge, key))}));
        return LoginCode(Call(1, 2, Cat({U32(34, 1), U32(35, challenge), creds})));
    };
    EXPECT_EQ(login("admin", cfg.password), 0);
    EXPECT_EQ(login("admin", "wrong"), 25);
    EXPECT_EQ(login("other", cfg.password), 25);
    // With correct credentials the configured user management result replaces the 0.
    cfg.userMgmtResult = 71;
    EXPECT_EQ(login("admin", cfg.password), 71);
    // Back to 0 first, so that the 25 below comes from the missing key.
    cfg.userMgmtResult = 0;
    cfg.scramblerKey.clear();
    EXPECT_EQ(login("admin", cfg.password), 25) << "no key configured: nobody logs in this way";
}

TEST_F(SimServices, LoginWithAnEncryptedPassword)
{
    cfg.authType = 2;
    // Step 1 of two, marked by 1 in tag 37: it carries no credentials and its reply brings the
    // challenge in tag 38 and the public key in tag 39.
    auto first = [&] {
        Reply r = Call(1, 2, Cat({U32(34, 2), U32(37, 1)}));
        EXPECT_EQ(LoginCode(r), 0);
        return r;
    };
    // Step 2 must use the challenge of the reply passed in. The password is XORed with it and the
    // whole block is then encrypted with the key from the same reply.
    auto second = [&](const Reply& r1, const std::string& password) {
        const InTag* ch = r1.Get(38);
        const InTag* pem = r1.Get(39);
        EXPECT_TRUE(ch && pem);
        // A fixed block of 60 bytes with at most 59 password characters, so the block ends in zero
        // before the XOR. The 32-byte challenge covers bytes 0 to 31 and leaves the rest
        // unchanged.
        Bytes block(60, 0);
        std::memcpy(block.data(), password.data(), std::min<size_t>(password.size(), 59));
        for (size_t i = 0; i < std::min<size_t>(ch->len, 60); ++i)
            block[i] ^= ch->data[i];
        auto cipher = RsaKey::Encrypt(TagText(*pem), block);
        EXPECT_TRUE(cipher);
        const Bytes creds = Complex(129, Cat({TextTag(16, cfg.user), BlobTag(17, *cipher)}));
        return LoginCode(Call(1, 2, Cat({U32(34, 2), U32(37, 2), creds})));
    };
    Reply r1 = first();
    EXPECT_EQ(r1.Get(38)->len, 32u);
    EXPECT_EQ(TagText(*r1.Get(39)).rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_EQ(second(r1, cfg.password), 0);
    // A fresh challenge for the wrong password, so the refusal cannot come from a used one.
    EXPECT_EQ(second(first(), "wrong"), 25);
    // The first try with r3 uses up its challenge; the second sends the right password again and
    // still gets 25.
    Reply r3 = first();
    EXPECT_EQ(second(r3, cfg.password), 0);
    EXPECT_EQ(second(r3, cfg.password), 25) << "a challenge serves one try";
}

TEST_F(SimServices, RootBrowseAndDownload)
{
    Reply r = Call(9, 7, {});
    EXPECT_EQ(r.U16Of(20), 0);
    const InTag* root = r.Get(48);
    ASSERT_TRUE(root);
    // The length counts the terminating zero: 11 letters and 1.
    EXPECT_EQ(GetU16(root->data), 12);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->data + 2), "Application");
    ASSERT_EQ(r.Get(56)->len, 20u);
    EXPECT_EQ(r.U32Of(58), svc.ProjectIdentity());
    // Kept from before the download, because the identity must differ afterwards and the root
    // browse must report the new one.
    const uint32_t before = svc.ProjectIdentity();
    svc.Download();
    EXPECT_NE(Call(9, 7, {}).U32Of(58), before);
}

TEST_F(SimServices, DownloadWithoutAVariableDropsItFromTheModel)
{
    const uint32_t before = svc.ProjectIdentity();
    EXPECT_FALSE(svc.DownloadWithout("Application.PLC_PRG.noSuchVar"));
    EXPECT_EQ(before, svc.ProjectIdentity()) << "nothing downloaded";
    // Shows that the variable exists before the download, so its absence afterwards is the
    // download's doing.
    ASSERT_TRUE(svc.GetValue("Application.PLC_PRG.rVar").has_value());
    EXPECT_TRUE(svc.DownloadWithout("Application.PLC_PRG.rVar"));
    EXPECT_NE(before, svc.ProjectIdentity());
    EXPECT_FALSE(svc.GetValue("Application.PLC_PRG.rVar").has_value());
    EXPECT_TRUE(svc.GetValue("Application.PLC_PRG.diVar").has_value()) << "the others stay";
    const std::vector<std::string> names = svc.Names();
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "Application.PLC_PRG.rVar"));
}

// One child or member as read from tag 49. iface and node together form the key with which a type
// description is requested.
struct Leaf {
    std::string name;
    uint32_t cls, access, size, iface, node;
};

// Layout: u16 name length n, then class, access and size as u32 at offsets 2, 6 and 10, and the
// name at 14. It is read up to its terminating zero.
Leaf ParseLeaf(const InTag& t)
{
    const uint16_t n = GetU16(t.data);
    Leaf l{std::string(reinterpret_cast<const char*>(t.data + 14)), GetU32(t.data + 2), GetU32(t.data + 6),
           GetU32(t.data + 10), 0, 0};
    // The two ids start at the next multiple of 4 after the name: for n = 5, 14 + 5 = 19 becomes
    // 20, with iface at 20 and node at 24.
    const size_t at = RoundUp4(14 + n);
    l.iface = GetU32(t.data + at);
    l.node = GetU32(t.data + at + 4);
    return l;
}

TEST_F(SimServices, NodeBrowsePagesThroughTheChildren)
{
    // Tag 50 is the index of the first child wanted, so a caller pages by sending the number of
    // children it already has.
    auto browse = [&](const std::string& node, uint32_t start) {
        return Call(9, 8, Cat({U32(64, 2), U32(57, 1), U32(50, start), NameTag(48, node)}));
    };
    Reply top = browse("Application", 0);
    ASSERT_TRUE(top.Get(48));
    EXPECT_STREQ(reinterpret_cast<const char*>(top.Get(48)->data + 2), "PLC_PRG");

    // Eleven children in pages of four arrive as 4, 4 and 3, with starts 0, 4 and 8.
    cfg.browsePageSize = 4;
    std::vector<Leaf> leaves;
    uint32_t start = 0;
    // Result 27 in tag 20 means that more children follow. Five rounds are more than the three
    // needed and bound the loop if 27 never ends.
    for (int round = 0; round < 5; ++round) {
        Reply r = browse("Application.PLC_PRG", start);
        for (const InTag& t : r.tags)
            if (t.id == 49)
                leaves.push_back(ParseLeaf(t));
        start = uint32_t(leaves.size());
        if (r.U16Of(20) != 27)
            break;
    }
    ASSERT_EQ(leaves.size(), 11u);
    EXPECT_EQ(leaves[1].name, "iVar");
    EXPECT_EQ(leaves[1].cls, uint32_t(kClassInt));
    EXPECT_EQ(leaves[1].size, 2u);
    // 80 characters and the terminating zero.
    EXPECT_EQ(leaves[5].size, 81u) << "STRING(80)";
    EXPECT_EQ(leaves[7].cls, uint32_t(kClassArray));
    EXPECT_EQ(leaves[8].cls, uint32_t(kClassStruct));
    EXPECT_EQ(leaves[9].size, 12000u);
    EXPECT_EQ(leaves[10].name, "ABC");
    EXPECT_EQ(leaves[1].iface, Services::kTypeInterface);

    // A page large enough for the whole node gives result 0 and puts a leaf and its flags tag into
    // the same reply.
    cfg.browsePageSize = 100;
    Reply all = browse("Application.PLC_PRG", 0);
    EXPECT_EQ(all.U16Of(20), 0);
    // symbol flags follow the leaf they belong to
    const auto ids = all.Ids();
    auto flag = std::find(ids.begin(), ids.end(), 68u);
    ASSERT_NE(flag, ids.end());
    // Tag 68 comes directly after its leaf, so the tag one position earlier must be iVar.
    EXPECT_EQ(ParseLeaf(all.tags[size_t(flag - ids.begin()) - 1]).name, "iVar");
    EXPECT_EQ(browse("Application.Nothing", 0).U16Of(20), 16);
}

TEST_F(SimServices, TypeDescriptionsOfArrayAndStructure)
{
    // The type key in tag 51 is interface then node, both u32. Tag 50 is 0 for the first page,
    // later the value the previous reply gave in tag 61.
    auto describe = [&](uint32_t node, uint32_t cont) {
        Bytes key;
        PutU32(key, Services::kTypeInterface);
        PutU32(key, node);
        return Call(9, 9, Cat({U32(50, cont), BlobTag(51, key)}));
    };
    // the array node comes from the browse of aVar
    Reply arr = describe(200, 0);
    EXPECT_EQ(arr.U16Of(55), 0);
    const InTag* box = arr.Get(180);
    ASSERT_TRUE(box);
    auto cls = FindTag(*box, 53);
    auto sizes = FindTag(*box, 54);
    ASSERT_TRUE(cls && sizes);
    EXPECT_EQ(GetU32(cls->data), uint32_t(kClassArray));
    // 8 + 4 + 2 + 24 + 2 = 40 bytes. The dimension count is a u16 at offset 12, so the bounds
    // begin at 14, off the 4-byte grid.
    ASSERT_EQ(sizes->len, 8u + 4 + 2 + 24 + 2);
    // Total size: bounds 1 to 3 make three elements of two bytes each.
    EXPECT_EQ(GetU32(sizes->data), 6u);
    // The element type is given as a node, which describe resolves in turn.
    const uint32_t element = GetU32(sizes->data + 8);
    EXPECT_EQ(GetU16(sizes->data + 12), 1);
    // Bounds are compared as signed numbers, since an array may start below zero.
    EXPECT_EQ(int32_t(GetU32(sizes->data + 14)), 1);
    EXPECT_EQ(int32_t(GetU32(sizes->data + 18)), 3);
    Reply el = describe(element, 0);
    EXPECT_EQ(GetU32(FindTag(*el.Get(180), 53)->data), uint32_t(kClassInt));

    // The browse page size also limits the members of a structure, so x and y come in separate
    // replies.
    cfg.browsePageSize = 1;
    Reply s1 = describe(300, 0);
    const InTag* b1 = s1.Get(180);
    // The count covers the whole structure, even though this page holds one member.
    EXPECT_EQ(GetU32(FindTag(*b1, 54)->data + 8), 2u) << "member count";
    auto m1 = FindTag(*b1, 49);
    auto cont = FindTag(*b1, 61);
    ASSERT_TRUE(m1 && cont);
    EXPECT_EQ(ParseLeaf(*m1).name, "x");
    Reply s2 = describe(300, GetU32(cont->data));
    auto m2 = FindTag(*s2.Get(180), 49);
    ASSERT_TRUE(m2);
    EXPECT_EQ(ParseLeaf(*m2).name, "y");
    EXPECT_FALSE(FindTag(*s2.Get(180), 61)) << "no continuation after the last member";
    // Here the failure code is in tag 55, not in tag 20 as for a browse.
    EXPECT_EQ(describe(999, 0).U16Of(55), 16);
}

TEST_F(SimServices, DefineReadWriteDelete)
{
    // Two known names and one unknown, under the current project identity; a stale identity would
    // be refused.
    Bytes defc = Cat({U32(19, 0x10048), U32(58, svc.ProjectIdentity()), U32(24, 3), NameTag(25, kPrg + "iVar"),
                      NameTag(25, kPrg + "sVar"), NameTag(25, kPrg + "nothing")});
    Reply def = Call(9, 1, defc);
    // One answer per name in request order, tag 27 for a known variable and 28 for an unknown one,
    // with the overall result in tag 20 last. The unknown name does not stop the list from being
    // created.
    EXPECT_EQ(def.Ids(), (std::vector<uint32_t>{16, 19, 27, 27, 28, 20}));
    const uint32_t list = def.U32Of(16);
    EXPECT_EQ(def.U32Of(19), cfg.onlineFlags);
    // Tag 27 holds class, size and variable id at offsets 0, 4 and 8.
    EXPECT_EQ(GetU32(def.Get(27)->data), uint32_t(kClassInt));
    EXPECT_EQ(GetU32(def.Get(27)->data + 4), 2u);
    const uint32_t iVarId = GetU32(def.Get(27)->data + 8);
    EXPECT_EQ(def.U16Of(28), 16) << "unknown variable";

    ASSERT_TRUE(svc.SetValue(kPrg + "iVar", {0x39, 0x30}));
    Reply rd = Call(9, 3, U32(16, list));
    // Two values for three requested names: the unknown one has no place in the list.
    ASSERT_EQ(rd.Ids(), (std::vector<uint32_t>{29, 29, 20}));
    EXPECT_EQ(GetU32(rd.Get(29)->data), 0u) << "quality";
    // The value follows the four quality bytes, low byte first: 0x39 0x30 reads as 0x3039.
    EXPECT_EQ(GetU16(rd.Get(29)->data + 4), 0x3039);
    EXPECT_STREQ(reinterpret_cast<const char*>(rd.Get(29, 1)->data + 4), "hello");

    Bytes str(81, 0);
    std::memcpy(str.data(), "world", 5);
    // A written value is a u32 length followed by that many bytes, which must match the variable's
    // size; the 81 bytes for sVar include the zeros after the text.
    Bytes value2;
    PutU32(value2, 2);
    value2.insert(value2.end(), {0x01, 0x02});
    Bytes value81;
    PutU32(value81, 81);
    value81.insert(value81.end(), str.begin(), str.end());
    // One variable id for two values: the first goes to iVar, the second to the next variable of
    // the list, sVar.
    Reply wr = Call(9, 4, Cat({U32(19, 0x10048), U32(16, list), U32(31, iVarId), BlobTag(30, value2), BlobTag(30, value81)}));
    EXPECT_EQ(wr.Ids(), (std::vector<uint32_t>{32, 32, 20}));
    EXPECT_EQ(wr.U16Of(32, 0), 0);
    EXPECT_EQ(wr.U16Of(32, 1), 0);
    EXPECT_EQ(*svc.GetValue(kPrg + "iVar"), (Bytes{0x01, 0x02}));
    EXPECT_EQ(*svc.GetValue(kPrg + "sVar"), str);

    Bytes wrong;
    PutU32(wrong, 4);
    wrong.insert(wrong.end(), {1, 2, 3, 4});
    // Four bytes for the two-byte iVar are refused with 15.
    EXPECT_EQ(Call(9, 4, Cat({U32(16, list), U32(31, iVarId), BlobTag(30, wrong)})).U16Of(32), 15)
        << "size mismatch";

    EXPECT_EQ(Call(9, 2, U32(16, list)).U16Of(20), 0);
    EXPECT_EQ(Call(9, 3, U32(16, list)).U16Of(20), 16) << "deleted";
    EXPECT_EQ(Call(9, 2, U32(16, list)).U16Of(20), 16);
}

TEST_F(SimServices, DownloadForgetsListsAndRefusesTheOldIdentity)
{
    const uint32_t old = svc.ProjectIdentity();
    const uint32_t list = Define({kPrg + "bVar"});
    svc.Download();
    EXPECT_EQ(Call(9, 3, U32(16, list)).U16Of(20), 16);
    // Names are checked against the identity the client last saw; the old one gives result 20 and
    // creates no list, so the count below stays 0.
    EXPECT_EQ(Call(9, 1, Cat({U32(19, 0x10048), U32(58, old), NameTag(25, kPrg + "bVar")})).U16Of(20), 20);
    EXPECT_EQ(svc.Lists(), 0u);
}

TEST_F(SimServices, ChangedOnlyReadsNameWhatChanged)
{
    // Bit 0x4 makes the list report changes. A read that carries the flags in tag 19 returns every
    // value and sets the base for later reads without them.
    const uint32_t list = Define({kPrg + "iVar", kPrg + "diVar"}, 0x10048 | 0x4);
    Reply full = Call(9, 3, Cat({U32(19, 0x10048), U32(16, list)}));
    EXPECT_EQ(full.Ids(), (std::vector<uint32_t>{29, 29, 20})) << "all values on the full read";
    EXPECT_EQ(Call(9, 3, U32(16, list)).Ids(), (std::vector<uint32_t>{20})) << "nothing changed";
    svc.SetValue(kPrg + "diVar", {9, 9, 9, 9});
    Reply changed = Call(9, 3, U32(16, list));
    // Since values are left out, tag 31 names the variable before its value.
    ASSERT_EQ(changed.Ids(), (std::vector<uint32_t>{31, 29, 20}));
    // diVar is second in this list but has id 3: ids belong to the variable, not to its position
    // in a list.
    EXPECT_EQ(changed.U32Of(31), 3u) << "the id of diVar";
    EXPECT_EQ(GetU32(changed.Get(29)->data + 4), 0x09090909u);
}

TEST_F(SimServices, ValueLargerThanAReplyComesInPieces)
{
    cfg.maxReply = 1000;
    const uint32_t list = Define({kPrg + "iVar", kPrg + "aBig"});
    Bytes got;
    Reply r = Call(9, 3, U32(16, list));
    // aBig, at 12000 bytes, does not fit into a 1000-byte reply, so the first read ends after iVar
    // with result 27.
    EXPECT_EQ(r.Ids(), (std::vector<uint32_t>{29, 20})) << "the small value, then more follows";
    EXPECT_EQ(r.U16Of(20), 27);
    uint32_t offset = 0;
    // Each round asks for variable 10 in tag 37, from the offset in tag 69, which is left out
    // while it is 0. The round limit bounds the loop if 27 never stops.
    for (int round = 0; round < 40; ++round) {
        Bytes c = U32(37, 10);
        if (offset)
            c = Cat({c, U32(69, offset)});
        r = Call(9, 3, Cat({c, U32(16, list)}));
        const InTag* piece = r.Get(29);
        ASSERT_TRUE(piece && r.Get(70));
        ASSERT_EQ(RoundUp4(r.U32Of(70) + 4), piece->len) << "quality, then exactly the announced piece";
        // The length comes from tag 70, not from the tag's own length, which also counts quality
        // and padding; otherwise padding would end up in the value.
        got.insert(got.end(), piece->data + 4, piece->data + 4 + r.U32Of(70));
        offset += r.U32Of(70);
        if (r.U16Of(20) != 27)
            break;
    }
    EXPECT_EQ(got, *svc.GetValue(kPrg + "aBig"));
}

TEST_F(SimServices, PartialDefineThenExtension)
{
    // The controller takes one name per request and answers 27 in tag 20; the client then sends
    // the rest with the list id in tag 16.
    cfg.defineTake = 1;
    Reply first = Call(9, 1, Cat({U32(19, 0x10048), U32(58, svc.ProjectIdentity()), NameTag(25, kPrg + "bVar"),
                                  NameTag(25, kPrg + "iVar")}));
    EXPECT_EQ(first.Ids(), (std::vector<uint32_t>{16, 19, 27, 20}));
    EXPECT_EQ(first.U16Of(20), 27);
    Reply more = Call(9, 1, Cat({U32(16, first.U32Of(16)), NameTag(25, kPrg + "iVar")}));
    EXPECT_EQ(more.Ids(), (std::vector<uint32_t>{16, 27, 20})) << "no flags tag while extending";
    EXPECT_EQ(Call(9, 3, U32(16, first.U32Of(16))).Ids(), (std::vector<uint32_t>{29, 29, 20}));
}

TEST_F(SimServices, WritesInChunksAndByName)
{
    const uint32_t list = Define({kPrg + "aBig"});
    Bytes chunk;
    PutU32(chunk, 8);
    chunk.insert(chunk.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    // Variable 10 is aBig. Tag 69 gives the offset of the chunk, and tag 70 in the reply tells how
    // many bytes were taken.
    Reply part = Call(9, 4, Cat({U32(16, list), U32(31, 1 + 9), U32(69, 0), BlobTag(30, chunk)}));
    EXPECT_EQ(part.Ids(), (std::vector<uint32_t>{70, 20}));
    EXPECT_EQ(part.U32Of(70), 8u);
    // 11992 + 8 = 12000 reaches the end of the variable, which brings the confirmation in tag 32
    // although the bytes between the two chunks were never sent.
    Reply last = Call(9, 4, Cat({U32(16, list), U32(31, 10), U32(69, 12000 - 8), BlobTag(30, chunk)}));
    EXPECT_EQ(last.Ids(), (std::vector<uint32_t>{70, 32, 20})) << "confirmed once complete";
    const Bytes v = *svc.GetValue(kPrg + "aBig");
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 8), Bytes(v.end() - 8, v.end()));

    Bytes val;
    PutU32(val, 4);
    val.insert(val.end(), {0xAA, 0xBB, 0xCC, 0xDD});
    // Without a list, each value follows the name it belongs to, and each gets its own result, so
    // the unknown name leaves the write to diVar intact.
    Reply byName = Call(9, 4, Cat({U32(19, 0x10000), TextTag(33, kPrg + "diVar"), BlobTag(30, val),
                                   TextTag(33, kPrg + "nope"), BlobTag(30, val)}));
    EXPECT_EQ(byName.Ids(), (std::vector<uint32_t>{32, 32, 20}));
    EXPECT_EQ(byName.U16Of(32, 0), 0);
    EXPECT_EQ(byName.U16Of(32, 1), 16);
    EXPECT_EQ(*svc.GetValue(kPrg + "diVar"), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
}

TEST_F(SimServices, RemoveAddressAndServiceFaults)
{
    const uint32_t list = Define({kPrg + "bVar", kPrg + "iVar"});
    EXPECT_EQ(Call(9, 11, Cat({U32(16, list), U32(31, 1)})).U16Of(20), 0);
    EXPECT_EQ(Call(9, 3, U32(16, list)).Ids(), (std::vector<uint32_t>{29, 20}));
    // With no online flags, removing a variable is answered with 770, although the list and the
    // variable exist.
    cfg.onlineFlags = 0;
    EXPECT_EQ(Call(9, 11, Cat({U32(16, list), U32(31, 2)})).U16Of(20), 770);

    Reply addr = Call(9, 10, TextTag(33, kPrg + "iVar"));
    ASSERT_TRUE(addr.Get(59));
    EXPECT_STREQ(reinterpret_cast<const char*>(addr.Get(59)->data + 2), "%MW1");
    EXPECT_EQ(Call(9, 10, TextTag(33, kPrg + "bVar")).U16Of(20), 16);

    cfg.faults.readResult = 34;
    EXPECT_EQ(Call(9, 3, U32(16, list)).Ids(), (std::vector<uint32_t>{20}));
    EXPECT_EQ(Call(9, 3, U32(16, list)).U16Of(20), 34);
    // Cleared before the next fault, because a forced read result suppresses the values.
    cfg.faults.readResult = 0;
    cfg.faults.lieCount = true;
    const uint32_t two = Define({kPrg + "bVar", kPrg + "iVar"});
    EXPECT_EQ(Call(9, 3, U32(16, two)).Ids(), (std::vector<uint32_t>{29, 20})) << "one value fewer";

    cfg.faults.lieContentSize = true;
    // The raw reply is needed to see the header field: content size at offset 12, after a 20-byte
    // header, claims four bytes too many.
    const Bytes raw = svc.Handle(ServiceMsg(1, 3, 0, {}));
    EXPECT_EQ(GetU32(raw.data() + 12), raw.size() - 20 + 4);
}

TEST_F(SimServices, BigEndianSwapsHeaderAndValues)
{
    cfg.bigEndian = true;
    Order be{true};
    // Built field by field because ServiceMsg writes a little-endian header; protocol to the last
    // zero make up the 20 bytes.
    Bytes req;
    be.U16(req, kServiceProtocol);
    be.U16(req, 16);
    be.U16(req, 1);
    be.U16(req, 10);
    be.U32(req, 0);
    be.U32(req, 0);
    be.U32(req, 0);
    const Bytes raw = svc.Handle(req);
    ServiceHeader h;
    Bytes content;
    ASSERT_TRUE(ParseService(raw, be, h, content));
    // A reply carries the request's group with 0x80 added, so 1 becomes 0x81.
    EXPECT_EQ(h.group, 0x81);
    // FindTag takes no byte order, as tag ids and lengths are byte sequences; just the values need
    // be.
    auto auth = FindTag(content.data(), content.size(), 70);
    ASSERT_TRUE(auth);
    EXPECT_EQ(be.U32(auth->data), cfg.authType);
    auto session = FindTag(content.data(), content.size(), 33);
    EXPECT_EQ(be.U32(session->data), h.session);
}

// A read value tag byte for byte, narrow and wide: head, quality, value and
// zero padding up to the next 4-byte boundary.
TEST_F(SimServices, ReadValueTagBytes)
{
    const Bytes defc = Cat({U32(19, 0x10048), U32(58, svc.ProjectIdentity()), U32(24, 1), NameTag(25, kPrg + "iVar")});
    const uint32_t list = Call(9, 1, defc).U32Of(16);
    ASSERT_TRUE(svc.SetValue(kPrg + "iVar", {0x39, 0x30}));
    const struct {
        // Both heads say id 29 and length 8, which is quality 4, value 2 and padding 2. The narrow
        // length takes three bytes and the wide one seven, so the value starts at offset 4 or 8.
        bool wide;
        Bytes head;
    } cases[] = {{false, {0x1D, 0x88, 0x80, 0x00}}, {true, {0x1D, 0x88, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}};
    for (const auto& c : cases) {
        cfg.wideLengths = c.wide;
        const Reply rd = Call(9, 3, U32(16, list));
        Bytes want = c.head;
        want.insert(want.end(), {0, 0, 0, 0, 0x39, 0x30, 0, 0});
        ASSERT_EQ(rd.Ids(), (std::vector<uint32_t>{29, 20})) << c.wide;
        EXPECT_NE(std::search(rd.content.begin(), rd.content.end(), want.begin(), want.end()), rd.content.end())
            << c.wide << "\n" << Hex(rd.content.data(), rd.content.size());
    }
}

TEST_F(SimServices, WideLengthFieldsCarryTheSameTags)
{
    const Reply narrow = Call(1, 1, {});
    cfg.wideLengths = true;
    const Reply wide = Call(1, 1, {});
    EXPECT_GT(wide.content.size(), narrow.content.size());
    ASSERT_EQ(wide.Ids(), narrow.Ids());
    // The tag contents are compared without their heads, since the heads are what differs.
    for (size_t i = 0; i < wide.tags.size(); ++i)
        EXPECT_EQ(Bytes(wide.tags[i].data, wide.tags[i].data + wide.tags[i].len),
                  Bytes(narrow.tags[i].data, narrow.tags[i].data + narrow.tags[i].len))
            << wide.tags[i].id;
    // a one-byte id with a 7-byte length field: content still starts 4-aligned
    EXPECT_EQ(Bytes(wide.content.begin(), wide.content.begin() + 8),
              (Bytes{0x01, 0x8C, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}));
}

TEST_F(SimServices, MalformedRequestsGetNoReply)
{
    // Two bytes cannot hold the 20-byte header.
    EXPECT_TRUE(svc.Handle({0x55, 0xCD}).empty());
    Bytes lying = ServiceMsg(1, 1, 0, {});
    // The content size at offset 12 claims 100 bytes where none follow.
    SetU32(&lying[12], 100);
    EXPECT_TRUE(svc.Handle(lying).empty());
}

// The whole road: channel, identification, session, login, browse, a list.
TEST(SimScripted, SessionThroughTheWholeStack)
{
    SimController sim;
    std::string err;
    ASSERT_TRUE(sim.Start(&err)) << err;
    simtest::TestClient client;
    ASSERT_TRUE(client.Connect(sim.Port()));
    simtest::TestChannel ch(client, sim.Address());
    // Open must succeed first: it stores the channel id, check value and block size from which
    // Exchange builds its blocks.
    ASSERT_TRUE(ch.Open());

    auto ident = ch.Exchange(ServiceMsg(1, 1, 0, {}));
    ASSERT_TRUE(ident);
    EXPECT_EQ(GetU16(ident->data() + 4), 0x81);
    auto session = ch.Exchange(ServiceMsg(1, 10, 0, U32(70, 3)));
    ASSERT_TRUE(session);
    // The session id is read from the reply header at offset 8 and goes into each later request.
    const uint32_t id = GetU32(session->data() + 8);
    EXPECT_NE(id, 0u);
    auto login = ch.Exchange(ServiceMsg(1, 2, id, {}));
    ASSERT_TRUE(login);
    auto root = ch.Exchange(ServiceMsg(9, 7, id, {}));
    ASSERT_TRUE(root);
    ASSERT_TRUE(sim.SetValue(kPrg + "diVar", {0x78, 0x56, 0x34, 0x12}));
    auto def = ch.Exchange(ServiceMsg(9, 1, id, Cat({U32(19, 0x10048), U32(58, sim.ProjectIdentity()),
                                                      NameTag(25, kPrg + "diVar")})));
    ASSERT_TRUE(def);
    // List 1 is the first list defined on this freshly started controller.
    auto read = ch.Exchange(ServiceMsg(9, 3, id, U32(16, 1)));
    ASSERT_TRUE(read);
    const Bytes want = {0x78, 0x56, 0x34, 0x12};
    EXPECT_NE(std::search(read->begin(), read->end(), want.begin(), want.end()), read->end());
    // Six services: identification, session, login, root browse, define and read. The wait ends
    // with a failure after two seconds.
    EXPECT_TRUE(sim.WaitFor([](const Stats& s) { return s.logins == 1 && s.services == 6; }, 2000));
    const auto log = sim.Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "service 9/3"), log.end());
}

} // namespace
