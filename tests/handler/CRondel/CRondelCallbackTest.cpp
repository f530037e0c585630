// The callback defaults, the functions the transports call to reach the
// connection's callback, and the runtime the handlers start and stop.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "handler/CRondel/CRondel.h"
#include "os/SysEvent/SysEventItf.h"
#include "runtime/CmpRondel/CmpRondelItf.h"

namespace {

// The default Notify answers 1 when it has set an event and 0 when it has none to set. keepRuntime
// comes first, so the runtime is already up when the event is created.
TEST(RondelCallbackDefaults, NotifySetsAValidEventOnly)
{
    CRondel keepRuntime;
    RTS_HANDLE hEvent = SysEventCreate(nullptr, nullptr);
    ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
    {
        // The 1 hands the event over to the callback, so the test doesn't delete hEvent itself.
        CRondelCallback cb(hEvent, 1);
        RondelCallbackEvent ev{RONDEL_EVENT_STATE, 4};
        EXPECT_EQ(cb.Notify(&keepRuntime, &ev), 1);
        EXPECT_EQ(SysEventWait(hEvent, 0), ERR_OK);
        // The first wait used up the signal. A second wait with a timeout of 0 therefore runs out
        // at once, which shows that one Notify sets the event once.
        EXPECT_EQ(SysEventWait(hEvent, 0), ERR_TIMEOUT);
    }
    // Null and RTS_INVALID_HANDLE both count as no event.
    for (RTS_HANDLE none : {RTS_HANDLE(nullptr), RTS_INVALID_HANDLE}) {
        CRondelCallback cb(none, 1); // owns nothing it could delete
        RondelCallbackEvent ev{RONDEL_EVENT_STATE, 0};
        EXPECT_EQ(cb.Notify(nullptr, &ev), 0);
    }
    CRondelCallback cb;
    // The default has no opinion of its own and hands the pre-verification result back: 0 stays 0
    // and 1845 stays 1845.
    EXPECT_EQ(cb.VerifyCertificate(nullptr, "pem", 3, 0), 0);
    EXPECT_EQ(cb.VerifyCertificate(nullptr, "pem", 3, 1845), 1845);
    char user[RONDEL_CREDENTIALS_SIZE] = "u";
    char password[RONDEL_CREDENTIALS_SIZE] = "p";
    // 58 means that no credentials were given. The buffers start as "u" and "p" to show that the
    // default leaves them alone.
    EXPECT_EQ(cb.GetCredentials(nullptr, RONDEL_CREDENTIALS_LOGIN, user, sizeof(user), password, sizeof(password)),
              58);
    EXPECT_STREQ(user, "u");
    EXPECT_STREQ(password, "p");
}

// Answers credentials and certificates and keeps what it was asked.
class AnsweringCallback : public CRondelCallback {
public:
    // At most size - 1 characters are copied, so the last byte is never written and must already
    // be 0 for the text to be terminated. A size of 0 would wrap around in the subtraction, so
    // both sizes must be at least 1.
    RTS_I32 GetCredentials(CRondel* pRondel, RTS_UI32 ulKind, char* pszUser, RTS_UI32 ulUserSize,
                           char* pszPassword, RTS_UI32 ulPasswordSize) override
    {
        seenRondel = pRondel;
        seenKind = ulKind;
        seenSizes = {ulUserSize, ulPasswordSize};
        std::strncpy(pszUser, "operator", ulUserSize - 1);
        std::strncpy(pszPassword, "pw", ulPasswordSize - 1);
        return 0;
    }
    RTS_I32 VerifyCertificate(CRondel* pRondel, const char* pCertificate, RTS_UI32 ulLength,
                              RTS_I32 preVerifyResult) override
    {
        seenRondel = pRondel;
        // The length decides how much is kept, so the certificate text needs no terminator.
        seenCertificate.assign(pCertificate, ulLength);
        return preVerifyResult == 0 ? 1845 : 0; // turns the decision round
    }
    CRondel* seenRondel = nullptr;
    // Starts at a kind the test never passes, so the 1 seen later must come from the call.
    RTS_UI32 seenKind = 99;
    std::vector<RTS_UI32> seenSizes;
    std::string seenCertificate;
};

TEST(RondelTransportFunctions, ReachTheConnectionCallbackOrAnswerSafely)
{
    char user[RONDEL_CREDENTIALS_SIZE] = "";
    char password[RONDEL_CREDENTIALS_SIZE] = "";
    // No context, and a handler without a callback: no credentials, the pre-verification stands.
    EXPECT_EQ(CRondel::CredentialsFunction(nullptr, 2, user, sizeof(user), password, sizeof(password)), 58);
    EXPECT_EQ(CRondel::CertificateFunction(nullptr, "c", 1, 7), 7);
    CRondel rondel;
    EXPECT_EQ(CRondel::CredentialsFunction(&rondel, 2, user, sizeof(user), password, sizeof(password)), 58);
    EXPECT_EQ(CRondel::CertificateFunction(&rondel, "c", 1, 7), 7);
    EXPECT_STREQ(user, "");

    AnsweringCallback cb;
    ASSERT_EQ(rondel.SetCallback(&cb), 0);
    EXPECT_EQ(rondel.GetCallback(), &cb);
    // The two sizes differ so that swapping them on the way to the callback would show in
    // seenSizes.
    EXPECT_EQ(CRondel::CredentialsFunction(&rondel, 1, user, 100, password, 50), 0);
    EXPECT_STREQ(user, "operator");
    EXPECT_STREQ(password, "pw");
    EXPECT_EQ(cb.seenRondel, &rondel);
    EXPECT_EQ(cb.seenKind, 1u);
    EXPECT_EQ(cb.seenSizes, (std::vector<RTS_UI32>{100, 50}));
    // The pre-verification passes with 0, so the 1845 can only be the callback's own answer.
    EXPECT_EQ(CRondel::CertificateFunction(&rondel, "-----BEGIN", 10, 0), 1845);
    EXPECT_EQ(cb.seenCertificate, "-----BEGIN");
}

// ---- the runtime the handlers share ----------------------------------------------------

TEST(RondelRuntime, FirstHandlerStartsItAndTheLastStopsItAgainAndAgain)
{
    // More than one round is needed to show that the runtime can start again after a full stop.
    for (int round = 0; round < 3; ++round) {
        auto first = std::make_unique<CRondel>();
        EXPECT_EQ(RondelGetInitState(), RONDEL_STATE_RUNNING) << round;
        auto second = std::make_unique<CRondel>();
        // The handler that started the runtime goes first, so the runtime's life depends on any
        // handler being left and not on the one that started it.
        first.reset();
        EXPECT_EQ(RondelGetInitState(), RONDEL_STATE_RUNNING) << "a handler still lives";
        second.reset();
        EXPECT_NE(RondelGetInitState(), RONDEL_STATE_RUNNING) << round;
    }
    EXPECT_EQ(RondelGetFullExitOnDelete(), 0u);
}

} // namespace
