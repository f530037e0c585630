// Serial ports over a pseudo-terminal pair: the device name rule, open
// failures, line settings read back, the read and write time-out rules, purge,
// and every call refusing a handle that is not an open port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "os/SysCom/SysComInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/LogCapture.h"
#include "support/PtyPair.h"
#include "support/SysFileTestSupport.h"
#include "support/ThreadInPoll.h"

namespace {

using rts::test::PtyPair;
using Bytes = std::vector<uint8_t>;

// Gives each test its own settings file, its own pseudo-terminal pair and a handle slot that
// TearDown closes. The test code acts as the far end of the line through m_pty, while the calls
// under test work on m_h.
class SerialPort : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // An empty file in the scratch folder, so that the Device value set below is the only
        // setting a test starts with.
        m_tmp.Write("Rondel.ini", "");
        ASSERT_EQ(SettgSetDatabaseName((m_tmp / "Rondel.ini").c_str()), ERR_OK);
        m_dir = m_tmp.Path();
        ASSERT_TRUE(m_pty.Ok());
        // This must follow SettgSetDatabaseName, so that the value lands in the scratch settings.
        // From here on m_pty.Port() is the port number that leads to the slave end.
        ASSERT_EQ(SettgSetStringValue("SysCom", "Device", PtyPair::Template(), -1), ERR_OK);
    }
    void TearDown() override
    {
        // A test that closes the port itself must put RTS_INVALID_HANDLE back into m_h, or the
        // port is closed a second time here.
        if (m_h != RTS_INVALID_HANDLE)
            SysComClose(m_h);
    }
    // Opens the slave end with these line settings.
    void Open(RTS_UI32 timeout = 0, RTS_UI32 baud = 57600)
    {
        // The time-out here is part of the line settings and is separate from the one passed to
        // each read or write call. Tests choose it through the first argument of Open.
        SysComSettings s{(RTS_UI16)m_pty.Port(), SYSCOM_STOPBITS_1, SYSCOM_PARITY_NONE, baud, timeout, 1024};
        RTS_RESULT r = ERR_FAILED;
        m_h = SysComOpen2(&s, nullptr, &r);
        ASSERT_EQ(r, ERR_OK);
        ASSERT_NE(m_h, RTS_INVALID_HANDLE);
    }

    // Declared first and so destroyed last: the scratch folder with the settings file outlives the
    // terminal pair.
    rts::test::TempDir m_tmp;
    std::string m_dir;
    PtyPair m_pty;
    RTS_HANDLE m_h = RTS_INVALID_HANDLE;
};

// Ports count from 1 and device numbers from 0, so port 12 gives ttyS11. The template is treated
// as plain text with one replacement, which is why a second %d or a %n comes through unchanged.
TEST(SerialDevicePath, NumberIsPortMinusOneAndTheTemplateIsNoFormat)
{
    struct Case {
        const char* templ;
        RTS_UI32 port;
        const char* path;
    } cases[] = {
        {"/dev/ttyS%d", 1, "/dev/ttyS0"},
        {"/dev/ttyS%d", 12, "/dev/ttyS11"},
        {"/dev/pts/", 4, "/dev/pts/3"},           // no place holder: appended
        {"/dev/tty%dX%d", 3, "/dev/tty2X%d"},     // only the first is replaced
        {"/dev/%s%n%x%d", 2, "/dev/%s%n%x1"},     // format characters stay text
    };
    for (const Case& c : cases)
        EXPECT_EQ(SysComDevicePath(c.templ, c.port), c.path) << c.templ << " " << c.port;
}

TEST(SerialTimeouts, FollowTheRuleForTheBaudRate)
{
    // 10000 / 9600 is 1 in whole numbers, and the added 1 gives 2 for each byte. The time-out of
    // 100 goes unchanged into both constants.
    SysComTimeouts t = SysComTimeoutsFor(100, 9600);
    EXPECT_EQ(t.ulReadInterval, 1u);
    EXPECT_EQ(t.ulReadConstant, 100u);
    EXPECT_EQ(t.ulWriteConstant, 100u);
    EXPECT_EQ(t.ulReadMultiplier, 2u); // 10000 / 9600 + 1
    EXPECT_EQ(t.ulWriteMultiplier, 2u);
    SysComTimeouts z = SysComTimeoutsFor(0, 9600);
    EXPECT_EQ(z.ulReadConstant, 1u);
    // The sum checks four fields at once: with a time-out of zero only the read constant keeps a
    // value, namely 1.
    EXPECT_EQ(z.ulReadInterval + z.ulReadMultiplier + z.ulWriteConstant + z.ulWriteMultiplier, 0u);
}

