// The device services against the simulated controller in process, in both
// byte orders: the state over all applications, resets, the operating mode
// and its preconditions, the origin reset and its configuration, the node
// name with its settings fallback, and the echo test (the 1/5 service).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "AppFixture.h"

namespace rts::test {
namespace {

using DeviceServicesTest = AppFixture;
using Swt = simctl::AppSwitches;

// GetPlcStatus() folds the states of the applications into one: 0 if all run, 1 if all are
// stopped, 255 if they differ or can't be told. An application named like "App1.__Symbols" is
// skipped, so a running App1 beside it still gives 0 although the other is stopped.
// GetApplicationStatus() without a name has to agree.
TEST_P(DeviceServicesTest, StateOverAllApplications)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, uint32_t>> apps;
        std::function<void(Swt&)> sw;
        RTS_I32 result, state;
    };
    const Case cases[] = {
        {"all running", {{"A", 1}, {"B", 1}}, nullptr, 0, 0},
        {"all stopped", {{"A", 2}, {"B", 2}}, nullptr, 0, 1},
        {"mixed", {{"A", 1}, {"B", 2}}, nullptr, 0, 255},
        {"symbols application left out", {{"App1", 1}, {"App1.__Symbols", 2}}, nullptr, 0, 0},
        {"a dot alone is not a symbols application", {{"App1", 1}, {"App1.Symbols", 2}}, nullptr, 0, 255},
        {"no applications", {}, nullptr, -521, 255},
        {"status refused", {{"A", 1}, {"B", 1}}, [](Swt& s) { s.result[{2, 20}] = 3; }, -1, 255},
        {"status unanswered", {{"A", 1}}, [](Swt& s) { s.noReply.insert({2, 20}); }, -1, 255},
        {"list unanswered", {{"A", 1}}, [](Swt& s) { s.noReply.insert({2, 24}); }, -1, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Connect() comes first in each case because applications, switches and request counts of
        // the case before must not carry over; the setup that follows relies on that.
        Connect();
        for (auto& [name, state] : c.apps)
            Apps().Add(name, state);
        if (c.sw)
            c.sw(Sw());
        RTS_I32 state = 77;
        EXPECT_EQ(c.result, t->GetPlcStatus(&state));
        EXPECT_EQ(c.state, state);
        RTS_I32 same = 77;
        EXPECT_EQ(c.result, t->GetApplicationStatus(&same, nullptr)) << "without a name: the same";
        EXPECT_EQ(c.state, same);
    }
    EXPECT_EQ(-517, t->GetPlcStatus(nullptr));
}

TEST_P(DeviceServicesTest, SetStateOfAllApplications)
{
    AddApps({"A", "B", "A.__Symbols"});
    // The symbols application is stopped by hand beforehand, as only then would a start that
    // includes it show: it must still be stopped after SetPlcStatus(0), which starts the others.
    Apps().Stop("A.__Symbols");
    ASSERT_EQ(0, t->SetPlcStatus(1));
    EXPECT_EQ(simctl::kAppStopped, Apps().Find("A")->state);
    EXPECT_EQ(simctl::kAppStopped, Apps().Find("B")->state);
    ASSERT_EQ(0, t->SetPlcStatus(0));
    EXPECT_EQ(simctl::kAppRunning, Apps().Find("A")->state);
    EXPECT_EQ(simctl::kAppStopped, Apps().Find("A.__Symbols")->state) << "left out";
    Sw().result[{2, 17}] = 5;
    EXPECT_EQ(-1, t->SetPlcStatus(1));
    Sw().noReply.insert({2, 24});
    EXPECT_EQ(-1, t->SetPlcStatus(1));
}

// Command 2 removes one application at a time, taking the first name of the list and reading the
// list again after each. Three applications thus cost three 2/18 requests. If the same first name
// comes back, nothing was removed, and the call stops with -1 after that one request instead of
// repeating it.
TEST_P(DeviceServicesTest, ResetOfAllApplications)
{
    struct Case {
        const char* what;
        int apps;
        RTS_I32 command;
        std::function<void(Swt&)> sw;
        RTS_I32 result;
        size_t left;
        uint32_t resets; // 2/18 requests
    };
    // The two commands treat a refusal differently: a warm reset goes on to the remaining
    // applications and sends all three requests before it gives -1. A list that is too long gives
    // -518 before anything is reset, so all thirty applications remain.
    const Case cases[] = {
        // command 2 ends with the list that reports no applications
        {"remove three", 3, 2, nullptr, -521, 0, 3},
        {"remove refused: the same first name again", 3, 2, [](Swt& s) { s.keepOnRemove = true; }, -1, 3, 1},
        {"remove, list unanswered", 3, 2, [](Swt& s) { s.noReply.insert({2, 24}); }, -1, 3, 0},
        {"remove thirty: the list is too long", 30, 2, nullptr, -518, 30, 0},
        {"warm reset", 3, 1, nullptr, 0, 3, 3},
        {"warm reset refused", 3, 1, [](Swt& s) { s.result[{2, 18}] = 6; }, -1, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect();
        for (int i = 0; i < c.apps; ++i)
            Apps().Add("App" + std::to_string(i));
        if (c.sw)
            c.sw(Sw());
        EXPECT_EQ(c.result, t->ResetPlc(c.command));
        EXPECT_EQ(c.left, Apps().Applications().size());
        EXPECT_EQ(c.resets, Sent(2, 18));
        // A reset works inside a session, and the failing paths must close it as well as the good
        // ones.
        EXPECT_EQ(0u, Apps().OpenSessions());
    }
}

// The call writes 0 to mode on each failure and tells three kinds apart: -530 for a number outside
// the known modes, such as 4, -2 for a controller without operating modes, and -1 for a missing,
// foreign or otherwise failed reply.
TEST_P(DeviceServicesTest, ReadOperatingMode)
{
    struct Case {
        const char* what;
        std::function<void(Swt&)> sw;
        RTS_I32 result;
        RTS_UI32 mode;
    };
    const Case cases[] = {
        {"mode 1", nullptr, 0, 1},
        {"mode 3", [](Swt& s) { s.opMode = 3; }, 0, 3},
        {"out of range", [](Swt& s) { s.opMode = 4; }, -530, 0},
        {"no operating modes", [](Swt& s) { s.opMode = 0; }, -2, 0},
        {"other runtime error ignored", [](Swt& s) { s.runtimeError[{1, 7}] = 0x0111; }, -1, 0},
        {"no reply", [](Swt& s) { s.noReply.insert({1, 7}); }, -1, 0},
        {"other service", [](Swt& s) { s.otherReply.insert({1, 7}); }, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sw() = Swt{};
        if (c.sw)
            c.sw(Sw());
        RTS_UI32 mode = 99;
        EXPECT_EQ(c.result, t->GetDeviceOpMode(&mode));
        EXPECT_EQ(c.mode, mode);
    }
    EXPECT_EQ(-517, t->GetDeviceOpMode(nullptr));
}

// The precondition chain: each refusal ends the call before 1/6 is sent.
TEST_P(DeviceServicesTest, SetOperatingMode)
{
    struct Case {
        const char* what;
        RTS_UI32 from, to;
        std::function<void(simctl::AppServices&)> setup;
        RTS_I32 online, lResult;
        bool sent; // 1/6 went out
        RTS_UI32 modeAfter;
    };
    // By default an application that passes each precondition: running, boot project consistent,
    // no forces. A case then spoils one property, so the expected code points at a single check.
    auto app = [](const char* name, uint32_t state = simctl::kAppRunning, uint16_t boot = 0, uint32_t forces = 0) {
        simctl::Application a;
        a.name = name;
        a.state = state;
        a.bootCode = boot;
        a.forces = forces;
        return a;
    };
    // The rows also fix the order of the checks. With the mode already reached the answer is 0
    // although no application exists, so the mode is compared before the list is read. Going from
    // 2 to 3 gives -535, as that change has to start from mode 1. Then the applications count: a
    // stopped one gives -534, an inconsistent boot project -537, forces -545, and one bad
    // application out of two is enough.
    const Case cases[] = {
        {"1 to 2", 1, 2, [&](simctl::AppServices& s) { s.Add(app("A")); s.Add(app("B")); }, 0, 0, true, 2},
        {"2 to 1", 2, 1, [&](simctl::AppServices& s) { s.Add(app("A")); }, 0, 0, true, 1},
        {"already there", 2, 2, nullptr, 0, 0, false, 2},
        {"2 to 3 needs mode 1", 2, 3, [&](simctl::AppServices& s) { s.Add(app("A")); }, 0, -535, false, 2},
        {"no applications: the list reports none", 1, 2, nullptr, -521, -1, false, 1},
        {"no applications: an empty list", 1, 2, [](simctl::AppServices& s) { s.Switches().result[{2, 24}] = 0; }, 0,
         -515, false, 1},
        {"an application stopped", 1, 2, [&](simctl::AppServices& s) { s.Add(app("A")); s.Add(app("B", 2)); }, 0,
         -534, false, 1},
        {"boot project inconsistent", 1, 2, [&](simctl::AppServices& s) { s.Add(app("A", 1, 5)); }, 0, -537, false,
         1},
        {"consistency check unsupported passes", 1, 2, [&](simctl::AppServices& s) { s.Add(app("A", 1, 12)); }, 0, 0,
         true, 2},
        {"forces set", 1, 3, [&](simctl::AppServices& s) { s.Add(app("A")); s.Add(app("B", 1, 0, 1)); }, 0, -545,
         false, 1},
        {"forces unknown", 1, 2,
         [&](simctl::AppServices& s) { s.Add(app("A")); s.Switches().noReply.insert({2, 33}); }, -1, 0, false, 1},
        {"consistency unanswered", 1, 2,
         [&](simctl::AppServices& s) { s.Add(app("A")); s.Switches().noReply.insert({2, 40}); }, -1, -1, false, 1},
        {"consistency refused", 1, 2,
         [&](simctl::AppServices& s) { s.Add(app("A")); s.Switches().result[{2, 40}] = 4; }, 0, -530, false, 1},
        {"mode unknown", 1, 2,
         [&](simctl::AppServices& s) { s.Add(app("A")); s.Switches().noReply.insert({1, 7}); }, -1, -1, false, 1},
        {"no operating modes", 0, 2, [&](simctl::AppServices& s) { s.Add(app("A")); }, -2, -1, false, 0},
        {"list unanswered", 1, 2,
         [&](simctl::AppServices& s) { s.Add(app("A")); s.Switches().noReply.insert({2, 24}); }, -1, -1, false, 1},
        {"controller refuses (39)", 1, 2,
         [&](simctl::AppServices& s) { s.Add(app("A")); s.Switches().result[{1, 6}] = 39; }, 0, -544, true, 1},
        {"controller: invalid mode (2)", 1, 2,
         [&](simctl::AppServices& s) { s.Add(app("A")); s.Switches().result[{1, 6}] = 2; }, 0, -517, true, 1},
        {"controller: another code", 1, 2,
         [&](simctl::AppServices& s) { s.Add(app("A")); s.Switches().result[{1, 6}] = 77; }, 0, -530, true, 1},
        {"controller: not supported", 1, 2,
         [&](simctl::AppServices& s) { s.Add(app("A")); s.Switches().runtimeError[{1, 6}] = 0x0302; }, 0, -2, true, 1},
        {"mode change unanswered", 1, 2,
         [&](simctl::AppServices& s) { s.Add(app("A")); s.Switches().noReply.insert({1, 6}); }, -1, -1, true, 1},
        {"mode change answered as another service", 1, 2,
         [&](simctl::AppServices& s) { s.Add(app("A")); s.Switches().otherReply.insert({1, 6}); }, 0, -1, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect();
        Sw().opMode = c.from;
        if (c.setup)
            c.setup(Apps());
        // The return value tells how the exchange went and lr what the service decided. A refusal
        // of 1/6 by the controller therefore returns 0 with a negative lr, while a missing reply
        // to 1/6 gives -1 in both.
        RTS_I32 lr = 99;
        EXPECT_EQ(c.online, t->SetDeviceOpMode(c.to, &lr));
        EXPECT_EQ(c.lResult, lr);
        EXPECT_EQ(c.sent ? 1u : 0u, Sent(1, 6));
        // The mode is read from the simulated controller and not from the reply. The last row
        // needs this: its reply is rejected with -1, yet the controller has already changed to
        // mode 2, so a caller can't take -1 as proof that nothing happened.
        EXPECT_EQ(c.modeAfter, Sw().opMode);
        EXPECT_EQ(0u, Apps().OpenSessions());
    }
    EXPECT_EQ(-517, t->SetDeviceOpMode(2, nullptr));
}

TEST_P(DeviceServicesTest, OriginReset)
{
    struct Case {
        const char* what;
        RTS_UI32 mode;
        std::function<void(Swt&)> sw;
        RTS_I32 online, lResult;
        RTS_UI32 bits;
        bool sent;
    };
    // The bits handed back are 0 after a full reset, the requested 0x5 when the controller answers
    // with a refusal, and 0xFFFFFFFF when there is no usable answer, either because the mode check
    // ended the call or because the reply was missing or foreign. Mode 0 stands for a controller
    // without operating modes and passes like mode 1.
    const Case cases[] = {
        {"mode 1", 1, nullptr, 0, 0, 0, true},
        {"no operating modes counts as mode 1", 0, nullptr, 0, 0, 0, true},
        {"mode 2", 2, nullptr, 0, -535, 0xFFFFFFFFu, false},
        {"mode unknown", 1, [](Swt& s) { s.noReply.insert({1, 7}); }, -1, -1, 0xFFFFFFFFu, false},
        {"not offered (24)", 1, [](Swt& s) { s.result[{1, 4}] = 24; }, 0, -2, 0x5, true},
        {"refused", 1, [](Swt& s) { s.result[{1, 4}] = 3; }, 0, -1, 0x5, true},
        {"no reply", 1, [](Swt& s) { s.noReply.insert({1, 4}); }, -1, -1, 0xFFFFFFFFu, true},
        {"other service", 1, [](Swt& s) { s.otherReply.insert({1, 4}); }, -1, -1, 0xFFFFFFFFu, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect();
        AddApps({"A"});
        Sw().opMode = c.mode;
        if (c.sw)
            c.sw(Sw());
        RTS_UI32 bits = 0x1234;
        RTS_I32 lr = 99;
        EXPECT_EQ(c.online, t->ResetOriginDevice(0x5, &bits, &lr));
        EXPECT_EQ(c.lResult, lr);
        EXPECT_EQ(c.bits, bits);
        EXPECT_EQ(c.sent ? 1u : 0u, Sent(1, 4));
    }
}

// The names form an array that ends with a null pointer and stays with the transport, which uses
// it again on the next call. A caller may read it until then and must not free it. Pointers held
// across a call survive only where the count and the name are unchanged.
TEST_P(DeviceServicesTest, OriginResetConfiguration)
{
    RTS_UI32 options = 0, rights = 0;
    char** names = nullptr;
    RTS_I32 lr = 99;
    ASSERT_EQ(0, t->GetResetOriginDeviceConfig(&options, &rights, &names, &lr));
    EXPECT_EQ(0, lr);
    EXPECT_EQ(0x3u, options);
    EXPECT_EQ(0x1u, rights);
    ASSERT_NE(nullptr, names);
    EXPECT_STREQ("User Management", names[0]);
    EXPECT_STREQ("Certificates", names[1]);
    EXPECT_EQ(nullptr, names[2]);
    // Kept to compare the address later: equal text in a new allocation would pass EXPECT_STREQ
    // but not the pointer check.
    char* kept = names[0];

    // the same count again: an equal name stays, a changed one is replaced
    Sw().originNames[1] = "Settings";
    char** again = nullptr;
    ASSERT_EQ(0, t->GetResetOriginDeviceConfig(&options, &rights, &again, &lr));
    EXPECT_EQ(names, again);
    EXPECT_EQ(kept, again[0]);
    EXPECT_STREQ("Settings", again[1]);

    // another count: a new array
    Sw().originNames = {"One", "Two", "Three"};
    ASSERT_EQ(0, t->GetResetOriginDeviceConfig(&options, &rights, &again, &lr));
    EXPECT_STREQ("Three", again[2]);

    Sw().noReply.insert({1, 11});
    options = rights = 7;
    EXPECT_EQ(-1, t->GetResetOriginDeviceConfig(&options, &rights, &again, &lr));
    EXPECT_EQ(-1, lr);
    EXPECT_EQ(0u, options);
    EXPECT_EQ(0u, rights);
}

// An older controller without the configuration service: user management is
// an option from runtime core 3.5.12.0 on.
TEST_P(DeviceServicesTest, OriginResetConfigurationOfOlderControllers)
{
    struct Case {
        uint32_t version;
        RTS_UI32 options;
        const char* first;
    };
    const Case cases[] = {
        {0x03050C00, 1, "User Management"},
        {0x03051000, 1, "User Management"},
        {0x03050B00, 0, nullptr},
        {0x0305FF00, 1, "User Management"},
        {0x02050C00, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        sim.identity.runtimeVersion = c.version;
        Connect();
        Sw().noOriginConfig = true;
        RTS_UI32 options = 9, rights = 9;
        char** names = nullptr;
        RTS_I32 lr = 99;
        ASSERT_EQ(0, t->GetResetOriginDeviceConfig(&options, &rights, &names, &lr));
        EXPECT_EQ(0, lr);
        EXPECT_EQ(c.options, options);
        EXPECT_EQ(0u, rights);
        // Even with no option the array exists and holds just the terminating null, so a caller
        // can walk it without testing names first.
        ASSERT_NE(nullptr, names);
        if (c.first != nullptr)
            EXPECT_STREQ(c.first, names[0]);
        else
            EXPECT_EQ(nullptr, names[0]);
    }
}

// RenamePlc() first tries service 1/9. If the controller doesn't offer it, the name goes through
// the settings: both node name keys are removed with 6/5, then the new name is written with 6/4.
// An empty name needs no write, so it takes two removes and no set.
TEST_P(DeviceServicesTest, RenameController)
{
    const std::u16string fifty(50, u'n');
    const std::u16string fortyNine(49, u'n');
    struct Case {
        const char* what;
        std::u16string name;
        std::function<void(simctl::AppServices&)> setup;
        RTS_I32 result;
        uint32_t renames, removes, sets; // 1/9, 6/5, 6/4 requests
        const char* nodeNameSetting;     // "SysTarget.NodeName" afterwards, null: absent
    };
    auto oldController = [](simctl::AppServices& s) {
        s.Switches().noRename = true;
        s.Settings()["SysTarget.NodeName"] = "Old";
        s.Settings()["SysTarget.NodeNameUnicode"] = "Old";
    };
    // 49 characters still go out; 50 give -532 with no request. In the fallback the text is
    // checked before the first remove, so a non-ASCII or control character gives -531 and keeps
    // "Old". A refused remove doesn't stop the call, since the write that follows decides the
    // result; with an empty name no write follows, and the refusal becomes -530. After both
    // removes the old name is gone, so a refused write leaves the key absent.
    const Case cases[] = {
        {"renamed", u"Node_1", nullptr, 0, 1, 0, 0, nullptr},
        {"49 characters", fortyNine, nullptr, 0, 1, 0, 0, nullptr},
        {"50 characters", fifty, nullptr, -532, 0, 0, 0, nullptr},
        {"refused (26)", u"Node", [](simctl::AppServices& s) { s.Switches().result[{1, 9}] = 26; }, -532, 1, 0, 0,
         nullptr},
        {"another code", u"Node", [](simctl::AppServices& s) { s.Switches().result[{1, 9}] = 8; }, -530, 1, 0, 0,
         nullptr},
        {"no reply", u"Node", [](simctl::AppServices& s) { s.Switches().noReply.insert({1, 9}); }, -1, 1, 0, 0,
         nullptr},
        {"settings fallback", u"New Node", oldController, 0, 1, 2, 1, "New Node"},
        {"settings fallback, keys absent", u"New", [](simctl::AppServices& s) { s.Switches().noRename = true; }, 0, 1,
         2, 1, "New"},
        {"settings fallback, empty name removes both keys", u"", oldController, 0, 1, 2, 0, nullptr},
        {"settings fallback, not ASCII", u"N\u00e4me", oldController, -531, 1, 0, 0, "Old"},
        {"settings fallback, control character", u"N\tme", oldController, -531, 1, 0, 0, "Old"},
        {"settings fallback, remove unanswered", u"New",
         [&](simctl::AppServices& s) { oldController(s); s.Switches().noReply.insert({6, 5}); }, -1, 1, 1, 0, "Old"},
        {"settings fallback, removes refused go on", u"New",
         [&](simctl::AppServices& s) { oldController(s); s.Switches().result[{6, 5}] = 5; }, 0, 1, 2, 1, "New"},
        {"settings fallback, empty name and a refused remove", u"",
         [&](simctl::AppServices& s) { oldController(s); s.Switches().result[{6, 5}] = 5; }, -530, 1, 2, 0, nullptr},
        {"settings fallback, set refused", u"New",
         [&](simctl::AppServices& s) { oldController(s); s.Switches().result[{6, 4}] = 3; }, -530, 1, 2, 1, nullptr},
        {"settings fallback, set answered as another service", u"New",
         [&](simctl::AppServices& s) { oldController(s); s.Switches().otherReply.insert({6, 4}); }, -1, 1, 2, 1,
         "New"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect();
        if (c.setup)
            c.setup(Apps());
        EXPECT_EQ(c.result, t->RenamePlc(reinterpret_cast<const RTS_WCHAR*>(c.name.c_str())));
        EXPECT_EQ(c.renames, Sent(1, 9));
        EXPECT_EQ(c.removes, Sent(6, 5));
        EXPECT_EQ(c.sets, Sent(6, 4));
        if (c.result == 0 && c.renames == 1 && !Sw().noRename) {
            EXPECT_EQ(c.name, Apps().NodeName());
        }
        if (Sw().noRename) {
            auto it = Apps().Settings().find("SysTarget.NodeName");
            if (c.nodeNameSetting == nullptr)
                EXPECT_EQ(Apps().Settings().end(), it);
            else if (it != Apps().Settings().end())
                EXPECT_EQ(c.nodeNameSetting, it->second);
            else
                ADD_FAILURE() << "NodeName absent";
        }
    }
    EXPECT_EQ(-1, t->RenamePlc(nullptr));
}

TEST_P(DeviceServicesTest, Echo)
{
    struct Case {
        const char* what;
        bool withSend, withReceive;
        RTS_UI32 send, receive;
        std::function<void(Swt&)> sw;
        RTS_I32 online, lResult;
        bool sent;
    };
    // The two lengths go together: one alone gives -517 and nothing is sent. A missing reply
    // returns -1 but sets lr to 0, so a caller has to look at the return value before the service
    // result.
    const Case cases[] = {
        {"100 out, 50 back", true, true, 100, 50, nullptr, 0, 0, true},
        {"nothing either way", true, true, 0, 0, nullptr, 0, 0, true},
        {"odd lengths", true, true, 7, 13, nullptr, 0, 0, true},
        {"no lengths", false, false, 0, 0, nullptr, 0, 0, true},
        {"send length only", true, false, 10, 0, nullptr, 0, -517, false},
        {"receive length only", false, true, 0, 10, nullptr, 0, -517, false},
        {"controller's mismatch (54)", true, true, 8, 8, [](Swt& s) { s.result[{1, 5}] = 54; }, 0, -527, true},
        {"another code", true, true, 8, 8, [](Swt& s) { s.result[{1, 5}] = 3; }, 0, -1, true},
        {"not supported", true, true, 8, 8, [](Swt& s) { s.runtimeError[{1, 5}] = 0x0302; }, 0, -2, true},
        {"no reply", true, true, 8, 8, [](Swt& s) { s.noReply.insert({1, 5}); }, -1, 0, true},
        {"other service", true, true, 8, 8, [](Swt& s) { s.otherReply.insert({1, 5}); }, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sw() = Swt{};
        if (c.sw)
            c.sw(Sw());
        // The connection is kept through the loop, so the request count keeps growing and each
        // case has to compare the difference.
        const uint32_t before = Sent(1, 5);
        RTS_UI32 send = c.send, receive = c.receive;
        RTS_I32 lr = 99;
        EXPECT_EQ(c.online,
                  t->SendEcho(c.withSend ? &send : nullptr, c.withReceive ? &receive : nullptr, &lr));
        EXPECT_EQ(c.lResult, lr);
        EXPECT_EQ(c.sent ? 1u : 0u, Sent(1, 5) - before);
        if (c.withSend && c.withReceive && c.lResult == 0 && c.online == 0 && !c.sw) {
            EXPECT_EQ(c.send, send);
            EXPECT_EQ(c.receive, receive);
            EXPECT_EQ(c.send, Apps().EchoSent());
        }
    }
}

TEST_P(DeviceServicesTest, EchoLargerThanTheRequestBufferIsCut)
{
    // Ten times the communication buffer can't fit into one request. SendEcho() cuts the length
    // and writes the cut value back to send. The two bounds below allow the rest of the request
    // between 1 and 63 bytes of the buffer, so the cut may not be much deeper than needed.
    RTS_UI32 send = 10 * SimServiceTransport::kCommBuffer, receive = 16;
    RTS_I32 lr = 99;
    ASSERT_EQ(0, t->SendEcho(&send, &receive, &lr));
    EXPECT_EQ(0, lr) << "the controller saw the cut length and the data that fits";
    EXPECT_LT(send, SimServiceTransport::kCommBuffer);
    EXPECT_GT(send, SimServiceTransport::kCommBuffer - 64);
    EXPECT_EQ(send, Apps().EchoSent());
}

// Each TEST_P above runs twice, with false for a little-endian and true for a big-endian
// controller, so a value that is read without regard to the byte order fails one of the runs.
INSTANTIATE_TEST_SUITE_P(ByteOrders, DeviceServicesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Big" : "Little"; });

// Echo replies no simulated controller sends.
TEST(DeviceServicesHostile, EchoRepliesOfTheWrongLength)
{
    struct Case {
        const char* what;
        bool withLengths;
        std::vector<simctl::OutTag> tags;
        RTS_I32 lResult;
        RTS_UI32 receiveAfter;
    };
    // Tag 0x52 announces the length and 0x53 carries the data, and the two have to agree: 8
    // announced with 12 bytes gives -527, while 12 with 12 is accepted although 8 were asked for,
    // and receive becomes 12. Without lengths in the request either tag is unexpected and gives
    // -521.
    const Case cases[] = {
        {"data of another length", true, {U16Tag(1, 0), U32Tag(0x52, 8), simctl::OutTag::Data(0x53, Bytes(12, 0))},
         -527, 8},
        {"a longer announced length with its data", true,
         {U16Tag(1, 0), U32Tag(0x52, 12), simctl::OutTag::Data(0x53, Bytes(12, 0))}, 0, 12},
        {"data where none was asked", false, {U16Tag(1, 0), simctl::OutTag::Data(0x53, Bytes(4, 0))}, -521, 0},
        {"a length where none was asked", false, {U16Tag(1, 0), U32Tag(0x52, 4)}, -521, 0},
        {"a runtime error", true, {U16Tag(0xFF7F, 0x0444)}, -1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTransport t;
        t.replies.push_back(Reply(0x81, 5, c.tags));
        RTS_UI32 send = 8, receive = 8;
        RTS_I32 lr = 99;
        EXPECT_EQ(0, c.withLengths ? t.SendEcho(&send, &receive, &lr) : t.SendEcho(nullptr, nullptr, &lr));
        EXPECT_EQ(c.lResult, lr);
        if (c.withLengths) {
            EXPECT_EQ(c.receiveAfter, receive);
        }
    }
}

// A configuration reply with an option count out of range leaves no array, and names find no place.
TEST(DeviceServicesHostile, OriginOptionCountOutOfRange)
{
    ScriptedTransport t;
    auto text = [](const char* s) {
        Bytes b(s, s + std::strlen(s) + 1);
        return simctl::OutTag::Data(0x36, b, 2);
    };
    // The first reply is a valid one, with a count of 2 and two names, so that the second call
    // finds an array from before.
    t.replies.push_back(Reply(0x81, 11, {U16Tag(1, 0), simctl::OutTag::Complex(0x84, {U16Tag(0x35, 2), text("a"), text("b")})}));
    char** names = nullptr;
    RTS_I32 lr = 99;
    ASSERT_EQ(0, t.GetResetOriginDeviceConfig(nullptr, nullptr, &names, &lr));
    EXPECT_EQ(0, lr);
    // 40 is out of range: no array; a name alone finds no place
    t.replies.push_back(Reply(0x81, 11, {simctl::OutTag::Complex(0x84, {U16Tag(0x35, 40), text("c")})}));
    // The array of the first call must not be handed out again: names becomes null, and "c" has
    // nowhere to be stored.
    ASSERT_EQ(0, t.GetResetOriginDeviceConfig(nullptr, nullptr, &names, &lr));
    EXPECT_EQ(-1, lr);
    EXPECT_EQ(nullptr, names);
}

} // namespace
} // namespace rts::test

namespace rts::test {
namespace {

// A controller that answers every removal and lists a new first name each
// time, for ever: command 2 gives up after its bound.
TEST(DeviceServicesHostile, RemovalThatNeverEmptiesTheListEnds)
{
    ScriptedTransport t;
    // Queues a list reply with a single application, named A0, A1 and so on. The new name each
    // time matters, since a repeated first name ends the removal at once.
    auto list = [&](int i) {
        std::string name = "A" + std::to_string(i);
        Bytes text(name.begin(), name.end());
        text.push_back(0);
        t.replies.push_back(Reply(0x82, 24, {simctl::OutTag::Complex(
                                                0x81, {U16Tag(1, 0), simctl::OutTag::Data(3, text, 2)})}));
    };
    list(0);
    // One round takes four replies in the order of the requests: login, reset, logout and the next
    // list. A change to the order of calls in ResetPlc() needs the same change here.
    for (int i = 1; i <= PLCCOM3_RESET_ROUNDS_MAX; ++i) {
        Bytes login(38, 0);
        login[2] = uint8_t(i);
        t.replies.push_back(Reply(0x82, 1, {simctl::OutTag::Complex(0x81, {simctl::OutTag::Data(0x10, login)})}));
        t.replies.push_back(Reply(0x82, 18, {U16Tag(0, 0)}));
        t.replies.push_back(Reply(0x82, 2, {U16Tag(1, 0)}));
        list(i);
    }
    EXPECT_EQ(-1, t.ResetPlc(2));
    // An empty queue shows that the call did not give up early. The request count then covers the
    // other side: one for the first list plus four a round, so a bound of 3 would make 1 + 4 * 3 =
    // 13.
    EXPECT_TRUE(t.replies.empty());
    EXPECT_EQ(size_t(1 + 4 * PLCCOM3_RESET_ROUNDS_MAX), t.requests.size()) << "no request past the bound";
}

} // namespace
} // namespace rts::test
