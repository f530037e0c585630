// The application, device and settings services of the simulated controller,
// called with requests assembled by hand: the bytes of the login, list,
// status and echo replies, the session bookkeeping, and the control API of
// the controller.
#include <gtest/gtest.h>

#include "SimAppServices.h"
#include "SimController.h"
#include "SimServices.h"
#include "SimTestClient.h"

using namespace simctl;
using simtest::ServiceMsg;

namespace {

// The two header bytes count towards the alignment. "App" is 3 characters and a 0, then two more
// zeros: length 6, 8 bytes in all. The length is a single byte, which suits only short texts.
Bytes Text(uint8_t id, const std::string& s) // text and 0 at remainder 2
{
    Bytes c(s.begin(), s.end());
    c.push_back(0);
    while ((2 + c.size()) % 4)
        c.push_back(0);
    Bytes b = {id, uint8_t(c.size())};
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

// An id such as 0x81 takes two varint bytes (81 01); with the length padded to two more the header
// is 4 bytes, so the inner tags keep their alignment.
Bytes Box(uint8_t id, const Bytes& kids)
{
    Bytes b;
    PutVarint(b, id);
    PutPaddedVarint(b, uint32_t(kids.size()), 2);
    b.insert(b.end(), kids.begin(), kids.end());
    return b;
}

class SimApps : public ::testing::Test {
protected:
    // The reply content of one request, its header checked.
    Bytes Call(uint16_t group, uint16_t service, const Bytes& content)
    {
        const Bytes raw = svc.Handle(ServiceMsg(group, service, 0, content));
        ServiceHeader h;
        Bytes body;
        Order o;
        EXPECT_TRUE(ParseService(raw, o, h, body));
        // A reply has the request's group with bit 0x80 set, 2 becoming 0x82. The tests of replies
        // that break this call svc.Handle themselves.
        EXPECT_EQ(group | 0x80, h.group);
        EXPECT_EQ(service, h.service);
        return body;
    }
    // Gives 0 when the box or tag 0x10 is absent, the tag is under 6 bytes or the result is not 0;
    // otherwise the session id, which follows the two result bytes.
    uint32_t Login(const std::string& app)
    {
        Bytes r = Call(2, 1, Text(1, app));
        auto box = FindTag(r.data(), r.size(), 0x81);
        auto t = box ? FindTag(*box, 0x10) : std::nullopt;
        return t && t->len >= 6 && GetU16(t->data) == 0 ? GetU32(t->data + 2) : 0;
    }

    // Members are initialised in this order, so cfg and stats have to stay above svc, which is
    // built from them.
    Config cfg;
    Stats stats;
    Services svc{cfg, stats, [](const std::string&) {}};
};

TEST_F(SimApps, LoginReplyBytesAndSessions)
{
    Application a;
    a.name = "App";
    for (int i = 0; i < 16; ++i) {
        a.code[i] = uint8_t(0x10 + i);
        a.data[i] = uint8_t(0x40 + i);
    }
    svc.Apps().Add(a);
    const Bytes r = Call(2, 1, Text(1, "App"));
    // C(0x81){0x10: result 0, session, code identity, data identity, 2 padding bytes}
    Bytes want = {0x81, 0x01, 0xAC, 0x00, 0x10, 0xA8, 0x80, 0x00, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00};
    // The tag's length A8 80 00 is 40: result 2, session 4, identities 16 and 16, padding 2. The
    // box's AC 00 is 44, those 40 and the tag's 4-byte header.
    want.insert(want.end(), a.code.begin(), a.code.end());
    want.insert(want.end(), a.data.begin(), a.data.end());
    want.insert(want.end(), {0x00, 0x00});
    EXPECT_EQ(want, r);
    EXPECT_EQ(1u, svc.Apps().OpenSessions());

    // logout by the session id in tag 0x00: 0, then the unknown-session code
    Bytes logout = {0x00, 0x84, 0x80, 0x00, 0x00, 0x50, 0x00, 0x00};
    EXPECT_EQ((Bytes{0x01, 0x84, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}), Call(2, 2, logout));
    EXPECT_EQ(0u, svc.Apps().OpenSessions());
    // The session ended with the first logout, so the same bytes now get 03 05, which is 0x0503
    // low byte first.
    EXPECT_EQ((Bytes{0x01, 0x84, 0x80, 0x00, 0x03, 0x05, 0x00, 0x00}), Call(2, 2, logout));

    // an unknown application: 0x0501 and no session
    const Bytes unknown = Call(2, 1, Text(1, "Nope"));
    ASSERT_GE(unknown.size(), 10u);
    // The result sits at offset 8, behind the 4-byte headers of the box and of tag 0x10.
    EXPECT_EQ(0x0501, GetU16(unknown.data() + 8));
    EXPECT_EQ(0u, svc.Apps().OpenSessions());
}

TEST_F(SimApps, ListIgnoresTheRequestedMaximum)
{
    for (int i = 0; i < 30; ++i)
        svc.Apps().Add("A" + std::to_string(i));
    Bytes range = {0x01, 0x88, 0x80, 0x00};
    PutU32(range, 0);
    // The request asks for 25 of the 30 applications; the reply has to name all 30, ending with
    // the one added last.
    PutU32(range, 25);
    const Bytes r = Call(2, 24, range);
    auto box = FindTag(r.data(), r.size(), 0x81);
    ASSERT_TRUE(box);
    TagWalker w(*box);
    InTag t;
    int names = 0;
    std::string last;
    while (w.Next(t))
        if (t.id == 3) {
            ++names;
            last = TagText(t);
        }
    EXPECT_EQ(30, names);
    EXPECT_EQ("A29", last);
}

TEST_F(SimApps, StateFollowsStartStopAndReset)
{
    svc.Apps().Add("App");
    const uint32_t s = Login("App");
    ASSERT_NE(0u, s);
    Bytes session = {0x11, 0x84, 0x80, 0x00};
    PutU32(session, s);
    // Asks the service anew at each call, and gives 0 when a tag is missing or short.
    auto state = [&] {
        Bytes r = Call(2, 20, Box(0x81, session));
        auto box = FindTag(r.data(), r.size(), 0x82);
        auto t = box ? FindTag(*box, 0x13) : std::nullopt;
        return t && t->len >= 6 ? GetU32(t->data + 2) : 0u;
    };
    EXPECT_EQ(kAppRunning, state());
    Call(2, 17, Box(0x81, session));
    EXPECT_EQ(kAppStopped, state());
    Call(2, 16, Box(0x81, session));
    EXPECT_EQ(kAppRunning, state());
    // reset command 2 (content at remainder 2) removes the application and its sessions
    Bytes command = {0x10, 0x02, 0x02, 0x00};
    // The command tag is 4 bytes long, so the session tag behind it starts aligned.
    command.insert(command.end(), session.begin(), session.end());
    Call(2, 18, Box(0x81, command));
    EXPECT_EQ(nullptr, svc.Apps().Find("App"));
    EXPECT_EQ(0u, svc.Apps().OpenSessions());
}

TEST_F(SimApps, EchoAnswersTheRequestedLengthAndChecksTheData)
{
    auto echo = [&](uint32_t sent, uint32_t announced, uint32_t want, uint8_t spoil) {
        Bytes c = {0x52, 0x84, 0x80, 0x00};
        PutU32(c, want);
        // The data is filled up with zeros to a multiple of 4: 5 bytes travel as 8, and only tag
        // 0x51 tells how many of them count.
        Bytes data((sent + 3) & ~3u, 0);
        for (uint32_t i = 0; i < sent; ++i)
            data[i] = uint8_t(i);
        if (!data.empty())
            data[0] ^= spoil;
        c.push_back(0x53);
        PutPaddedVarint(c, uint32_t(data.size()), 3);
        c.insert(c.end(), data.begin(), data.end());
        c.insert(c.end(), {0x51, 0x84, 0x80, 0x00});
        PutU32(c, announced);
        return Call(1, 5, c);
    };
    Bytes r = echo(5, 5, 6, 0);
    EXPECT_EQ(0, GetU16(r.data() + 4)) << "result";
    auto back = FindTag(r.data(), r.size(), 0x53);
    ASSERT_TRUE(back);
    // Five bytes went out and six were asked for. The sixth, 5, was a filler 0 in the request, so
    // the reply continues the count instead of copying.
    EXPECT_EQ((Bytes{0, 1, 2, 3, 4, 5, 0, 0}), Bytes(back->data, back->data + back->len));
    // With 6 announced, the filler 0 stands where the count needs a 5.
    EXPECT_EQ(54, GetU16(echo(5, 6, 6, 0).data() + 4)) << "length tag lies";
    EXPECT_EQ(54, GetU16(echo(5, 5, 6, 0xFF).data() + 4)) << "data spoilt";
}

TEST_F(SimApps, SwitchesAnswerInPlaceOfTheService)
{
    svc.Apps().Add("App");
    svc.Apps().Switches().runtimeError[{1, 7}] = 0x0302;
    Bytes r = Call(1, 7, {});
    // The id bytes FF FE 03 are the varint of 0xFF7F, 04 is the length, and 02 03 is the code
    // 0x0302 low byte first.
    EXPECT_EQ((Bytes{0xFF, 0xFE, 0x03, 0x04, 0x02, 0x03, 0x00, 0x00}), r);
    svc.Apps().Switches().noReply.insert({2, 24});
    EXPECT_TRUE(svc.Handle(ServiceMsg(2, 24, 0, {})).empty());
    svc.Apps().Switches().otherReply.insert({1, 11});
    const Bytes raw = svc.Handle(ServiceMsg(1, 11, 0, {}));
    ASSERT_GE(raw.size(), 8u);
    EXPECT_EQ(12, GetU16(raw.data() + 6)) << "answered as the next service";
    // The call is counted under the service that was asked for, not the one in the reply.
    EXPECT_EQ(1u, svc.Apps().Count(1, 11));
}

TEST(SimControllerApps, ControlApi)
{
    SimController sim;
    sim.AddApplication("A");
    sim.AddApplication("B", false);
    EXPECT_TRUE(sim.StopApplication("A"));
    EXPECT_TRUE(sim.StartApplication("B"));
    EXPECT_FALSE(sim.StartApplication("C"));
    sim.WithApps([](AppServices& apps) {
        // Checked before the pointers are used, since Find gives null for a name it does not know.
        // A failure here leaves only the lambda.
        ASSERT_EQ(2u, apps.Applications().size());
        EXPECT_EQ(kAppStopped, apps.Find("A")->state);
        EXPECT_EQ(kAppRunning, apps.Find("B")->state);
        EXPECT_NE(apps.Find("A")->code, apps.Find("B")->code) << "identities made from the names";
    });
}

} // namespace