TEST_F(SerialPort, OpenRefusesBadPortsAndMissingDevices)
{
    // The port argument is signed, so negative numbers reach the call as they are and must be
    // refused along with zero.
    for (RTS_I16 port : {0, -1, -300}) {
        RTS_RESULT r = ERR_OK;
        EXPECT_EQ(SysComOpen(port, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, ERR_PARAMETER) << port;
    }
    // Port 1 becomes nodevice0 in the scratch folder. The first open finds nothing there, the
    // second finds a plain file of that name, and both end in ERR_FAILED rather than
    // ERR_PARAMETER, because the port number itself is good.
    ASSERT_EQ(SettgSetStringValue("SysCom", "Device", (m_dir + "/nodevice%d").c_str(), -1), ERR_OK);
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysComOpen(1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    // A plain file is no serial device either.
    m_tmp.Write("nodevice0", "");
    EXPECT_EQ(SysComOpen(1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
}

TEST_F(SerialPort, SettingsReadBackAsSet)
{
    Open();
    struct Case {
        RTS_UI32 baud;
        RTS_UI8 parity;
        RTS_UI8 stop;
    } cases[] = {
        {9600, SYSCOM_PARITY_NONE, SYSCOM_STOPBITS_1},  {57600, SYSCOM_PARITY_ODD, SYSCOM_STOPBITS_2},
        {115200, SYSCOM_PARITY_EVEN, SYSCOM_STOPBITS_1}, {31250, SYSCOM_PARITY_EVEN, SYSCOM_STOPBITS_2},
        {250000, SYSCOM_PARITY_NONE, SYSCOM_STOPBITS_1},
    };
    // The rows change baud rate, parity and stop bits on one open port, so each must fully replace
    // the one before. 31250 and 250000 have no constant of their own in termios, which makes them
    // a check of rates outside the usual list.
    for (const Case& c : cases) {
        SysComSettings s{(RTS_UI16)m_pty.Port(), c.stop, c.parity, c.baud, 50, 1024};
        ASSERT_EQ(SysComSetSettings(m_h, &s, nullptr), ERR_OK) << c.baud;
        SysComSettings back{};
        SysComSettingsEx ex{};
        ASSERT_EQ(SysComGetSettings(m_h, &back, &ex), ERR_OK);
        EXPECT_EQ(back.sPort, m_pty.Port());
        EXPECT_EQ(back.ulBaudrate, c.baud);
        EXPECT_EQ(back.byParity, c.parity) << c.baud;
        EXPECT_EQ(back.byStopBits, c.stop) << c.baud;
        // The time-out of 50 and the buffer size of 1024 went in, but both come back as zero: a
        // caller cannot learn them from this call.
        EXPECT_EQ(back.ulTimeout, 0u);
        EXPECT_EQ(back.ulBufferSize, 0u);
        // No extended settings were passed, so these are the defaults: 8 data bits and the
        // characters 0x11 and 0x13.
        EXPECT_EQ(ex.byByteSize, 8);
        EXPECT_EQ(ex.byXonChar, 0x11);
        EXPECT_EQ(ex.byXoffChar, 0x13);
    }
    // The data bits and both flow characters differ from the defaults checked above, so a call
    // that ignored the extended settings would be noticed.
    SysComSettingsEx ex{7, 1, 1, 0, SYSCOM_DTR_ON, 0, SYSCOM_RTS_TOGGLE, 0, 1, 1, 0x21, 0x22, 2048, 512};
    SysComSettings s{(RTS_UI16)m_pty.Port(), SYSCOM_STOPBITS_1, SYSCOM_PARITY_NONE, 19200, 0, 1024};
    ASSERT_EQ(SysComSetSettings(m_h, &s, &ex), ERR_OK);
    SysComSettingsEx back{};
    // Either output may be left out: null here for the basic settings, and null for the extended
    // ones in the next test.
    ASSERT_EQ(SysComGetSettings(m_h, nullptr, &back), ERR_OK);
    EXPECT_EQ(back.byByteSize, 7);
    EXPECT_EQ(back.bOutxCtsFlow, 1);
    EXPECT_EQ(back.bOutX, 1);
    EXPECT_EQ(back.bInX, 1);
    EXPECT_EQ(back.byXonChar, 0x21);
    EXPECT_EQ(back.byXoffChar, 0x22);
    EXPECT_EQ(back.byRtsControl, SYSCOM_RTS_TOGGLE);
}

TEST_F(SerialPort, WhatTheLineCannotDoIsRefused)
{
    Open();
    SysComSettings oneAndHalf{(RTS_UI16)m_pty.Port(), SYSCOM_STOPBITS_1_5, SYSCOM_PARITY_NONE, 9600, 0, 1024};
    EXPECT_EQ(SysComSetSettings(m_h, &oneAndHalf, nullptr), ERR_PARAMETER);
    // The refusal of one and a half stop bits also leaves a log entry under the component's id.
    EXPECT_TRUE(rts::test::LogContains("stop bits", CMPID_SysCom));
    struct Case {
        RTS_UI8 stop, parity;
        RTS_UI32 baud;
        RTS_UI8 dataBits;
    } bad[] = {{0, 0, 9600, 8}, {4, 0, 9600, 8}, {1, 3, 9600, 8}, {1, 0, 0, 8}, {1, 0, 9600, 9}, {1, 0, 9600, 4}};
    for (const Case& c : bad) {
        SysComSettings s{(RTS_UI16)m_pty.Port(), c.stop, c.parity, c.baud, 0, 1024};
        SysComSettingsEx ex{c.dataBits, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0x11, 0x13, 128, 128};
        EXPECT_EQ(SysComSetSettings(m_h, &s, &ex), ERR_PARAMETER)
            << int(c.stop) << " " << int(c.parity) << " " << c.baud << " " << int(c.dataBits);
    }
    // The port stays usable with its former settings.
    SysComSettings back{};
    ASSERT_EQ(SysComGetSettings(m_h, &back, nullptr), ERR_OK);
    // 57600 is the rate from Open, and no refused row uses it, so a rate applied before the
    // refusal would show here.
    EXPECT_EQ(back.ulBaudrate, 57600u);
}

TEST_F(SerialPort, ReadWithoutTimeoutReturnsWhatIsThere)
{
    Open();
    ASSERT_TRUE(m_pty.Write("abc"));
    // A read with time-out zero takes only what is already queued, so the test first waits until
    // all three bytes have arrived.
    ASSERT_TRUE(m_pty.WaitQueued(3));
    unsigned char buf[10] = {};
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysComRead(m_h, buf, sizeof buf, 0, &r), 3u);
    // Fewer bytes than asked for is a time-out even though three were delivered. A caller must
    // look at the count as well as the result.
    EXPECT_EQ(r, ERR_TIMEOUT);
    EXPECT_EQ(std::string((char*)buf, 3), "abc");
    // Nothing there: at once, nothing, a time-out.
    EXPECT_EQ(SysComRead(m_h, buf, sizeof buf, 0, &r), 0u);
    EXPECT_EQ(r, ERR_TIMEOUT);
    // Exactly what is asked for: success.
    ASSERT_TRUE(m_pty.Write("xy"));
    ASSERT_TRUE(m_pty.WaitQueued(2));
    EXPECT_EQ(SysComRead(m_h, buf, 2, 0, &r), 2u);
    EXPECT_EQ(r, ERR_OK);
}

TEST_F(SerialPort, TimedReadCollectsBytesThatComeLater)
{
    Open(20);
    const std::string text = "later bytes";
    // A slow line: each byte is sent while the read waits for more.
    const pid_t reader = rts::test::ThisThreadId();
    std::thread peer([&] {
        for (char ch : text) {
            // Each byte goes out only once the reading thread is blocked in poll. The read
            // therefore has to collect the text over many wake-ups, without the test relying on
            // sleeps. The thread id is taken outside the lambda because it must be the reader's.
            EXPECT_TRUE(rts::test::WaitInPoll(reader));
            m_pty.Write(std::string(1, ch));
        }
    });
    unsigned char buf[32] = {};
    RTS_RESULT r = ERR_FAILED;
    // The 10000 is only an upper limit: the call is done as soon as all 11 bytes are in, and then
    // the result is ERR_OK.
    RTS_UI32 n = SysComRead(m_h, buf, (RTS_UI32)text.size(), 10000, &r);
    peer.join();
    EXPECT_EQ(r, ERR_OK);
    ASSERT_EQ(n, text.size());
    EXPECT_EQ(std::string((char*)buf, n), text);
}

TEST_F(SerialPort, TimedReadGivesUpAfterItsTime)
{
    Open(5);
    ASSERT_TRUE(m_pty.Write("abc"));
    ASSERT_TRUE(m_pty.WaitQueued(3));
    unsigned char buf[10] = {};
    RTS_RESULT r = ERR_OK;
    auto t0 = std::chrono::steady_clock::now();
    // Ten bytes are asked for and three are there, so the read waits out its 60 milliseconds and
    // still hands over the three.
    EXPECT_EQ(SysComRead(m_h, buf, sizeof buf, 60, &r), 3u);
    auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r, ERR_TIMEOUT);
    // Only the lower limit is checked, since a busy machine may take longer.
    EXPECT_GE(spent, std::chrono::milliseconds(60));
}

TEST_F(SerialPort, PurgeDropsQueuedInput)
{
    Open();
    ASSERT_TRUE(m_pty.Write("stale"));
    // Without this wait the old bytes could arrive after the purge and be read together with the
    // new ones.
    ASSERT_TRUE(m_pty.WaitQueued(5));
    EXPECT_EQ(SysComPurge(m_h), ERR_OK);
    ASSERT_TRUE(m_pty.Write("new"));
    ASSERT_TRUE(m_pty.WaitQueued(3));
    unsigned char buf[16] = {};
    RTS_RESULT r = ERR_OK;
    // The buffer has room for more than three bytes, so any leftover of the old input would show
    // up in the text.
    RTS_UI32 n = SysComRead(m_h, buf, sizeof buf, 0, &r);
    EXPECT_EQ(std::string((char*)buf, n), "new");
}

TEST_F(SerialPort, WriteReachesThePeerAndAFullLineIsATimeout)
{
    Open(0); // no per-byte write time: a full queue shows at once
    unsigned char msg[] = "hello line";
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(SysComWrite(m_h, msg, 10, 0, &r), 10u);
    EXPECT_EQ(r, ERR_OK);
    Bytes got = m_pty.Read(10, 2000);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello line");
    // Nobody reads the peer's end: the queue fills, the rest does not go.
    // That is a time-out with the count written, never a device error.
    std::vector<unsigned char> big(1u << 20, 0x55);
    // The log may already hold such lines, so the test compares counts before and after instead of
    // expecting none.
    int before = rts::test::LogCount("WriteFile failed");
    // Nobody reads between the two passes, so the second one starts on a line that the first has
    // already filled.
    for (RTS_UI32 timeout : {0u, 30u}) {
        RTS_UI32 n = SysComWrite(m_h, big.data(), (RTS_UI32)big.size(), timeout, &r);
        EXPECT_LT(n, big.size());
        EXPECT_EQ(r, ERR_TIMEOUT) << timeout;
    }
    EXPECT_EQ(rts::test::LogCount("WriteFile failed"), before);
}

TEST_F(SerialPort, EveryCallRefusesAHandleThatIsNoOpenPort)
{
    Open();
    RTS_HANDLE closed = m_h;
    ASSERT_EQ(SysComClose(m_h), ERR_OK);
    // Keeps TearDown from closing the port again; the old value lives on in closed for the loop.
    m_h = RTS_INVALID_HANDLE;
    int local = 0;
    // Being non-null is not enough for a handle: a port already closed and the address of an
    // unrelated variable must be refused like the two empty values.
    for (RTS_HANDLE h : {RTS_INVALID_HANDLE, (RTS_HANDLE) nullptr, closed, (RTS_HANDLE)&local}) {
        unsigned char buf[4] = {};
        RTS_RESULT r = ERR_OK;
        SysComSettings s{1, 1, 0, 9600, 0, 0};
        EXPECT_EQ(SysComClose(h), ERR_PARAMETER);
        EXPECT_EQ(SysComSetSettings(h, &s, nullptr), ERR_PARAMETER);
        EXPECT_EQ(SysComGetSettings(h, &s, nullptr), ERR_PARAMETER);
        EXPECT_EQ(SysComSetTimeout(h, 10), ERR_PARAMETER);
        EXPECT_EQ(SysComPurge(h), ERR_PARAMETER);
        EXPECT_EQ(SysComRead(h, buf, 4, 0, &r), 0u);
        EXPECT_EQ(r, ERR_PARAMETER);
        // Reset because the read has just left ERR_PARAMETER here, and the write must report it by
        // itself.
        r = ERR_OK;
        EXPECT_EQ(SysComWrite(h, buf, 4, 0, &r), 0u);
        EXPECT_EQ(r, ERR_PARAMETER);
    }
}

TEST_F(SerialPort, ReadAndWriteRefuseBadBuffers)
{
    Open();
    unsigned char buf[4] = {};
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysComRead(m_h, nullptr, 4, 0, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    // 0x80000000 is one more than the largest signed 32-bit number. The length is refused
    // outright, so the four-byte buffer is not overrun.
    EXPECT_EQ(SysComRead(m_h, buf, 0x80000000u, 0, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysComWrite(m_h, nullptr, 4, 0, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
}

} // namespace
