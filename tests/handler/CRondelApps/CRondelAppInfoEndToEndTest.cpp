// The application-information watch end to end: with a callback set on a
// handler connected to the simulated controller running in this process,
// stopping, starting and adding an application through the controller's
// control API gives one change event each, and nothing comes while nothing
// changes. The controller's count of list requests is the clock: one per poll.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AppInfoFixture.h"
#include "SimHandlerFixture.h"

namespace rts::test {
namespace {

class SimAppInfo : public SimHandler {
protected:
    void SetUp() override
    {
        keepAliveMs = 20;
        SimHandler::SetUp();
    }
    // Waits until k more list requests reached the controller, so at least k - 1 whole polls ran.
    void PollsPass(uint32_t k)
    {
        const uint32_t n = Requests(2, 24);
        ASSERT_TRUE(WaitUntil([&] { return Requests(2, 24) >= n + k; }, 20000));
    }

    AppInfoRecorder changes; // outlives the handler's tasks (TearDown disconnects)
};

TEST_F(SimAppInfo, OneEventPerChangeOfTheControllersApplications)
{
    sim.AddApplication("App1");
    ASSERT_EQ(RESULT_OK, rondel.SetAppInfoChangedCallback(200, &changes));
    ASSERT_TRUE(changes.WaitCount(1));
    EXPECT_EQ(-1, changes.Seen()[0].count);
    PollsPass(3);
    ASSERT_EQ(1u, changes.Count());

    using Before = std::vector<std::pair<std::string, RTS_I32>>; // name and status before the change
    struct Row {
        const char* what;
        std::function<void()> change;
        Before before;
    };
    const Row rows[] = {
        {"stopped", [&] { ASSERT_TRUE(sim.StopApplication("App1")); }, {{"App1", 0}}},
        {"started", [&] { ASSERT_TRUE(sim.StartApplication("App1")); }, {{"App1", 1}}},
        {"added", [&] { sim.AddApplication("App2", false); }, {{"App1", 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t n = changes.Count();
        row.change();
        ASSERT_TRUE(changes.WaitCount(n + 1));
        const SeenChange s = changes.Seen()[n];
        ASSERT_EQ((RTS_I32)row.before.size(), s.count);
        for (size_t i = 0; i < row.before.size(); ++i) {
            EXPECT_EQ(row.before[i].first, s.before[i].name);
            EXPECT_EQ(row.before[i].second, s.before[i].status);
            RTS_UI8 code = 0;
            sim.WithApps([&](simctl::AppServices& a) { code = a.Find(row.before[i].first)->code[0]; });
            EXPECT_EQ(code, s.before[i].code) << "the identities came with the information";
        }
        EXPECT_TRUE(s.lockHeld);
        PollsPass(3);
        EXPECT_EQ(n + 1, changes.Count()) << "one event per change";
    }
    EXPECT_EQ(STATE_RUNNING, rondel.GetState());
    EXPECT_EQ(RESULT_OK, rondel.ResetAppInfoChangedCallback());
}

} // namespace
} // namespace rts::test
