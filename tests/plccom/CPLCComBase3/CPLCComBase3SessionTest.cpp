// Identification, session, the three login types and logout against the
// simulated controller's services in process, in both byte orders; the
// scrambler and the challenge; identification replies that lie.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "V3Fixture.h"
#include "os/SysSocket/SysSocketItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/SimServiceTransport.h"

namespace rts::test {
namespace {

// The simulated controller and the client's settings both get this text, because a type 1 login
// matches only when both ends scramble with the same key.
const char kKey[] = "0123456789abcdefghijABCDEFGHIJ!@"; // 32 printable characters

// Null removes the setting, which is how a test gets a client without a key. ASSERT_EQ leaves only
// this function when it fails; the calling test runs on.
void SetScramblerKey(const char* key)
{
    if (key == nullptr)
        SettgRemoveKey(PLCCOM3_SCRAMBLER_SECTION, PLCCOM3_SCRAMBLER_KEY);
    else
        ASSERT_EQ(ERR_OK, SettgSetStringValue(PLCCOM3_SCRAMBLER_SECTION, PLCCOM3_SCRAMBLER_KEY, key, -1));
}

// The host text as the system describes itself: its name, a dot, the first
// adapter's DNS suffix.
std::string ExpectedHostText()
{
    char host[PLCCOM3_HOST_TEXT_MAX + 1] = "";
    if (SysSockGetHostName(host, sizeof(host)) != ERR_OK)
        host[0] = '\0';
    const RTS_WCHAR* suffix = nullptr;
    RTS_RESULT r = ERR_FAILED;
    // Adapters without a suffix are passed over, so the first non-empty suffix counts even if it
    // belongs to a later adapter. The walk ends at null or at the first result other than ERR_OK.
    for (SysSockAdapterInfo* a = SysSockGetFirstAdapterInfo(&r); a != nullptr && r == ERR_OK;
         a = SysSockGetNextAdapterInfo(a, &r))
        if (a->pwszDnsSuffix != nullptr && a->pwszDnsSuffix[0] != 0) {
            suffix = a->pwszDnsSuffix;
            break;
        }
    char out[PLCCOM3_HOST_TEXT_MAX + 1];
    // The joining is done by the function the client offers for it, so a comparison with this text
    // checks which inputs were used. The format itself is checked in V3HostText.
    CPLCComBase3::MakeClientHostText(host, suffix, out);
    EXPECT_EQ(0, std::string(out).compare(0, std::strlen(host), host));
    return out;
}

// Runs each test once per byte order; the parameter is true for big-endian. Tests shape the
// controller through sim, and the transport follows changes made after it was built: Connect sets
// sim.authType on an existing transport and expects to see it. Such a change has to come before
// the exchange it is meant for.
class V3Session : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        sim.bigEndian = GetParam();
        sim.scramblerKey = kKey;
        // The client takes its key from the settings and not from sim, so the key has to be stored
        // in both places.
        SetScramblerKey(kKey);
        dev.Str("User", "admin").Str("Password", "secret").Str("Address", "0001.2345").Str("AddressType", "address");
    }
    // The setting is not part of the fixture and would otherwise remain for the tests that follow.
    void TearDown() override { SetScramblerKey(nullptr); }
    // Replaces an earlier transport, so a reference from a previous call is dead after the next
    // Make() or t.reset().
    SimServiceTransport& Make()
    {
        t = std::make_unique<SimServiceTransport>(sim, cfg.get(), dev.get());
        EXPECT_EQ(0, t->Open());
        return *t;
    }
    // Session and login with the transport's credentials.
    RTS_I32 Connect(RTS_UI32 authType)
    {
        sim.authType = authType;
        // An existing transport is kept. Credentials set on it beforehand survive, and a test that
        // wants a fresh one has to reset t first.
        SimServiceTransport& tr = t ? *t : Make();
        RTS_I32 r = tr.CreateSession("client", nullptr, nullptr, 0);
        // A failed session is reported here without stopping, and the login is still tried; the
        // return value speaks for the login alone.
        EXPECT_EQ(0, r);
        EXPECT_EQ(authType, tr.AuthType());
        return tr.Login();
    }
    // Looks at the whole buffer and not just the length of the last request, so remains of a
    // longer, earlier request are found as well.
    bool RequestBufferClear() const
    {
        const RTS_UI8* b = t->RequestBuffer();
        for (RTS_UI32 i = 0; i < t->BufferSize(); ++i)
            if (b[i] != 0)
                return false;
        return true;
    }

