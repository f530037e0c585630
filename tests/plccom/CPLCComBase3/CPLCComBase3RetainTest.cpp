// Retain save and restore against the simulated controller's retain services:
// by application session, for every application, by name on a controller
// without applications, the controller's codes, the file name it chooses and
// the caller's buffer, and a controller that does not answer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "AppFixture.h"
#include "SimRetain.h"
#include "SimServices.h"

namespace rts::test {
namespace {

// Drives the retain save and restore calls of the transport and checks them against the call log,
// the stored files and the open sessions of the simulated controller. Two results run side by
// side: the return value tells whether the online exchange worked, and lr carries the outcome of
// the operation itself. Tests set lr to 1 before a call so that an untouched result is noticed.
// Applications are added with AddApps, failures are set through RSw for the retain services and Sw
// for the application services, and service 54 is the save, 55 the restore.
class RetainTest : public AppFixture {
protected:
    simctl::RetainServices& Retain() { return t->Services().Retain(); }
    simctl::RetainSwitches& RSw() { return Retain().Switches(); }
    // Counts over the whole log since the controller was set up, so expected numbers add up within
    // a test.
    size_t Calls(uint16_t service)
    {
        size_t n = 0;
        for (const auto& c : Retain().Calls())
            n += c.service == service ? 1 : 0;
        return n;
    }
};

TEST_P(RetainTest, SaveAndRestoreOneApplicationByItsSession)
{
    AddApps({"App1", "App2"});
    char file[64] = "";
    RTS_I32 lr = 1;
    // The buffer starts empty, so the controller picks the name and the call copies it back.
    EXPECT_EQ(0, t->RetainSave(file, sizeof(file), "App1", &lr));
    EXPECT_EQ(0, lr);
    EXPECT_STREQ("App1.ret", file);
    ASSERT_EQ(1u, Retain().Calls().size());
    EXPECT_EQ("App1", Retain().Calls()[0].app);
    EXPECT_EQ(0, Retain().Calls()[0].mode);
    // The session opened for the operation must be closed again, or repeated calls would pile up
    // sessions on the controller.
    EXPECT_EQ(0u, Apps().OpenSessions());

    // the name the controller chose is sent back on restore
    lr = 1;
    EXPECT_EQ(0, t->RetainRestore(file, sizeof(file), "App1", &lr));
    EXPECT_EQ(0, lr);
    EXPECT_EQ("App1.ret", Retain().Calls().back().file);
    // With the application present the request goes by its session, not by its name.
    EXPECT_FALSE(Retain().Calls().back().byName);
    EXPECT_EQ(0u, Apps().OpenSessions());

    // a file that holds another application's data does not fit App2
    lr = 1;
    // file still holds "App1.ret", so App2 is asked to restore from the data of App1. The exchange
    // itself works, which is why the return value stays 0.
    EXPECT_EQ(0, t->RetainRestore(file, sizeof(file), "App2", &lr));
    EXPECT_EQ(PLCCOM_RETAIN_SIZE_MISMATCH, lr);
    // nothing saved for App2 yet
    lr = 1;
    // Without a buffer the controller falls back on its own file for App2, and no save has created
    // that.
    EXPECT_EQ(0, t->RetainRestore(nullptr, 0, "App2", &lr));
    EXPECT_EQ(PLCCOM_FILE_NOT_FOUND, lr);
}

TEST_P(RetainTest, ControllerCodesBecomeResults)
{
    AddApps({"App1"});
    struct Case {
        const char* what;
        uint16_t service;
        std::function<void(simctl::RetainSwitches&)> set;
        RTS_I32 lResult;
    };
    // The same code can mean different things for the two services: 25 is a plain failure on save
    // but missing access rights on restore. The runtime error 0x0302 becomes "not supported" for
    // both, other runtime errors a general failure.
    const Case cases[] = {
        {"save 50", 54, [](simctl::RetainSwitches& s) { s.result[54] = 50; }, PLCCOM_FILE_NOT_FOUND},
        {"save 25 is no access code here", 54, [](simctl::RetainSwitches& s) { s.result[54] = 25; }, PLCCOM_FAILED},
        {"save other", 54, [](simctl::RetainSwitches& s) { s.result[54] = 7; }, PLCCOM_FAILED},
        {"save not supported", 54, [](simctl::RetainSwitches& s) { s.runtimeError[54] = 0x0302; },
         PLCCOM_NOT_SUPPORTED},
        {"save runtime error", 54, [](simctl::RetainSwitches& s) { s.runtimeError[54] = 0x0101; }, PLCCOM_FAILED},
        {"restore 25", 55, [](simctl::RetainSwitches& s) { s.result[55] = 25; }, PLCCOM_NO_ACCESS_RIGHTS},
        {"restore 50", 55, [](simctl::RetainSwitches& s) { s.result[55] = 50; }, PLCCOM_FILE_NOT_FOUND},
        {"restore 0x050A", 55, [](simctl::RetainSwitches& s) { s.result[55] = 0x050A; },
         PLCCOM_RETAIN_SIZE_MISMATCH},
        {"restore other", 55, [](simctl::RetainSwitches& s) { s.result[55] = 3; }, PLCCOM_FAILED},
        {"restore not supported", 55, [](simctl::RetainSwitches& s) { s.runtimeError[55] = 0x0302; },
         PLCCOM_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        // Clears what the case before had set; otherwise its code would still act on the same
        // service.
        RSw() = {};
        c.set(RSw());
        char file[64] = "";
        RTS_I32 lr = 1;
        const RTS_I32 online = c.service == 54 ? t->RetainSave(file, sizeof(file), "App1", &lr)
                                               : t->RetainRestore(file, sizeof(file), "App1", &lr);
        // A refusal by the controller is still an answered request, so the online result stays 0
        // even for runtime errors.
        EXPECT_EQ(0, online) << c.what;
        EXPECT_EQ(c.lResult, lr) << c.what;
        EXPECT_EQ(0u, Apps().OpenSessions()) << c.what;
    }
}

TEST_P(RetainTest, ChosenFileNameOnlyWhenItFitsTheBuffer)
{
    AddApps({"App1"});
    // For a 16-byte buffer the limit is 15, so 14 characters are copied and 15 are refused. For 3
    // bytes the limit is 2, so 1 fits and 2 do not.
    struct Case {
        size_t nameLength;
        RTS_UI32 bufferSize;
        bool copied;
    };
    // the name must stay below the buffer length minus one
    const Case cases[] = {{14, 16, true}, {15, 16, false}, {40, 16, false}, {1, 3, true}, {2, 3, false}};
    for (const Case& c : cases) {
        RSw().chosenName = std::string(c.nameLength, 'r');
        for (uint16_t service : {uint16_t(54), uint16_t(55)}) {
            char file[64];
            // Filling the array makes a write at any position visible in the comparison below,
            // also beyond the stated buffer size.
            std::memset(file, 'x', sizeof(file));
            std::strcpy(file, "App1.ret"); // saved below, so the restore finds it
            // The restore needs a file to read. The chosen name is switched off for this save so
            // that the data lands under "App1.ret", and is set again for the restore under test.
            if (service == 55) {
                RTS_I32 ignored = 0;
                RSw().chosenName.reset();
                t->RetainSave(nullptr, 0, "App1", &ignored);
                RSw().chosenName = std::string(c.nameLength, 'r');
            }
            char before[64];
            // Keeps all 64 bytes, not just the part up to the terminator.
            std::memcpy(before, file, sizeof(file));
            RTS_I32 lr = 1;
            const RTS_I32 online = service == 54 ? t->RetainSave(file, c.bufferSize, "App1", &lr)
                                                 : t->RetainRestore(file, c.bufferSize, "App1", &lr);
            EXPECT_EQ(0, online);
            if (c.copied) {
                EXPECT_EQ(0, lr) << service << " " << c.nameLength;
                EXPECT_EQ(std::string(c.nameLength, 'r'), std::string(file)) << service;
            } else {
                // The name is not cut short: the call reports the length problem and leaves the
                // buffer as it was.
                EXPECT_EQ(PLCCOM_TEXT_TOO_LONG, lr) << service << " " << c.nameLength;
                EXPECT_EQ(0, std::memcmp(before, file, sizeof(file))) << "buffer changed " << service;
            }
        }
    }
}

TEST_P(RetainTest, EveryApplicationOrNone)
{
    RTS_I32 lr = 1;
    // no applications at all
    EXPECT_EQ(0, t->RetainSave(nullptr, 0, nullptr, &lr));
    EXPECT_EQ(PLCCOM_NO_PROGRAM, lr);
    lr = 1;
    EXPECT_EQ(0, t->RetainRestore(nullptr, 0, nullptr, &lr));
    EXPECT_EQ(PLCCOM_NO_PROGRAM, lr);
    EXPECT_EQ(0u, Retain().Calls().size());

    AddApps({"App1", "App2"});
    lr = 1;
    EXPECT_EQ(0, t->RetainSave(nullptr, 0, nullptr, &lr));
    EXPECT_EQ(0, lr);
    // Without a file name each application gets a file of its own, so the two saves do not
    // overwrite each other.
    EXPECT_EQ(1u, Retain().Files().count("App1.ret"));
    EXPECT_EQ(1u, Retain().Files().count("App2.ret"));
    lr = 1;
    EXPECT_EQ(0, t->RetainRestore(nullptr, 0, nullptr, &lr));
    EXPECT_EQ(0, lr);
    EXPECT_EQ(2u, Calls(55));

    // the first failure's code wins, and the others still run
    RSw().result[55] = 50;
    lr = 1;
    EXPECT_EQ(0, t->RetainRestore(nullptr, 0, nullptr, &lr));
    EXPECT_EQ(PLCCOM_FILE_NOT_FOUND, lr);
    // Two restores from before plus two now: the failure of the first did not keep the second from
    // being sent.
    EXPECT_EQ(4u, Calls(55));

    // a failed listing is the online result, its code lResult
    Sw().runtimeError[{2, 24}] = 0x0101;
    lr = 1;
    EXPECT_EQ(PLCCOM_FAILED, t->RetainSave(nullptr, 0, nullptr, &lr));
    EXPECT_EQ(PLCCOM_FAILED, lr);
}

TEST_P(RetainTest, FileNameWithoutApplicationIsRefusedUnsent)
{
    AddApps({"App1"});
    char file[16] = "mine.ret";
    RTS_I32 lr = 1;
    // One file name cannot serve several applications. The return value is 0, as no exchange
    // failed, and the refusal is found in lr.
    EXPECT_EQ(0, t->RetainSave(file, sizeof(file), nullptr, &lr));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, lr);
    lr = 1;
    EXPECT_EQ(0, t->RetainRestore(file, sizeof(file), nullptr, &lr));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, lr);
    EXPECT_EQ(0u, Retain().Calls().size());
    EXPECT_STREQ("mine.ret", file);
}

TEST_P(RetainTest, UnknownApplication)
{
    RTS_I32 lr = 1;
    // a controller without any application restores by name
    EXPECT_EQ(0, t->RetainRestore(nullptr, 0, "Gone", &lr));
    ASSERT_EQ(1u, Retain().Calls().size());
    // No application means no session to work through, so the name itself is sent and the
    // controller decides.
    EXPECT_TRUE(Retain().Calls()[0].byName);
    EXPECT_EQ("Gone", Retain().Calls()[0].app);
    EXPECT_EQ(PLCCOM_FILE_NOT_FOUND, lr);

    // with other applications listed the name is not on the controller
    AddApps({"App1"});
    lr = 1;
    EXPECT_EQ(0, t->RetainRestore(nullptr, 0, "Gone", &lr));
    EXPECT_EQ(PLCCOM_NO_PROGRAM, lr);
    lr = 1;
    EXPECT_EQ(0, t->RetainSave(nullptr, 0, "Gone", &lr));
    EXPECT_EQ(PLCCOM_NO_PROGRAM, lr);
    // Still the one call from the restore by name: the two later requests were turned down from
    // the application list alone.
    EXPECT_EQ(1u, Retain().Calls().size());
}

TEST_P(RetainTest, ControllerThatDoesNotAnswerProperly)
{
    AddApps({"App1"});
    struct Case {
        const char* what;
        std::function<void(simctl::RetainSwitches&)> set;
    };
    const Case cases[] = {
        {"no reply", [](simctl::RetainSwitches& s) { s.noReply = {54, 55}; }},
        {"another service's reply", [](simctl::RetainSwitches& s) { s.otherReply = {54, 55}; }},
    };
    for (const Case& c : cases) {
        RSw() = {};
        c.set(RSw());
        char file[16] = "keep";
        RTS_I32 lr = 1;
        const RTS_I32 save = t->RetainSave(file, sizeof(file), "App1", &lr);
        // The test leaves open which of the two results reports the fault, as long as one of them
        // does.
        EXPECT_TRUE(save != 0 || lr != 0) << c.what;
        lr = 1;
        const RTS_I32 restore = t->RetainRestore(file, sizeof(file), "App1", &lr);
        EXPECT_TRUE(restore != 0 || lr != 0) << c.what;
        // A reply that is missing or belongs to another service must not reach the caller's
        // buffer.
        EXPECT_STREQ("keep", file) << c.what;
    }
}

// Runs the tests for both byte orders of the controller, with false as little endian and true as
// big endian.
INSTANTIATE_TEST_SUITE_P(ByteOrders, RetainTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Big" : "Little"; });

} // namespace
} // namespace rts::test
