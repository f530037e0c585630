// The application services against the simulated controller in process, in
// both byte orders: one table of controller answers to results per family,
// and the records they hand out.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "AppFixture.h"

namespace rts::test {
namespace {

using AppServicesTest = AppFixture;

// Drives the transport's application services against a simulated controller and compares the
// returned code, the outputs and the requests the controller counted. Most tests are tables whose
// rows alter one answer through the switches, keyed by service group and service number. A row
// starts either from Connect, which gives a new transport and an empty model, or from switches set
// back to their defaults. Applications and switches are reached through the transport, so they
// have to be set after Connect. The last test feeds hand-built replies instead.
TEST_P(AppServicesTest, ApplicationList)
{
    // The expected count is separate from the expected result because a call that reports an error
    // can still deliver a list.
    struct Case {
        const char* what;
        int apps;
        bool names;
        std::function<void(simctl::AppSwitches&)> sw;
        RTS_I32 result;
        RTS_UI32 count;
    };
    // At most 25 names are handed out, so thirty give -518 with a count of 25, while a call for
    // the count alone reports all 30. Result 25 from the controller becomes -525 with nothing
    // listed; another code such as 0x0123 becomes -1, yet both names arrive. Runtime error 0x0302
    // becomes -2, and other failures of the exchange -1.
    const Case cases[] = {
        {"three", 3, true, nullptr, 0, 3},
        {"thirty, names", 30, true, nullptr, -518, 25},
        {"thirty, count only", 30, false, nullptr, 0, 30},
        {"none", 0, true, nullptr, -521, 0},
        {"no rights", 2, true, [](simctl::AppSwitches& s) { s.result[{2, 24}] = 25; }, -525, 0},
        {"other refusal", 2, true, [](simctl::AppSwitches& s) { s.result[{2, 24}] = 0x0123; }, -1, 2},
        {"not supported", 2, true, [](simctl::AppSwitches& s) { s.runtimeError[{2, 24}] = 0x0302; }, -2, 0},
        {"runtime error", 2, true, [](simctl::AppSwitches& s) { s.runtimeError[{2, 24}] = 0x0999; }, -1, 0},
        {"no reply", 2, true, [](simctl::AppSwitches& s) { s.noReply.insert({2, 24}); }, -1, 0},
        {"other service", 2, true, [](simctl::AppSwitches& s) { s.otherReply.insert({2, 24}); }, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Discards the previous row's transport together with its applications and switches, so a
        // refusal set for one row cannot leak into the next.
        Connect();
        for (int i = 0; i < c.apps; ++i)
            Apps().Add("App" + std::to_string(i));
        if (c.sw)
            c.sw(Sw());
        char** names = nullptr;
        // No row expects 99, so the failing rows prove that the count is set to 0 and not just
        // left alone.
        RTS_UI32 count = 99;
        EXPECT_EQ(c.result, t->GetApplicationList(c.names ? &names : nullptr, &count));
        EXPECT_EQ(c.count, count);
        // The applications were added in ascending order, so the last name follows from the count:
        // with 25 of thirty delivered, names[24] is App24.
        if (c.names && count > 0) {
            ASSERT_NE(nullptr, names);
            EXPECT_STREQ("App0", names[0]);
            EXPECT_EQ("App" + std::to_string(count - 1), names[count - 1]);
        }
    }
    EXPECT_EQ(-517, t->GetApplicationList(nullptr, nullptr));
}

// The names belong to the transport. A second call refills the array that the first one handed
// out, so a caller who needs the earlier texts has to copy them before calling again.
TEST_P(AppServicesTest, ListNamesAreReplacedByTheNextCall)
{
    AddApps({"First", "Second"});
    char** names = nullptr;
    RTS_UI32 count = 0;
    ASSERT_EQ(0, t->GetApplicationList(&names, &count));
    ASSERT_EQ(2u, count);
    Apps().Remove("First");
    Apps().Add("Third");
    char** again = nullptr;
    ASSERT_EQ(0, t->GetApplicationList(&again, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(names, again) << "one array, kept by the transport";
    EXPECT_STREQ("Second", again[0]);
    EXPECT_STREQ("Third", again[1]);
    // The array is closed by a null pointer after the last name, so it has one slot more than the
    // count.
    EXPECT_EQ(nullptr, again[2]);
}

// Every operation that opens an application session, against each login answer.
TEST_P(AppServicesTest, LoginAnswers)
{
    struct Login {
        const char* what;
        std::function<void(simctl::AppSwitches&)> sw;
        RTS_I32 result;
    };
    // Service 1 of group 2 is the login. Codes 0x0500 and 0x0501 mean there is no such
    // application, -515. An access refusal of 20 or 25 concerns the user, -548, while other
    // refusals and codes become -530. A reply that is missing, cut short or from another service
    // gives -1.
    const Login logins[] = {
        {"unknown application", [](simctl::AppSwitches& s) { s.result[{2, 1}] = 0x0501; }, -515},
        {"no application", [](simctl::AppSwitches& s) { s.result[{2, 1}] = 0x0500; }, -515},
        {"refused for the user (20)", [](simctl::AppSwitches& s) { s.accessRefusal = 20; }, -548},
        {"refused for the user (25)", [](simctl::AppSwitches& s) { s.accessRefusal = 25; }, -548},
        {"another refusal", [](simctl::AppSwitches& s) { s.accessRefusal = 7; }, -530},
        {"another login code", [](simctl::AppSwitches& s) { s.result[{2, 1}] = 0x0444; }, -530},
        {"login tag cut short", [](simctl::AppSwitches& s) { s.shortTags.insert({2, 1}); }, -1},
        {"no reply", [](simctl::AppSwitches& s) { s.noReply.insert({2, 1}); }, -1},
        {"other service", [](simctl::AppSwitches& s) { s.otherReply.insert({2, 1}); }, -1},
    };
    // The service number is the request the operation would send once logged in; the loop below
    // uses it to show that this request was not sent.
    struct Op {
        const char* name;
        uint16_t service;
        std::function<RTS_I32(SimServiceTransport&, RTS_I32 login)> call; // checks its own outputs
    };
    const Op ops[] = {
        {"GetApplicationStatus", 20,
         [](SimServiceTransport& tr, RTS_I32) {
             // 77 is not a state the call reports, so finding it afterwards proves that the output
             // was left untouched.
             RTS_I32 s = 77;
             RTS_I32 r = tr.GetApplicationStatus(&s, "App");
             EXPECT_EQ(77, s) << "no state written";
             return r;
         }},
        {"SetApplicationStatus", 17, [](SimServiceTransport& tr, RTS_I32) { return tr.SetApplicationStatus(1, "App"); }},
        {"ResetApplication", 18, [](SimServiceTransport& tr, RTS_I32) { return tr.ResetApplication(1, "App"); }},
        {"CheckForces", 33, [](SimServiceTransport& tr, RTS_I32) { return tr.CheckForces("App"); }},
        {"CheckAppFileConsistency", 40,
         [](SimServiceTransport& tr, RTS_I32 login) {
             // This call reports twice: the return value covers the exchange, lr the controller's
             // verdict. The lambda folds both into one value for the table. For an unknown
             // application it returns 0 with lr -515, which becomes -515; for a login without a
             // usable reply the call's own return value is passed on and must be -1.
             RTS_I32 lr = 1, boot = 1;
             RTS_I32 r = tr.CheckAppFileConsistency(&lr, "App", &boot, nullptr);
             EXPECT_EQ(login, lr);
             EXPECT_EQ(-1, boot);
             return r == 0 && login != -1 ? login : r; // online 0, the login's result in lResult
         }},
    };
    // Each of the nine login answers meets each of the five operations, on a new connection every
    // time, so the request counters start from zero for each pair.
    for (const Login& l : logins)
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(l.what) + " / " + op.name);
            Connect();
            AddApps({"App"});
            l.sw(Sw());
            EXPECT_EQ(l.result, op.call(*t, l.result));
            EXPECT_EQ(0u, Sent(2, op.service)) << "nothing after a failed login";
            EXPECT_EQ(0u, Sent(2, 2)) << "no logout without a session";
        }
}

TEST_P(AppServicesTest, ApplicationStatus)
{
    struct Case {
        const char* what;
        uint32_t state;
        std::function<void(simctl::AppSwitches&)> sw;
        RTS_I32 result;
        RTS_I32 out; // 77: not written
    };
    // The controller's states 1, 2 and 3 are reported as 0, 1 and 2. A state outside these, such
    // as 9, is reported as 255, and the call still succeeds. Runtime error 0x0301 counts as not
    // supported, -2, like 0x0302 in the list test; 0x0777 is an ordinary failure, -1.
    const Case cases[] = {
        {"running", 1, nullptr, 0, 0},
        {"stopped", 2, nullptr, 0, 1},
        {"state 3", 3, nullptr, 0, 2},
        {"another state", 9, nullptr, 0, 255},
        {"refused", 1, [](simctl::AppSwitches& s) { s.result[{2, 20}] = 5; }, -1, 77},
        {"status tag cut short", 1, [](simctl::AppSwitches& s) { s.shortTags.insert({2, 20}); }, -1, 77},
        {"not supported", 1, [](simctl::AppSwitches& s) { s.runtimeError[{2, 20}] = 0x0301; }, -2, 77},
        {"runtime error", 1, [](simctl::AppSwitches& s) { s.runtimeError[{2, 20}] = 0x0777; }, -1, 77},
        {"no reply", 1, [](simctl::AppSwitches& s) { s.noReply.insert({2, 20}); }, -1, 77},
        {"other service", 1, [](simctl::AppSwitches& s) { s.otherReply.insert({2, 20}); }, -1, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect();
        Apps().Add("App", c.state);
        if (c.sw)
            c.sw(Sw());
        RTS_I32 s = 77;
        EXPECT_EQ(c.result, t->GetApplicationStatus(&s, "App"));
        EXPECT_EQ(c.out, s);
        // The login succeeds in every row, so the logout has to follow even when the status
        // request itself was refused or went unanswered.
        EXPECT_EQ(0u, Apps().OpenSessions()) << "logged out";
    }
    EXPECT_EQ(-517, t->GetApplicationStatus(nullptr, "App"));
}

TEST_P(AppServicesTest, StartStopAndReset)
{
    struct Case {
        const char* what;
        std::function<RTS_I32(SimServiceTransport&)> call;
        std::function<void(simctl::AppSwitches&)> sw;
        RTS_I32 result;
        int appsAfter;      // applications listed afterwards
        uint32_t stateAfter; // of "A" when listed
    };
    // Two numberings meet here. The argument of SetApplicationStatus is 0 for start and 1 for
    // stop, and 2 is rejected with -517. The expected state is the controller's: 1 running, 2
    // stopped. An empty name addresses all applications, and a null name with reset 2 resets the
    // controller, after which the closing list finds nothing and gives -521.
    const Case cases[] = {
        {"start", [](SimServiceTransport& tr) { return tr.SetApplicationStatus(0, "A"); }, nullptr, 0, 2, 1},
        {"stop", [](SimServiceTransport& tr) { return tr.SetApplicationStatus(1, "A"); }, nullptr, 0, 2, 2},
        {"stop refused", [](SimServiceTransport& tr) { return tr.SetApplicationStatus(1, "A"); },
         [](simctl::AppSwitches& s) { s.result[{2, 17}] = 3; }, -1, 2, 1},
        {"stop unanswered", [](SimServiceTransport& tr) { return tr.SetApplicationStatus(1, "A"); },
         [](simctl::AppSwitches& s) { s.noReply.insert({2, 17}); }, -1, 2, 1},
        // the controller acted, but its answer is not this request's
        {"stop answered as another service", [](SimServiceTransport& tr) { return tr.SetApplicationStatus(1, "A"); },
         [](simctl::AppSwitches& s) { s.otherReply.insert({2, 17}); }, -1, 2, 2},
        {"state 2", [](SimServiceTransport& tr) { return tr.SetApplicationStatus(2, "A"); }, nullptr, -517, 2, 1},
        {"stop all", [](SimServiceTransport& tr) { return tr.SetApplicationStatus(1, ""); }, nullptr, 0, 2, 2},
        {"reset", [](SimServiceTransport& tr) { return tr.ResetApplication(1, "A"); }, nullptr, 0, 2, 2},
        {"reset 2 removes", [](SimServiceTransport& tr) { return tr.ResetApplication(2, "A"); }, nullptr, 0, 1, 0},
        {"reset refused", [](SimServiceTransport& tr) { return tr.ResetApplication(1, "A"); },
         [](simctl::AppSwitches& s) { s.result[{2, 18}] = 4; }, -1, 2, 1},
        {"reset unanswered", [](SimServiceTransport& tr) { return tr.ResetApplication(1, "A"); },
         [](simctl::AppSwitches& s) { s.noReply.insert({2, 18}); }, -1, 2, 1},
        {"reset answered as another service", [](SimServiceTransport& tr) { return tr.ResetApplication(1, "A"); },
         [](simctl::AppSwitches& s) { s.otherReply.insert({2, 18}); }, -1, 2, 2},
        // the controller's reset: the result of the last list, which reports no applications
        {"reset all (the controller's reset)", [](SimServiceTransport& tr) { return tr.ResetApplication(2, nullptr); },
         nullptr, -521, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect();
        // "A" begins in the state the call is meant to change. If it were already stopped before
        // "stop", a call that did nothing would pass.
        Apps().Add("A", std::string(c.what) == "start" ? simctl::kAppStopped : simctl::kAppRunning);
        // The second application lets the count tell one from all: reset 2 on "A" leaves 1, the
        // controller's reset leaves 0.
        Apps().Add("B");
        if (c.sw)
            c.sw(Sw());
        EXPECT_EQ(c.result, c.call(*t));
        EXPECT_EQ(size_t(c.appsAfter), Apps().Applications().size());
        // "A" is gone after the removing rows; there the count above is the whole check and the
        // expected state is not used.
        if (const simctl::Application* a = Apps().Find("A")) {
            EXPECT_EQ(c.stateAfter, a->state);
        }
        EXPECT_EQ(0u, Apps().OpenSessions());
    }
}

TEST_P(AppServicesTest, FileConsistency)
{
    struct Case {
        const char* what;
        uint16_t bootCode, archiveCode;
        bool bootPtr, archivePtr;
        std::function<void(simctl::AppSwitches&)> sw;
        RTS_I32 online, lResult, boot, archive; // 1: pointer not given
    };
    // A boot code of 12 is reported as -2, and an archive code other than 0, here 7 or 9, as -401.
    // A refused request returns 0 with -530 in lResult while both outputs read 0, so the outputs
    // alone do not show that the check took place. With neither pointer there is nothing to find
    // out, and the call ends with -517.
    const Case cases[] = {
        {"consistent", 0, 0, true, true, nullptr, 0, 0, 0, 0},
        {"check unsupported, archive differs", 12, 7, true, true, nullptr, 0, 0, -2, -401},
        {"archive only", 0, 9, false, true, nullptr, 0, 0, 1, -401},
        {"neither pointer", 0, 0, false, false, nullptr, -517, -1, 1, 1},
        {"refused", 0, 0, true, true, [](simctl::AppSwitches& s) { s.result[{2, 40}] = 3; }, 0, -530, 0, 0},
        {"no reply", 0, 0, true, true, [](simctl::AppSwitches& s) { s.noReply.insert({2, 40}); }, -1, -1, -1, -1},
        {"other service", 0, 0, true, true, [](simctl::AppSwitches& s) { s.otherReply.insert({2, 40}); }, 0, 0, -1,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect();
        simctl::Application a;
        a.name = "App";
        a.bootCode = c.bootCode;
        a.archiveCode = c.archiveCode;
        Apps().Add(a);
        if (c.sw)
            c.sw(Sw());
        // All three start at 1, which the call does not produce in any row, so a 1 afterwards
        // marks an output whose pointer was not passed.
        RTS_I32 lr = 1, boot = 1, archive = 1;
        EXPECT_EQ(c.online, t->CheckAppFileConsistency(&lr, "App", c.bootPtr ? &boot : nullptr,
                                                       c.archivePtr ? &archive : nullptr));
        EXPECT_EQ(c.lResult, lr);
        EXPECT_EQ(c.boot, boot);
        EXPECT_EQ(c.archive, archive);
        // The pointers are checked before the login, so the -517 row causes no request for a
        // session at all.
        EXPECT_EQ(c.online == -517 ? 0u : 1u, Sent(2, 1)) << "one login, none for a missing pointer";
        EXPECT_EQ(0u, Apps().OpenSessions());
    }
}

TEST_P(AppServicesTest, Forces)
{
    struct Case {
        const char* what;
        uint32_t forces;
        std::function<void(simctl::AppSwitches&)> sw;
        RTS_I32 result;
    };
    // An empty box means that nothing is forced. A result tag counts as an answer about forces
    // even when it holds 0, so "result 0 alone" gives -545, the same as two forced variables or
    // code 0x0303. Code 0x0503 is a session refusal, -530, and a code without a meaning here, such
    // as 0x0111, is taken as no forces.
    const Case cases[] = {
        {"none: an empty box", 0, nullptr, 0},
        {"two forced", 2, nullptr, -545},
        {"result 0 alone", 0, [](simctl::AppSwitches& s) { s.result[{2, 33}] = 0; }, -545},
        {"refused session", 0, [](simctl::AppSwitches& s) { s.result[{2, 33}] = 0x0503; }, -530},
        {"0x0303", 0, [](simctl::AppSwitches& s) { s.result[{2, 33}] = 0x0303; }, -545},
        {"another code", 0, [](simctl::AppSwitches& s) { s.result[{2, 33}] = 0x0111; }, 0},
        {"no reply", 0, [](simctl::AppSwitches& s) { s.noReply.insert({2, 33}); }, -1},
        {"other service", 0, [](simctl::AppSwitches& s) { s.otherReply.insert({2, 33}); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect();
        simctl::Application a;
        a.name = "App";
        a.forces = c.forces;
        Apps().Add(a);
        if (c.sw)
            c.sw(Sw());
        EXPECT_EQ(c.result, t->CheckForces("App"));
        EXPECT_EQ(0u, Apps().OpenSessions());
    }
    EXPECT_EQ(-517, t->CheckForces(nullptr));
}

TEST_P(AppServicesTest, ForcesRequestCarriesTheDataIdentity)
{
    AddApps({"App"});
    ASSERT_EQ(0, t->CheckForces("App"));
    // the last requests: login, 2/33, logout; 2/33's tag 0x11 holds session, data identity, 0
    auto reqs = t->Requests();
    ASSERT_GE(reqs.size(), 2u);
    // The logout is the last request, so the one before it is the request for the forces.
    const simctl::Bytes& req = reqs[reqs.size() - 2];
    simctl::Order o;
    // The parser has to read in the byte order the transport wrote; otherwise the header fields
    // and tag lengths come out swapped in one of the two runs.
    o.big = GetParam();
    simctl::ServiceHeader h;
    simctl::Bytes content;
    ASSERT_TRUE(simctl::ParseService(req, o, h, content));
    ASSERT_EQ(33, h.service);
    auto box = simctl::FindTag(content.data(), content.size(), 0x81);
    ASSERT_TRUE(box);
    auto tag = simctl::FindTag(*box, 0x11);
    ASSERT_TRUE(tag);
    // 4 bytes of session, 16 of data identity and 4 of a closing zero word make 24, which gives
    // the offsets 4 and 20 used below.
    ASSERT_EQ(24u, tag->len);
    const simctl::Guid& data = Apps().Find("App")->data;
    // The identity is compared byte for byte in both runs: it travels as plain bytes and is not
    // swapped with the byte order.
    EXPECT_EQ(0, std::memcmp(data.data(), tag->data + 4, 16));
    EXPECT_EQ(0u, o.U32(tag->data + 20));
}

TEST_P(AppServicesTest, BootApplications)
{
    struct Case {
        const char* what;
        std::function<RTS_I32(SimServiceTransport&, RTS_I32*)> call;
        std::function<void(simctl::AppSwitches&)> sw;
        RTS_I32 online, lResult;
        uint32_t sent; // requests of 2/38 and 2/39
    };
    // The return value says whether the exchange worked, lResult what came of it: registering an
    // unknown name returns 0 with -1 in lResult. Registering needs a name, and without one it ends
    // with -517 before anything is sent. Reloading accepts a null name and still sends its
    // request.
    const Case cases[] = {
        {"register", [](SimServiceTransport& tr, RTS_I32* lr) { return tr.BootAppRegister("App", lr); }, nullptr, 0, 0, 1},
        {"register unknown", [](SimServiceTransport& tr, RTS_I32* lr) { return tr.BootAppRegister("Nope", lr); },
         nullptr, 0, -1, 1},
        {"register without a name", [](SimServiceTransport& tr, RTS_I32* lr) { return tr.BootAppRegister(nullptr, lr); },
         nullptr, 0, -517, 0},
        {"register unanswered", [](SimServiceTransport& tr, RTS_I32* lr) { return tr.BootAppRegister("App", lr); },
         [](simctl::AppSwitches& s) { s.noReply.insert({2, 39}); }, -1, -1, 1},
        {"register answered as another service",
         [](SimServiceTransport& tr, RTS_I32* lr) { return tr.BootAppRegister("App", lr); },
         [](simctl::AppSwitches& s) { s.otherReply.insert({2, 39}); }, 0, -1, 1},
        {"reload", [](SimServiceTransport& tr, RTS_I32* lr) { return tr.BootAppReload("App", lr); }, nullptr, 0, 0, 1},
        {"reload all", [](SimServiceTransport& tr, RTS_I32* lr) { return tr.ReloadBootproject(lr); }, nullptr, 0, 0, 1},
        {"reload refused", [](SimServiceTransport& tr, RTS_I32* lr) { return tr.BootAppReload(nullptr, lr); },
         [](simctl::AppSwitches& s) { s.result[{2, 38}] = 9; }, 0, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect();
        AddApps({"App"});
        if (c.sw)
            c.sw(Sw());
        RTS_I32 lr = 1;
        EXPECT_EQ(c.online, c.call(*t, &lr));
        EXPECT_EQ(c.lResult, lr);
        // A row uses only one of the two services, so the sum also shows that the other one was
        // not called.
        EXPECT_EQ(c.sent, Sent(2, 38) + Sent(2, 39));
        EXPECT_EQ(0u, Sent(2, 1)) << "no application session";
    }
}

TEST_P(AppServicesTest, ProjectInformation)
{
    simctl::Application a;
    a.name = "App";
    a.projectTexts = {"p1", "p7", "p2", "p4", "p5"};
    Apps().Add(a);
    // A second application makes the name matter: the texts have to be those of "App".
    Apps().Add("Other");
    PrjInfo* info = nullptr;
    ASSERT_EQ(0, t->GetPrjInfo3("App", &info));
    ASSERT_NE(nullptr, info);
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(a.projectTexts[i].c_str(), info->apszText[i]) << i;
    // These answers carry five texts and no number, so the record's value has to read 0.
    EXPECT_EQ(0u, info->ulValue1);
    PrjInfo* controller = nullptr;
    ASSERT_EQ(0, t->GetPrjInfo(&controller)) << "the controller's own information";
    ASSERT_NE(nullptr, controller);

    struct Case {
        const char* what;
        std::function<void(simctl::AppSwitches&)> sw;
        RTS_I32 result;
    };
    const Case cases[] = {
        {"refused inside the record", [](simctl::AppSwitches& s) { s.result[{2, 49}] = 0x0600; }, -530},
        {"not supported", [](simctl::AppSwitches& s) { s.runtimeError[{2, 49}] = 0x0302; }, -2},
        {"runtime error", [](simctl::AppSwitches& s) { s.runtimeError[{2, 49}] = 0x0123; }, -1},
        {"no reply", [](simctl::AppSwitches& s) { s.noReply.insert({2, 49}); }, -1},
        {"other service", [](simctl::AppSwitches& s) { s.otherReply.insert({2, 49}); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the switches are set back; the transport stays the same and has already read a good
        // record for "App". A failed call must therefore give null and not that earlier record.
        Sw() = simctl::AppSwitches{};
        c.sw(Sw());
        // An invalid pointer that is not null shows that the call itself clears the output. It is
        // only compared, not followed.
        PrjInfo* p = reinterpret_cast<PrjInfo*>(0x1);
        EXPECT_EQ(c.result, t->GetPrjInfo3("App", &p));
        EXPECT_EQ(nullptr, p) << "no record";
    }
    EXPECT_EQ(-517, t->GetPrjInfo3("App", nullptr));
}

TEST_P(AppServicesTest, ApplicationInformation)
{
    simctl::Application a;
    a.name = "App";
    a.infoValue = 0x01020304;
    a.infoTexts = {"t1", "t2", "t4", "t5", "t6"};
    Apps().Add(a);
    // The identities are compared with the application stored in the controller, not with the
    // local copy that was used to add it.
    const simctl::Application& model = *Apps().Find("App");

    // the identities from tag 9, or from a login when the tag is missing or too short to hold them
    for (int way = 0; way < 3; ++way) {
        const bool guidTag = way == 0;
        SCOPED_TRACE(way == 0 ? "with the identity tag" : way == 1 ? "without it" : "with a short one");
        Sw() = simctl::AppSwitches{};
        Sw().noGuidTag = way == 1;
        if (way == 2)
            Sw().shortTags.insert({2, 41});
        // The counter runs on across the three ways because the transport is kept, so only the
        // difference belongs to this call: 0 logins with a full identity tag, 1 when the
        // identities must be fetched by a login.
        const uint32_t logins = Sent(2, 1);
        PlcAppInfo* info = nullptr;
        PrjInfo* prj = nullptr;
        ASSERT_EQ(0, t->GetAppInfo("App", &prj, &info));
        ASSERT_NE(nullptr, prj);
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(0x01020304u, info->ulValue1);
        for (int i = 0; i < 5; ++i)
            EXPECT_STREQ(a.infoTexts[i].c_str(), info->apszText[i]) << i;
        EXPECT_EQ(0, std::memcmp(model.code.data(), info->codeGuid, 16));
        EXPECT_EQ(0, std::memcmp(model.data.data(), info->dataGuid, 16));
        EXPECT_EQ(guidTag ? 0u : 1u, Sent(2, 1) - logins);
        // The session opened just to fetch the identities has to be closed again before the call
        // returns.
        EXPECT_EQ(0u, Apps().OpenSessions());
    }

    struct Case {
        const char* what;
        std::function<void(simctl::AppSwitches&)> sw;
        bool withPrj;
        RTS_I32 result;
    };
    // The record is handed out only if every step succeeds. With project information requested, a
    // failure of service 49 fails the whole call. When the identity tag is missing, the extra
    // login and its logout count too: a failed logout gives -1 and no record, even though that
    // login succeeded.
    const Case cases[] = {
        {"refused inside the record", [](simctl::AppSwitches& s) { s.result[{2, 41}] = 0x0600; }, false, -530},
        {"project information fails", [](simctl::AppSwitches& s) { s.noReply.insert({2, 49}); }, true, -1},
        {"not supported", [](simctl::AppSwitches& s) { s.runtimeError[{2, 41}] = 0x0301; }, false, -2},
        {"no reply", [](simctl::AppSwitches& s) { s.noReply.insert({2, 41}); }, false, -1},
        {"other service", [](simctl::AppSwitches& s) { s.otherReply.insert({2, 41}); }, false, -1},
        {"the login for the identities fails",
         [](simctl::AppSwitches& s) { s.noGuidTag = true; s.result[{2, 1}] = 0x0501; }, false, -515},
        {"the logout after it fails",
         [](simctl::AppSwitches& s) { s.noGuidTag = true; s.result[{2, 2}] = 1; }, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sw() = simctl::AppSwitches{};
        c.sw(Sw());
        PlcAppInfo* info = reinterpret_cast<PlcAppInfo*>(0x1);
        PrjInfo* prj = nullptr;
        EXPECT_EQ(c.result, t->GetAppInfo("App", c.withPrj ? &prj : nullptr, &info));
        EXPECT_EQ(nullptr, info) << "no record";
    }
    PlcAppInfo* info = nullptr;
    EXPECT_EQ(-517, t->GetAppInfo(nullptr, nullptr, &info));
    // The name and the record pointer are required. The project pointer is optional, as the rows
    // above that pass null for it show.
    EXPECT_EQ(-517, t->GetAppInfo("App", nullptr, nullptr));
}

// Runs each parameterised test twice. The value reaches the controller through Connect: false
// makes it little-endian and true big-endian, and the suffix in the test name tells which run
// failed.
INSTANTIATE_TEST_SUITE_P(ByteOrders, AppServicesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Big" : "Little"; });

// Replies no simulated controller sends: tags shorter than the fields read from them.
TEST(AppServicesHostile, ShortFixedTagsAreNotReadPastTheirEnd)
{
    // Replies are queued before the call that consumes them, so their order has to match the
    // requests that call sends.
    ScriptedTransport t;
    RTS_UI32 session = 0;
    RTS_UI8 code[16], data[16];
    // a login reply whose result says success but whose tag ends before the identities
    t.replies.push_back(Reply(0x82, 1, {simctl::OutTag::Complex(0x81, {simctl::OutTag::Data(0x10, {0, 0, 1, 0})})}));
    EXPECT_EQ(-1, t.ApplicationLogin("App", &session, code, data));
    // A failed login leaves the session at 0, so no session number from the short tag reaches the
    // caller.
    EXPECT_EQ(0u, session);
    // a status reply whose tag ends before the state (after a good login)
    simctl::Bytes login(38, 0);
    // 38 bytes are enough to hold the identities, so this login passes where the four-byte tag
    // failed.
    login[2] = 7;
    t.replies.push_back(Reply(0x82, 1, {simctl::OutTag::Complex(0x81, {simctl::OutTag::Data(0x10, login)})}));
    t.replies.push_back(Reply(0x82, 20, {simctl::OutTag::Complex(0x82, {simctl::OutTag::Data(0x13, {0, 0, 1, 0})})}));
    // The logout needs its answer as well: the login was good, so the session is closed even
    // though the status reply cannot be used.
    t.replies.push_back(Reply(0x82, 2, {U16Tag(1, 0)}));
    RTS_I32 state = 77;
    EXPECT_EQ(-1, t.GetApplicationStatus(&state, "App"));
    EXPECT_EQ(77, state);
    // names without their zero byte are copied up to the tag's end
    t.replies.push_back(Reply(0x82, 24, {simctl::OutTag::Complex(
                                            0x81, {U16Tag(1, 0), simctl::OutTag::Data(3, {'a', 'b', 'c', 'd'})})}));
    char** names = nullptr;
    RTS_UI32 n = 0;
    EXPECT_EQ(0, t.GetApplicationList(&names, &n));
    ASSERT_EQ(1u, n);
    // The tag holds just four letters. The copy has to stop at the tag's length and add the
    // terminator itself for this comparison to hold.
    EXPECT_STREQ("abcd", names[0]);
}

} // namespace
} // namespace rts::test