    simctl::Config sim;
    LoggingConfig cfg;
    Params dev;
    // Declared last and therefore destroyed first: the transport was built on sim, cfg and dev,
    // which must outlive it.
    std::unique_ptr<SimServiceTransport> t;
};

TEST_P(V3Session, IdentificationFillsTheDeviceInformation)
{
    SimServiceTransport& tr = Make();
    ASSERT_EQ(0, tr.CreateSession("client", "vendor", "1.0", 7));
    PlcDeviceInfo* d = nullptr;
    ASSERT_EQ(0, tr.GetDeviceInfo(&d));
    EXPECT_STREQ("0001.2345", d->pszNodeAddress);
    EXPECT_EQ("SimNode", Narrow(d->pwszNodeName));
    EXPECT_EQ("SimDevice", Narrow(d->pwszDeviceName));
    EXPECT_EQ("SimVendor", Narrow(d->pwszVendorName));
    EXPECT_STREQ("3.5.16.0", d->pszTargetVersion);
    EXPECT_STREQ("3.5.16.0", d->pszRtsCoreVersion);
    EXPECT_EQ(0x1006u, d->ulTargetType);
    EXPECT_EQ(1u, d->ulTargetId);
    EXPECT_EQ(4, d->usMaxChannels);
    EXPECT_STREQ("SIM-0001", d->pszSerialNumber);
    ASSERT_EQ(1, d->usNumIpAddresses);
    EXPECT_STREQ("127.0.0.1", d->pIpAddresses[0].szAddress);
    EXPECT_STREQ("255.0.0.0", d->pIpAddresses[0].szMask);
    // The flag has to follow the byte order the controller runs in, which is the test parameter.
    EXPECT_EQ(GetParam() ? 1 : 0, d->bMotorola);
    // Zero stands for "no session", as the logout test shows, so an open session needs another
    // value.
    EXPECT_NE(0u, tr.GetSessionId());
    EXPECT_EQ(tr.GetSessionId(), d->ulSessionId);
    EXPECT_EQ(0u, tr.AuthType());
    EXPECT_TRUE(LogContains("CreateSession() to SimNode, Device: SimDevice"));
}

TEST_P(V3Session, SessionRequestDescribesTheClient)
{
    SimServiceTransport& tr = Make();
    ASSERT_EQ(0, tr.CreateSession("client", "vendor", "1.0", 7));
    const simctl::ClientDescription& c = tr.Services().LastClient();
    ASSERT_TRUE(c.present);
    // The caller's number 7 fills the low 16 bits under a fixed upper half, 0x5950. The -1 further
    // down becomes 0xFFFF there and must not spill into the upper half.
    EXPECT_EQ(0x59500007u, c.number);
    EXPECT_EQ("client", c.name.value_or("<none>"));
    EXPECT_EQ("vendor", c.vendor.value_or("<none>"));
    EXPECT_EQ("1.0", c.version.value_or("<none>"));
    EXPECT_EQ("3.5.18.30", c.kitVersion.value_or("<none>"));
    EXPECT_EQ(ExpectedHostText(), c.host.value_or("<none>"));
    EXPECT_EQ(3u, c.tag70.value_or(0));

    // Null texts and a negative number on the same transport: the second request has to describe
    // the client anew, without the texts of the first.
    ASSERT_EQ(0, tr.CreateSession(nullptr, nullptr, nullptr, -1));
    const simctl::ClientDescription& d = tr.Services().LastClient();
    EXPECT_EQ(0x5950FFFFu, d.number);
    EXPECT_FALSE(d.name.has_value()) << "absent texts are left out";
    EXPECT_FALSE(d.vendor.has_value());
    EXPECT_FALSE(d.version.has_value());
    // The host text comes from the machine and not from an argument, so it is sent even when the
    // caller names nothing.
    EXPECT_TRUE(d.host.has_value());
}

// Without the session service the runtime version decides.
TEST_P(V3Session, OldRuntimeFallsBackToLoginType1)
{
    sim.oldRuntime = true;
    struct Case {
        uint32_t version;
        RTS_I32 result;
        RTS_UI32 auth;
    };
    for (Case c : {Case{0x03050F00u, 0, 1}, Case{0x03050FFFu, 0, 1}, Case{0x03051000u, -1, 0}, Case{0x03060000u, -1, 0}}) {
        sim.identity.runtimeVersion = c.version;
        // A new transport for each version, so that a login type found in one case cannot show up
        // in the next.
        SimServiceTransport tr(sim, cfg.get(), dev.get());
        ASSERT_EQ(0, tr.Open());
        EXPECT_EQ(c.result, tr.CreateSession("client", nullptr, nullptr, 0)) << std::hex << c.version;
        EXPECT_EQ(c.auth, tr.AuthType()) << std::hex << c.version;
    }
}

