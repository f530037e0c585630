// The I/O adapters as OpenSSL drives them: the byte-string adapter's reads,
// retries and size measuring, and the file adapter's lines and positions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"
#include "support/LoopbackPeer.h"
#include "support/CryptoTestKit.h"

using namespace rts::test;

namespace {

// Runs each adapter through the ordinary BIO calls of OpenSSL, with a byte string, a file or a
// loopback socket behind it. A test creates the BIO, gives it its source, checks return values
// together with the retry flag, and frees it. The return value alone doesn't tell the state: -1
// with the retry flag means come again, 0 means the end, and a successful read can carry the flag
// too. The last test needs no BIO and checks how verify codes become runtime results.
TEST(BioAdapter, ByteStringReadsAskToComeBackWhileInputIsLeft)
{
    std::vector<RTS_UI8> data = Text("abcdef");
    RtsByteString in = In(data);
    BIO* b = BIO_new_rtsbytestring();
    ASSERT_NE(b, nullptr);
    char buf[16];
    EXPECT_EQ(BIO_read(b, buf, 4), -1); // no strings bound yet
    EXPECT_TRUE(BIO_should_retry(b));

    BIO_rtsbytestring_set_buffers(b, &in, nullptr);
    EXPECT_EQ(BIO_read(b, buf, 4), 4);
    EXPECT_TRUE(BIO_should_retry(b)); // two more bytes wait
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(BIO_read(b, buf, 4), 2);
    EXPECT_FALSE(BIO_should_retry(b));
    EXPECT_EQ(BIO_read(b, buf, 4), 0); // the end

    // Turns the end of the input from a final 0 into "come again", for a caller that may still
    // supply more bytes.
    BIO_rtsbytestring_set_retry_at_end(b, 1);
    EXPECT_EQ(BIO_read(b, buf, 4), -1);
    EXPECT_TRUE(BIO_should_retry(b));

    BIO_rtsbytestring_set_buffers(b, &in, nullptr); // back to the start
    EXPECT_EQ(BIO_read(b, buf, sizeof(buf)), 6);
    BIO_free(b);
}

TEST(BioAdapter, ByteStringLinesAndWrites)
{
    std::vector<RTS_UI8> data = Text("ab\r\ncd\nlast");
    RtsByteString in = In(data);
    std::vector<RTS_UI8> outBuf(5, 0);
    RtsByteString out{};
    out.pByData = outBuf.data();
    out.ui32MaxLen = 5;
    BIO* b = BIO_new_rtsbytestring();
    // The adapter updates out itself, as the check of ui32Len shows, so both strings must live as
    // long as they are bound.
    BIO_rtsbytestring_set_buffers(b, &in, &out);
    char line[16];
    EXPECT_EQ(BIO_gets(b, line, sizeof(line)), 4);
    EXPECT_STREQ(line, "ab\r\n");
    // A size of 3 leaves room for two characters and the zero. The "\n" stays in the input and is
    // the one-character line read next.
    EXPECT_EQ(BIO_gets(b, line, 3), 2); // cut to the buffer
    EXPECT_STREQ(line, "cd");
    EXPECT_EQ(BIO_gets(b, line, sizeof(line)), 1);
    EXPECT_EQ(BIO_gets(b, line, sizeof(line)), 4);
    EXPECT_STREQ(line, "last");

    EXPECT_EQ(BIO_write(b, "1234", 4), 4);
    // Four of the five bytes are taken, so one of these four fits and the return value says so.
    EXPECT_EQ(BIO_write(b, "5678", 4), 1); // only what fits
    EXPECT_EQ(BIO_write(b, "9", 1), 0);
    EXPECT_EQ(out.ui32Len, 5u);
    EXPECT_EQ(std::string(outBuf.begin(), outBuf.end()), "12345");

    RtsByteString measure{}; // no data: only the length grows
    BIO_rtsbytestring_set_buffers(b, nullptr, &measure);
    EXPECT_EQ(BIO_puts(b, "hello"), 5);
    EXPECT_EQ(BIO_write(b, "abc", 3), 3);
    EXPECT_EQ(measure.ui32Len, 8u);
    BIO_free(b);
}

TEST(BioAdapter, FileLinesLeaveThePositionBehindTheLine)
{
    const TempDir& dir = CryptoEnvironment::Current()->Dir();
    dir.Write("lines.txt", std::string("ab\r\ncd", 6));
    BIO* b = BIO_new_sysfile((dir / "lines.txt").c_str(), AM_READ);
    ASSERT_NE(b, nullptr);
    char line[16];
    EXPECT_EQ(BIO_gets(b, line, sizeof(line)), 4);
    EXPECT_STREQ(line, "ab\r\n");
    // The position is 4 although the file has 6 bytes: anything read beyond the line end must not
    // show, or the next read would miss "cd".
    EXPECT_EQ(BIO_tell(b), 4);
    EXPECT_EQ(BIO_read(b, line, sizeof(line)), 2);
    EXPECT_EQ(std::string(line, 2), "cd");
    EXPECT_EQ(BIO_eof(b), 1);
    // OpenSSL's own file BIO returns 0 for a successful reset; this adapter returns 1.
    EXPECT_EQ(BIO_reset(b), 1);
    EXPECT_EQ(BIO_gets(b, line, 3), 2); // no line end within the buffer: what was read is the line
    EXPECT_STREQ(line, "ab");
    BIO_free(b);
    EXPECT_EQ(BIO_new_sysfile((dir / "missing.txt").c_str(), AM_READ), nullptr);
    EXPECT_EQ(BIO_new_sysfile(nullptr, AM_READ), nullptr);
}

TEST(BioAdapter, SocketRetriesWhileNothingWaitsAndEndsOnAReset)
{
    socktest::LoopbackPeer peer;
    RTS_SOCKET_HANDLE h = peer.ConnectClient();
    BIO* b = BIO_new_syssocket(h);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(BIO_write(b, "hello", 5), 5);
    char buf[16] = {};
    ASSERT_TRUE(socktest::WaitReadable(peer.accepted, 5000));
    EXPECT_EQ(::recv(peer.accepted, buf, sizeof(buf), 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    RTS_UI32 on = 1;
    // Without non-blocking mode the next read would wait for data instead of returning -1.
    ASSERT_EQ(SysSockIoctl(h, SOCKET_FIONBIO, &on), ERR_OK);
    EXPECT_EQ(BIO_read(b, buf, sizeof(buf)), -1); // nothing yet: come again
    EXPECT_TRUE(BIO_should_retry(b));
    ASSERT_EQ(::send(peer.accepted, "abc", 3, 0), 3);
    int got = -1;
    // Sent bytes may take a moment to arrive, so -1 leads to another try, up to 500 times; 0 or a
    // count ends the loop.
    for (int i = 0; i < 500 && got < 0; ++i) {
        socktest::WaitReadable(socktest::Fd(SysSockGetOSHandle(h)), 10);
        got = BIO_read(b, buf, sizeof(buf));
    }
    EXPECT_EQ(got, 3);
    EXPECT_FALSE(BIO_should_retry(b));

    peer.Reset();
    got = -1;
    for (int i = 0; i < 500 && got < 0; ++i) {
        socktest::WaitReadable(socktest::Fd(SysSockGetOSHandle(h)), 10);
        got = BIO_read(b, buf, sizeof(buf));
    }
    EXPECT_EQ(got, 0); // the end of the connection
    BIO_free(b); // closes the socket
}

TEST(BioAdapter, ResultMappings)
{
    // Codes 2 to 49 in these rows are shifted by 1791, for example 10 to 1801, but 51 and 54 by
    // 1790, because 50 has a result of its own. 55 and 1 share 1847.
    const struct {
        long verify;
        RTS_RESULT result;
    } rows[] = {{0, ERR_OK}, {2, 1793}, {10, 1801}, {27, 1818}, {49, 1840}, {50, ERR_TLS_CERT_REJECTED},
                {51, 1841},  {54, 1844}, {55, 1847}, {1, 1847}};
    for (const auto& row : rows)
        EXPECT_EQ(rts::openssl::MapVerifyResult(row.verify), row.result) << row.verify;
}

} // namespace
