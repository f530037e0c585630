// The handler's version and the defaults a new handler starts from.
#include <gtest/gtest.h>

#include <cstring>

#include "handler/CRondel/CRondel.h"

namespace {

TEST(CRondelVersion, ReturnsTheNumberWithAndWithoutABuffer)
{
    CRondel rondel;
    EXPECT_EQ(rondel.GetVersion(nullptr, 0), 0x0305121Eu);
    EXPECT_EQ(rondel.GetVersion(nullptr, 64), 0x0305121Eu);

    char buffer[32];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(rondel.GetVersion(buffer, sizeof(buffer)), 0x0305121Eu);
    EXPECT_STREQ(buffer, "3.5.18.30");

    // A short buffer gets what fits, terminated; a size of 0 leaves it alone.
    char small[5];
    std::memset(small, 'x', sizeof(small));
    EXPECT_EQ(rondel.GetVersion(small, sizeof(small)), 0x0305121Eu);
    EXPECT_STREQ(small, "3.5.");
    small[0] = 'y';
    rondel.GetVersion(small, 0);
    EXPECT_EQ(small[0], 'y');
}

TEST(CRondelVersion, NewHandlerHasNoTransportAndTheTransportDefaults)
{
    CRondel rondel;
    EXPECT_EQ(rondel.GetPlcCom(), nullptr);
    EXPECT_EQ(rondel.SetTimeout(5000), -1);
    EXPECT_EQ(rondel.GetTimeout(), 0u);
    EXPECT_EQ(rondel.GetNumTries(), 0u);
    EXPECT_EQ(rondel.GetSessionId(), 0u);
    EXPECT_EQ(rondel.ReservedSlot17(), -1);
    EXPECT_EQ(rondel.GetState(), STATE_PLC_NOT_CONNECTED);
    EXPECT_EQ(rondel.GetCallback(), nullptr);
}

} // namespace