TEST_P(V3Session, LoginTypesAndTheirCodes)
{
    struct Case {
        const char* what;
        RTS_UI32 auth;
        const char* password;
        // With 0 the password decides the outcome. Another value makes the controller answer with
        // that code although the password is right.
        uint16_t userMgmt;
        RTS_I32 result;
    };
    // The same code means different things per login type: 20 is invalid credentials for type 1
    // but a plain failure for type 2, and 70 is a plain failure for type 1 but "not activated" for
    // type 2. Type 0 succeeds with any password.
    const Case cases[] = {
        {"type 0", 0, "whatever", 0, 0},
        {"type 1", 1, "secret", 0, 0},
        {"type 1, wrong password", 1, "wrong", 0, PLCCOM_INVALID_CREDENTIALS},
        {"type 1, code 20", 1, "secret", 20, PLCCOM_INVALID_CREDENTIALS},
        {"type 1, code 71", 1, "secret", 71, PLCCOM_USER_MANAGEMENT_INACTIVE},
        {"type 1, code 70", 1, "secret", 70, PLCCOM_FAILED},
        {"type 2", 2, "secret", 0, 0},
        {"type 2, wrong password", 2, "wrong", 0, PLCCOM_INVALID_CREDENTIALS},
        {"type 2, code 20", 2, "secret", 20, PLCCOM_FAILED},
        {"type 2, code 71", 2, "secret", 71, PLCCOM_USER_MANAGEMENT_INACTIVE},
        {"type 2, code 70", 2, "secret", 70, PLCCOM_USER_MANAGEMENT_NOT_ACTIVATED},
    };
    for (const Case& c : cases) {
        sim.userMgmtResult = c.userMgmt;
        SimServiceTransport tr(sim, cfg.get(), dev.get());
        ASSERT_EQ(0, tr.Open());
        // Has to be set before CreateSession, since the session reply tells the client which login
        // type to use.
        sim.authType = c.auth;
        ASSERT_EQ(0, tr.CreateSession("client", nullptr, nullptr, 0)) << c.what;
        // Takes the place of the user and password that SetUp put into the device parameters.
        tr.SetCredentials("admin", 64, c.password, 64);
        EXPECT_EQ(c.result, tr.Login()) << c.what;
        EXPECT_EQ(c.result == 0 && c.userMgmt == 0 ? 1u : 0u, tr.Stats().logins) << c.what;
        // A controller that says no counts as refused, even where Login returns the general
        // PLCCOM_FAILED. The failed outcome is for exchanges that got no proper answer, as in the
        // fault tests below.
        EXPECT_EQ(c.result == 0 ? PLCCOM3_EXCHANGE_OK : PLCCOM3_EXCHANGE_REFUSED, tr.GetLastExchangeOutcome())
            << c.what;
    }
    EXPECT_FALSE(LogContains("wrong")) << "no password reaches the log";
    EXPECT_TRUE(LogContains("Invalid credentials for user=admin"));
}

TEST_P(V3Session, LoginSecretsDoNotStayInTheRequestBuffer)
{
    for (RTS_UI32 auth : {1u, 2u}) {
        // Without the reset, Connect would go on using the transport of the previous login type.
        t.reset();
        ASSERT_EQ(0, Connect(auth)) << auth;
        // Login builds its request in this buffer, so it must be wiped after the exchange and not
        // merely reused.
        EXPECT_TRUE(RequestBufferClear()) << auth;
    }
    EXPECT_TRUE(LogContains("type 1 sends the scrambled password without encryption"));
    EXPECT_TRUE(LogContains("type 2 takes the controller's key without encryption"));
}

TEST_P(V3Session, Type1WithoutAUsableKeySendsNothing)
{
    // No key, 5 characters, 33 characters, and 32 bytes of which the last two are not printable
    // ASCII. The last one has the right length and fails on its content alone.
    for (const char* key : {(const char*)nullptr, "short", "0123456789abcdefghijABCDEFGHIJ!@x", "0123456789abcdefghijABCDEFGHIJ\xc3\xa9"}) {
        SetScramblerKey(key);
        sim.authType = 1;
        SimServiceTransport tr(sim, cfg.get(), dev.get());
        ASSERT_EQ(0, tr.Open());
        ASSERT_EQ(0, tr.CreateSession("client", nullptr, nullptr, 0));
        // Taken after the session is open, so the comparison covers the login only.
        const RTS_UI32 before = tr.Exchanges();
        EXPECT_EQ(-1, tr.Login()) << (key ? key : "<none>");
        EXPECT_EQ(before, tr.Exchanges()) << "nothing sent";
    }
    EXPECT_TRUE(LogContains("is missing or not 32 printable characters"));
    // The 33-character key above begins with kKey, so a message that quoted the rejected key would
    // be caught here.
    EXPECT_FALSE(LogContains(kKey)) << "the key is written to no log";
}

TEST_P(V3Session, LongPasswordsAreCutAndLogged)
{
    const std::string longPassword(70, 'p');
    // The controller holds all 70 characters; the login can match only if it shortens its copy
    // just as the client does.
    sim.password = longPassword;
    for (RTS_UI32 auth : {1u, 2u}) {
        dev.Str("Password", longPassword.c_str());
        t.reset();
        // Made before Connect, which then keeps this transport together with the credentials set
        // on the next line.
        Make();
        t->SetCredentials("admin", 64, longPassword.c_str(), 128);
        EXPECT_EQ(0, Connect(auth)) << auth << ": the controller cuts the same way";
    }
    EXPECT_TRUE(LogContains("password of 70 characters cut to 63 for login type 1"));
    EXPECT_TRUE(LogContains("password of 70 characters cut to 59 for login type 2"));
    EXPECT_FALSE(LogContains(longPassword));
}

TEST_P(V3Session, Type2FirstReplyCode)
{
    // Codes 10 and 0 in the first reply both let the type 2 login go on to its second request; 5
    // ends it with -1.
    for (uint16_t code : {(uint16_t)10, (uint16_t)0, (uint16_t)5}) {
        sim.firstType2Result = code;
        t.reset();
        EXPECT_EQ(code == 5 ? -1 : 0, Connect(2)) << code;
    }
}

TEST_P(V3Session, Type2KeySizes)
{
    // OAEP with SHA-256 takes 2 x 32 + 2 = 66 bytes of the modulus. A 1024-bit key has 128 bytes
    // and leaves 62, enough for the 60-byte block. A 512-bit key has 64 bytes and leaves no room
    // at all.
    sim.rsaBits = 1024;
    EXPECT_EQ(0, Connect(2)) << "a 1024-bit key carries the block in one piece";
    t.reset();
    sim.rsaBits = 512;
    Make();
    sim.authType = 2;
    ASSERT_EQ(0, t->CreateSession("client", nullptr, nullptr, 0));
    // Counted after the session request, so the one exchange added below is the request that
    // fetched the challenge and key.
    const RTS_UI32 before = t->Exchanges();
    EXPECT_EQ(-1, t->Login());
    EXPECT_EQ(before + 1, t->Exchanges()) << "the challenge only: nothing encrypted or sent";
    EXPECT_TRUE(LogContains("controller key of 512 bits too small for RSA-OAEP-SHA256"));

    // 0 < k - 66 < 60: the block goes in pieces of k - 66 bytes, one cipher block each
    t.reset();
    // 1000 bits are 125 bytes, which leaves 59 for data, one short of the 60-byte block; hence two
    // pieces. The login type is still 2 from the run above.
    sim.rsaBits = 1000;
    Make();
    ASSERT_EQ(0, t->CreateSession("client", nullptr, nullptr, 0));
    t->Login(); // this controller reads one block only: how it answers does not matter here
    EXPECT_TRUE(LogContains("controller key of 1000 bits carries the password block in pieces"));
    // The last request is the one that carries the encrypted block. It is taken apart with the
    // byte order under test, and the cipher text is tag 17 inside box 129.
    const simctl::Bytes last = t->Requests().back();
    simctl::Order o;
    o.big = GetParam();
    simctl::ServiceHeader h;
    simctl::Bytes content;
    ASSERT_TRUE(simctl::ParseService(last, o, h, content));
    auto creds = simctl::FindTag(content.data(), content.size(), 129);
    ASSERT_TRUE(creds.has_value());
    auto cipher = simctl::FindTag(*creds, 17);
    ASSERT_TRUE(cipher.has_value());
    // 2 x 125 = 250 bytes, and two more bring the length to 252, a multiple of four.
    EXPECT_EQ(2u * 125u + 2u, cipher->len) << "two pieces of a 125-byte modulus, filled to 4";
}

TEST_P(V3Session, LogoutWithAndWithoutSession)
{
    SimServiceTransport& tr = Make();
    // Logging out without a session counts as success and must not touch the wire.
    EXPECT_EQ(0, tr.Logout());
    EXPECT_EQ(0u, tr.Exchanges()) << "no session: nothing sent";
    // Connect finds the transport made above and keeps it, so tr stays valid.
    ASSERT_EQ(0, Connect(0));
    // Kept aside because Logout sets the stored id back to 0, while the request sent before that
    // still has to name it.
    const RTS_UI32 session = tr.GetSessionId();
    ASSERT_NE(0u, session);
    EXPECT_EQ(0, tr.Logout());
    EXPECT_EQ(0u, tr.GetSessionId());
    PlcDeviceInfo* d = nullptr;
    tr.GetDeviceInfo(&d);
    EXPECT_EQ(nullptr, d->pwszDeviceName) << "the device information is cleared";
    // the logout request names the session in its header and in tag 1
    const simctl::Bytes last = tr.Requests().back();
    simctl::Order o;
    o.big = GetParam();
    simctl::ServiceHeader h;
    simctl::Bytes content;
    ASSERT_TRUE(simctl::ParseService(last, o, h, content));
    EXPECT_EQ(1, h.group);
    EXPECT_EQ(3, h.service);
    EXPECT_EQ(session, h.session);
    auto tag = simctl::FindTag(content.data(), content.size(), 1);
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(session, o.U32(tag->data));
}

// Every exchange ends within 2 x tries x time-out with a result and a log line.
TEST_P(V3Session, ExchangesEndWithinTheirBound)
{
    // Time-out 50 and two tries give a bound of 2 x 2 x 50 = 200 ms.
    LoggingConfig quick("quickplc", 50, 2);
    SimServiceTransport tr(sim, quick.get(), dev.get());
    ASSERT_EQ(0, tr.Open());
    tr.SetFault(SimServiceTransport::Fault::NoReply);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, tr.CheckConnection());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // A little under the 200 ms, to allow for timer rounding. The upper limit is wide so that a
    // busy machine does not fail the test.
    EXPECT_GE(ms, 190);
    EXPECT_LE(ms, 2000);
    EXPECT_EQ(PLCCOM3_EXCHANGE_FAILED, tr.GetLastExchangeOutcome());
    EXPECT_TRUE(LogContains("SendServiceRequest() of service 1/1 failed, lResult=-1"));
    // A delay of 30 lies inside a single time-out of 50. The same transport has just failed, so
    // this also shows that a failed exchange does not spoil the next one.
    tr.SetFault(SimServiceTransport::Fault::LateReply, 30);
    EXPECT_EQ(0, tr.CheckConnection()) << "a late reply inside the bound still counts";
    EXPECT_EQ(PLCCOM3_EXCHANGE_OK, tr.GetLastExchangeOutcome());
}

TEST_P(V3Session, FailedExchangesGiveTheirResults)
{
    SimServiceTransport& tr = Make();
    tr.SetFault(SimServiceTransport::Fault::ChannelError);
    // An error on the channel has its own result, unlike a missing reply, which ends in -1.
    EXPECT_EQ(PLCCOM_CONNECTION_LOST, tr.CreateSession("client", nullptr, nullptr, 0));
    EXPECT_EQ(PLCCOM3_EXCHANGE_FAILED, tr.GetLastExchangeOutcome());
    // Lifted for the session only, so that the second fault strikes the login's own exchange.
    tr.SetFault(SimServiceTransport::Fault::None);
    ASSERT_EQ(0, tr.CreateSession("client", nullptr, nullptr, 0));
    tr.SetFault(SimServiceTransport::Fault::ChannelError);
    EXPECT_EQ(PLCCOM_CONNECTION_LOST, tr.Login());
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, V3Session, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("BigEndian") : std::string("Little"); });

TEST(V3Scrambler, LengthsAndResults)
{
    struct Case {
        size_t length;
        RTS_UI32 out;
    };
    // The output length is the password length plus one, rounded up to a multiple of four, at
    // least 32 and at most 64. So 31 gives 32, 32 gives 33 and then 36, and 200 stops at 64.
    for (Case c : {Case{0, 32}, Case{30, 32}, Case{31, 32}, Case{32, 36}, Case{62, 64}, Case{63, 64}, Case{64, 64},
                   Case{200, 64}}) {
        std::string pw(c.length, 'a');
        RTS_UI8 out[255];
        // Capacity on the way in and length used on the way out, so it has to be set again before
        // each call.
        RTS_UI32 n = sizeof(out);
        ASSERT_EQ(ERR_OK, CPLCComBase3::ScramblePassword(pw.c_str(), out, &n, 1, 0x12345678, kKey)) << c.length;
        EXPECT_EQ(c.out, n) << c.length;
        // each byte is (challenge byte + key byte) ^ password byte; the low challenge byte only
        for (RTS_UI32 i = 0; i < n; ++i) {
            // Only the low byte of the challenge, 0x78, takes part, at every fourth position. For
            // 'a' at position 0 this is 0x78 + 0x30 = 0xA8, and 0xA8 ^ 0x61 = 0xC9; at position 1
            // it is 0x31 ^ 0x61 = 0x50.
            RTS_UI8 c4 = i % 4 == 0 ? 0x78 : 0;
            // At most 63 password characters are used. Past the end the work byte is zero, and the
            // output there is the key and challenge alone.
            RTS_UI8 work = i < std::min<size_t>(c.length, 63) ? 'a' : 0;
            ASSERT_EQ((RTS_UI8)((RTS_UI8)(c4 + (RTS_UI8)kKey[i % 32]) ^ work), out[i]) << c.length << " at " << i;
        }
    }
    RTS_UI8 out[64];
    // One byte short of the 32 that even an empty password needs. The call must refuse and put the
    // needed length into n.
    RTS_UI32 n = 31;
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, CPLCComBase3::ScramblePassword("", out, &n, 1, 0, kKey));
    EXPECT_EQ(32u, n) << "the needed length";
    // Room enough again, so that the refusals below come from the scrambler type or the null
    // pointers and not from the size.
    n = 64;
    EXPECT_EQ(ERR_NOT_SUPPORTED, CPLCComBase3::ScramblePassword("x", out, &n, 2, 0, kKey));
    EXPECT_EQ(ERR_PARAMETER, CPLCComBase3::ScramblePassword(nullptr, out, &n, 1, 0, kKey));
    EXPECT_EQ(ERR_PARAMETER, CPLCComBase3::ScramblePassword("x", nullptr, &n, 1, 0, kKey));
    EXPECT_EQ(ERR_PARAMETER, CPLCComBase3::ScramblePassword("x", out, nullptr, 1, 0, kKey));
}

TEST(V3Scrambler, ChallengeFromTheSystemSource)
{
    RTS_UI32 a = 0, b = 0;
    EXPECT_EQ(ERR_OK, CPLCComBase3::NewClientChallenge(&a));
    EXPECT_EQ(ERR_OK, CPLCComBase3::NewClientChallenge(&b));
    // Two independent 32-bit values may be equal, but for an even source the chance is one in
    // 2^32, low enough to treat a match as a failure.
    EXPECT_NE(a, b);
    EXPECT_EQ(ERR_PARAMETER, CPLCComBase3::NewClientChallenge(nullptr));
}

TEST(V3HostText, NameDotSuffixBounded)
{
    // The function is given no length, so every caller has to provide PLCCOM3_HOST_TEXT_MAX + 1
    // bytes.
    char out[PLCCOM3_HOST_TEXT_MAX + 1];
    CPLCComBase3::MakeClientHostText("host", u"example.org", out);
    EXPECT_STREQ("host.example.org", out);
    CPLCComBase3::MakeClientHostText("host", nullptr, out);
    // The dot is written even when there is no suffix.
    EXPECT_STREQ("host.", out);
    CPLCComBase3::MakeClientHostText("", u"b\u00fccher.de", out);
    // The literal is split because 'c' is a hex digit and would otherwise be read as part of the
    // \xbc escape.
    EXPECT_STREQ(".b\xc3\xbc" "cher.de", out) << "UTF-8";
    std::string longHost(600, 'h');
    CPLCComBase3::MakeClientHostText(longHost.c_str(), u"x", out);
    // 600 characters are cut to 511, the most the buffer holds beside the terminator.
    EXPECT_EQ(511u, std::strlen(out));
    // 509 characters and the dot make 510, leaving one byte free. The suffix needs two bytes in
    // UTF-8, so it is dropped whole and the length stays 510.
    std::string host509(509, 'h');
    CPLCComBase3::MakeClientHostText(host509.c_str(), u"\u00fc", out);
    EXPECT_EQ(510u, std::strlen(out)) << "a character is never cut in two";
}

// Identification replies that lie, scripted byte for byte; the session
// request follows each of them.
TEST(V3Identification, HostileReplies)
{
    // Builds a wide text tag whose byte count is given separately from the units that follow, so
    // that the two can disagree.
    auto wideTag = [](uint32_t id, uint32_t claimed, const Bytes& units) {
        simctl::Order o;
        Bytes b = o.Of32(claimed);
        b.insert(b.end(), units.begin(), units.end());
        return simctl::OutTag::Data(id, b);
    };
    // The same idea for the serial number: a 16-bit length followed by text of any other length.
    auto serial = [](uint16_t n, const std::string& text) {
        simctl::Order o;
        Bytes b = o.Of16(n);
        b.insert(b.end(), text.begin(), text.end());
        return simctl::OutTag::Data(9, b);
    };
    // A proper session reply with id 0x77 and login type 0. It follows each bad identification to
    // prove that the client carries on.
    const Bytes session = Reply(0x81, 10, {U32Tag(33, 0x77), U32Tag(70, 0)});
    struct Case {
        const char* what;
        std::vector<simctl::OutTag> tags;
        std::function<void(const PlcDeviceInfo&)> check;
    };
    // Wide texts are cut to what the tag holds and to whole units: a claim of 0xFFFFFFFF over four
    // bytes gives "AB", a count of 3 gives "A". A serial or address table that claims more than is
    // there is dropped instead of cut. Where a tag is repeated the last one wins, and unknown tags
    // in between are skipped.
    const Case cases[] = {
        {"byte count beyond the tag", {wideTag(2, 0xFFFFFFFFu, {'A', 0, 'B', 0})},
         [](const PlcDeviceInfo& d) { EXPECT_EQ("AB", Narrow(d.pwszDeviceName)); }},
        {"odd byte count", {wideTag(3, 3, {'A', 0, 'B', 0})},
         [](const PlcDeviceInfo& d) { EXPECT_EQ("A", Narrow(d.pwszVendorName)); }},
        {"short tags", {simctl::OutTag::Data(1, {1, 2, 3, 4}), simctl::OutTag::Data(8, {}), wideTag(4, 2, {})},
         [](const PlcDeviceInfo& d) {
             EXPECT_EQ(nullptr, d.pszTargetVersion);
             EXPECT_EQ(0, d.usMaxChannels);
             EXPECT_EQ("", Narrow(d.pwszNodeName));
         }},
        {"serial longer than its tag", {serial(40, "SN")},
         [](const PlcDeviceInfo& d) { EXPECT_EQ(nullptr, d.pszSerialNumber); }},
        {"serial of 0 from a little-endian target", {serial(0, "SN12")},
         [](const PlcDeviceInfo& d) { EXPECT_EQ(nullptr, d.pszSerialNumber); }},
        {"address table longer than its tag", {U16Tag(10, 5)},
         [](const PlcDeviceInfo& d) {
             EXPECT_EQ(0, d.usNumIpAddresses);
             EXPECT_EQ(nullptr, d.pIpAddresses);
         }},
        {"repeated and unknown tags",
         {wideTag(2, 2, {'A', 0}), simctl::OutTag::Data(99, {1, 2, 3, 4}), simctl::OutTag::Complex(0x85, {U16Tag(2, 1)}),
          wideTag(2, 2, {'B', 0})},
         [](const PlcDeviceInfo& d) { EXPECT_EQ("B", Narrow(d.pwszDeviceName)); }},
    };
    for (const Case& c : cases) {
        ScriptedTransport t;
        // Replies are used up in order, so the identification has to be queued before the session.
        t.replies.push_back(Reply(0x81, 1, c.tags));
        t.replies.push_back(session);
        ASSERT_EQ(0, t.CreateSession("c", nullptr, nullptr, 0)) << c.what;
        c.check(t.Info());
        EXPECT_EQ(0x77u, t.GetSessionId()) << c.what;
    }
    // a tag that runs past the content stops the walk; the session still opens
    ScriptedTransport t;
    Bytes bad = Reply(0x81, 1, {U32Tag(7, 5), U32Tag(8, 4)});
    // The length now claims 127 bytes where only a few are left in the content.
    bad[bad.size() - 7] = 0x7F; // the second tag's length
    t.replies.push_back(bad);
    t.replies.push_back(session);
    ASSERT_EQ(0, t.CreateSession("c", nullptr, nullptr, 0));
    // The tag before the damaged one was already taken over, and its value stays.
    EXPECT_EQ(5u, t.Info().ulTargetFlags);
    EXPECT_EQ(0x77u, t.GetSessionId());
    // a wrong identification header skips the identification only
    ScriptedTransport u;
    // The tag itself is sound; only the group, 0x82 instead of 0x81, is wrong. The flags must
    // therefore stay 0.
    u.replies.push_back(Reply(0x82, 1, {U32Tag(7, 5)}));
    u.replies.push_back(session);
    ASSERT_EQ(0, u.CreateSession("c", nullptr, nullptr, 0));
    EXPECT_EQ(0u, u.Info().ulTargetFlags);
    EXPECT_EQ(0x77u, u.Info().ulSessionId);
}

// Session and login replies that lie.
TEST(V3Identification, HostileSessionAndLoginReplies)
{
    // An identification without tags is accepted, so the session reply alone decides the cases
    // below.
    const Bytes ident = Reply(0x81, 1, {});
    {
        ScriptedTransport t;
        // The id is valid, yet the session is refused because the client knows only the login
        // types 0 to 2.
        t.replies = {ident, Reply(0x81, 10, {U32Tag(33, 1), U32Tag(70, 3)})};
        EXPECT_EQ(-1, t.CreateSession("c", nullptr, nullptr, 0)) << "authentication type 3";
    }
    {
        ScriptedTransport t;
        t.replies = {ident, Reply(0x81, 10, {U16Tag(PLCCOM3_TAG_RUNTIME_ERROR, 16)})};
        EXPECT_EQ(-1, t.CreateSession("c", nullptr, nullptr, 0)) << "a runtime error";
    }
    {
        ScriptedTransport t;
        // Service 11 answers a request to service 10, so the reply is rejected although it holds a
        // valid session tag.
        t.replies = {ident, Reply(0x81, 11, {U32Tag(33, 1)})};
        EXPECT_EQ(-1, t.CreateSession("c", nullptr, nullptr, 0)) << "another service's reply";
    }
    {
        ScriptedTransport t;
        t.replies = {ident, Reply(0x81, 10, {simctl::OutTag::Data(33, {}), U32Tag(70, 0)})};
        EXPECT_EQ(0, t.CreateSession("c", nullptr, nullptr, 0)) << "an empty session tag is skipped";
        // CreateSession reports success, but with no id taken over the value stays 0.
        EXPECT_EQ(0u, t.GetSessionId());
    }
    struct Login {
        const char* what;
        Bytes reply;
        RTS_I32 result;
    };
    // The code is tag 32 and counts only inside box 0xFF82 or the older box 130. If it is missing,
    // too short, outside the box or under another service header, the login ends as invalid
    // credentials, never as success.
    const Login logins[] = {
        {"no result code", Reply(0x81, 2, {}), PLCCOM_INVALID_CREDENTIALS},
        {"code in the old box", Reply(0x81, 2, {simctl::OutTag::Complex(130, {U16Tag(32, 0)})}), 0},
        {"short code", Reply(0x81, 2, {simctl::OutTag::Complex(0xFF82, {simctl::OutTag::Data(32, {})})}),
         PLCCOM_INVALID_CREDENTIALS},
        {"code outside the box", Reply(0x81, 2, {U16Tag(32, 0)}), PLCCOM_INVALID_CREDENTIALS},
        {"repeated codes, the last counts",
         Reply(0x81, 2, {simctl::OutTag::Complex(0xFF82, {U16Tag(32, 0), U16Tag(32, 71)})}),
         PLCCOM_USER_MANAGEMENT_INACTIVE},
        {"another header", Reply(0x81, 3, {simctl::OutTag::Complex(0xFF82, {U16Tag(32, 0)})}),
         PLCCOM_INVALID_CREDENTIALS},
    };
    for (const Login& l : logins) {
        ScriptedTransport t;
        // Sets the login type directly, so no identification or session reply has to be queued and
        // the first reply goes to the login.
        t.SetAuth(0);
        t.replies.push_back(l.reply);
        EXPECT_EQ(l.result, t.Login()) << l.what;
    }
    // type 2: a first reply without a key or challenge sends nothing more
    for (const Bytes& first : {Reply(0x81, 2, {simctl::OutTag::Data(38, {1, 2, 3, 4})}),
                               Reply(0x81, 2, {simctl::OutTag::Data(39, {'x', 0, 0, 0})}),
                               Reply(0x81, 2, {simctl::OutTag::Data(38, {1, 2, 3, 4}),
                                               simctl::OutTag::Data(39, {'n', 'o', 'k', 'e', 'y', 0, 0, 0})})}) {
        ScriptedTransport t;
        t.SetAuth(2);
        // In turn a challenge without a key, a key without a challenge, and both with a key text
        // that is no key. The login has to stop after its first request in each case.
        t.replies.push_back(first);
        EXPECT_EQ(-1, t.Login());
        EXPECT_EQ(1u, t.requests.size()) << "nothing sent after a bad challenge or key";
    }
}

} // namespace
} // namespace rts::test
